/*
 * Reads HCL text by recursive descent over one byte cursor and builds the syntax tree. Bodies call
 * into expressions, expressions into templates, and templates back into expressions for
 * interpolations and directives. These groups share the cursor, a nesting counter and a flag that
 * says whether a newline counts as white space; guard objects put the last two back when a scope
 * ends. A composite node receives its children first and is then sealed with its span and depth.
 * The public parse functions each run a fresh parser and turn a thrown failure into a line and
 * column.
 */
#include "terraform/hcl/parser.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/fit_text.h"

namespace calloverdine_terraform::hcl {
namespace {

// The first error ends the parse: thrown inside, caught at the entry points.
struct Failure {
  // The cursor at the time of the failure, in bytes. Code that has read past the real culprit
  // moves the cursor back before it calls fail().
  std::size_t offset;
  std::string message;
};

// The bytes of a multi-byte UTF-8 character are all at least 0x80, so accepting them keeps such
// characters whole without decoding. The parameter is unsigned because a signed char would hold
// these bytes as negative numbers and fail the test.
bool ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
// The dash belongs to the name, so "a-1" is one identifier while "a - 1" is a subtraction.
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One parser serves one parse: nothing resets the cursor or the counters, and a failure leaves
// them where they were.
class Parser {
public:
  explicit Parser(std::string_view text) : s_(text) {}

  Body body() {
    Body b;
    read_body(b, true);
    return b;
  }

  Expr whole_expression() {
    // No line has to end a lone expression, so newlines count as white space from the start. In a
    // body the flag starts false, and there a newline ends the attribute.
    newlines_ = true;
    Expr e = expression();
    space();
    if (!at_end()) fail("unexpected text after the expression");
    return e;
  }

  // Bare mode has no delimiters: quotes and backslashes are ordinary text, and the end of the
  // input ends the template.
  Expr whole_template() { return template_expr(Mode::Bare, {}, i_); }

private:
  enum class Mode { Quoted, Heredoc, Bare };

  // Restores the newline mode when a bracket closes.
  struct NewlineMode {
    Parser &p;
    bool saved;
    NewlineMode(Parser &parser, bool on) : p(parser), saved(parser.newlines_) { p.newlines_ = on; }
    ~NewlineMode() { p.newlines_ = saved; }
  };
  // Counts one level of recursion for as long as the guard lives. Functions that can reach
  // themselves again hold one, so hostile input ends in a Failure and not in a stack overflow.
  struct Nest {
    Parser &p;
    explicit Nest(Parser &parser) : p(parser) {
      if (++p.nesting_ > kMaxNesting) p.fail("nesting too deep");
    }
    ~Nest() { --p.nesting_; }
  };

  [[noreturn]] void fail(std::string message) { throw Failure{i_, std::move(message)}; }
  bool at_end() const { return i_ >= s_.size(); }
  // Gives NUL beyond the end, so lookahead needs no bounds check of its own. A NUL byte in the
  // text looks the same, which is why the end of the input is tested with at_end().
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool looking_at(std::string_view t) const { return s_.substr(i_).starts_with(t); }

  // White space and comments; newlines too while inside brackets that ignore them.
  void space() {
    while (!at_end()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && newlines_)) {
        ++i_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        // Stops in front of the newline, so a trailing comment does not swallow the line end that
        // closes an attribute.
        while (!at_end() && s_[i_] != '\n')
          ++i_;
      } else if (c == '/' && peek(1) == '*') {
        const auto close = s_.find("*/", i_ + 2);
        if (close == std::string_view::npos) fail("unterminated comment");
        i_ = close + 2;
      } else {
        return;
      }
    }
  }
  // White space, comments and newlines.
  void space_and_newlines() {
    // The guard puts the old mode back on return; only this one skip crosses lines.
    NewlineMode mode(*this, true);
    space();
  }

  void expect(char c, const char *what) {
    space();
    if (peek() != c) fail(fmt::format("expected {}", what));
    ++i_;
  }

  // Copies the name out of the text. It skips no white space itself, so callers do that first.
  std::string identifier() {
    if (at_end() || !ident_start(static_cast<unsigned char>(s_[i_])))
      fail("expected an identifier");
    const std::size_t start = i_;
    while (!at_end() && ident_char(static_cast<unsigned char>(s_[i_])))
      ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  // Whether the identifier `word` stands here, not followed by an identifier character.
  bool keyword(std::string_view word) const {
    return looking_at(word) && !ident_char(static_cast<unsigned char>(peek(word.size())));
  }

  // Finishes a node once its children are in place: the span runs from `start` to the cursor, and
  // the depth is one more than the deepest child or index expression. For "(a)" the name has depth
  // 1 and the Parens node 2. The limit matters for loops as well as recursion: a chain of 257
  // operands joined by "+" uses little nesting but leans left to depth 257, and is refused here.
  void seal(Expr &e, std::size_t start) {
    e.span = {start, i_};
    int depth = 0;
    for (const auto &child : e.items)
      depth = std::max(depth, child.depth);
    for (const auto &step : e.steps)
      for (const auto &index : step.index)
        depth = std::max(depth, index.depth);
    e.depth = depth + 1;
    if (e.depth > kMaxTreeDepth) fail("expression too deeply nested");
  }

  // --- bodies -----------------------------------------------------------------------------------

  void read_body(Body &b, bool top) {
    for (;;) {
      space_and_newlines();
      if (at_end()) {
        if (!top) fail("expected }");
        return;
      }
      if (!top && peek() == '}') return;
      const std::size_t start = i_;
      std::string name = identifier();
      space();
      // One character of lookahead tells an attribute from a block. A "==" is no assignment, so it
      // falls to the block branch and fails for want of "{".
      if (peek() == '=' && peek(1) != '=') {
        ++i_;
        Attribute a;
        a.key = std::move(name);
        a.value = expression();
        a.span = {start, i_};
        b.attributes.push_back(std::move(a));
      } else {
        Block block;
        block.type = std::move(name);
        for (;;) {
          space();
          if (peek() == '"') {
            const std::size_t label_start = i_;
            Expr label = template_expr(Mode::Quoted, {}, label_start);
            // A quoted template comes back as String only when it had no interpolation or
            // directive. The cursor returns to the opening quote so that the error points at the
            // label and not past it.
            if (label.kind != ExprKind::String) {
              i_ = label_start;
              fail("a block label cannot hold interpolations");
            }
            block.labels.push_back({std::move(label.text), true});
          } else if (!at_end() && ident_start(static_cast<unsigned char>(peek()))) {
            block.labels.push_back({identifier(), false});
          } else {
            break;
          }
        }
        expect('{', "{ or a block label");
        {
          // Blocks recurse through read_body, so each level counts towards the same limit as
          // brackets.
          Nest nest(*this);
          NewlineMode mode(*this, false);
          read_body(block.body, false);
        }
        expect('}', "}");
        block.span = {start, i_};
        b.blocks.push_back(std::move(block));
      }
      // An item ends its line (or a one-line block).
      space();
      // The newline or closing brace is only looked at, not consumed; the next round of the loop
      // deals with it. Thus "a = 1 b = 2" is refused, while "x { a = 1 }" passes.
      if (!at_end() && peek() != '\n' && !(peek() == '}' && !top)) fail("expected a newline");
    }
  }

  // --- expressions ------------------------------------------------------------------------------

  Expr expression() {
    Nest nest(*this);
    space();
    const std::size_t start = i_;
    Expr e = binary(0);
    space();
    // Without newline mode, space() stopped at a line end, so a "?" on the next line does not
    // continue this expression.
    if (peek() != '?') return e;
    ++i_;
    Expr c;
    c.kind = ExprKind::Conditional;
    c.items.push_back(std::move(e));
    c.items.push_back(expression());
    expect(':', ":");
    c.items.push_back(expression());
    seal(c, start);
    return c;
  }

  // The operator of this precedence level at the cursor, or empty. "<<" opens a heredoc; a "/"
  // that starts a comment was skipped already.
  std::string_view binary_operator(int level) const {
    const char c = peek();
    const char d = peek(1);
    switch (level) {
    case 0:
      return c == '|' && d == '|' ? "||" : "";
    case 1:
      return c == '&' && d == '&' ? "&&" : "";
    case 2:
      return d != '=' ? "" : c == '=' ? "==" : c == '!' ? "!=" : "";
    case 3:
      if (c == '<') return d == '=' ? "<=" : d == '<' ? "" : "<";
      if (c == '>') return d == '=' ? ">=" : ">";
      return "";
    case 4:
      return c == '+' ? "+" : c == '-' ? "-" : "";
    default:
      return c == '*' ? "*" : c == '/' ? "/" : c == '%' ? "%" : "";
    }
  }

  // Precedence climbing: level 0 binds loosest, level 5 tightest, and level 6 hands over to
  // unary(). For "1 + 2 * 3", level 4 takes 1 as its left side, sees "+", and reads the right side
  // at level 5, which takes in "2 * 3" whole.
  Expr binary(int level) {
    if (level == 6) return unary();
    space();
    const std::size_t start = i_;
    Expr lhs = binary(level + 1);
    for (;;) {
      space();
      const auto op = binary_operator(level);
      if (op.empty()) return lhs;
      i_ += op.size();
      Expr e;
      e.kind = ExprKind::Binary;
      e.text = std::string(op);
      e.items.push_back(std::move(lhs));
      // The right side is read one level tighter, so operators of equal level group to the left:
      // "a - b - c" becomes "(a - b) - c".
      e.items.push_back(binary(level + 1));
      seal(e, start);
      lhs = std::move(e);
    }
  }

  Expr unary() {
    space();
    const std::size_t start = i_;
    if (peek() == '!' || peek() == '-') {
      // A run such as "!!!!a" recurses once per operator without any bracket, so it needs its own
      // count.
      Nest nest(*this);
      Expr e;
      e.kind = ExprKind::Unary;
      e.text = std::string(1, s_[i_++]);
      e.items.push_back(unary());
      seal(e, start);
      return e;
    }
    return postfix();
  }

  // Reads a primary and the steps behind it. All steps collect in one Traversal node: a bare name
  // already is one, and any other expression is wrapped once as its base when the first step
  // appears.
  Expr postfix() {
    space();
    const std::size_t start = i_;
    Expr e = primary();
    for (;;) {
      const std::size_t before = i_;
      space();
      Step step;
      if (peek() == '.' && peek(1) == '*') {
        i_ += 2;
        step.kind = Step::Kind::AttrSplat;
      } else if (peek() == '.' && is_digit(peek(1))) {
        ++i_;
        const std::size_t digits = i_;
        while (is_digit(peek()))
          ++i_;
        step.kind = Step::Kind::LegacyIndex;
        step.name = std::string(s_.substr(digits, i_ - digits));
      } else if (peek() == '.' && peek(1) != '.') {
        ++i_;
        space();
        step.kind = Step::Kind::Attr;
        step.name = identifier();
      } else if (peek() == '[') {
        ++i_;
        // Lives until the end of this branch, past the "]". The old mode is back before the next
        // step is looked for, so a newline after the bracket can end the expression again.
        NewlineMode mode(*this, true);
        space();
        if (peek() == '*') {
          ++i_;
          step.kind = Step::Kind::FullSplat;
        } else {
          step.kind = Step::Kind::Index;
          step.index.push_back(expression());
        }
        expect(']', "]");
      } else {
        // Gives back the blanks skipped in the search for a step, so a unary operator around this
        // operand is sealed without them.
        i_ = before;
        return e;
      }
      if (e.kind != ExprKind::Traversal) {
        Expr t;
        t.kind = ExprKind::Traversal;
        t.has_base = true;
        t.items.push_back(std::move(e));
        seal(t, start);
        e = std::move(t);
      }
      // Long chains of steps are common: keep the depth without rescanning them.
      if (!step.index.empty()) e.depth = std::max(e.depth, step.index.front().depth + 1);
      if (e.depth > kMaxTreeDepth) fail("expression too deeply nested");
      e.steps.push_back(std::move(step));
      e.span = {start, i_};
    }
  }

  // Reads one operand by its first character. Branches that return directly give back a node whose
  // span is already set; the others fill `e` and are sealed at the end.
  Expr primary() {
    space();
    const std::size_t start = i_;
    if (at_end()) fail("expected an expression");
    const char c = peek();
    Expr e;
    if (is_digit(c)) {
      while (is_digit(peek()))
        ++i_;
      // A dot belongs to the number only when a digit follows; otherwise it stays for postfix().
      if (peek() == '.' && is_digit(peek(1))) {
        ++i_;
        while (is_digit(peek()))
          ++i_;
      }
      if (peek() == 'e' || peek() == 'E') {
        std::size_t j = 1;
        if (peek(j) == '+' || peek(j) == '-') ++j;
        // The exponent is looked at before it is taken. In "2e+5" `j` reaches 2, where the digit
        // is, and the cursor jumps there; in "2ex" nothing moves and the number is just "2".
        if (is_digit(peek(j))) {
          i_ += j;
          while (is_digit(peek()))
            ++i_;
        }
      }
      e.kind = ExprKind::Number;
      e.text = std::string(s_.substr(start, i_ - start));
    } else if (c == '"') {
      return template_expr(Mode::Quoted, {}, start);
    } else if (c == '<' && peek(1) == '<') {
      return heredoc();
    } else if (c == '(') {
      ++i_;
      NewlineMode mode(*this, true);
      e.kind = ExprKind::Parens;
      e.items.push_back(expression());
      expect(')', ")");
    } else if (c == '[') {
      ++i_;
      NewlineMode mode(*this, true);
      space();
      // for_expr() reads the closing bracket and seals the node with the bracket's own start, so
      // its result goes straight back.
      if (keyword("for")) return for_expr(start, false);
      e.kind = ExprKind::Tuple;
      for (;;) {
        space();
        if (peek() == ']') break;
        e.items.push_back(expression());
        space();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        // A comma returns to the top of the loop, where "]" may follow at once, so a trailing
        // comma is allowed.
        if (peek() != ']') fail("expected , or ]");
      }
      ++i_;
    } else if (c == '{') {
      ++i_;
      {
        // "for" may stand on a later line than the brace, so newlines are skipped for this test.
        // If it is an object after all nothing is lost, because object() begins by skipping
        // newlines too.
        NewlineMode probe(*this, true);
        space();
        if (keyword("for")) return for_expr(start, true);
      }
      object(e);
    } else if (ident_start(static_cast<unsigned char>(c))) {
      std::string name = identifier();
      if (name == "true" || name == "false") {
        e.kind = ExprKind::Bool;
        e.text = std::move(name);
      } else if (name == "null") {
        e.kind = ExprKind::Null;
      } else {
        while (peek() == ':' && peek(1) == ':' &&
               ident_start(static_cast<unsigned char>(peek(2)))) {
          i_ += 2;
          name += "::" + identifier();
        }
        const std::size_t before = i_;
        space();
        if (peek() == '(') {
          ++i_;
          call(e);
          e.text = std::move(name);
        } else {
          // The blanks were skipped only to look for "(", so a plain name's span ends right after
          // the name.
          i_ = before;
          e.kind = ExprKind::Traversal;
          e.text = std::move(name);
        }
      }
    } else {
      fail("expected an expression");
    }
    seal(e, start);
    return e;
  }

  // Reads the arguments from just after "(" up to and including ")". The caller sets the name and
  // seals the node.
  void call(Expr &e) {
    NewlineMode mode(*this, true);
    e.kind = ExprKind::Call;
    for (;;) {
      space();
      if (peek() == ')') break;
      e.items.push_back(expression());
      space();
      // The marker can only follow the last argument: after it, an optional comma and then ")" are
      // the only things accepted.
      if (looking_at("...")) {
        i_ += 3;
        e.expand_final = true;
        space();
        if (peek() == ',') ++i_;
        space();
        if (peek() != ')') fail("expected )");
        break;
      }
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ')') fail("expected , or )");
    }
    ++i_;
  }

  // After "{": items separated by commas or newlines, keys by "=" or ":".
  void object(Expr &e) {
    e.kind = ExprKind::Object;
    Nest nest(*this);
    // Newlines separate items here even when the object stands inside parentheses or a list, so
    // the outer mode is switched off until the "}".
    NewlineMode mode(*this, false);
    for (;;) {
      space_and_newlines();
      if (peek() == '}') break;
      const std::size_t key_start = i_;
      if (!at_end() && ident_start(static_cast<unsigned char>(peek()))) {
        // A bare name before "=" or ":" is the key itself, not a variable.
        std::size_t j = i_;
        while (j < s_.size() && ident_char(static_cast<unsigned char>(s_[j])))
          ++j;
        std::size_t k = j;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t'))
          ++k;
        // A name counts as a bare key only if a single "=" or ":" follows it. "a = 1" has the key
        // `a`, whereas "a.b = 1" and anything starting "a ==" or "a::" go to expression(). The
        // scan uses its own indexes, so the cursor has not moved if the answer is no.
        if (k < s_.size() && ((s_[k] == '=' && (k + 1 >= s_.size() || s_[k + 1] != '=')) ||
                              (s_[k] == ':' && (k + 1 >= s_.size() || s_[k + 1] != ':')))) {
          Expr key;
          key.kind = ExprKind::Traversal;
          key.text = std::string(s_.substr(i_, j - i_));
          // Moves the cursor to the end of the name, not to the separator, because seal() takes
          // the span's end from it.
          i_ = j;
          seal(key, key_start);
          e.items.push_back(std::move(key));
        } else {
          e.items.push_back(expression());
        }
      } else {
        e.items.push_back(expression());
      }
      space();
      if (peek() != '=' && peek() != ':') fail("expected = or :");
      ++i_;
      e.items.push_back(expression());
      space();
      // A newline or "}" is left in place: the loop skips the first and stops at the second.
      if (peek() == ',')
        ++i_;
      else if (peek() != '\n' && peek() != '}')
        fail("expected a newline, , or }");
    }
    ++i_;
  }

  // "k, v in" or "v in" after "for": the key name (empty when absent) and the value name.
  std::vector<std::string> for_names() {
    space();
    std::string first = identifier();
    space();
    std::vector<std::string> names;
    if (peek() == ',') {
      ++i_;
      space();
      names = {std::move(first), identifier()};
    } else {
      names = {"", std::move(first)};
    }
    space();
    if (!keyword("in")) fail("expected in");
    i_ += 2;
    return names;
  }

  // After "[" or "{", at "for".
  Expr for_expr(std::size_t start, bool object) {
    NewlineMode mode(*this, true);
    Nest nest(*this);
    Expr e;
    e.kind = ExprKind::For;
    i_ += 3;
    e.names = for_names();
    e.items.push_back(expression());
    expect(':', ":");
    if (object) {
      e.items.push_back(expression());
      space();
      if (!looking_at("=>")) fail("expected =>");
      i_ += 2;
    } else {
      e.items.emplace_back();
    }
    e.items.push_back(expression());
    space();
    if (object && looking_at("...")) {
      i_ += 3;
      e.grouping = true;
      space();
    }
    if (keyword("if")) {
      i_ += 2;
      e.items.push_back(expression());
    } else {
      e.items.emplace_back();
    }
    expect(object ? '}' : ']', object ? "}" : "]");
    seal(e, start);
    return e;
  }

  // --- templates --------------------------------------------------------------------------------

  Expr heredoc() {
    const std::size_t start = i_;
    i_ += 2;
    if (peek() == '-') ++i_;
    const std::string marker = identifier();
    while (peek() == ' ' || peek() == '\t' || peek() == '\r')
      ++i_;
    if (peek() != '\n') fail("expected a newline after the heredoc marker");
    ++i_;
    Expr e = template_expr(Mode::Heredoc, marker, start);
    e.kind = ExprKind::Template;
    e.heredoc = true;
    return e;
  }

  // Whether a heredoc's closing line starts here (at the beginning of a line); moves past the
  // marker when it does.
  bool closing_marker(std::string_view marker) {
    std::size_t j = i_;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t'))
      ++j;
    // The marker must stand alone on its line, blanks aside: with the marker EOT, a line "EOTX" or
    // "EOT x" is still text.
    if (s_.substr(j, marker.size()) != marker) return false;
    std::size_t k = j + marker.size();
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t' || s_[k] == '\r'))
      ++k;
    if (k < s_.size() && s_[k] != '\n') return false;
    // Stops right after the marker, so the newline behind it still ends the attribute that holds
    // the heredoc.
    i_ = j + marker.size();
    return true;
  }

  // One open directive while a template is read.
  struct Open {
    Expr part;  // If or ForPart
    Expr parts; // the Template being filled (then, else or body)
    bool in_else = false;
    std::size_t start = 0;
  };

  // A template: for a quoted one, at the opening quote; for a heredoc, at its first line.
  // Directives nest through an explicit stack, bounded like brackets.
  Expr template_expr(Mode mode, std::string_view marker, std::size_t start) {
    if (mode == Mode::Quoted) ++i_;
    std::vector<Open> open;
    Expr root;
    root.kind = ExprKind::Template;
    std::string literal;
    std::size_t literal_start = i_;
    bool line_start = true;
    bool plain = true; // no interpolation or directive met

    // Looks up the target afresh on each call. A kept reference would dangle once the stack of
    // open directives grows or shrinks.
    const auto current = [&]() -> Expr & { return open.empty() ? root : open.back().parts; };
    // Turns the collected text into a Literal part. It has to run before another part is appended,
    // or text and parts would change order.
    const auto flush = [&] {
      if (literal.empty()) return;
      Expr part;
      part.kind = ExprKind::Literal;
      part.text = std::move(literal);
      part.span = {literal_start, i_};
      literal.clear();
      current().items.push_back(std::move(part));
    };

    for (;;) {
      // Tested before the end of the input, so a marker on the last line needs no newline.
      // `line_start` begins true, so a heredoc may also close at once and be empty.
      if (mode == Mode::Heredoc && line_start && closing_marker(marker)) break;
      line_start = false;
      if (at_end()) {
        if (mode != Mode::Bare)
          fail(mode == Mode::Quoted ? "unterminated string" : "unterminated heredoc");
        break;
      }
      const char c = s_[i_];
      if (literal.empty()) literal_start = i_;
      if (mode == Mode::Quoted && c == '"') {
        ++i_;
        break;
      }
      if (mode == Mode::Quoted && c == '\n') fail("a quoted string cannot span lines");
      if (mode == Mode::Quoted && c == '\\') {
        escape(literal);
        continue;
      }
      // A doubled sign is the escape for a literal opener: "$${a}" consumes three characters, adds
      // two, and reads on as the text "${a}". `plain` stays true, so such a string can still be a
      // String.
      if ((c == '$' || c == '%') && peek(1) == c && peek(2) == '{') {
        literal += c;
        literal += '{';
        i_ += 3;
        continue;
      }
      if ((c == '$' || c == '%') && peek(1) == '{') {
        plain = false;
        flush();
        const std::size_t part_start = i_;
        i_ += 2;
        if (peek() == '~') ++i_;
        // Expressions inside the braces may span lines, even in a quoted string. The text between
        // directives is read by this loop and not by space(), so the mode does not affect it.
        NewlineMode newlines(*this, true);
        if (c == '$') {
          Nest nest(*this);
          Expr part;
          part.kind = ExprKind::Interp;
          part.items.push_back(expression());
          close_directive();
          seal(part, part_start);
          current().items.push_back(std::move(part));
        } else {
          directive(open, root, part_start);
        }
        continue;
      }
      literal += c;
      ++i_;
      if (c == '\n') line_start = true;
    }
    flush();
    if (!open.empty()) fail("a template directive is not closed");
    // Only quoted templates are reduced to String. With no part met there is at most one Literal
    // in the root, and none for "", which gives an empty text.
    if (mode == Mode::Quoted && plain) {
      Expr s;
      s.kind = ExprKind::String;
      for (const auto &part : root.items)
        s.text += part.text;
      s.span = {start, i_};
      return s;
    }
    seal(root, start);
    return root;
  }

  // The end of an interpolation or directive: optional "~", then "}".
  void close_directive() {
    space();
    if (peek() == '~') ++i_;
    expect('}', "}");
  }

  // Handles one "%{...}" after its opener. "if" and "for" push an entry, "else" swaps the Template
  // being filled, and the end words pop the entry and attach the finished part to whatever
  // encloses it.
  void directive(std::vector<Open> &open, Expr &root, std::size_t part_start) {
    space();
    const auto finish = [&](Open &o) {
      seal(o.parts, o.parts.span.start);
      if (o.part.kind == ExprKind::If && o.in_else) {
        o.part.items.push_back(std::move(o.parts));
      } else {
        o.part.items.push_back(std::move(o.parts));
        // An If without "else" gets a None node, so its items are always condition, then and else.
        if (o.part.kind == ExprKind::If) o.part.items.emplace_back();
      }
    };
    if (keyword("if")) {
      i_ += 2;
      // Open directives live on the stack and not in the recursion, so their number is added to
      // the recursion count by hand. With `nesting_` at 2, the 127th open directive is refused,
      // since 126 + 2 reaches 128.
      if (static_cast<int>(open.size()) + nesting_ >= kMaxNesting) fail("nesting too deep");
      Open o;
      o.start = part_start;
      o.part.kind = ExprKind::If;
      o.part.items.push_back(expression());
      close_directive();
      o.parts.kind = ExprKind::Template;
      o.parts.span.start = i_;
      open.push_back(std::move(o));
    } else if (keyword("for")) {
      i_ += 3;
      if (static_cast<int>(open.size()) + nesting_ >= kMaxNesting) fail("nesting too deep");
      Open o;
      o.start = part_start;
      o.part.kind = ExprKind::ForPart;
      o.part.names = for_names();
      o.part.items.push_back(expression());
      close_directive();
      o.parts.kind = ExprKind::Template;
      o.parts.span.start = i_;
      open.push_back(std::move(o));
    } else if (keyword("else")) {
      // Refuses an "else" outside a directive, directly inside a "for", or a second time in the
      // same "if".
      if (open.empty() || open.back().part.kind != ExprKind::If || open.back().in_else)
        fail("else without if");
      i_ += 4;
      close_directive();
      Open &o = open.back();
      seal(o.parts, o.parts.span.start);
      o.part.items.push_back(std::move(o.parts));
      // The old Template was moved away, so a fresh node takes its place before the else text is
      // collected.
      o.parts = Expr{};
      o.parts.kind = ExprKind::Template;
      o.parts.span.start = i_;
      o.in_else = true;
    } else if (keyword("endif") || keyword("endfor")) {
      const bool is_if = keyword("endif");
      // The end word must match the innermost directive; "endfor" inside an open "if" fails even
      // when a "for" is open further out.
      if (open.empty() || (open.back().part.kind == ExprKind::If) != is_if)
        fail(is_if ? "endif without if" : "endfor without for");
      i_ += is_if ? 5 : 6;
      close_directive();
      Open o = std::move(open.back());
      // Popped before the part is attached, so that `open.back()` below means the enclosing
      // directive.
      open.pop_back();
      finish(o);
      seal(o.part, o.start);
      (open.empty() ? root : open.back().parts).items.push_back(std::move(o.part));
    } else {
      fail("expected if, else, endif, for or endfor");
    }
  }

  void escape(std::string &out) {
    const char e = peek(1);
    i_ += 2;
    switch (e) {
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case 'u':
    case 'U': {
      const std::size_t digits = e == 'u' ? 4 : 8;
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        const char h = peek();
        const int v = is_digit(h)              ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                               : -1;
        // The end of the input lands here too, because peek() then gives NUL. The cursor stands on
        // the bad character.
        if (v < 0) fail("invalid unicode escape");
        cp = cp * 16 + static_cast<std::uint32_t>(v);
        ++i_;
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid unicode escape");
      core::append_utf8(out, cp);
      return;
    }
    default:
      // Back to the backslash, so the error points at the start of the escape.
      i_ -= 2;
      fail("invalid escape sequence");
    }
  }

  // A view, so the text must outlive the parser. The tree does not depend on it: nodes hold copied
  // strings and byte offsets.
  std::string_view s_;
  std::size_t i_ = 0;
  int nesting_ = 0;
  bool newlines_ = false;
};

SyntaxError locate(std::string_view text, const Failure &f) {
  SyntaxError e;
  e.offset = std::min(f.offset, text.size());
  e.message = f.message;
  for (std::size_t k = 0; k < e.offset; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c == '\n') {
      ++e.line;
      e.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++e.column;
    }
  }
  return e;
}

// Only a Failure becomes an error result; other exceptions, such as a failed allocation, pass
// through. On failure the value is an empty default, so a caller does not see half a tree.
template <class T, class F> Outcome<T> run(std::string_view text, F &&read) {
  Outcome<T> out;
  try {
    Parser p(text);
    out.value = read(p);
  } catch (const Failure &f) {
    out.value = T{};
    out.error = locate(text, f);
  }
  return out;
}

} // namespace

std::string SyntaxError::location() const {
  return fmt::format("Location {{ line: {}, column: {}, offset: {} }}", line, column, offset);
}

Outcome<Body> parse_body(std::string_view text) {
  return run<Body>(text, [](Parser &p) { return p.body(); });
}

Outcome<Expr> parse_expression(std::string_view text) {
  return run<Expr>(text, [](Parser &p) { return p.whole_expression(); });
}

Outcome<Expr> parse_template(std::string_view text) {
  return run<Expr>(text, [](Parser &p) { return p.whole_template(); });
}

bool is_identifier(std::string_view text) {
  if (text.empty() || !ident_start(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ident_char(static_cast<unsigned char>(c)); });
}

bool is_identifier_char(char c) { return ident_char(static_cast<unsigned char>(c)); }

} // namespace calloverdine_terraform::hcl
