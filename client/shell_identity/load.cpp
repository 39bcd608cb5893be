// Reading "shell-identity.yaml".

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "client/shell_identity/shell_identity.h"
#include "core/storage/file_io.h"
#include "core/host/unicode_space.h"
#include "core/text/fit_text.h"
#include "core/text/controls.h"

namespace shell_identity {
namespace {

constexpr std::string_view kFileName = "shell-identity.yaml";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The characters of valid UTF-8 text with their byte offsets.
struct Character {
  std::size_t at;
  std::size_t size;
  char32_t code_point;
};
// Offsets and sizes count bytes, not characters: "éa" gives offset 0 with size 2, then offset 2
// with size 1.
std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    // At least one byte per step, so the loop ends even if the decoder reports a size of 0.
    const std::size_t size = std::max<std::size_t>(core::decode_utf8(text, at, c), 1);
    out.push_back({at, size, c});
    at += size;
  }
  return out;
}

// True for an empty text as well. The text has to be valid UTF-8, which load checks first.
bool only_white_space(std::string_view text) {
  for (const Character &c : characters(text)) {
    if (!core::host::is_unicode_space(c.code_point)) return false;
  }
  return true;
}

// Trims white space; a text that leaves nothing is not given; a text that still holds a line
// break, tab or other control character is refused.
core::Status normalise(std::optional<std::string> &text, std::string_view label) {
  if (!text) return core::ok();
  const std::vector<Character> chars = characters(*text);
  std::size_t first = 0;
  // first and last bound a half-open range of characters. For "  ab " they end up at 2 and 4, so
  // the substring taken below starts at byte 2 and has the length 3 + 1 - 2 = 2.
  std::size_t last = chars.size();
  while (first < last && core::host::is_unicode_space(chars[first].code_point))
    ++first;
  while (last > first && core::host::is_unicode_space(chars[last - 1].code_point))
    --last;
  if (first == last) {
    text.reset();
    return core::ok();
  }
  // Looks at the trimmed range only, so a control character that counts as white space is dropped
  // at the ends but refused inside the text.
  for (std::size_t i = first; i < last; ++i) {
    if (core::is_control(chars[i].code_point)) {
      return core::make_error("{} must be one line of text", label);
    }
  }
  *text =
      text->substr(chars[first].at, chars[last - 1].at + chars[last - 1].size - chars[first].at);
  return core::ok();
}

// Errors of the document name the place in the file, counted from 1.
core::Error at(const YAML::Node &node, std::string message) {
  const YAML::Mark mark = node.Mark();
  // A node without a position gets the bare message instead of a made-up place.
  if (mark.is_null()) return core::Error(std::move(message));
  return core::make_error("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

std::string_view kind_name(const YAML::Node &node) {
  switch (node.Type()) {
  case YAML::NodeType::Sequence:
    return "sequence";
  case YAML::NodeType::Map:
    return "mapping";
  case YAML::NodeType::Null:
    return "null";
  default:
    return "string";
  }
}

// Null as YAML writes it: empty, "~", or "null" in any letter case, unquoted.
bool is_null(const YAML::Node &node) {
  if (node.IsNull()) return true;
  // yaml-cpp tags an unquoted scalar "?" and a quoted one "!", so a quoted "null" or "~" stays
  // ordinary text.
  if (!node.IsScalar() || node.Tag() != "?") return false;
  const std::string &s = node.Scalar();
  if (s == "~") return true;
  if (s.size() != 4) return false;
  // Setting bit 0x20 turns an ASCII capital into its small letter: 'N' is 0x4E and becomes 0x6E,
  // 'n'. Only the two cases of each letter can match, so no other four characters pass.
  return std::equal(s.begin(), s.end(), "null", [](char a, char b) { return (a | 0x20) == b; });
}

// Any other scalar is taken as text whatever it looks like, so an unquoted 123 gives "123". Null
// gives no value, the same as leaving the key out.
core::Result<std::optional<std::string>> read_text(const YAML::Node &node, std::string_view key) {
  if (is_null(node)) return std::optional<std::string>();
  if (!node.IsScalar()) {
    return at(node, fmt::format("{}: invalid type: {}, expected a string", key, kind_name(node)));
  }
  return std::optional<std::string>(node.Scalar());
}

core::Result<bool> read_flag(const YAML::Node &node, std::string_view key) {
  bool value = false;
  // Null is refused here, unlike in read_text: a flag key with nothing after it is an error, not
  // false. The yaml-cpp decoder also accepts words such as yes, no, on and off.
  if (!node.IsScalar() || is_null(node) || !YAML::convert<bool>::decode(node, value)) {
    return at(node, fmt::format("{}: invalid value: {}, expected a boolean", key,
                                node.IsScalar() && !is_null(node) ? "`" + node.Scalar() + "`"
                                                                  : std::string(kind_name(node))));
  }
  return value;
}

// Calls `field(key, value)` for each entry of a mapping, refusing non-text keys and a key given
// twice (yaml-cpp would otherwise hand both on and let a lookup pick one).
template <class Field> core::Status for_each_field(const YAML::Node &map, Field &&field) {
  // Keys are compared by their text, so a quoted and an unquoted spelling of one name count as
  // duplicates.
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const YAML::Node key = it->first;
    if (!key.IsScalar()) {
      return at(key,
                fmt::format("invalid type: {} as a key, expected a field name", kind_name(key)));
    }
    if (!seen.insert(key.Scalar()).second) {
      return at(key, fmt::format("duplicate field `{}`", key.Scalar()));
    }
    // The first error from the callback ends the walk, so entries after it are not looked at.
    TRY(field(key, it->second));
  }
  return core::ok();
}

core::Result<GitIdentity> read_git(const YAML::Node &node) {
  GitIdentity git;
  // A "git" key with nothing after it leaves both name and email absent.
  if (is_null(node)) return git;
  if (!node.IsMap()) {
    return at(node, fmt::format("git: invalid type: {}, expected a mapping", kind_name(node)));
  }
  TRY(for_each_field(node, [&](const YAML::Node &key, const YAML::Node &value) -> core::Status {
    const std::string &name = key.Scalar();
    if (name == "name") {
      git.name = TRY(read_text(value, "git.name"));
    } else if (name == "email") {
      git.email = TRY(read_text(value, "git.email"));
    } else {
      // The place reported is that of the key, not of its value.
      return at(key, fmt::format("unknown field `{}`, expected `name` or `email`", name));
    }
    return core::ok();
  }));
  return git;
}

core::Result<ShellIdentity> read_document(const YAML::Node &root) {
  ShellIdentity identity;
  // A null root leaves every setting at its default, which is how a file holding only comments
  // loads.
  if (is_null(root)) return identity;
  if (!root.IsMap()) {
    return at(root, fmt::format("invalid type: {}, expected a mapping", kind_name(root)));
  }
  TRY(for_each_field(root, [&](const YAML::Node &key, const YAML::Node &value) -> core::Status {
    const std::string &name = key.Scalar();
    if (name == "ssh_key") {
      identity.ssh_key = TRY(read_text(value, name));
    } else if (name == "own_gh_login") {
      identity.own_gh_login = TRY(read_flag(value, name));
    } else if (name == "own_claude_code_login") {
      identity.own_claude_code_login = TRY(read_flag(value, name));
    } else if (name == "git") {
      identity.git = TRY(read_git(value));
    } else {
      // Refusing unknown keys turns a misspelt one into an error rather than a setting silently
      // left at its default.
      return at(key, fmt::format("unknown field `{}`, expected one of `ssh_key`, "
                                 "`own_gh_login`, `own_claude_code_login`, `git`",
                                 name));
    }
    return core::ok();
  }));
  return identity;
}

// Where each document of the stream starts, looking at no more than three. yaml-cpp's own
// LoadAll never returns on a stray token such as a leading ",": each call yields another empty
// document at the same place without consuming anything, so that is caught here as the error it
// is.
class DocumentStarts final : public YAML::EventHandler {
public:
  // One mark for each document begun, in stream order. The other callbacks are empty because only
  // the starts matter here; the content is read by YAML::Load afterwards.
  std::vector<YAML::Mark> marks;

  void OnDocumentStart(const YAML::Mark &mark) override { marks.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark &, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark &, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t,
                const std::string &) override {}
  void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Parses the text once just for its document starts. Syntax errors leave as yaml-cpp exceptions,
// which parse catches.
core::Status check_single_document(const std::string &text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts starts;
  // Looking as far as a third document tells a real second one from a stray token after the first:
  // with a stray token, the second and third start at the same place and the check below reports
  // it.
  while (starts.marks.size() < 3 && parser.HandleNextDocument(starts)) {
    const std::size_t n = starts.marks.size();
    if (n >= 2 && starts.marks[n - 1].pos == starts.marks[n - 2].pos) {
      const YAML::Mark &mark = starts.marks[n - 1];
      return core::make_error("unexpected token at line {} column {}", mark.line + 1,
                              mark.column + 1);
    }
  }
  if (starts.marks.size() > 1) {
    // The error points at the start of the second document, where the surplus content begins.
    const YAML::Mark &mark = starts.marks[1];
    return core::make_error("the file holds more than one YAML document at line {} column {}",
                            mark.line + 1, mark.column + 1);
  }
  return core::ok();
}

core::Result<ShellIdentity> parse(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::string document(text);
  // yaml-cpp reports errors by throwing. They become a core::Error here, so load handles one kind
  // of failure.
  try {
    // Has to come before YAML::Load, which reads the first document and ignores the rest.
    TRY(check_single_document(document));
    // A stream without a document loads as a null node: the empty identity.
    return read_document(YAML::Load(document));
  } catch (const std::exception &e) {
    return core::Error(e.what());
  }
}

} // namespace

core::Result<ShellIdentity> ShellIdentity::load(const std::filesystem::path &folder) {
  const std::filesystem::path path = folder / kFileName;
  auto read_context = [&] { return fmt::format("read {}", core::lossy_utf8(path.native())); };

  core::Result<std::string> text = storage::read_file(path);
  if (!text.ok()) {
    // Only a file that is not there counts as an empty identity. Any other read failure, such as
    // missing permission, is returned to the caller.
    if (text.error().system_error() == std::errc::no_such_file_or_directory) return ShellIdentity{};
    return std::move(text).with_context(read_context).error();
  }
  // Comes before the white space check and normalise, since both split the text into characters
  // and rely on valid UTF-8.
  if (!core::is_valid_utf8(*text)) {
    return core::Error("stream did not contain valid UTF-8").context(read_context());
  }
  // Decided before parsing because YAML takes some Unicode white space as content.
  if (only_white_space(*text)) return ShellIdentity{};

  ShellIdentity identity = TRY(parse(*text).with_context(read_context));
  // These checks run outside the read context, so their errors carry the key's label but not the
  // file's path. The first one that fails is returned.
  TRY(normalise(identity.ssh_key, "ssh_key"));
  TRY(normalise(identity.git.name, "git.name"));
  TRY(normalise(identity.git.email, "git.email"));
  return identity;
}

} // namespace shell_identity
