// GitHub's replies read into answers and failures, the JSON the page gets for them, and the
// display rules for free text and times.

#include "client/forge/github_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/forge/display.h"

namespace forge {
namespace {

const ForgeRepository kAnswerRepo{Forge::GitHub, "github.com", "octo/app", "origin"};
const std::string kAnswerA(40, 'a');
const std::string kAnswerB(40, 'b');

// Runs a reply through the reader and on to the page's JSON, so the expected strings below cover
// both steps. The defaults describe a reply that says nothing of rate limits or single sign-on.
std::string read_reply(const Ask& ask, std::uint16_t status, std::string body,
                 std::optional<std::uint64_t> remaining = {}, bool sso = false,
                 std::optional<std::int64_t> reset = {}) {
  return outcome_json(github::read(ask, Reply{remaining, reset, std::move(body), status, sso}));
}

// Only the kind varies, and a merge gets no method: these asks serve to choose how a reply is
// read.
ask::Act answer_act(Act::Kind kind) { return ask::Act{kAnswerRepo, 7, "PR_1", kAnswerA, Act{kind}, std::nullopt}; }

TEST(ForgeGithubAnswer, StatusesAndEnvelopes) {
  const Ask list = ask::List{kAnswerRepo};
  struct Case {
    Ask ask;
    std::uint16_t status;
    std::string body;
    std::optional<std::uint64_t> remaining;
    bool sso;
    std::string expected;
  };
  // The order of the checks matters for a 403: no requests remaining means rate limited even when
  // sign-on is also asked for, then sign-on, then plain forbidden. With status 200 the body
  // decides: usable data wins over an error beside it, while an error without data becomes the
  // failure. A refused action also names the permission its token needs, Contents for merging or
  // deleting a branch and Pull requests for closing. Where the reply has no message to quote, the
  // text falls back to "forbidden".
  const std::vector<Case> cases = {
      {list, 403, "{}", 0, true, R"({"Err":{"rate_limited":{"reset":1700000000}}})"},
      {list, 403, "{}", 5, true, R"({"Err":"sso_required"})"},
      {list, 403, "{}", 5, false, R"({"Err":{"forbidden":"forbidden"}})"},
      {list, 401, "", {}, false, R"({"Err":"refused"})"},
      {list, 404, "", {}, false, R"({"Err":"not_found"})"},
      {list, 429, "", {}, false, R"({"Err":{"rate_limited":{"reset":1700000000}}})"},
      {list, 302, "", {}, false, R"({"Err":{"status":302}})"},
      {list, 200, "<html>", {}, false, R"({"Err":"unreadable"})"},
      {list, 200, R"({"errors":[{"type":"SOMETHING"}],"data":null})", {}, false,
       R"({"Err":"unreadable"})"},
      {list, 200,
       R"({"errors":[{"type":"SOMETHING"}],"data":{"repository":{"pullRequests":{"nodes":[]}}}})",
       {}, false, R"({"Ok":{"list":[]}})"},
      {list, 200, R"({"errors":[{"type":"NOT_FOUND"}]})", {}, false, R"({"Err":"not_found"})"},
      {list, 200, R"({"data":{"repository":null}})", {}, false, R"({"Err":"not_found"})"},
      {list, 200, R"({"errors":[{"type":"FORBIDDEN","message":"no\u200b way\n"}]})", {}, false,
       R"({"Err":{"forbidden":"no way"}})"},
      {answer_act(Act::Kind::Merge), 403, R"({"message":"Resource not accessible"})", 10, false,
       R"({"Err":{"forbidden":"Resource not accessible; a token needs Contents: write"}})"},
      {answer_act(Act::Kind::Close), 403, R"({"message":"M"})", 10, false,
       R"({"Err":{"forbidden":"M; a token needs Pull requests: write"}})"},
      {ask::DeleteBranch{kAnswerRepo, "R", "b", kAnswerA}, 200,
       R"({"errors":[{"type":"FORBIDDEN","message":"M"}]})", {}, false,
       R"({"Err":{"forbidden":"M; a token needs Contents: write"}})"},
      {answer_act(Act::Kind::Ready), 200, R"({"errors":[{"type":"ODD"}]})", {}, false,
       R"({"Err":{"unprocessable":"forbidden"}})"},
      {answer_act(Act::Kind::Ready), 200, R"({"data":{}})", {}, false, R"({"Ok":"acted"})"},
      {answer_act(Act::Kind::Merge), 405, R"({"message":"not mergeable"})", {}, false,
       R"({"Err":{"not_mergeable":"not mergeable"}})"},
      {answer_act(Act::Kind::Merge), 409, "", {}, false, R"({"Err":"head_moved"})"},
      {answer_act(Act::Kind::Approve), 422, "x", {}, false, R"({"Err":{"unprocessable":"forbidden"}})"},
      {answer_act(Act::Kind::Approve), 200, "not read", {}, false, R"({"Ok":"acted"})"},
      {ask::Viewer{Forge::GitHub}, 200, R"({"login":"octo-cat","id":1})", {}, false,
       R"({"Ok":{"viewer":"octo-cat"}})"},
      {ask::Viewer{Forge::GitHub}, 200, R"({"login":"octo_cat"})", {}, false,
       R"({"Err":"unreadable"})"},
  };
  // The same reset time goes with each case, so the expected strings also show that only the
  // rate-limited failures carry it.
  for (const auto& c : cases)
    EXPECT_EQ(read_reply(c.ask, c.status, c.body, c.remaining, c.sso, 1700000000), c.expected)
        << c.status << " " << c.body;
}

TEST(ForgeGithubAnswer, PullRequestsOfAList) {
  // Builds one pull request with awkward values: a title with an invisible mark and a line end, a
  // negative count of deletions that must come out as 0, and no head repository.
  const auto node = [&](std::string login, std::string updated) {
    return R"({"number":4,"title":"Fix ‮it\n","isDraft":true,"updatedAt":")" + updated +
           R"(","author":{"login":")" + login + R"("},"headRefName":"topic","headRefOid":")" + kAnswerA +
           R"(","headRepository":null,"baseRefName":"main","baseRefOid":")" + kAnswerB +
           R"(","additions":3,"deletions":-1,"changedFiles":2})";
  };
  // Three entries go in and two come out. A login of 40 characters only loses the author, but a
  // time with a fraction of a second cannot be read and drops its whole entry.
  const std::string body = R"({"data":{"repository":{"pullRequests":{"nodes":[)" +
                           node("dependabot[bot]", "2024-02-29T23:59:59Z") + "," +
                           node(std::string(40, 'x'), "2024-01-01T00:00:00Z") + "," +
                           node("a", "2024-01-01T00:00:00.5Z") + "]}}}}";
  const std::string first = R"({"number":4,"title":"Fix it","author":"dependabot[bot]","draft":true,"updated":1709251199,"head_branch":"topic","head":")" +
                            kAnswerA + R"(","head_repository":null,"base_branch":"main","base":")" + kAnswerB +
                            R"(","added":3,"removed":0,"files":2})";
  // The second entry differs from the first only in author and time. The lengths 17 and 10 are
  // those of the replaced texts, the quotes of the login included, so they must change along with
  // them.
  std::string second = first;
  second.replace(second.find("\"dependabot[bot]\""), 17, "null");
  second.replace(second.find("1709251199"), 10, "1704067200");
  EXPECT_EQ(read_reply(ask::List{kAnswerRepo}, 200, body), R"({"Ok":{"list":[)" + first + "," + second + "]}}");
}

TEST(ForgeGithubAnswer, FilesComparisonsAndTexts) {
  // Makes an array of n equal entries, for testing the counts at which a reply is taken to be cut
  // short.
  const auto files = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + R"({"filename":"f","status":"renamed","previous_filename":"f"})";
    return out + "]";
  };
  // Entries with an unsafe path ("../x") or without a status are left out and the rest kept.
  // "removed" becomes "deleted", a rename becomes "modified" with its previous path, and missing
  // counts read as 0.
  EXPECT_EQ(read_reply(ask::Files{kAnswerRepo, 1, 1}, 200,
                 R"([{"filename":"a","status":"removed","additions":1},{"filename":"../x","status":"added"},{"filename":"b"},{"filename":"c","status":"renamed","previous_filename":"d"}])"),
            R"({"Ok":{"files":{"files":[{"path":"a","previous":null,"status":"deleted","added":1,"removed":0},{"path":"c","previous":"d","status":"modified","added":0,"removed":0}],"more":false}}})");
  // A page of 100 entries is taken as full, so the answer says that more may follow.
  EXPECT_NE(read_reply(ask::Files{kAnswerRepo, 1, 1}, 200, files(100)).find(R"("more":true)"), std::string::npos);
  const std::string base = R"({"merge_base_commit":{"sha":")" + kAnswerA + R"("},"files":)";
  // A comparison with 300 files counts as possibly cut off and is marked incomplete; 299 is the
  // largest count tested that passes as complete.
  EXPECT_NE(read_reply(ask::Compare{kAnswerRepo, kAnswerA, kAnswerB}, 200, base + files(300) + "}")
                .find(R"("complete":false)"),
            std::string::npos);
  EXPECT_NE(read_reply(ask::Compare{kAnswerRepo, kAnswerA, kAnswerB}, 200, base + files(299) + "}")
                .find(R"("complete":true)"),
            std::string::npos);

  // Each side is answered under the key "e" plus its position, and the answers keep that order.
  // The four cover a readable file, a missing one, one of 1048577 bytes (one over 1 MiB), whose
  // text is withheld although the reply has it, and a folder.
  const Ask texts = ask::Texts{kAnswerRepo, {Side{kAnswerA, "a"}, Side{kAnswerA, "b"}, Side{kAnswerA, "c"}, Side{kAnswerA, "d"}}};
  const std::string blob = R"({"__typename":"Blob","oid":")" + kAnswerA + R"(","byteSize":)";
  const std::string body = R"({"data":{"repository":{"e0":)" + blob +
                           R"(5,"isBinary":false,"isTruncated":false,"text":"hello"},"e1":null,"e2":)" +
                           blob + R"(1048577,"text":"big"},"e3":{"__typename":"Tree","oid":")" + kAnswerA +
                           R"("}}}})";
  const std::string id = R"({"id":")" + kAnswerA + R"(",)";
  EXPECT_EQ(read_reply(texts, 200, body),
            R"({"Ok":{"texts":[)" + id + R"("text":"hello","binary":false,"too_large":false,"not_a_file":false},null,)" +
                id + R"("text":null,"binary":false,"too_large":true,"not_a_file":false},)" + id +
                R"("text":null,"binary":false,"too_large":false,"not_a_file":true}]}})");
  // A null entry means the file does not exist, but an absent one makes the whole reply
  // unreadable: "e1" is missing here, so it cannot pass for a missing file.
  const Ask two = ask::Texts{kAnswerRepo, {Side{kAnswerA, "a"}, Side{kAnswerA, "b"}}};
  EXPECT_EQ(read_reply(two, 200, R"({"data":{"repository":{"e0":null}}})"), R"({"Err":"unreadable"})");
  // Binary is decided before size: at 2000000 bytes this blob is over the limit too, yet only the
  // binary mark is set.
  EXPECT_EQ(read_reply(ask::Texts{kAnswerRepo, {Side{kAnswerA, "a"}}}, 200,
                 R"({"data":{"repository":{"e0":)" + blob + R"(2000000,"isBinary":true}}}})"),
            R"({"Ok":{"texts":[)" + id + R"("text":null,"binary":true,"too_large":false,"not_a_file":false}]}})");
}

TEST(ForgeGithubAnswer, DetailAndBranch) {
  // The first two arguments are whole JSON members with their trailing comma, so an empty string
  // leaves the field out of the reply altogether.
  const auto detail = [&](std::string mergeable, std::string state, std::string method) {
    return R"({"data":{"repository":{"mergeCommitAllowed":true,"squashMergeAllowed":false,"rebaseMergeAllowed":true,"viewerDefaultMergeMethod":")" +
           method + R"(","viewerPermission":"WRITE","pullRequest":{"id":"PR_1","state":"OPEN","isDraft":false,"headRefOid":")" +
           kAnswerA + R"(",)" + mergeable + state +
           R"("reviewDecision":"APPROVED","viewerDidAuthor":true,"viewerCanUpdate":true,"viewerCanClose":false,"viewerCanReopen":false}}}})";
  };
  const Ask ask = ask::Detail{kAnswerRepo, 7};
  // Squash is the viewer's default but the repository does not allow it, so it is missing from the
  // methods and the default becomes null.
  EXPECT_EQ(read_reply(ask, 200, detail(R"("mergeable":"MERGEABLE",)", R"("mergeStateStatus":"CLEAN",)", "SQUASH")),
            R"({"Ok":{"detail":{"id":"PR_1","status":"open","draft":false,"head":")" + kAnswerA +
                R"(","mergeability":"ready","methods":["merge","rebase"],"default_method":null,"can_merge":true,"can_update":true,"can_close":false,"can_reopen":false,"authored":true,"review":"approved"}}})");
  struct Case {
    std::string mergeable, state, expected;
  };
  // Mergeability is drawn from two fields, either of which may be absent. A definite state such as
  // BEHIND counts even while "mergeable" is UNKNOWN, but CLEAN does not make it ready then, and
  // MERGEABLE without a state is still "checking".
  const std::vector<Case> cases = {
      {R"("mergeable":"UNKNOWN",)", R"("mergeStateStatus":"CLEAN",)", "checking"},
      {R"("mergeable":"UNKNOWN",)", R"("mergeStateStatus":"BEHIND",)", "behind"},
      {R"("mergeable":"CONFLICTING",)", "", "conflicts"},
      {R"("mergeable":"MERGEABLE",)", "", "checking"},
      {"", R"("mergeStateStatus":"DIRTY",)", "conflicts"},
      {"", R"("mergeStateStatus":"BLOCKED",)", "blocked"},
  };
  for (const auto& c : cases)
    EXPECT_NE(read_reply(ask, 200, detail(c.mergeable, c.state, "REBASE"))
                  .find(R"("mergeability":")" + c.expected + R"(","methods":["merge","rebase"],"default_method":"rebase")"),
              std::string::npos)
        << c.mergeable << c.state;
  EXPECT_EQ(read_reply(ask, 200, R"({"data":{"repository":{"pullRequest":null}}})"), R"({"Err":"not_found"})");

  // The branch itself is gone (a null ref), which gives a null head and not a failure, since its
  // pull requests are still wanted. The merged one takes its closing time from "mergedAt" because
  // "closedAt" is null; the open one has no head repository at all.
  const std::string branch = R"({"data":{"repository":{"id":"R_1","defaultBranchRef":{"name":"main"},"ref":null,"pullRequests":{"nodes":[{"number":3,"state":"MERGED","headRefOid":")" +
                             kAnswerA + R"(","headRepository":{"name":"app","owner":{"login":"fork"}},"baseRefName":"main","mergedAt":"2024-01-01T00:00:00Z","closedAt":null},{"number":4,"state":"OPEN","headRefOid":")" +
                             kAnswerB + R"(","baseRefName":"main","closedAt":null}]}}}})";
  EXPECT_EQ(read_reply(ask::Branch{kAnswerRepo, "topic"}, 200, branch),
            R"({"Ok":{"branch":{"repository_id":"R_1","head":null,"default_branch":"main","pulls":[{"number":3,"status":"merged","head":")" +
                kAnswerA + R"(","head_repository":"fork/app","base_branch":"main","closed":1704067200},{"number":4,"status":"open","head":")" +
                kAnswerB + R"(","head_repository":null,"base_branch":"main","closed":null}]}}})");
}

// A failure with nothing to add is a bare string; one that carries a text, a status or a reset
// time is an object with a single key. An unknown reset time stays in the JSON as null.
TEST(ForgeGithubAnswer, FailuresAsThePageGetsThem) {
  EXPECT_EQ(outcome_json(Failure::of(Failure::Code::NoToken)), R"({"Err":"no_token"})");
  EXPECT_EQ(outcome_json(Failure::said(Failure::Code::Cli, "M")), R"({"Err":{"cli":"M"}})");
  EXPECT_EQ(outcome_json(Failure::rate_limited(std::nullopt)), R"({"Err":{"rate_limited":{"reset":null}}})");
  EXPECT_EQ(outcome_json(Failure::other_status(502)), R"({"Err":{"status":502}})");
  EXPECT_EQ(outcome_json(Failure::of(Failure::Code::GatewayTooOld)), R"({"Err":"gateway_too_old"})");
  EXPECT_EQ(outcome_json(Answer{answer::Files{}}), R"({"Ok":{"files":{"files":[],"more":false}}})");
}

TEST(ForgeDisplay, TextsAndTimes) {
  EXPECT_EQ(display_text("\u202eTitle\n", 512), "Title");
  // The limit counts UTF-8 bytes, not characters: 510 plus two letters of two bytes each makes
  // 514, so one letter fits in 512 and the other is cut.
  const std::string long_title = std::string(510, 'x') + "\u00e9\u00e9";
  EXPECT_EQ(display_text(long_title, 512), std::string(510, 'x') + "\u00e9");
  // A tab turns into a space, while the invisible soft hyphen disappears.
  EXPECT_EQ(display_text("a\tb\u00adc", 200), "a bc");
  // Branch names are refused rather than cleaned, as a changed name would mean another branch.
  // Accented letters pass; a zero-width space or 257 bytes do not.
  EXPECT_TRUE(branch_text("feature/\u00e9t\u00e9"));
  EXPECT_FALSE(branch_text("a\u200bb"));
  EXPECT_FALSE(branch_text(std::string(257, 'a')));
  EXPECT_EQ(parse_time("2024-02-29T23:59:59Z"), 1709251199);
  // Times before 1970 are valid and negative, so -1 is a real result here and failure is shown by
  // an empty optional.
  EXPECT_EQ(parse_time("1969-12-31T23:59:59Z"), -1);
  // Days are checked against the month and the year, hour 24 and second 60 are refused, and only
  // whole seconds ending in Z are read.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.5Z",
                          "2024-01-01T00:00:00+01:00", "2024-04-31T00:00:00Z", "2024-01-01T00:00:60Z"})
    EXPECT_FALSE(parse_time(bad)) << bad;
  // Both years divide by 100, but only 2000 divides by 400 and so has a 29 February.
  EXPECT_TRUE(parse_time("2000-02-29T00:00:00Z"));
  EXPECT_FALSE(parse_time("1900-02-29T00:00:00Z"));
}

} // namespace
} // namespace forge
