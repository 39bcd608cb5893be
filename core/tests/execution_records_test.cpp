// The records of a managed run: identifiers, the request with its fixed compact text and its
// checks, collect lists and destination paths, outcomes, manifests and receipts with their JSON
// forms.

#include "core/executions/artifact_manifest.h"
#include "core/executions/artifact_request.h"
#include "core/executions/execution_outcome.h"
#include "core/executions/execution_record.h"
#include "core/executions/execution_request.h"
#include "core/executions/identifiers.h"
#include "core/json/json.h"
#include "core/text/lowercase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::execution {
namespace {

// Both ids are a four-byte prefix and the same 32 digits, so one fails as the other by its prefix
// alone. Their 36-byte length is built into the column numbers expected further down: changing it
// shifts those error positions.
const std::string kRequestId = "req_0123456789abcdef0123456789abcdef";
const std::string kRunId = "run_0123456789abcdef0123456789abcdef";

// "ok" or the error's message.
std::string verdict(const Status& status) { return status.ok() ? "ok" : status.error().message(); }

// Success gives the fixed word "read", so one string comparison covers both results and an
// unexpected success shows up as a mismatch.
template <class T> std::string read_error(const std::string& text) {
  auto value = json::parse<T>(text);
  return value.ok() ? "read" : value.error().message();
}

// Parses the text and writes the value back, so one comparison checks both the reader and the
// writer. A failed read is marked with "error: ", which the record tables below strip before
// comparing.
template <class T> std::string rewritten(const std::string& text) {
  auto value = json::parse<T>(text);
  if (!value.ok()) return "error: " + value.error().message();
  return *json::to_string(*value);
}

// Builds a request that passes validation when argv does: the id is well formed and the other
// fields keep their defaults.
ExecutionRequest request(std::vector<std::string> argv) {
  ExecutionRequest r;
  r.request_id = *RequestId::parse(kRequestId);
  r.argv = std::move(argv);
  return r;
}

TEST(ExecutionIdentifiers, ShapeAndMinting) {
  EXPECT_TRUE(RunId::parse(kRunId).ok());
  // Each text breaks the shape in one way: upper-case digits, 31 or 33 digits, a leading space, a
  // last digit outside hex with the length kept at 36, and the prefix of the other id type.
  for (const std::string& bad :
       {std::string("run_") + std::string(32, 'A'), "run_" + std::string(31, 'a'),
        "run_" + std::string(33, 'a'), " " + kRunId, kRunId.substr(0, 35) + "g", kRequestId,
        // 36 bytes with a two-byte character among the digits.
        "run_" + std::string(30, 'a') + "\xc3\xa9"}) {
    auto id = RunId::parse(bad);
    // error() has meaning only on a failed result, so the test must stop here if a bad id was
    // accepted.
    ASSERT_FALSE(id.ok()) << bad;
    EXPECT_EQ(id.error().message(), "RunId must be run_ followed by 32 lowercase hex digits");
  }
  EXPECT_FALSE(RequestId::parse(kRunId).ok());
  // Minted ids must differ from each other and pass the same shape check that is applied to ids
  // from outside.
  const RunId a = *RunId::generate();
  const RunId b = *RunId::generate();
  EXPECT_NE(a, b);
  EXPECT_TRUE(valid_id(a.text(), "run_"));
  EXPECT_EQ(a.debug_string(), "RunId(\"" + a.text() + "\")");
  // An id in JSON must be a string, so a number is refused by its type before its shape matters.
  // Null is accepted only through the optional wrapper.
  EXPECT_EQ(read_error<RunId>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(read_error<std::optional<RunId>>("null"), "read");
}

// The text the receipt store fingerprints is fixed byte for byte, whatever order, spacing or
// explicit defaults the client used.
TEST(ExecutionRequestRecord, CompactTextIsCanonical) {
  const std::string id = "\"" + kRequestId + "\"";
  // The first case reorders keys, drops the unknown x and leaves out accept_stdin because false is
  // its default. The second shows the escapes: tab and U+0001 stay escaped, while U+007F and é are
  // written as raw bytes. The third is the array form, whose positions follow the order of the
  // written keys; its environment comes out sorted, A before Z, and required is dropped because
  // true is its default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"argv":["ls"],"mode":"pipe","accept_stdin":false,"request_id":)" + id + R"(,"x":1})",
       R"({"request_id":)" + id + R"(,"argv":["ls"],"mode":"pipe"})"},
      {R"( { "collect" : [] , "environment":{}, "mode":"tty","argv":["a\tb\u0001\u007f","é"],"request_id":)" +
           id + R"(,"cwd":"/x","timeout_ms":5,"session":null } )",
       R"({"request_id":)" + id +
           R"(,"argv":["a\tb\u0001)" + "\x7f" + R"(","é"],"mode":"tty","cwd":"/x","timeout_ms":5})"},
      {"[" + id + R"(,["a"],"pipe",null,{"Z":"1","A":"\""},7,3,true,[{"path":"o","required":true}]])",
       R"({"request_id":)" + id +
           R"(,"argv":["a"],"mode":"pipe","environment":{"A":"\"","Z":"1"},"timeout_ms":7,"session":3,"accept_stdin":true,"collect":[{"path":"o"}]})"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(rewritten<ExecutionRequest>(in), out) << in;
  }
}

// Most cases change one thing in a valid request. Where a case breaks two rules, the expected
// message tells which check must come first, so reordering the checks in validate() changes the
// verdicts.
TEST(ExecutionRequestRecord, RulesInOrder) {
  const auto big = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    std::string name;
    ExecutionRequest request;
    std::string verdict;
  };
  std::vector<Case> cases;
  // The edit runs at once on a fresh request and is not stored, so edits may capture loop
  // variables by reference.
  const auto add = [&](std::string name, auto&& edit, std::string expected) {
    ExecutionRequest r = request({"ls"});
    edit(r);
    cases.push_back({std::move(name), std::move(r), std::move(expected)});
  };
  add("no program", [](ExecutionRequest& r) { r.argv.clear(); }, "a run needs a program");
  // Both the empty program and the count of 5000 are wrong here; the program is judged first.
  add("empty program even with too many arguments",
      [](ExecutionRequest& r) { r.argv.assign(5000, ""); }, "a run needs a program");
  add("4096 arguments", [](ExecutionRequest& r) { r.argv.assign(4096, "a"); }, "ok");
  add("4097 arguments", [](ExecutionRequest& r) { r.argv.assign(4097, "a"); },
      "a run has too many arguments");
  // For a single argument 65535 bytes is the longest that passes: 65536 bytes, exactly 64 KiB, is
  // already refused.
  add("65535 bytes", [&](ExecutionRequest& r) { r.argv = {big(65535)}; }, "ok");
  add("65536 bytes", [&](ExecutionRequest& r) { r.argv = {big(65536)}; },
      "command arguments exceed 64 KiB");
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a". The first argument is also too long, yet the NUL is what gets reported.
  add("NUL judged before size",
      [&](ExecutionRequest& r) { r.argv = {big(70000), std::string("a\0b", 3)}; },
      "command arguments cannot contain NUL bytes");
  // Only the first argument, the program, has to be non-empty.
  add("empty later argument", [](ExecutionRequest& r) { r.argv = {"ls", ""}; }, "ok");
  add("cwd 4096", [&](ExecutionRequest& r) { r.cwd = big(4096); }, "ok");
  add("cwd 4097", [&](ExecutionRequest& r) { r.cwd = big(4097); }, "invalid run working directory");
  // A working directory may be left unset, as in the base request, but one that is set must hold 1
  // to 4096 bytes. It need not be absolute.
  add("cwd empty", [](ExecutionRequest& r) { r.cwd = ""; }, "invalid run working directory");
  add("cwd relative", [](ExecutionRequest& r) { r.cwd = "src"; }, "ok");
  // A name may start with an underscore or a letter of either case and may hold digits later on.
  // An empty value is allowed.
  add("names", [](ExecutionRequest& r) { r.environment = {{"_", ""}, {"A1", "x"}, {"path", "y"}}; },
      "ok");
  // These are refused for a leading digit, a hyphen, a space, an equals sign and a character
  // outside ASCII.
  for (std::string bad : {"1A", "A-B", "A B", "A=B", "\xc3\xa9"}) {
    add("bad name " + bad, [&](ExecutionRequest& r) { r.environment = {{bad, "x"}}; },
        "invalid environment variable name");
  }
  // 1X sorts before A, and its bad name is reported although the value of A holds a NUL.
  add("name checked before a later NUL value",
      [](ExecutionRequest& r) { r.environment = {{"1X", "x"}, {"A", std::string("\0", 1)}}; },
      "invalid environment variable name");
  // Names count towards the size: one byte for A plus 65535 for its value is 65536, exactly the
  // limit. In the next case B adds at least its own name byte, so even an empty value goes over.
  add("environment at 64 KiB",
      [&](ExecutionRequest& r) { r.environment = {{"A", big(65535)}}; }, "ok");
  add("environment over 64 KiB",
      [&](ExecutionRequest& r) { r.environment = {{"A", big(65535)}, {"B", ""}}; },
      "environment overrides exceed 64 KiB");
  // Zero is refused and does not mean "no limit"; a run without a limit leaves the field unset.
  // The upper bound is inclusive: 7 * 24 * 3600 * 1000 = 604800000 ms.
  add("timeout 0", [](ExecutionRequest& r) { r.timeout_ms = 0; }, "run timeout is out of range");
  add("timeout 7 days", [](ExecutionRequest& r) { r.timeout_ms = 604800000; }, "ok");
  add("timeout beyond", [](ExecutionRequest& r) { r.timeout_ms = 604800001; },
      "run timeout is out of range");
  // Neither setting is wrong alone; the rule concerns the pair, so both have to be set to reach
  // it.
  add("stdin in a terminal",
      [](ExecutionRequest& r) {
        r.accept_stdin = true;
        r.mode = ExecutionMode::Tty;
      },
      "opt-in stdin currently requires pipe mode");
  // Destination names are compared without regard to case, and the message spells the name as the
  // later path has it.
  add("collect checked last",
      [](ExecutionRequest& r) { r.collect = {{"out/Report.txt"}, {"logs/report.TXT"}}; },
      "collected paths have the same destination name: report.TXT");
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.request.validate()), c.verdict) << c.name;
  }
}

TEST(ArtifactRequests, TargetNames) {
  // The target is the last component once trailing slashes are dropped. A component that is
  // exactly ".." is refused at any position, while "..." and "..b" are ordinary names. A final "."
  // is not skipped in favour of the component before it, so "a/." has no name to give. The length
  // limit counts the whole path, 1 to 1024 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out/report.txt", "report.txt"},
      {"dist/", "dist"},
      {"dist///", "dist"},
      {"/var/log/app.log", "app.log"},
      {"./x", "x"},
      {"...", "..."},
      {"a/..b", "..b"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {"", "artifact path must contain 1 to 1024 bytes and no NUL"},
      {std::string(1025, 'a'), "artifact path must contain 1 to 1024 bytes and no NUL"},
      {std::string("a\0b", 3), "artifact path must contain 1 to 1024 bytes and no NUL"},
      {"..", "artifact path cannot contain '..'"},
      {"../a", "artifact path cannot contain '..'"},
      {"a/..", "artifact path cannot contain '..'"},
      {"./..", "artifact path cannot contain '..'"},
      {"/", "artifact path needs a final name"},
      {"a/.", "artifact path needs a final name"},
      {"./", "artifact path needs a final name"},
  };
  for (const auto& [path, expected] : cases) {
    // The name and the error message share one expected string, so a path that wrongly succeeds
    // shows the name it produced.
    auto name = ArtifactRequest{path}.target_name();
    EXPECT_EQ(name.ok() ? *name : name.error().message(), expected) << path;
  }
}

TEST(ArtifactRequests, CollectLists) {
  const auto list = [](std::vector<std::string> paths) {
    std::vector<ArtifactRequest> out;
    for (auto& p : paths)
      out.push_back({p});
    return out;
  };
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i)
    seventeen.push_back("f" + std::to_string(i));
  // The list of 17 now breaks two rules, and its verdict shows that the count is judged before the
  // paths are looked at.
  seventeen[3] = "..";
  std::vector<std::string> sixteen(seventeen.begin() + 4, seventeen.end());
  // Paths are judged one after another: with a/x, b/x and c/.. the clash at the second path is
  // reported before the third is reached. Naming the same path twice is a clash as well, even if
  // the required flags differ.
  const std::vector<std::pair<std::vector<ArtifactRequest>, std::string>> cases = {
      {{}, "ok"},
      {list(sixteen), "ok"},
      {list(seventeen), "a run may collect at most 16 paths"},
      {list({"out/Report.txt", "logs/report.TXT"}),
       "collected paths have the same destination name: report.TXT"},
      {list({"a/x", "a/.."}), "artifact path cannot contain '..'"},
      {list({"a/x", "b/x", "c/.."}), "collected paths have the same destination name: x"},
      {{{"o/x", true}, {"o/x", false}}, "collected paths have the same destination name: x"},
      // Full lower-casing: a final capital sigma and the small final sigma meet.
      {list({"a/ΟΔΟΣ", "b/οδος"}), "collected paths have the same destination name: οδος"},
      {list({"a/ΟΔΟΣ", "b/οδοσ"}), "ok"},
  };
  for (const auto& [requests, expected] : cases) {
    // back() on an empty vector is undefined, so the empty list needs its own label.
    EXPECT_EQ(verdict(artifacts::validate_requests(requests)), expected)
        << (requests.empty() ? "" : requests.back().path);
  }
}

TEST(ArtifactRequests, DestinationPaths) {
  const std::string outside = "artifact destination path must stay under the download directory";
  const std::string canonical = "artifact destination path must be canonical";
  // Leaving the directory is judged by form, not by where the path would end up: a/../b is refused
  // although it resolves to b. A leading "/" or "." counts as outside, whereas a later ".", a
  // doubled slash or a trailing slash is only non-canonical. A name that merely starts with a dot,
  // as in a/.b, is fine.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "ok"},        {"a/b", "ok"},        {"a/.b", "ok"},
      {"/a", outside},    {"./a", outside},     {".", outside},
      {"a/../b", outside}, {"a/..", outside},   {"a/", canonical},
      {"a//b", canonical}, {"a/./b", canonical}, {"a/.", canonical},
      {"", "invalid artifact destination path"},
      {std::string(1025, 'a'), "invalid artifact destination path"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(verdict(artifacts::validate_local_path(path)), expected) << path;
  }
}

TEST(UnicodeLowercase, FullMapping) {
  // The mapping looks at neighbouring letters and can change the length, so it cannot be done one
  // byte at a time. The last literal is split in two because a hex escape takes every hex digit
  // that follows, and "A" is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Report.TXT", "report.txt"},
      {"ΟΔΟΣ", "οδος"},           // final sigma at the end of a word
      {"ΣΑΣ-1", "σας-1"},         // a hyphen ends a word; a period would not
      {"Σ", "σ"},                 // alone it is no word's end
      {"ΑΣ'Α", "ασ'α"},           // a letter follows past the apostrophe
      {"İ", "i\xcc\x87"},         // capital I with dot above becomes two characters
      {"ÀÉ", "àé"},
      {"\xff" "A", "\xff" "a"},   // bytes that are not UTF-8 stay
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::unicode_lowercase(in), out) << in;
  }
}

TEST(ExecutionOutcomeRecord, RulesInOrder) {
  using K = OutcomeKind;
  const std::string detail_4096(4096, 'd');
  std::string three_byte;
  // 1366 characters of three bytes make 4098 bytes, so this text is over the 4096 limit in bytes
  // though far below it in characters.
  for (int i = 0; i < 1366; ++i)
    three_byte += "\xe2\x82\xac";
  // The fields are kind, exit code, signal and detail. Stopped and TimedOut may carry a code or a
  // signal but not both, and Stopped passes with neither; StartFailed and InterruptedUnknown pass
  // with neither. The last case breaks two rules and shows that the code and signal are judged
  // before the detail.
  const std::vector<std::pair<ExecutionOutcome, std::string>> cases = {
      {{K::Exited, 0, {}, {}}, "ok"},
      {{K::Exited, {}, {}, {}}, "normal exit needs an exit code and no signal"},
      {{K::Signaled, 1, 9, {}}, "signal exit needs a signal and no exit code"},
      {{K::Signaled, {}, 9, {}}, "ok"},
      {{K::Stopped, 1, {}, {}}, "ok"},
      {{K::Stopped, {}, 15, {}}, "ok"},
      {{K::Stopped, {}, {}, {}}, "ok"},
      {{K::Stopped, 1, 15, {}}, "stop and timeout cannot have both an exit code and a signal"},
      {{K::TimedOut, 1, 9, {}}, "stop and timeout cannot have both an exit code and a signal"},
      {{K::StartFailed, {}, {}, "no such file"}, "ok"},
      {{K::StartFailed, 1, {}, {}}, "an unavailable process status cannot have an exit code or signal"},
      {{K::InterruptedUnknown, {}, {}, ""}, "ok"},
      {{K::Exited, 0, {}, detail_4096}, "ok"},
      {{K::Exited, 0, {}, detail_4096 + "d"}, "invalid outcome detail"},
      {{K::Exited, 0, {}, std::string("a\0", 2)}, "invalid outcome detail"},
      {{K::Exited, 0, {}, three_byte}, "invalid outcome detail"},
      {{K::Exited, {}, {}, detail_4096 + "d"}, "normal exit needs an exit code and no signal"},
  };
  for (const auto& [outcome, expected] : cases) {
    // These cases have no names, so the outcome's JSON text labels a failure.
    EXPECT_EQ(verdict(outcome.validate()), expected) << *json::to_string(outcome);
  }
}

// Both times are 10 because an expiry equal to the collection time is still valid; the expiry
// cases below need only go down to 9 to break the rule.
ArtifactManifest manifest_of(std::vector<ArtifactRoot> roots, std::vector<ArtifactEntry> entries) {
  ArtifactManifest m;
  m.collected_at_ms = 10;
  m.expires_at_ms = 10;
  m.roots = std::move(roots);
  m.entries = std::move(entries);
  return m;
}

// As with requests, a case that breaks two rules fixes the order of the checks in validate().
TEST(ArtifactManifestRecord, RulesInOrder) {
  const std::string sha(64, 'a');
  // The target has to be the final name of the source, here "out" once the trailing slash is
  // dropped. Most cases below declare this one root.
  const ArtifactRoot out{"build/out/", "out", true, ArtifactStatus::Available, {}};
  const auto file = [&](std::uint32_t id, std::string path, std::uint64_t size) {
    return ArtifactEntry{id, std::move(path), ArtifactKind::File, size, sha};
  };
  // Directories carry size 0 and no digest, where the file helper above always sets a well-formed
  // one.
  const auto dir = [](std::uint32_t id, std::string path) {
    return ArtifactEntry{id, std::move(path), ArtifactKind::Directory, 0, {}};
  };
  // Seventeen copies of one root also repeat a target, so the verdict on them shows that the
  // counts are judged before the root mapping.
  std::vector<ArtifactRoot> seventeen_roots(17, out);
  std::vector<ArtifactEntry> many;
  for (std::uint32_t i = 0; i < 129; ++i)
    many.push_back(dir(i, "out/" + std::to_string(i)));
  // Dropping the last of the 129 entries leaves 128, the largest count that passes.
  std::vector<ArtifactEntry> most(many.begin(), many.end() - 1);

  struct Case {
    std::string name;
    ArtifactManifest manifest;
    std::string verdict;
  };
  // Case is ignored for clashing targets, for matching an entry to its root and for repeated
  // paths, so out/A.txt and out/a.txt collide. An entry may be the root itself, as the file "out"
  // shows. A directory is refused even with an empty digest, because being set is what counts. The
  // bad digest keeps its 64 characters, so only the capital A is wrong. Both size limits are
  // inclusive: two files of 64 MiB make exactly 128 MiB and pass, and one more byte fails.
  std::vector<Case> cases = {
      {"empty", manifest_of({}, {}), "ok"},
      {"128 entries", manifest_of({out}, most), "ok"},
      {"129 entries", manifest_of({out}, many), "artifact manifest exceeds entry limits"},
      {"17 roots", manifest_of(seventeen_roots, {}), "artifact manifest exceeds entry limits"},
      {"case-folded targets",
       manifest_of({{"a/Out", "Out", true, ArtifactStatus::Available, {}},
                    {"b/out", "out", true, ArtifactStatus::Available, {}}},
                   {}),
       "artifact manifest has an invalid root mapping"},
      {"target not the final name",
       manifest_of({{"build/out/", "build", true, ArtifactStatus::Available, {}}}, {}),
       "artifact manifest has an invalid root mapping"},
      {"bad source", manifest_of({{"a/..", "a", true, ArtifactStatus::Missing, {}}}, {}),
       "artifact path cannot contain '..'"},
      {"root matched ignoring case", manifest_of({out}, {dir(0, "OUT/log.txt")}), "ok"},
      {"non-canonical entry", manifest_of({out}, {dir(0, "out//x")}),
       "artifact destination path must be canonical"},
      {"no root", manifest_of({out}, {dir(0, "other")}), "artifact entry has no declared root"},
      {"repeated id", manifest_of({out}, {dir(0, "out"), dir(0, "out/a")}),
       "artifact manifest repeats an ID"},
      {"repeated path", manifest_of({out}, {file(0, "out/A.txt", 1), file(1, "out/a.txt", 1)}),
       "artifact manifest repeats a destination path"},
      {"folder with a digest",
       manifest_of({out}, {ArtifactEntry{0, "out", ArtifactKind::Directory, 0, ""}}),
       "artifact directory cannot carry file content"},
      {"file of 64 MiB", manifest_of({out}, {file(0, "out", 64ull << 20)}), "ok"},
      {"file over 64 MiB", manifest_of({out}, {file(0, "out", (64ull << 20) + 1)}),
       "artifact file exceeds the size limit"},
      {"upper-case digest",
       manifest_of({out}, {ArtifactEntry{0, "out", ArtifactKind::File, 1, "A" + sha.substr(1)}}),
       "artifact file has no canonical SHA-256 digest"},
      {"128 MiB in all",
       manifest_of({out}, {file(0, "out/a", 64ull << 20), file(1, "out/b", 64ull << 20)}), "ok"},
      {"over 128 MiB in all",
       manifest_of({out}, {file(0, "out/a", 64ull << 20), file(1, "out/b", 64ull << 20),
                           file(2, "out/c", 1)}),
       "artifact manifest exceeds the total size limit"},
  };
  ArtifactManifest early = manifest_of({}, {});
  early.expires_at_ms = 9;
  cases.push_back({"expiry before collection", early, "artifact manifest expiry precedes collection"});
  // With both the root count and the expiry wrong, the count must be the one reported.
  ArtifactManifest both = manifest_of(seventeen_roots, {});
  both.expires_at_ms = 9;
  cases.push_back({"limits before expiry", both, "artifact manifest exceeds entry limits"});
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.manifest.validate()), c.verdict) << c.name;
  }
}

// Each record reads from its array form as from its object form, refuses arrays that end too
// early, names itself in type errors, and writes back only what it must.
TEST(ExecutionRecordForms, ArraysLengthsAndTypes) {
  struct Case {
    std::string in;
    std::string out; // the rewritten text, or the read error
  };
  const std::string run = "\"" + kRunId + "\"";
  const std::string req = "\"" + kRequestId + "\"";
  // Trailing optional elements may be missing from an array, so ["exited",0] reads although an
  // outcome has 4; an array that stops before a needed element is refused with the number it did
  // hold. The column is that of the last byte read: the closing bracket for a short array, the
  // closing brace for a missing field, the last digit or quote for a bad value. The receipt needs
  // 17 of its 19 elements, since state is the seventeenth and only outcome and output follow it.
  const std::vector<std::pair<std::string, std::vector<Case>>> tables = {
      {"outcome",
       {{R"(["exited",0])", R"({"kind":"exited","exit_code":0})"},
        {R"({"kind":"stopped","signal":null,"detail":"d","x":[1]})",
         R"({"kind":"stopped","detail":"d"})"},
        {"[]", "invalid length 0, expected struct ExecutionOutcome with 4 elements at line 1 column 2"},
        {"1", "invalid type: integer `1`, expected struct ExecutionOutcome at line 1 column 1"},
        {R"({"exit_code":1})", "missing field `kind` at line 1 column 15"},
        {R"({"kind":"exited","exit_code":4294967295})",
         "invalid value: integer `4294967295`, expected i32 at line 1 column 39"},
        {R"({"kind":"Exited"})",
         "unknown variant `Exited`, expected one of `exited`, `signaled`, `stopped`, `timed_out`, "
         "`start_failed`, `interrupted_unknown` at line 1 column 16"}}},
      {"availability",
       {{"[1,2,true]", R"({"first_offset":1,"next_offset":2,"complete":true})"},
        {R"({"first_offset":1,"next_offset":2,"complete":false,"truncated":false,"expired":true})",
         R"({"first_offset":1,"next_offset":2,"complete":false,"expired":true})"},
        {"[1,2]", "invalid length 2, expected struct StreamAvailability with 5 elements at line 1 column 5"},
        {R"({"first_offset":1,"next_offset":2})", "missing field `complete` at line 1 column 34"},
        {R"({"first_offset":-1,"next_offset":2,"complete":true})",
         "invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {"\"x\"", "invalid type: string \"x\", expected struct StreamAvailability at line 1 column 3"}}},
      {"root",
       {{R"(["a/b","b",false,"missing"])",
         R"({"source":"a/b","target":"b","required":false,"status":"missing"})"},
        {R"(["a/b","b",false])", "invalid length 3, expected struct ArtifactRoot with 5 elements at line 1 column 17"},
        {R"({"source":"a","target":"a","required":true})", "missing field `status` at line 1 column 43"},
        {R"({"source":"a","target":"a","required":true,"status":"Available"})",
         "unknown variant `Available`, expected one of `available`, `missing`, `incomplete`, "
         "`rejected`, `expired` at line 1 column 63"}}},
      {"entry",
       {{R"([0,"a","directory",0])", R"({"id":0,"path":"a","kind":"directory","size":0})"},
        {R"([0,"a","file"])", "invalid length 3, expected struct ArtifactEntry with 5 elements at line 1 column 14"},
        {R"({"id":4294967296,"path":"a","kind":"file","size":0})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 16"}}},
      {"manifest",
       {{"[1,2,[],[],true]",
         R"({"collected_at_ms":1,"expires_at_ms":2,"roots":[],"entries":[],"complete":true})"},
        {"[1,2,[],[]]", "invalid length 4, expected struct ArtifactManifest with 5 elements at line 1 column 11"},
        {"true", "invalid type: boolean `true`, expected struct ArtifactManifest at line 1 column 4"}}},
      {"receipt",
       {{"[" + run + "," + req + R"(,"h","w",[],"tty",false,[],null,null,[],null,null,5,null,null,"accepted"])",
         R"({"run_id":)" + run + R"(,"request_id":)" + req +
             R"(,"host_id":"h","workspace_id":"w","argv":[],"mode":"tty","accepted_at_ms":5,"state":"starting"})"},
        {"[" + run + "," + req + R"(,"h","w",[],"tty",false,[],null,null,[],null,null,5,null,null])",
         "invalid length 16, expected struct ExecutionRecord with 19 elements at line 1 column 140"},
        {"[]", "invalid length 0, expected struct ExecutionRecord with 19 elements at line 1 column 2"},
        {"\"r\"", "invalid type: string \"r\", expected struct ExecutionRecord at line 1 column 3"}}},
  };
  for (const auto& [name, cases] : tables) {
    for (const Case& c : cases) {
      std::string got;
      // The record type is a template argument and cannot come from the table at run time, so the
      // name picks it here. A new table needs its own line, or got stays empty and its cases fail.
      if (name == "outcome") got = rewritten<ExecutionOutcome>(c.in);
      if (name == "availability") got = rewritten<StreamAvailability>(c.in);
      if (name == "root") got = rewritten<ArtifactRoot>(c.in);
      if (name == "entry") got = rewritten<ArtifactEntry>(c.in);
      if (name == "manifest") got = rewritten<ArtifactManifest>(c.in);
      if (name == "receipt") got = rewritten<ExecutionRecord>(c.in);
      // The tables hold bare messages, so the 7 bytes of "error: " are removed.
      if (got.starts_with("error: ")) got = got.substr(7);
      EXPECT_EQ(got, c.out) << name << ": " << c.in;
    }
  }
}

TEST(ExecutionRecordForms, ReceiptObject) {
  // The object is left open so that each case can add its own keys and the closing brace. It is
  // 161 bytes long, which the expected columns build on: 19 more for accepted_at_ms and one for
  // the brace give 181 for the missing state.
  const std::string head = R"({"run_id":")" + kRunId + R"(","request_id":")" + kRequestId +
                           R"(","host_id":"h","workspace_id":"w","argv":["ls"],"mode":"pipe")";
  // A state of "accepted" is read as "starting" and written back that way. Stream entries may use
  // the array form inside the object and come back as objects. A repeated key is an error as soon
  // as it is met, at column 57, before the other missing fields are noticed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Defaults left out, null read as absent, unknown keys skipped whatever they hold.
      {head + R"(,"accept_stdin":false,"collect":[],"environment_names":[],"output":{},"outcome":null,"block":null,"x":{"y":[1,{}]},"accepted_at_ms":3,"state":"accepted","artifacts":null})",
       head + R"(,"accepted_at_ms":3,"state":"starting"})"},
      // Every key, in field order; the output map in stream order.
      {head + R"(,"output":{"stderr":[0,1,true],"stdout":[0,2,false]},"outcome":{"kind":"exited","exit_code":0},"state":"finished","completed_at_ms":9,"started_at_ms":4,"accepted_at_ms":3,"block":7,"session":2,"environment_names":["A"],"cwd":"/w","artifacts":[1,2,[],[],true],"collect":[{"path":"p"}],"accept_stdin":true})",
       head + R"(,"accept_stdin":true,"collect":[{"path":"p"}],"artifacts":{"collected_at_ms":1,"expires_at_ms":2,"roots":[],"entries":[],"complete":true},"cwd":"/w","environment_names":["A"],"session":2,"block":7,"accepted_at_ms":3,"started_at_ms":4,"completed_at_ms":9,"state":"finished","outcome":{"kind":"exited","exit_code":0},"output":{"stdout":{"first_offset":0,"next_offset":2,"complete":false},"stderr":{"first_offset":0,"next_offset":1,"complete":true}}})"},
      {head + R"(,"accepted_at_ms":3})", "missing field `state` at line 1 column 181"},
      {R"({"run_id":")" + kRunId + R"(","run_id":")" + kRunId + R"("})",
       "duplicate field `run_id` at line 1 column 57"},
      {head + R"(,"accepted_at_ms":3,"state":"done"})",
       "unknown variant `done`, expected one of `accepted`, `starting`, `running`, `stopping`, "
       "`finished`, `interrupted_unknown` at line 1 column 195"},
      {head + R"(,"accepted_at_ms":3,"state":"running","output":{"stdin":[0,0,true]}})",
       "unknown variant `stdin`, expected one of `stdout`, `stderr`, `terminal` at line 1 column 216"},
  };
  for (const auto& [in, out] : cases) {
    std::string got = rewritten<ExecutionRecord>(in);
    if (got.starts_with("error: ")) got = got.substr(7);
    EXPECT_EQ(got, out) << in;
  }
}

TEST(ExecutionRecordForms, EqualityIsFieldByField) {
  ExecutionRecord a;
  a.run_id = *RunId::parse(kRunId);
  a.request_id = *RequestId::parse(kRequestId);
  // The three values are first_offset, next_offset and complete; truncated and expired keep their
  // false defaults.
  a.output[OutputStream::Stdout] = {0, 5, true};
  ExecutionRecord b = a;
  EXPECT_EQ(a, b);
  // The change sits inside a map value, so the comparison has to reach the contents of output and
  // not just its keys.
  b.output[OutputStream::Stdout].next_offset = 6;
  EXPECT_NE(a, b);
  // The debug text names all five fields, including the false truncated and expired flags that the
  // JSON form leaves out.
  EXPECT_EQ(StreamAvailability{}.debug_string(),
            "StreamAvailability { first_offset: 0, next_offset: 0, complete: false, truncated: "
            "false, expired: false }");
}

} // namespace
} // namespace core::execution
