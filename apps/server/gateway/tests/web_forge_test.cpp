// The gateway's forge access end to end: a fake `gh` in a temporary search folder, a fake GitHub
// and a fake account backend on 127.0.0.1, the relay's permits, and the kept token file.

#include "apps/server/gateway/web_forge/forge_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "apps/server/gateway/tests/support/fake_http.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/tests/support/fake_tools.h"

namespace gateway::web_forge {
namespace {

namespace fs = std::filesystem;
using core::forge::Forge;
using gateway::test::FakeHttp;
using gateway::test::FakeRequest;
using gateway::test::FakeResponse;

// Its host is what the relay hands to gh, as the time-limit case in ToolProblems shows: `gh auth
// token --hostname github.com`.
const forge::ForgeRepository kRepo{Forge::GitHub, "github.com", "octo/app", "origin"};
// Forty characters, the length of a git SHA-1 id. It stands for both head and base in the reply,
// so the expected JSON repeats it.
const std::string kA(40, 'a');

// One pull request as GitHub's GraphQL sends it. The null headRepository must come through as
// null, and updatedAt must turn into Unix seconds: 2024-01-01T00:00:00Z becomes 1704067200.
std::string list_reply() {
  return R"({"data":{"repository":{"pullRequests":{"nodes":[{"number":5,"title":"T","isDraft":false,"updatedAt":"2024-01-01T00:00:00Z","author":{"login":"octo"},"headRefName":"topic","headRefOid":")" +
         kA + R"(","headRepository":null,"baseRefName":"main","baseRefOid":")" + kA +
         R"(","additions":1,"deletions":2,"changedFiles":3}]}}}})";
}

// A missing file counts as 0 lines, because the stream fails to open and the first getline ends
// the loop. Tests rely on this to show that gh never ran.
int count_lines(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The cache of tokens got from gh is shared by every Access in the process, so the fixture empties
// it before and after each test. Otherwise a token from one test would serve the next and the
// counts of gh runs would be wrong.
class WebForge : public ::testing::Test {
protected:
  // The fake gh writes its line before it checks the environment, so a failing run counts too. It
  // exits with 3 unless the three variables join to 111, which pins that the gateway turns off
  // prompts, update notices and colour. The spaces around the printed token test trimming.
  WebForge() {
    drop_cli_tokens();
    runs_ = tools_.folder() / "runs";
    // Each run of the fake gh leaves a line, so a test can tell whether it ran again.
    tools_.add("gh", "echo \"$*\" >> '" + runs_.string() + "'\n"
                     "[ \"$GH_PROMPT_DISABLED$GH_NO_UPDATE_NOTIFIER$NO_COLOR\" = 111 ] || exit 3\n"
                     "echo '  gho_fromcli  '\n");
  }
  ~WebForge() override { drop_cli_tokens(); }

  // The tool folders hold just the temporary one, so a gh installed on the machine is not picked
  // up. Tests change the returned copy when they need another time limit, folder or account.
  Access access(const std::string& base) const {
    Access a;
    a.folder = kept_.path();
    a.api_base = base;
    a.tool.folders = {tools_.folder()};
    a.tool.time_limit = std::chrono::seconds(2);
    return a;
  }

  host_test::FakeTools tools_;
  // Does not exist until the fake gh first runs.
  fs::path runs_;
  // Where pasted tokens are kept. ToolProblems also uses it as a search folder that has no gh in
  // it.
  terminal_host::test::TempFolder kept_;
  // Outlives the blocking pool: work that ends after its page went away still posts to it.
  boost::asio::io_context page_;
  // Twelve threads are more than the relay's eight permits, so a limit of eight seen by a test
  // comes from the permits and not from a full pool. Being declared after page_, the pool is
  // destroyed first and its threads are joined while page_ still exists.
  boost::asio::thread_pool blocking_{12};
  // Runs coroutines away from the test's thread: run() waits for the result, while work spawned on
  // context() goes on as the test blocks on something else.
  gateway::test::EventLoop loop_;
};

// No page token and no kept file leave gh as the source, so this follows one ask from the tool's
// output to the request's headers and the relayed JSON.
TEST_F(WebForge, AListAskThroughTheRelayUsesTheCliToken) {
  FakeHttp github([](const FakeRequest&) { return FakeResponse{200, {}, list_reply()}; });
  ForgeRelay relay(access(github.base()), blocking_.get_executor());
  const auto json = loop_.run(relay.ask(std::nullopt, forge::ask::List{kRepo}));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"answer":{"Ok":{"list":[{"number":5,"title":"T","author":"octo","draft":false,"updated":1704067200,"head_branch":"topic","head":")" +
                       kA + R"(","head_repository":null,"base_branch":"main","base":")" + kA +
                       R"(","added":1,"removed":2,"files":3}]}},"source":"cli"})");
  EXPECT_EQ(count_lines(runs_), 1);
  const auto sent = github.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/graphql");
  // The script printed the token with two spaces on each side; they must not reach the header.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer gho_fromcli");
  EXPECT_EQ(sent[0].header("user-agent"), "Calloverdine");
  EXPECT_EQ(sent[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(sent[0].header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_TRUE(sent[0].body.starts_with(R"({"query":"query($owner:String!)"));

  // The cached token serves the next ask; a GET carries no content type.
  const auto viewer = loop_.run(relay.ask(std::nullopt, forge::ask::Viewer{Forge::GitHub}));
  EXPECT_EQ(count_lines(runs_), 1);
  EXPECT_FALSE(github.requests().at(1).has("content-type"));
  // The fake server still sends the pull request list, which does not fit a viewer answer. The
  // source is named all the same, since a token was used.
  EXPECT_EQ(*viewer, R"({"answer":{"Err":"unreadable"},"source":"cli"})");
}

// A 401 must drop the cached gh token, or the second ask would send the refused one again. So ask
// i leaves exactly i lines in the run file. The remaining count of +12 does not turn the refusal
// into a rate limit.
TEST_F(WebForge, ARefusedTokenIsFetchedAgainNextTime) {
  FakeHttp github([](const FakeRequest&) {
    return FakeResponse{401, {{"x-ratelimit-remaining", "+12"}}, R"({"message":"Bad credentials"})"};
  });
  const Access a = access(github.base());
  for (int i = 1; i <= 2; ++i) {
    const auto relayed = a.ask(forge::ask::List{kRepo});
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed_json(*relayed), R"({"answer":{"Err":"refused"},"source":"cli"})");
    EXPECT_EQ(count_lines(runs_), i);
  }
  // A pasted token is left in its file when refused.
  ASSERT_TRUE(a.keep(Forge::GitHub, Token::make(Forge::GitHub, "ghp_kept")));
  // The kept token comes before the tool: the source is now "pasted", although gh would still
  // print its own.
  const auto pasted = a.ask(forge::ask::List{kRepo});
  EXPECT_EQ(relayed_json(*pasted), R"({"answer":{"Err":"refused"},"source":"pasted"})");
  EXPECT_TRUE(fs::exists(kept_.path() / "github.token"));
  EXPECT_EQ(github.requests().back().header("authorization"), "Bearer ghp_kept");
}

// A failing tool gives an answer that carries the reason, with no source because no token was
// found. No case may reach GitHub, which the last check confirms for all of them.
TEST_F(WebForge, ToolProblems) {
  FakeHttp github([](const FakeRequest&) { return FakeResponse{200, {}, list_reply()}; });
  struct Case {
    std::string script;
    std::string expected;
  };
  // The exec makes the sleep replace the shell, so the time limit acts on the sleeping process
  // itself. In the third case the blank first line of stderr is skipped and the second is trimmed;
  // with empty stderr the exit status is told instead. Output with a space inside is not taken as
  // a token, so it reads the same as no output.
  const std::vector<Case> cases = {
      {"exec sleep 30\n", "gh auth token --hostname github.com did not answer within 1 seconds"},
      {"exit 0\n", "gh printed no token"},
      {"echo '' >&2; echo '   not logged in  ' >&2; exit 1\n", "not logged in"},
      {"exit 4\n", "gh failed (exit status: 4)"},
      {"echo 'has space'\n", "gh printed no token"},
  };
  for (const auto& c : cases) {
    tools_.add("gh", c.script);
    Access a = access(github.base());
    // Gives the "1 seconds" in the first case's text and keeps the 30-second sleep from holding up
    // the test.
    a.tool.time_limit = std::chrono::seconds(1);
    const auto relayed = a.ask(forge::ask::List{kRepo});
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed_json(*relayed), R"({"answer":{"Err":{"cli":")" + c.expected + R"("}}})")
        << c.script;
  }
  // No gh at all is no token; so is a gateway that may not ask it.
  Access none = access(github.base());
  none.tool.folders = {kept_.path()};
  EXPECT_EQ(relayed_json(*none.ask(forge::ask::List{kRepo})), R"({"answer":{"Err":"no_token"}})");
  EXPECT_TRUE(github.requests().empty());
}

// Follows the file through its life: kept, used, passed over for its mode, forgotten. The order
// matters, as each step starts from the file the one before left.
TEST_F(WebForge, KeptTokenFiles) {
  FakeHttp github([](const FakeRequest&) { return FakeResponse{200, {}, list_reply()}; });
  const Access a = access(github.base());
  const fs::path file = kept_.path() / "github.token";
  ASSERT_TRUE(a.keep(Forge::GitHub, Token::make(Forge::GitHub, " ghp_x1 ")));
  EXPECT_EQ(gateway::test::mode_of(file), 0600u);
  std::ifstream in(file);
  // The spaces around the pasted token are gone and one newline is added.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ghp_x1\n");
  // 18 is the length of the compared prefix, so this checks for an Ok answer without repeating the
  // whole list.
  EXPECT_EQ(relayed_json(*a.ask(forge::ask::List{kRepo})).substr(0, 18), R"({"answer":{"Ok":{")");
  // The kept token was enough, so gh was not started.
  EXPECT_EQ(count_lines(runs_), 0);

  // A file others may read is passed over for the tool.
  fs::permissions(file, fs::perms(0644));
  EXPECT_NE(relayed_json(*a.ask(forge::ask::List{kRepo})).find(R"("source":"cli")"),
            std::string::npos);

  ASSERT_TRUE(a.keep(Forge::GitHub, std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(a.keep(Forge::GitHub, std::nullopt)); // never kept: already forgotten
  // The file is named after the forge passed to keep, not the one the token was made for.
  ASSERT_TRUE(a.keep(Forge::Unknown, Token::make(Forge::GitHub, "t")));
  EXPECT_TRUE(fs::exists(kept_.path() / "unknown.token"));

  Access nowhere = a;
  // Without a folder even forgetting is an error, unlike forgetting a token that was never kept.
  nowhere.folder.reset();
  EXPECT_EQ(nowhere.keep(Forge::GitHub, std::nullopt).error().message(),
            "there is no folder to keep it in");
}

// With shared_token off, neither the kept file nor gh may serve an ask, as either would lend one
// person's token to everybody. The token is kept before the switch so that there is a file to be
// ignored.
TEST_F(WebForge, SeveralPeopleNeverShareOneToken) {
  FakeHttp github([](const FakeRequest&) { return FakeResponse{200, {}, list_reply()}; });
  Access a = access(github.base());
  ASSERT_TRUE(a.keep(Forge::GitHub, Token::make(Forge::GitHub, "ghp_shared")));
  a.shared_token = false;
  EXPECT_EQ(relayed_json(*a.ask(forge::ask::List{kRepo})), R"({"answer":{"Err":"no_token"}})");
  // Forgetting is refused as well, so one person cannot remove the file; the next check finds it
  // still there.
  EXPECT_FALSE(a.keep(Forge::GitHub, std::nullopt));
  EXPECT_TRUE(fs::exists(kept_.path() / "github.token"));
  EXPECT_EQ(count_lines(runs_), 0);

  // The page's own token is used.
  ForgeRelay relay(a, blocking_.get_executor());
  const auto json =
      loop_.run(relay.ask(Token::make(Forge::GitHub, "gho_page"), forge::ask::List{kRepo}));
  // A token handed in by the page is reported as "account", the same name as one fetched from the
  // backend.
  EXPECT_NE(json->find(R"("source":"account")"), std::string::npos);
  EXPECT_EQ(github.requests().back().header("authorization"), "Bearer gho_page");
}

// In the first base the text before the @ is user info, so the real host is example.org even
// though the string begins like a loopback address. The others have no port, an empty port, a
// different host, a letter in the port, or user info before the loopback address. Each must be
// refused before anything is sent.
TEST_F(WebForge, TokensGoOnlyToGithubOrALoopbackTestServer) {
  for (const std::string base : {"http://127.0.0.1:1@example.org", "http://127.0.0.1",
                                 "http://127.0.0.1:", "https://api.github.com",
                                 "http://127.0.0.1:80x", "http://user@127.0.0.1:80"}) {
    const auto relayed = access(base).ask(forge::ask::List{kRepo});
    EXPECT_EQ(relayed_json(*relayed),
              R"({"answer":{"Err":{"offline":"a token is only ever sent to GitHub"}},"source":"cli"})")
        << base;
  }
  // Another forge: nothing is looked up.
  const auto gitlab = access("http://127.0.0.1:1")
                          .ask(forge::ask::List{{Forge::GitLab, "gitlab.com", "g/p", "origin"}});
  EXPECT_EQ(relayed_json(*gitlab), R"({"answer":{"Err":"unsupported"}})");
  // One run covers all the GitHub asks above, since the cached token outlives each Access, and the
  // GitLab ask added none.
  EXPECT_EQ(count_lines(runs_), 1);
  // An ask no request can be made for has no outcome.
  EXPECT_FALSE(access("http://127.0.0.1:1").ask(forge::ask::Files{kRepo, 1, 0}));
  // Nothing listens: offline with the client's text.
  const auto closed = access("http://127.0.0.1:1").ask(forge::ask::List{kRepo});
  // Just the start is compared, because the rest is the HTTP client's own wording.
  EXPECT_NE(relayed_json(*closed).find(R"({"answer":{"Err":{"offline":")"), std::string::npos);
}

TEST_F(WebForge, RepliesOverTheLimitAreTooLarge) {
  // One byte over the limit, the smallest reply that must be refused. Declared before the server,
  // whose handler refers to it.
  const std::string big(kReplyLimit + 1, ' ');
  FakeHttp github([&](const FakeRequest&) {
    return FakeResponse{200, {{"x-ratelimit-reset", "-5"}}, big};
  });
  EXPECT_EQ(relayed_json(*access(github.base()).ask(forge::ask::List{kRepo})),
            R"({"answer":{"Err":"too_large"},"source":"cli"})");
}

// A 403 with nothing remaining is a rate limit, and that wins over the single sign-on header sent
// along with it. The reset time is read with its plus sign: "+1700000000" gives 1700000000.
TEST_F(WebForge, RateLimitHeadersReachTheAnswer) {
  FakeHttp github([&](const FakeRequest&) {
    return FakeResponse{403,
                        {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "+1700000000"},
                         {"x-github-sso", "required; url=x"}},
                        "{}"};
  });
  EXPECT_EQ(relayed_json(*access(github.base()).ask(forge::ask::List{kRepo})),
            R"({"answer":{"Err":{"rate_limited":{"reset":1700000000}}},"source":"cli"})");
}

// GitHub holds every request until released, counting how many it holds at once.
struct Gate {
  // Guards all the counters below; the server's handlers and the test's thread both change them.
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  // The highest value held has reached, which shows whether the permits were ever exceeded.
  int most = 0;
  // Never goes down, so it tells a new arrival apart from a request that was already held.
  int arrived = 0;
  // Releases not yet used. Each passing request takes one, so a release given before its request
  // arrives is not lost.
  int released = 0;

  // Blocks the server's handler until a release is there to take. It notifies twice: on arrival
  // for the waiting test, and after held drops so that wait_held(0) can wake.
  FakeResponse pass() {
    std::unique_lock lock(mutex);
    ++arrived;
    most = std::max(most, ++held);
    changed.notify_all();
    changed.wait(lock, [&] { return released > 0; });
    --released;
    --held;
    changed.notify_all();
    return FakeResponse{200, {}, list_reply()};
  }
  // False only on a real hang.
  bool wait_held(int n) {
    // Waits for exactly n, so use it for a count that stays put until the test releases something.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return held == n; });
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return arrived == n; });
  }
  void release(int n) {
    std::lock_guard lock(mutex);
    released += n;
    changed.notify_all();
  }
};

// With nine asks, eight are held and the ninth waits in the relay. Releasing one lets the ninth
// in, so arrived goes from 8 to 9 while most stays at 8; the remaining eight releases then let
// everything finish. The gate is declared before the server so that it outlives the handlers using
// it.
TEST_F(WebForge, ANinthAskWaitsForAPermit) {
  Gate gate;
  FakeHttp github([&](const FakeRequest&) { return gate.pass(); });
  ForgeRelay relay(access(github.base()), blocking_.get_executor());
  std::vector<std::future<std::optional<std::string>>> asks;
  for (int i = 0; i < 9; ++i) {
    // Spawned with a future rather than through run(), which would block on the first ask while
    // the gate holds it.
    asks.push_back(boost::asio::co_spawn(loop_.context(),
                                         relay.ask(std::nullopt, forge::ask::List{kRepo}),
                                         boost::asio::use_future));
  }
  ASSERT_TRUE(gate.wait_held(8));
  EXPECT_EQ(relay.free_permits(), 0u);
  EXPECT_EQ(gate.arrived, 8);
  gate.release(1);
  ASSERT_TRUE(gate.wait_arrived(9)); // one ended, so the ninth came in
  gate.release(8);
  for (auto& a : asks) EXPECT_NE(a.get()->find(R"("Ok")"), std::string::npos);
  EXPECT_EQ(gate.most, 8);
  EXPECT_EQ(github.requests().size(), 9u);
  // All eight are back, so no ask kept its permit, the one that had to wait included.
  EXPECT_EQ(relay.free_permits(), 8u);
}

// The permit must belong to the blocking work and not to the coroutine. If it were given back when
// the page went away, pages that come and go could start more than eight requests at once.
TEST_F(WebForge, AnAbandonedAskKeepsItsPermitUntilItsWorkEnds) {
  Gate gate;
  FakeHttp github([&](const FakeRequest&) { return gate.pass(); });
  ForgeRelay relay(access(github.base()), blocking_.get_executor());
  // The page's task runs on a loop of its own that stops for good once the request is out: the
  // task is never resumed, as when a page goes away.
  boost::asio::co_spawn(page_, relay.ask(std::nullopt, forge::ask::List{kRepo}),
                        boost::asio::detached);
  std::thread page_thread([&] {
    // Keeps run() from returning while the ask is on the blocking pool and this loop has nothing
    // ready to do.
    auto guard = boost::asio::make_work_guard(page_);
    page_.run();
  });
  ASSERT_TRUE(gate.wait_held(1));
  // Comes after the request is known to be held; stopping earlier could leave the ask unsent and
  // the test without its case.
  page_.stop();
  page_thread.join();
  EXPECT_EQ(relay.free_permits(), 7u); // its request still runs
  gate.release(1);
  // The gate counts down before the reply is back at the relay, so the permit may return a moment
  // later. That is why the count is not read here and new asks are used to show it.
  ASSERT_TRUE(gate.wait_held(0));
  // Once that work ended its permit came back: eight new asks run at once.
  std::vector<std::future<std::optional<std::string>>> asks;
  for (int i = 0; i < 8; ++i) {
    asks.push_back(boost::asio::co_spawn(loop_.context(),
                                         relay.ask(std::nullopt, forge::ask::List{kRepo}),
                                         boost::asio::use_future));
  }
  // With a lost permit only seven could be held, and this wait would time out.
  ASSERT_TRUE(gate.wait_held(8));
  gate.release(8);
  for (auto& a : asks) EXPECT_NE(a.get()->find(R"("Ok")"), std::string::npos);
  EXPECT_EQ(gate.most, 8);
}

// A cancelled wait must end with an answer the page can show, not an exception, and must not send
// a request. The eight held asks keep every permit taken, so the ninth has to wait.
TEST_F(WebForge, AnAskWhoseWaitForAPermitIsCancelledStopped) {
  Gate gate;
  FakeHttp github([&](const FakeRequest&) { return gate.pass(); });
  ForgeRelay relay(access(github.base()), blocking_.get_executor());
  std::vector<std::future<std::optional<std::string>>> asks;
  for (int i = 0; i < 8; ++i) {
    asks.push_back(boost::asio::co_spawn(loop_.context(),
                                         relay.ask(std::nullopt, forge::ask::List{kRepo}),
                                         boost::asio::use_future));
  }
  ASSERT_TRUE(gate.wait_held(8));
  // The ninth waits on a loop of one thread, where its cancellation is emitted after it began
  // to wait.
  boost::asio::cancellation_signal cancel;
  auto ninth = boost::asio::co_spawn(
      page_, relay.ask(std::nullopt, forge::ask::List{kRepo}),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Queued after the ask and before the loop starts, so the single thread first runs the ask up to
  // its wait and then cancels it. Coroutines started by co_spawn react to terminal cancellation by
  // default.
  boost::asio::post(page_, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  std::thread page_thread([&] { page_.run(); });
  EXPECT_EQ(ninth.get(), R"({"answer":{"Err":{"gateway":"the ask stopped"}}})");
  // No work guard here, so run() returns by itself once the ninth ask has ended.
  page_thread.join();
  gate.release(8);
  for (auto& a : asks) EXPECT_NE(a.get()->find(R"("Ok")"), std::string::npos);
  // The ninth never reached GitHub.
  EXPECT_EQ(github.requests().size(), 8u);
}

// The relay logs a deletion, and a branch name holding a newline would let a page write a log line
// of its own. The name must therefore pass the request's checks before it is logged.
TEST_F(WebForge, OnlyABranchTheRequestAcceptsIsLogged) {
  FakeHttp github([](const FakeRequest&) { return FakeResponse{204, {}, ""}; });
  ForgeRelay relay(access(github.base()), blocking_.get_executor());
  const std::string head(40, 'a');
  const forge::ask::DeleteBranch forged{kRepo, "R_kgDOA", "x\nINFO gateway: forged line", head};
  const forge::ask::DeleteBranch fine{kRepo, "R_kgDOA", "topic", head};
  // Confirms first that the two asks differ as the test needs: one is turned down by the request
  // builder, the other accepted.
  ASSERT_FALSE(forge::github::request(forged));
  ASSERT_TRUE(forge::github::request(fine));

  // Captures just the two asks. Each run() waits for its result before the capture ends.
  testing::internal::CaptureStdout();
  const auto refused = loop_.run(relay.ask(std::nullopt, forged));
  const auto deleted = loop_.run(relay.ask(std::nullopt, fine));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(refused);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(log.find("forged"), std::string::npos) << log;
  EXPECT_NE(log.find("A page deletes a branch on its forge (branch: topic)"), std::string::npos)
      << log;
}

// The base address has no server behind it, since keeping and forgetting a token need none.
TEST_F(WebForge, KeepingThroughTheRelay) {
  ForgeRelay relay(access("http://127.0.0.1:1"), blocking_.get_executor());
  EXPECT_TRUE(loop_.run(relay.keep(Forge::GitHub, Token::make(Forge::GitHub, "ghp_relay"))));
  EXPECT_EQ(gateway::test::mode_of(kept_.path() / "github.token"), 0600u);
  EXPECT_TRUE(loop_.run(relay.keep(Forge::GitHub, std::nullopt)));
  EXPECT_FALSE(fs::exists(kept_.path() / "github.token"));
}

TEST(AccountBackend, TokensRefusalsAndUnreadableAnswers) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    // Either the token and its expiry with a space between, or the whole error chain joined by ":
    // ".
    std::string expected;
  };
  // An unknown field such as "x" is ignored. A structured error is told as its message with the
  // code in brackets, an HTML error page by its status. In the second case column 39 is the last
  // digit of -1, the 39th character of the body. The oversized bodies are 10485761 bytes, one over
  // the limit.
  const std::vector<Case> cases = {
      {200, "application/json", R"({"access_token":"gho_b","expires_at":1700000000,"x":1})",
       "gho_b 1700000000"},
      {200, "application/json", R"({"access_token":"gho_b","expires_at":-1})",
       "the backend gave an unreadable answer: invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {403, "application/json", R"({"error":{"code":"not_connected","message":"Connect GitHub first"}})",
       "Connect GitHub first (not_connected)"},
      {200, "text/html", "<html>sign in</html>",
       "the backend gave an unreadable answer: expected value at line 1 column 1"},
      {502, "text/html", "<html>bad gateway</html>", "the backend answered 502 Bad Gateway"},
      // A body past the 10 MiB limit: unreadable after a success, told by its status otherwise.
      {200, "application/json", std::string(10 * 1024 * 1024 + 1, ' '),
       "the backend gave an unreadable answer: the answer is over 10485760 bytes"},
      {502, "text/html", std::string(10 * 1024 * 1024 + 1, ' '),
       "the backend answered 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the request count below covers this case alone.
    FakeHttp backend([&](const FakeRequest&) {
      return FakeResponse{c.status, {{"content-type", c.content_type}}, c.body};
    });
    const api::Api api{backend.base(), "acct_secret"};
    auto token = api.forge_token(Forge::GitHub);
    EXPECT_EQ(token ? token->access_token + " " + std::to_string(token->expires_at)
                    : token.error().joined(": "),
              c.expected);
    const auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1/forge-connections/github/token");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acct_secret");
  }
  // A base that is no URL fails before any request; message() gives the outer text without the
  // cause that joined() would add.
  const api::Api nowhere{"not a url", "t"};
  EXPECT_EQ(nowhere.forge_token(Forge::GitHub).error().message(), "the backend could not be reached");
}

TEST(AccountBackend, TheBearerTokenNeverFollowsARedirectToAnotherHost) {
  FakeHttp elsewhere([](const FakeRequest&) {
    return FakeResponse{200, {}, R"({"access_token":"gho_r","expires_at":5})"};
  });
  FakeHttp backend([&](const FakeRequest&) {
    return FakeResponse{307, {{"location", elsewhere.base() + "/v1/forge-connections/github/token"}}, ""};
  });
  const api::Api api{backend.base(), "acct_secret"};
  ASSERT_TRUE(api.forge_token(Forge::GitHub));
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].has("authorization"));
  EXPECT_EQ(backend.requests().at(0).header("authorization"), "Bearer acct_secret");
}

TEST_F(WebForge, ABackendAccountIsAskedOnceAndCached) {
  FakeHttp backend([](const FakeRequest&) {
    return FakeResponse{200, {}, R"({"access_token":"gho_acct","expires_at":99999999999})"};
  });
  FakeHttp github([](const FakeRequest&) { return FakeResponse{200, {}, list_reply()}; });
  Access a = access(github.base());
  const account::Backend who{"acct-1", api::Api{backend.base(), "secret"}};
  // The fixture clears just the tokens from gh, so this test clears the account's cache itself,
  // here and again at the end.
  drop_account_tokens(who);
  a.account = Account{who};
  // The expiry lies thousands of years ahead, so the second ask can use the cached token and the
  // backend sees one request.
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(relayed_json(*a.ask(forge::ask::List{kRepo})).find(R"("source":"account")"),
              std::string::npos);
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(github.requests().back().header("authorization"), "Bearer gho_acct");
  // The account's token comes before the tool, so gh was not started.
  EXPECT_EQ(count_lines(runs_), 0);
  drop_account_tokens(who);
}

} // namespace
} // namespace gateway::web_forge
