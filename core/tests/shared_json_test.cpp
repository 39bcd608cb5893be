/*
 * Fixes the JSON form of the records shared between host and clients: the exact text written, and
 * the looser range of texts read back. Most tests write a value and compare the text, read it
 * again for equality, then try variations that must be accepted or refused. Records read from
 * objects or from arrays in field order, and the two forms differ in which fields may be left out.
 * The tests share the write, read and refusal helpers, where refusal gives an empty string for a
 * text that reads, so comparing with "" checks that an error occurred.
 */
#include "core/shared/shared_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/support/json_test_helpers.h"

namespace core::shared {
namespace {

using ::testing::HasSubstr;

using testing::read;
using testing::refusal;
using testing::write;

// The shortest entry the writer makes: unset optional fields are left out, except exit_code, which
// is written as null.
constexpr std::string_view kMinimalEntry =
    R"({"id":3,"group":{"id":1,"name":"work"},"name":"shell","title":"~","size":)"
    R"({"cols":80,"rows":24,"cell_width":9,"cell_height":18},"exited":false,"exit_code":null})";

TEST(SessionInfoJson, MinimalEntry) {
  SessionInfo info;
  info.id = 3;
  info.group = {1, "work"};
  info.name = "shell";
  info.title = "~";
  info.size = {80, 24, 9, 18};
  EXPECT_EQ(write(info), kMinimalEntry);
  EXPECT_EQ(read<SessionInfo>(kMinimalEntry), info);
  std::string no_exit(kMinimalEntry);
  // The 17 characters are the comma, the quoted key, the colon and null, so the closing brace
  // stays and the text is still valid JSON.
  no_exit.erase(no_exit.find(R"(,"exit_code":null)"), 17);
  EXPECT_EQ(read<SessionInfo>(no_exit), info);
  // Dropping the first character removes the opening brace, so another key can be put in front. A
  // flag given as false equals one left out.
  EXPECT_EQ(read<SessionInfo>(R"({"kamal":false,)" + std::string(kMinimalEntry.substr(1))), info);

  // In an array the place names the field, so the unset program needs a null in fifth place
  // although the object leaves it out.
  const std::string seven =
      R"([3,{"id":1,"name":"work"},"shell","~",null,[80,24,9,18],false)";
  // Seven elements stop just before exit_code and are refused, though an object may omit that
  // field. With a null in eighth place the entry reads, and the six fields after it take their
  // defaults.
  EXPECT_THAT(refusal<SessionInfo>(seven + "]"),
              HasSubstr("expected struct SessionInfo with 14 elements"));
  EXPECT_EQ(read<SessionInfo>(seven + ",null]"), info);
  // A flag may be absent but not null.
  EXPECT_NE(refusal<SessionInfo>(R"({"kamal":null,)" + std::string(kMinimalEntry.substr(1))), "");
  EXPECT_THAT(refusal<SessionInfo>(R"({"exited":true})"), HasSubstr("missing field `id`"));
  // Both title and size are missing here, and the error names title, the earlier one. The group is
  // given as an array, so records nested in an object may use that form too.
  EXPECT_THAT(refusal<SessionInfo>(R"({"id":1,"group":[1,"w"],"name":"n","exited":true})"),
              HasSubstr("missing field `title`"));
}

TEST(SessionInfoJson, FullEntryRoundTrips) {
  SessionInfo info = read<SessionInfo>(kMinimalEntry);
  info.program = "vim";
  info.exit_code = 1;
  info.git = GitPlace{"feature", "main"};
  info.kamal = true;
  info.suggestions = {"terraform", "kamal"};
  // The unset fifth value leaves no key behind: in the text below, completion follows failed
  // directly.
  info.program_status = terminal::program_status::Summary{1, 0, 2, 0, std::nullopt, 5, 0};
  info.folder = "/home/me";
  info.agent = AgentTurn{AgentState::Waiting, 17, "approval"};
  const std::string text = write(info);
  // The last brace closes the entry itself, so this also fixes agent as the final field. The
  // fields outside this stretch, such as git and exit_code, are checked by reading the text back.
  EXPECT_THAT(text, HasSubstr(R"("kamal":true,"suggestions":["terraform","kamal"],)"
                              R"("program_status":{"working":1,"blocked":0,"done":2,"failed":0,)"
                              R"("completion":5,"failed_completion":0},"folder":"/home/me",)"
                              R"("agent":{"state":"waiting","since":17,"waiting_for":"approval"}})"));
  EXPECT_EQ(read<SessionInfo>(text), info);
}

TEST(SessionInfoJson, AgentStateAndGitPlace) {
  // A state word the reader does not know becomes Unknown instead of an error, so one new word
  // does not cost the whole entry. Matching is case-sensitive, which is why "Idle" ends up here
  // too.
  for (std::string_view word : {R"("Idle")", R"("")", R"("thinking")", R"({"napping":null})"}) {
    EXPECT_EQ(read<AgentState>(word), AgentState::Unknown) << word;
  }
  EXPECT_EQ(read<AgentState>(R"({"busy":null})"), AgentState::Busy);
  EXPECT_EQ(write(AgentState::Unknown), R"("unknown")");
  EXPECT_EQ(write(GitPlace{std::nullopt, "main"}), R"({"head":"main"})");
  // The one element would fill the first place, leaving no head, so an array has to hold a null
  // where the object simply omits the key.
  EXPECT_NE(refusal<GitPlace>(R"(["main"])"), "");
  EXPECT_EQ(read<GitPlace>(R"([null,"main"])"), (GitPlace{std::nullopt, "main"}));
}

TEST(ViewsJson, Forms) {
  // The unset values are not treated alike: active and zoomed are written as null, while
  // active_tab is left out.
  EXPECT_EQ(write(ClientView{true, std::nullopt, std::nullopt, std::nullopt}),
            R"({"visible":true,"active":null,"zoomed":null})");
  EXPECT_EQ(read<ClientView>(R"({"visible":true})"),
            (ClientView{true, std::nullopt, std::nullopt, std::nullopt}));
  // Only active_tab may be missing from the end of an array, so three or four elements read, and
  // two or five are refused.
  EXPECT_EQ(read<ClientView>("[true,5,null]"), (ClientView{true, 5, std::nullopt, std::nullopt}));
  EXPECT_NE(refusal<ClientView>("[true,5]"), "");
  EXPECT_NE(refusal<ClientView>("[true,5,null,1,2]"), "");
  EXPECT_THAT(refusal<ClientView>(R"({"active":1})"), HasSubstr("missing field `visible`"));
  // Empty lists are still written, unlike the unset last value.
  EXPECT_EQ(write(ConnectedClient{1, 2, {}, {}, std::nullopt}),
            R"({"id":1,"connected_at_ms":2,"blocks":[],"sessions":[]})");
  EXPECT_EQ(read<ViewOperation>(R"("unzoom")"), ViewOperation::Unzoom);
  // Operations have no fallback value, so an unknown word or a capital letter is an error, in
  // contrast to the agent states.
  EXPECT_NE(refusal<ViewOperation>(R"("Focus")"), "");
  const ViewControlResult result{4, 5, ViewOperation::Zoom, ClientView{true, 5, 5, 9}};
  EXPECT_EQ(write(result), R"({"client":4,"block":5,"operation":"zoom","view":{"visible":true,)"
                           R"("active":5,"zoomed":5,"active_tab":9}})");
  EXPECT_EQ(read<ViewControlResult>(write(result)), result);
  EXPECT_EQ(write(ViewControl{1, 2, ViewOperation::Focus}),
            R"({"request":1,"block":2,"operation":"focus"})");
}

TEST(ViewsJson, ExecutionViews) {
  const std::string id = "run_0123456789abcdef0123456789abcdef";
  const auto result = read<ExecutionViewResult>(R"({"client":2,"run_id":")" + id + R"("})");
  EXPECT_EQ(result.run_id.text(), id);
  EXPECT_EQ(write(result), R"({"client":2,"run_id":")" + id + R"("})");
  // The id is checked while the record is read, so a malformed one never becomes a result.
  EXPECT_THAT(refusal<ExecutionViewResult>(R"({"client":2,"run_id":"run_0123"})"),
              HasSubstr("RunId must be run_ followed by 32 lowercase hex digits"));

  // The receipt nests whole in its own form, and is read back by its own reader.
  execution::ExecutionRecord record;
  // The parse results are used unchecked, which holds only while these literals are well-formed
  // ids.
  record.run_id = *execution::RunId::parse(id);
  record.request_id = *execution::RequestId::parse("req_" + std::string(32, 'a'));
  record.host_id = "host";
  record.workspace_id = "ws";
  record.argv = {"make", "test"};
  record.session = 4;
  record.accepted_at_ms = 1000;
  record.state = execution::ExecutionState::Running;
  const ExecutionViewControl control{3, record};
  const std::string text = write(control);
  // The expected text embeds the receipt as its own writer gives it, so it holds whatever fields a
  // receipt has.
  EXPECT_EQ(text, R"({"request":3,"record":)" + write(record) + "}");
  EXPECT_EQ(read<ExecutionViewControl>(text), control);
  // A receipt sent as a string of JSON is no receipt: refused as the receipt's reader refuses it.
  const std::string quoted = R"({"request":3,"record":"{}"})";
  EXPECT_NE(refusal<ExecutionViewControl>(quoted), "");
  // This receipt also lacks most of its fields, yet the error is about the state: a bad value is
  // reported where it is met, before missing fields are looked for.
  EXPECT_THAT(refusal<ExecutionViewControl>(R"({"request":3,"record":{"run_id":")" + id +
                                            R"(","state":"done"}})"),
              HasSubstr("unknown variant `done`, expected one of `accepted`, `starting`"));
}

TEST(HostStatusJson, Forms) {
  HostStatus status{"0.1.0", 1000, 0, "[::1]:4433", std::nullopt};
  EXPECT_EQ(write(status), R"({"version":"0.1.0","started_at_ms":1000,"uptime_ms":0,)"
                           R"("listen_address":"[::1]:4433"})");
  // Four elements are enough because only the host description may be left off the end. With
  // three, the listen address is missing.
  EXPECT_EQ(read<HostStatus>(R"(["0.1.0",1000,0,"[::1]:4433"])"), status);
  EXPECT_NE(refusal<HostStatus>(R"(["0.1.0",1000,0])"), "");
  status.host_info = host_info::HostInfo{.collected_at_ms = 5};
  // Only the start of the description is compared, since the rest of its form is not this test's
  // concern.
  EXPECT_THAT(write(status), HasSubstr(R"(,"host_info":{"collected_at_ms":5,"os":{"family":)"));
  EXPECT_EQ(read<HostStatus>(write(status)), status);
  // The description is read with its own rules: a malformed one fails the whole status.
  EXPECT_NE(refusal<HostStatus>(R"({"version":"0.1.0","started_at_ms":1000,"uptime_ms":0,)"
                                R"("listen_address":"[::1]:4433","host_info":{"internet":null}})"),
            "");
}

TEST(AutomationJson, Flags) {
  // Only flags that are set are written, so no capabilities at all give an empty object.
  EXPECT_EQ(write(AutomationCapabilities{}), "{}");
  AutomationCapabilities moves;
  moves.moves = true;
  EXPECT_EQ(write(moves), R"({"moves":true})");
  // With each flag set, this fixes both the names and their order. The order matters to readers of
  // the array form, so a new flag belongs at the end.
  EXPECT_EQ(write(AutomationCapabilities::all()),
            R"({"process_info":true,"dump":true,"clients":true,"server_status":true,)"
            R"("command_execution":true,"lifecycle":true,"view_control":true,"stop":true,)"
            R"("managed_executions":true,"execution_stdin":true,"artifact_transfer":true,)"
            R"("execution_view":true,"tty_control":true,"execution_watch":true,)"
            R"("execution_errors_name_run":true,"set_folder":true,"moves":true})");
  EXPECT_EQ(read<AutomationCapabilities>(write(AutomationCapabilities::all())),
            AutomationCapabilities::all());
  EXPECT_TRUE(read<AutomationCapabilities>("{}").is_empty());
  EXPECT_TRUE(read<AutomationCapabilities>("[]").is_empty());
  EXPECT_TRUE(read<AutomationCapabilities>(R"({"dump":false})").is_empty());
  // A short array fills the flags from the front: its one element sets process_info and the others
  // stay false.
  EXPECT_TRUE(read<AutomationCapabilities>("[true]").process_info);
}

TEST(TunnelJson, Records) {
  EXPECT_EQ(write(TunnelTarget{"localhost", 8080}), R"({"host":"localhost","port":8080})");
  EXPECT_EQ(read<TunnelTarget>(R"(["::1",65535])"), (TunnelTarget{"::1", 65535}));
  // 65535 is the highest port. One more is refused, not wrapped round to 0.
  EXPECT_NE(refusal<TunnelTarget>(R"({"host":"h","port":65536})"), "");
  EXPECT_EQ(write(SplitPlacement{7, workspace::SplitDirection::Vertical}),
            R"({"target":7,"direction":"Vertical"})");
  // A direction may also come as an object with a null value, and the keys may stand in either
  // order. The word itself is case-sensitive, so the lowercase form below is refused.
  EXPECT_EQ(read<SplitPlacement>(R"({"direction":{"Horizontal":null},"target":7})"),
            (SplitPlacement{7, workspace::SplitDirection::Horizontal}));
  EXPECT_NE(refusal<SplitPlacement>(R"({"direction":"horizontal","target":7})"), "");
}

TEST(ConnectRequestJson, WholeBody) {
  const std::string body =
      R"({"address":"10.0.0.2:4433","server_name":"box","certificate_pem":"PEM","grant":"g"})";
  const ConnectRequest expected{"10.0.0.2:4433", "box", "PEM", "g"};
  // Whitespace after the value is accepted, but the value must be all there is: another character,
  // a second object or a trailing comma fails the request.
  EXPECT_EQ(*read_connect_request(body + " \n"), expected);
  EXPECT_EQ(*read_connect_request(R"(["10.0.0.2:4433","box","PEM","g"])"), expected);
  EXPECT_EQ(*read_connect_request(R"({"x":[1],)" + body.substr(1)), expected);
  // The later cases are blank input, JSON of the wrong type, and an object without its grant.
  for (const std::string& bad :
       {body + "x", body + body, body + ",", std::string("   "), std::string(R"("text")"),
        std::string(R"({"address":"a","server_name":"b","certificate_pem":"c"})")}) {
    EXPECT_FALSE(read_connect_request(bad).ok()) << bad;
  }
}

TEST(ConnectRequestJson, ErrorsNeverShowTheGrant) {
  // Each grant is valid JSON but not a string, so the reader fails on the secret value itself,
  // where an ordinary type error could quote what it found.
  for (const std::string grant : {"123456789", "true", R"(["secret-1"])", R"({"k":"secret-1"})"}) {
    const auto r = read_connect_request(
        R"({"address":"a","server_name":"b","certificate_pem":"c","grant":)" + grant + "}");
    ASSERT_FALSE(r.ok());
    // The joined text is searched because a value could surface in any part of it, not just in the
    // outermost message.
    EXPECT_EQ(r.error().joined().find("123456789"), std::string::npos);
    EXPECT_EQ(r.error().joined().find("secret"), std::string::npos);
  }
}

TEST(ProcessJson, ListeningPortAndProcessInfo) {
  // An empty program name counts as unset and is left out, so the port alone makes a complete
  // record.
  EXPECT_EQ(write(ListeningPort{8080, "", std::nullopt}), R"({"port":8080})");
  EXPECT_EQ(read<ListeningPort>(R"({"port":8080})"), (ListeningPort{8080, "", std::nullopt}));
  EXPECT_EQ(read<ListeningPort>("[8080]"), (ListeningPort{8080, "", std::nullopt}));
  EXPECT_EQ(read<ListeningPort>(R"({"port":1,"terminal":null})"), (ListeningPort{1, "", std::nullopt}));
  // A null is accepted for the optional terminal but not for program, which is a plain string that
  // may only be absent.
  EXPECT_NE(refusal<ListeningPort>(R"({"port":1,"program":null})"), "");
  EXPECT_NE(refusal<ListeningPort>(R"({"port":65536})"), "");
  EXPECT_EQ(write(ListeningPort{22, "sshd", 4}), R"({"port":22,"program":"sshd","terminal":4})");

  const ProcessInfo bare{42, std::nullopt, "bash", std::nullopt};
  EXPECT_EQ(write(bare), R"({"pid":42,"name":"bash"})");
  // The last field may be left off an array, but the unset second one needs its null: without it,
  // "bash" would land in the wrong place and the name would be missing.
  EXPECT_EQ(read<ProcessInfo>(R"([42,null,"bash"])"), bare);
  EXPECT_NE(refusal<ProcessInfo>(R"([42,"bash"])"), "");
  EXPECT_NE(refusal<ProcessInfo>(R"({"pid":-1,"name":"bash"})"), "");
  // The error gives the full count of four, although three elements are enough.
  EXPECT_THAT(refusal<ProcessInfo>(R"([42])"), HasSubstr("struct ProcessInfo with 4 elements"));
}

TEST(PathsJson, Rows) {
  // A row's flags are written only when true, so a plain folder is just its path.
  EXPECT_EQ(write(PathRow{"src", false, false}), R"({"path":"src"})");
  EXPECT_EQ(write(PathRow{"a.txt", true, false}), R"({"path":"a.txt","file":true})");
  EXPECT_EQ(read<PathRow>(R"({"path":"p","file":false,"project":false})"), (PathRow{"p"}));
  EXPECT_EQ(read<PathRow>(R"(["p",true,false])"), (PathRow{"p", true, false}));
  EXPECT_EQ(read<PathRow>(R"({"path":"p","n":1})"), (PathRow{"p"}));
  // In turn: no path in an array, one element too many, no path in an object, a repeated key, and
  // a null flag. A repeated key is an error, so neither value silently wins.
  for (std::string_view bad : {"[]", R"(["p",true,false,true])", R"({"file":true})",
                               R"({"path":"a","path":"b"})", R"({"path":"p","file":null})"}) {
    EXPECT_NE(refusal<PathRow>(bad), "") << bad;
  }
  EXPECT_NE(refusal<FolderRow>(R"({"path":"p","project":null})"), "");
  // An empty list has to be sent as an empty array, since null is not taken for one.
  EXPECT_EQ(read<std::vector<FolderRow>>("[]"), std::vector<FolderRow>{});
  EXPECT_NE(refusal<std::vector<FolderRow>>("null"), "");
  EXPECT_EQ(read<dump::DumpFormat>(R"("html")"), dump::DumpFormat::Html);
  EXPECT_NE(refusal<dump::DumpFormat>(R"("pdf")"), "");
}

} // namespace
} // namespace core::shared
