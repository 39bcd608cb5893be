/*
 * Walks the text with one index and a three-way mode, so the work needs no recursion however deep
 * the input nests. Strings and heredocs are skipped until an interpolation switches back to code;
 * a stack remembers which mode and heredoc marker to resume. A second stack holds the closers
 * still expected, and the two sizes together are the nesting measured. The operator count is
 * shared by all levels. Malformed text is not refused for being malformed, only for passing a
 * limit.
 */
#include "terraform/budget.h"

#include <string>
#include <vector>

#include "terraform/hcl/parser.h"

namespace calloverdine_terraform {
namespace {

enum class Mode { Code, String, Heredoc };

struct Interpolation {
  std::size_t depth; // brackets open when it began
  Mode mode;         // to return to when it closes
  std::string_view marker;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// '=' is missing here because the scan must look at its neighbours to tell a comparison from an
// assignment.
bool counts_as_operator(char c) {
  switch (c) {
  case '!':
  case '&':
  case '*':
  case '+':
  case '-':
  case '.':
  case '/':
  case ':':
  case '<':
  case '>':
  case '?':
  case '|':
    return true;
  default:
    return false;
  }
}

} // namespace

bool within_budget(std::string_view s) {
  Mode mode = Mode::Code;
  std::string_view marker;
  bool line_start = false; // heredoc mode: at the beginning of a line
  std::vector<char> brackets;
  std::vector<Interpolation> interps;
  std::size_t operators = 0;

  // An interpolation adds to both stacks and so costs two levels: 24 nested ones reach 48 and
  // pass, the 25th makes 50 and fails.
  const auto too_deep = [&] { return brackets.size() + interps.size() > kBudgetNesting; };
  const auto open_interpolation = [&](std::size_t &i) {
    // The depth is taken before the '}' is pushed, so popping that '}' brings the stack back to
    // exactly this size.
    interps.push_back({brackets.size(), mode, marker});
    brackets.push_back('}');
    mode = Mode::Code;
    i += 2;
    return !too_deep();
  };

  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (mode == Mode::String) {
      if (c == '\\') {
        i += 2;
      } else if (c == '"') {
        mode = Mode::Code;
        ++i;
      } else if ((c == '$' || c == '%') && next == c && i + 2 < s.size() && s[i + 2] == '{') {
        i += 3;
      } else if ((c == '$' || c == '%') && next == '{') {
        if (!open_interpolation(i)) return false;
      } else {
        ++i;
      }
      continue;
    }
    if (mode == Mode::Heredoc) {
      if (line_start) {
        line_start = false;
        std::size_t j = i;
        while (j < s.size() && is_space(s[j]))
          ++j;
        const std::size_t after = j + marker.size();
        // The marker must end at a non-identifier character: EOT closes the heredoc, EOTX does
        // not.
        if (s.substr(j).starts_with(marker) &&
            (after >= s.size() || !hcl::is_identifier_char(s[after]))) {
          mode = Mode::Code;
          i = after;
          continue;
        }
      }
      if ((c == '$' || c == '%') && next == c && i + 2 < s.size() && s[i + 2] == '{') {
        i += 3;
      } else if ((c == '$' || c == '%') && next == '{') {
        if (!open_interpolation(i)) return false;
      } else {
        line_start = c == '\n';
        ++i;
      }
      continue;
    }

    // Code.
    if (c == '#' || (c == '/' && next == '/')) {
      while (i < s.size() && s[i] != '\n')
        ++i;
      continue;
    }
    if (c == '/' && next == '*') {
      const auto close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return true;
      i = close + 2;
      continue;
    }
    if (c == '<' && next == '<') {
      std::size_t j = i + 2;
      if (j < s.size() && s[j] == '-') ++j;
      const auto eol = s.find('\n', j);
      if (eol != std::string_view::npos) {
        std::string_view rest = s.substr(j, eol - j);
        while (!rest.empty() && is_space(rest.front()))
          rest.remove_prefix(1);
        while (!rest.empty() && is_space(rest.back()))
          rest.remove_suffix(1);
        // Without an identifier up to the line's end this is no heredoc, and both '<' fall through
        // to be counted as operators.
        if (hcl::is_identifier(rest)) {
          mode = Mode::Heredoc;
          marker = rest;
          line_start = true;
          i = eol + 1;
          continue;
        }
      }
    }
    switch (c) {
    case '(':
      brackets.push_back(')');
      break;
    case '[':
      brackets.push_back(']');
      break;
    case '{':
      brackets.push_back('}');
      break;
    case ')':
    case ']':
    case '}':
      if (!brackets.empty() && brackets.back() == c) brackets.pop_back();
      // Inner braces leave the stack above the recorded depth, so only the interpolation's own '}'
      // resumes the outer mode.
      if (c == '}' && !interps.empty() && brackets.size() == interps.back().depth) {
        mode = interps.back().mode;
        marker = interps.back().marker;
        interps.pop_back();
      }
      break;
    case '"':
      mode = Mode::String;
      break;
    case ',':
      operators = 0;
      break;
    case '\n':
      // Inside two or more brackets an expression may span lines, so its run carries on.
      if (brackets.size() < 2) operators = 0;
      break;
    case '=': {
      const char prev = i > 0 ? s[i - 1] : '\0';
      // Both characters of "==" or "!=" count, adding two; a plain '=' starts a new run.
      if (next == '=' || prev == '!' || prev == '<' || prev == '=' || prev == '>') {
        if (++operators > kBudgetOperatorRun) return false;
      } else {
        operators = 0;
      }
      break;
    }
    default:
      if (counts_as_operator(c) && ++operators > kBudgetOperatorRun) return false;
    }
    if (too_deep()) return false;
    ++i;
  }
  return true;
}

} // namespace calloverdine_terraform
