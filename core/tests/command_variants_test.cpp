// Every variant's fields: what the reader requires, fills in or refuses, and what the writer
// leaves out.

#include "core/commands/client_command.h"
#include "core/json/json.h"
#include "core/shared/shared_json.h"
#include "core/terminal/terminal_json.h"
#include "core/tests/support/envelope_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::shared {
namespace {

// Sends JSON payloads through ClientCommand::deserialize and compares either the command as
// written back or the exact error message. The constants are ready-made JSON fragments that the
// tables join into larger payloads, so their spelling must match what the writer produces. Most
// tables go through reread, which turns both outcomes into one string; the round-trip test
// deserializes by itself because it also checks the variant's index. Error messages include a
// column, so changing the length of a shared fragment moves the numbers expected in the rows that
// use it.
const std::string kRun = "\"run_0123456789abcdef0123456789abcdef\"";
// Has the same 32 digits as the run identifier and differs only in its prefix, so putting it in a
// run_id field tests the prefix alone.
const std::string kReq = "\"req_0123456789abcdef0123456789abcdef\"";
// Its 53 characters count towards the columns expected in the CreateTerminal error rows: the value
// ends at column 92, and the second "split" key, 29 characters on, ends at 121.
const std::string kSize = R"({"cols":80,"rows":24,"cell_width":8,"cell_height":16})";
// The null is part of the canonical form: the view's writer keeps "zoomed" even when nothing is
// zoomed.
const std::string kView = R"({"visible":true,"active":3,"zoomed":null})";
const std::string kTip = R"({"name":"topic","tip":"0123456789abcdef0123456789abcdef01234567"})";
// In this raw string \n is two characters, the JSON escape, which the reader turns into a newline
// and the writer must escape again.
const std::string kSplice = R"({"start":1,"end":3,"text":"x\n"})";

// Other modules' records, in whatever canonical form their writers give.
template <class T> std::string text_of(const T& record) {
  // If writing fails, the test is marked failed and the empty string leaves a hole in the payload,
  // such as "view":}, which then does not parse. The result is never dereferenced without a value.
  auto text = json::to_string(record);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

using core::testing::written;

// Reads a payload and returns its canonical text, or the error message behind "error: ". One table
// can then mix accepted and refused payloads, and a payload that is accepted against expectation
// shows up as its text instead of an error.
std::string reread(std::string_view payload) {
  auto command = ClientCommand::deserialize(payload);
  if (!command.ok()) return "error: " + command.error().message();
  return written(*command);
}

// One canonical text per variant, in index order: each reads as that variant and is written
// back byte for byte.
TEST(CommandVariants, EveryVariantRoundTrips) {
  // Default records are enough here, since the test is about the command around them; taking their
  // text from their own writers keeps this table independent of those formats.
  const std::string layout = text_of(workspace::SessionLayout{});
  const std::string saved_view = text_of(workspace::SavedView{});
  // The two values have different shapes, a tab to move and a new tab as the destination, so both
  // fields of MoveBlocks are filled through their own variants.
  const std::string moving = text_of(workspace::Moving{workspace::Moving::Tab{4}});
  const std::string move_to = text_of(workspace::MoveTo{workspace::MoveTo::NewTab{2, 1}});
  // The order is that of the variant's alternatives, so a new command needs its text at the
  // matching place. Fields that may be dropped carry values the writer keeps, such as
  // "accept_stdin":true, or the text would not come back whole. A zero in an optional field, as in
  // "tab":0, differs from an absent one and is written. Some numbers sit at the edge of their
  // type: 18446744073709551615 for 64 bits, 4294967295 for 32 and 65535 for 16. The MoveBlocks
  // request, 4294967296, shows that this field is wider than 32 bits. A command without fields is
  // a bare string.
  const std::vector<std::string> texts = {
      R"({"StartExecution":{"request":{"request_id":)" + kReq +
          R"(,"argv":["make","-j4"],"mode":"pipe","cwd":"/src","environment":{"A":"1","B":""},"timeout_ms":1000,"session":2,"accept_stdin":true,"collect":[{"path":"out"},{"path":"log","required":false}]}}})",
      R"("ListExecutions")",
      R"({"GetExecution":{"run_id":)" + kRun + "}}",
      R"({"FindExecution":{"request_id":)" + kReq + "}}",
      R"({"ReadExecutionOutput":{"run_id":)" + kRun +
          R"(,"stream":"stderr","offset":18446744073709551615}})",
      R"({"StopExecution":{"run_id":)" + kRun + "}}",
      R"({"WatchExecution":{"run_id":)" + kRun +
          R"(,"streams":{"stdout":0,"terminal":9},"follow":true}})",
      R"({"UnwatchExecution":{"run_id":)" + kRun + "}}",
      R"({"WriteExecutionInput":{"run_id":)" + kRun + R"(,"data_base64":"aGk"}})",
      R"({"CloseExecutionInput":{"run_id":)" + kRun + "}}",
      R"({"ReadArtifact":{"run_id":)" + kRun + R"(,"artifact_id":4294967295,"offset":5}})",
      R"({"ReportView":{"view":)" + kView + "}}",
      R"({"ControlView":{"block":5,"client":null,"operation":"zoom"}})",
      R"({"ViewApplied":{"request":1,"view":)" + kView +
          R"(,"error":"gone","code":"terminal_not_found"}})",
      R"({"ControlExecutionView":{"run_id":)" + kRun + R"(,"client":3}})",
      R"({"ExecutionViewApplied":{"request":8,"run_id":)" + kRun + R"(,"error":""}})",
      R"({"SetExecutionControl":{"run_id":)" + kRun + R"(,"take":false}})",
      R"("GetClients")",
      R"("GetServerStatus")",
      R"("WatchLifecycle")",
      R"({"IdentifyView":{"key":"main"}})",
      R"({"Select":{"session_id":9,"event":"Clear"}})",
      R"({"ResizeView":{"session_id":9,"size":)" + kSize + "}}",
      R"("GetWorkspace")",
      R"({"SaveView":{"key":"main","view":)" + saved_view + "}}",
      R"({"SaveLayout":{"revision":12,"layout":)" + layout + "}}",
      R"({"Resync":{"session_id":4}})",
      R"({"Hello":{"attention":true,"program_attention":true,"view_control":true,"execution_view":true,"version":4,"auth_token":"t","clipboard":true,"grant":"g","deflate":true,"unknown_blocks":true,"raw_frames":true,"trims":true,"tabs":true,"account":"user_1"}})",
      R"({"Enroll":{"issuer":"https://id","keys":[{"kid":"k1","public_key":"AAAA"}],"grant":"g"}})",
      R"("List")",
      R"({"Create":{"name":"work","size":)" + kSize +
          R"(,"cwd":"/src","label":"shell","execution":{"argv":["htop"],"keep_open":true},"shell_integration":false}})",
      R"({"CreateTerminal":{"group_id":2,"name":null,"size":)" + kSize +
          R"(,"cwd":"/","command":"make","execution":{"argv":["vim"]},"split":{"target":3,"direction":"Vertical"},"cwd_from":0,"tab":0,"shell_integration":false}})",
      R"({"Attach":{"session_id":7}})",
      R"({"Detach":{"session_id":7}})",
      R"({"Input":{"session_id":7,"event":{"Paste":"ls\n"}}})",
      R"({"Resize":{"session_id":7,"size":)" + kSize + "}}",
      R"({"Rename":{"session_id":7,"name":"build"}})",
      R"({"Close":{"session_id":7}})",
      R"({"Stop":{"session_id":7}})",
      R"({"DeleteSession":{"group_id":2}})",
      R"({"RenameSession":{"group_id":2,"name":"ops"}})",
      R"({"MoveBlocks":{"request":4294967296,"what":)" + moving + R"(,"to":)" + move_to + "}}",
      R"({"ProcessInfo":{"session_id":7}})",
      R"({"Dump":{"session_id":7,"format":"html"}})",
      R"({"SetFolder":{"session_id":7,"folder":"/tmp"}})",
      R"({"FindFolders":{"request":1,"query":"src","skip":5,"limit":20}})",
      R"({"OpenPaths":{"terminal":0,"folder":"/src","files":true}})",
      R"({"FindPaths":{"request":1,"query":"main","limit":20}})",
      R"("ClosePaths")",
      R"({"OpenWorkflowSources":{"snapshot":1,"root":"/p","terminal":2,"languages":["Go","rust"]}})",
      R"({"ReadWorkflowSources":{"snapshot":1,"revision":"","paths":[],"last":true}})",
      R"({"CloseWorkflowSources":{"snapshot":4294967295}})",
      R"({"WatchWorkflowSources":{"snapshot":1,"paths":["main.go"]}})",
      R"({"OpenKamal":{"kamal":1,"root":"/app","terminal":0}})",
      R"({"WatchKamal":{"kamal":1,"servers":[{"host":"a","user":"u","port":22,"keys":["~/.ssh/k"],"proxy":"j@b:2"},{"host":"b"}]}})",
      R"({"OpenKamalLogs":{"logs":3,"server":{"host":"a"},"containers":[],"tail":4294967295}})",
      R"({"CloseKamalLogs":{"logs":7}})",
      R"({"RunKamal":{"run":1,"root":"/app","action":{"verb":"app_boot","config":"c","destination":"d","role":"r","host":"h","accessory":"a","version":"v"}}})",
      R"({"SetDefaultFolder":{"folder":"~/src"}})",
      R"({"ListWorktrees":{"request":1,"folder":"/src","terminal":0,"branches":true}})",
      R"("StopWorktrees")",
      R"({"CreateWorktree":{"request":1,"from":"/src","branch":"b","path":"/wt","existing":true,"start":"abc"}})",
      R"({"SwitchWorktree":{"request":1,"path":"/wt","branch":"main"}})",
      R"({"CheckRemoval":{"request":1,"from":"/src","path":"/wt","branch":"b"}})",
      R"({"RemoveWorktree":{"request":1,"from":"/src","path":"/wt","discard":true,"branch":)" +
          kTip + "}}",
      R"({"DeleteBranch":{"request":1,"from":"/src","branch":)" + kTip + "}}",
      R"({"CreateTag":{"request":1,"from":"/src","name":"v1","commit":"abc"}})",
      R"({"OpenWorktreeDiff":{"diff":3,"worktree":"/src","terminal":12}})",
      R"({"ReadWorktreeTexts":{"diff":3,"paths":[]}})",
      R"({"CloseWorktreeDiff":{"diff":3}})",
      R"({"SetWorktreeIndexText":{"diff":3,"request":4,"path":"a.c","expected":"0a","splice":)" +
          kSplice + "}}",
      R"({"StageWorktreeFiles":{"diff":3,"request":4,"paths":["a.c"],"unstage":true}})",
      R"({"RestoreWorktreeFile":{"diff":3,"request":4,"path":"a.c","expected":"","splice":)" +
          kSplice + "}}",
      R"({"OpenHistory":{"history":1,"worktree":"/src","terminal":2,"wip":true,"scope":["refs/heads/main"]}})",
      R"({"ReadHistoryRefs":{"history":1}})",
      R"({"FindHistory":{"history":1,"request":2,"query":""}})",
      R"({"ReadHistory":{"history":1,"from":18446744073709551615,"count":0,"anchor":["abc"],"last":true}})",
      R"({"CloseHistory":{"history":1}})",
      R"({"ReadCommit":{"request":1,"worktree":"","commit":""}})",
      R"({"OpenCommitDiff":{"diff":1,"worktree":"/src","commit":"abc"}})",
      R"({"OpenBranchDiff":{"diff":1,"worktree":"/src","branch":"topic"}})",
      R"({"OpenFiles":{"files":7,"folder":"/src","terminal":3}})",
      R"({"ListFolder":{"files":1,"path":"src"}})",
      R"({"ForgetFolder":{"files":1,"path":"src"}})",
      R"({"ReadFile":{"files":1,"path":"","beside":["b"],"assets":["c.png"],"base":true}})",
      R"({"CloseFiles":{"files":1}})",
      R"({"BeginFileWrite":{"files":1,"request":2,"path":"a","expected":"","length":0}})",
      R"({"FileWriteChunk":{"request":3,"offset":0,"text":"é"}})",
      R"({"CommitFileWrite":{"request":9}})",
      R"({"OpenTunnel":{"target":{"host":"localhost","port":65535}}})",
      R"({"ListListening":{"request":4294967295}})",
  };
  // Stops the test when a variant has no text or a text too many, since every later index
  // comparison would then be off.
  ASSERT_EQ(texts.size(), kClientCommandCount);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto command = ClientCommand::deserialize(texts[i]);
    // Stops here on failure, because the lines below dereference the command.
    ASSERT_TRUE(command.ok()) << texts[i] << ": " << command.error().message();
    // Catches two texts in swapped places, which would both still come back unchanged.
    EXPECT_EQ(command->index(), i) << texts[i];
    EXPECT_EQ(written(*command), texts[i]);
  }
}

// Absent and default fields as read, and what the writer leaves out of them.
TEST(CommandVariants, DefaultsAndOmissions) {
  // Each pair is a payload and its canonical text. Whether a default is written depends on the
  // field: FindFolders drops a skip of 0, while ReadHistory writes "from":0 and WatchExecution
  // writes "streams":{} and "follow":false. An absent optional may also come back as null, as the
  // name in Create does. For shell_integration the default is true, so only false is written.
  // Unknown keys are skipped, and an unknown error code reads as "other". Repeating "split" is
  // refused even though both values are null, but inside "streams" the last duplicate wins.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Hello":{"version":4,"auth_token":"t"}})",
       R"({"Hello":{"version":4,"auth_token":"t"}})"},
      {R"({"Hello":{"auth_token":"t","version":3,"grant":null,"account":null,"tabs":false,"future_flag":true}})",
       R"({"Hello":{"version":3,"auth_token":"t"}})"},
      {R"({"Hello":[false,false,false,false,4,"t"]})",
       R"({"Hello":{"version":4,"auth_token":"t"}})"},
      {R"({"ControlView":{"block":5,"operation":"zoom"}})",
       R"({"ControlView":{"block":5,"client":null,"operation":"zoom"}})"},
      {R"({"ViewApplied":{"request":1,"view":)" + kView + "}}",
       R"({"ViewApplied":{"request":1,"view":)" + kView + R"(,"error":null}})"},
      {R"({"ViewApplied":[1,)" + kView + ",null]}",
       R"({"ViewApplied":{"request":1,"view":)" + kView + R"(,"error":null}})"},
      {R"({"ViewApplied":{"request":1,"view":)" + kView + R"(,"code":"no_such_code"}})",
       R"({"ViewApplied":{"request":1,"view":)" + kView + R"(,"error":null,"code":"other"}})"},
      {R"({"Create":{"size":)" + kSize + "}}", R"({"Create":{"name":null,"size":)" + kSize + "}}"},
      {R"({"Create":[null,)" + kSize + "]}", R"({"Create":{"name":null,"size":)" + kSize + "}}"},
      {R"({"Create":{"name":null,"size":)" + kSize + R"(,"shell_integration":true}})",
       R"({"Create":{"name":null,"size":)" + kSize + "}}"},
      {R"({"CreateTerminal":[2,null,)" + kSize + "]}",
       R"({"CreateTerminal":{"group_id":2,"name":null,"size":)" + kSize + "}}"},
      {R"({"CreateTerminal":{"group_id":2,"size":)" + kSize +
           R"(,"split":null,"tab":5,"split":null}})",
       "error: duplicate field `split` at line 1 column 121"},
      {R"({"FindFolders":{"request":1,"query":"src","limit":20,"skip":0}})",
       R"({"FindFolders":{"request":1,"query":"src","limit":20}})"},
      {R"({"FindPaths":[1,"src",0,20]})",
       R"({"FindPaths":{"request":1,"query":"src","limit":20}})"},
      {R"({"OpenPaths":{"terminal":null,"folder":""}})", R"({"OpenPaths":{}})"},
      {R"({"WatchExecution":{"run_id":)" + kRun + "}}",
       R"({"WatchExecution":{"run_id":)" + kRun + R"(,"streams":{},"follow":false}})"},
      {R"({"WatchExecution":[)" + kRun + "]}",
       R"({"WatchExecution":{"run_id":)" + kRun + R"(,"streams":{},"follow":false}})"},
      {R"({"WatchExecution":{"run_id":)" + kRun +
           R"(,"streams":{"terminal":1,"stdout":2,"terminal":3}}})",
       R"({"WatchExecution":{"run_id":)" + kRun +
           R"(,"streams":{"stdout":2,"terminal":3},"follow":false}})"},
      {R"({"ControlExecutionView":{"run_id":)" + kRun + R"(,"client":null}})",
       R"({"ControlExecutionView":{"run_id":)" + kRun + R"(,"client":null}})"},
      {R"({"ExecutionViewApplied":{"request":1,"run_id":)" + kRun + "}}",
       R"({"ExecutionViewApplied":{"request":1,"run_id":)" + kRun + R"(,"error":null}})"},
      {R"({"ListWorktrees":{"request":1,"folder":"","terminal":null,"branches":false}})",
       R"({"ListWorktrees":{"request":1}})"},
      {R"({"ListWorktrees":[1]})", R"({"ListWorktrees":{"request":1}})"},
      {R"({"CheckRemoval":{"request":1,"from":"/"}})",
       R"({"CheckRemoval":{"request":1,"from":"/"}})"},
      {R"({"RemoveWorktree":[1,"/","/wt"]})",
       R"({"RemoveWorktree":{"request":1,"from":"/","path":"/wt"}})"},
      {R"({"RemoveWorktree":{"request":1,"from":"/","path":"/wt","branch":null}})",
       R"({"RemoveWorktree":{"request":1,"from":"/","path":"/wt"}})"},
      {R"({"OpenWorktreeDiff":[3]})", R"({"OpenWorktreeDiff":{"diff":3}})"},
      {R"({"OpenWorktreeDiff":{"terminal":12,"diff":3}})",
       R"({"OpenWorktreeDiff":{"diff":3,"terminal":12}})"},
      {R"({"SetWorktreeIndexText":{"diff":1,"request":2,"path":"a","expected":null}})",
       R"({"SetWorktreeIndexText":{"diff":1,"request":2,"path":"a"}})"},
      {R"({"SetWorktreeIndexText":[1,2,"a"]})",
       R"({"SetWorktreeIndexText":{"diff":1,"request":2,"path":"a"}})"},
      {R"({"OpenBranchDiff":{"branch":"b","worktree":"/","diff":1}})",
       R"({"OpenBranchDiff":{"diff":1,"worktree":"/","branch":"b"}})"},
      {R"({"OpenHistory":{"history":1,"terminal":null}})", R"({"OpenHistory":{"history":1}})"},
      {R"({"ReadHistory":{"history":1,"count":50}})",
       R"({"ReadHistory":{"history":1,"from":0,"count":50}})"},
      {R"({"ReadHistory":[1,0,50]})", R"({"ReadHistory":{"history":1,"from":0,"count":50}})"},
      {R"({"CloseHistory":{"history":1,"note":[1]}})", R"({"CloseHistory":{"history":1}})"},
      {R"({"OpenFiles":{"files":7,"terminal":null}})", R"({"OpenFiles":{"files":7}})"},
      {R"({"ListFolder":[1]})", R"({"ListFolder":{"files":1}})"},
      {R"({"ReadFile":[1,"a"]})", R"({"ReadFile":{"files":1,"path":"a"}})"},
      {R"({"FileWriteChunk":{"request":3,"text":"x"}})",
       R"({"FileWriteChunk":{"request":3,"offset":0,"text":"x"}})"},
      {R"({"CommitFileWrite":{"request":9,"note":"n"}})", R"({"CommitFileWrite":{"request":9}})"},
      {R"({"OpenWorkflowSources":{"snapshot":1,"terminal":null}})",
       R"({"OpenWorkflowSources":{"snapshot":1}})"},
      {R"({"ReadWorkflowSources":[4,"r",[]]})",
       R"({"ReadWorkflowSources":{"snapshot":4,"revision":"r","paths":[]}})"},
      {R"({"OpenKamal":{"kamal":1,"root":""}})", R"({"OpenKamal":{"kamal":1}})"},
      {R"({"WatchKamal":[1]})", R"({"WatchKamal":{"kamal":1}})"},
      {R"({"WatchKamal":{"kamal":1,"servers":[{"host":"a","port":null,"user":""}]}})",
       R"({"WatchKamal":{"kamal":1,"servers":[{"host":"a"}]}})"},
      {R"({"CloseKamalLogs":{"logs":7,"x":[{}]}})", R"({"CloseKamalLogs":{"logs":7}})"},
      {R"({"SetFolder":["/x"]})",
       "error: invalid type: string \"/x\", expected u64 at line 1 column 18"},
  };
  // The last row expects an error: in the array form "/x" lands in the first place, which is the
  // session identifier, so it fails on its type before the missing second element matters.
  for (const auto& [payload, expected] : cases)
    EXPECT_EQ(reread(payload), expected) << payload;
}

// A field that is not there: in the object form the first missing required field in declaration
// order; in the array form the place of the first field cut off that has no default.
TEST(CommandVariants, MissingFieldsAndShortArrays) {
  // Builds the message for an array that is too short. n is the place, counted from zero, of the
  // first required field that was cut off, which need not be the number of elements sent; count is
  // the variant's full number of fields, and a count of one takes the singular.
  const auto len = [](std::string_view n, std::string_view name, int count, std::string_view at) {
    return "invalid length " + std::string(n) +
           ", expected struct variant ClientCommand::" + std::string(name) + " with " +
           std::to_string(count) + (count == 1 ? " element" : " elements") + " at line 1 column " +
           std::string(at);
  };
  // ReadHistory [1] has one element but reports 2: "from" at place 1 has a default, "count" at
  // place 2 has none. In FindPaths [1,"src",20] the 20 is taken as the skip, so the limit at place
  // 3 is missing. A field may be left out of an object and still be needed in an array:
  // ViewApplied without "error" reads as null in the object form, while the array [1, view] is
  // refused at place 2. In the object form the order of the keys does not matter:
  // SetWorktreeIndexText with only a path and a request names "diff".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Hello":{"auth_token":"t"}})", "missing field `version` at line 1 column 27"},
      {R"({"Hello":{"version":4}})", "missing field `auth_token` at line 1 column 22"},
      {R"({"Hello":[false,false,false,false,4]})", len("5", "Hello", 14, "36")},
      {R"({"ViewApplied":[1,{"visible":true,"active":null,"zoomed":null}]})",
       len("2", "ViewApplied", 4, "63")},
      {R"({"ControlView":[5,null]})", len("2", "ControlView", 3, "23")},
      {R"({"Input":{"session_id":3}})", "missing field `event` at line 1 column 25"},
      {R"({"Select":{"session_id":9}})", "missing field `event` at line 1 column 26"},
      {R"({"CreateTerminal":{}})", "missing field `group_id` at line 1 column 20"},
      {R"({"CreateTerminal":{"group_id":1}})", "missing field `size` at line 1 column 32"},
      {R"({"Create":["a"]})", len("1", "Create", 6, "15")},
      {R"({"CreateTerminal":[1,null]})", len("2", "CreateTerminal", 10, "26")},
      {R"({"MoveBlocks":[1]})", len("1", "MoveBlocks", 3, "17")},
      {R"({"FindPaths":[1,"src",20]})", len("3", "FindPaths", 4, "25")},
      {R"({"FindFolders":[1,"src"]})", len("3", "FindFolders", 4, "24")},
      {R"({"WatchExecution":[]})", len("0", "WatchExecution", 3, "20")},
      {R"({"ControlExecutionView":[)" + kRun + "]}", len("1", "ControlExecutionView", 2, "64")},
      {R"({"GetExecution":[]})", len("0", "GetExecution", 1, "18")},
      {R"({"SetExecutionControl":{"run_id":)" + kRun + "}}",
       "missing field `take` at line 1 column 72"},
      {R"({"ListWorktrees":[]})", len("0", "ListWorktrees", 4, "19")},
      {R"({"CreateWorktree":{"request":1,"from":"/","path":"/w"}})",
       "missing field `branch` at line 1 column 54"},
      {R"({"RemoveWorktree":[1,"/"]})", len("2", "RemoveWorktree", 5, "25")},
      {R"({"OpenWorktreeDiff":[]})", len("0", "OpenWorktreeDiff", 3, "22")},
      {R"({"SetWorktreeIndexText":[1,2]})", len("2", "SetWorktreeIndexText", 5, "29")},
      {R"({"SetWorktreeIndexText":{"path":"a","request":2}})",
       "missing field `diff` at line 1 column 48"},
      {R"({"RestoreWorktreeFile":{"diff":1,"request":2,"path":"a","expected":""}})",
       "missing field `splice` at line 1 column 70"},
      {R"({"ReadHistory":[1]})", len("2", "ReadHistory", 5, "18")},
      {R"({"ReadHistory":[]})", len("0", "ReadHistory", 5, "17")},
      {R"({"ReadHistoryRefs":[]})", len("0", "ReadHistoryRefs", 1, "21")},
      {R"({"FindHistory":{"history":1,"request":2}})", "missing field `query` at line 1 column 40"},
      {R"({"CloseFiles":[]})", len("0", "CloseFiles", 1, "16")},
      {R"({"ReadFile":[1]})", len("1", "ReadFile", 5, "15")},
      {R"({"ReadFile":{}})", "missing field `files` at line 1 column 14"},
      {R"({"FileWriteChunk":[3]})", len("2", "FileWriteChunk", 3, "21")},
      {R"({"FileWriteChunk":[3,0]})", len("2", "FileWriteChunk", 3, "23")},
      {R"({"ReadWorkflowSources":[4,"r"]})", len("2", "ReadWorkflowSources", 4, "30")},
      {R"({"CloseWorkflowSources":[]})", len("0", "CloseWorkflowSources", 1, "26")},
      {R"({"WatchWorkflowSources":{"snapshot":1}})", "missing field `paths` at line 1 column 38"},
      {R"({"WatchKamal":[]})", len("0", "WatchKamal", 2, "16")},
      {R"({"OpenKamalLogs":{"logs":1}})", "missing field `server` at line 1 column 27"},
      {R"({"RunKamal":[1,"/"]})", len("2", "RunKamal", 3, "19")},
  };
  // The tables hold the bare message and the prefix is added here, so a payload that is accepted
  // after all cannot match its row.
  for (const auto& [payload, error] : cases)
    EXPECT_EQ(reread(payload), "error: " + error) << payload;
}

// Wrong types and widths fail in the field's own words; null stands only where a field may be
// none.
TEST(CommandVariants, RefusedValues) {
  // A default does not make null acceptable: "tabs", "follow", "wip" and "languages" may be
  // absent, yet null is refused for each. The numbers lie just or well outside their types, such
  // as 4294967296, one more than 32 bits hold, and a version of 70000 where 65535 is the largest.
  // Names of formats and streams are matched by case, so "TEXT" and "Stdout" are unknown. An
  // "OpenHistory" whose first "terminal" is null still refuses a second one, because a null counts
  // as the field having been seen. Errors inside a nested record come through in that record's
  // words: a server without a host fails at the server's own closing brace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Hello":{"version":70000,"auth_token":"t"}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 25"},
      {R"({"Hello":{"version":4,"auth_token":null}})",
       "invalid type: null, expected a string at line 1 column 39"},
      {R"({"Hello":{"version":4,"auth_token":"t","tabs":null}})",
       "invalid type: null, expected a boolean at line 1 column 50"},
      {R"({"Dump":{"session_id":1,"format":"TEXT"}})",
       "unknown variant `TEXT`, expected `text` or `html` at line 1 column 39"},
      {R"({"OpenTunnel":{"target":{"host":"localhost","port":70000}}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 56"},
      {R"({"ListListening":{"request":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"FindFolders":{"request":1,"query":"src","limit":20,"skip":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 62"},
      {R"({"ReadArtifact":{"run_id":)" + kRun + R"(,"artifact_id":4294967296,"offset":0}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 89"},
      {R"({"GetExecution":{"run_id":"run_"}})",
       "RunId must be run_ followed by 32 lowercase hex digits at line 1 column 33"},
      {R"({"GetExecution":{"run_id":)" + kReq + "}}",
       "RunId must be run_ followed by 32 lowercase hex digits at line 1 column 65"},
      {R"({"FindExecution":{"request_id":"req_0123456789ABCDEF0123456789abcdef"}})",
       "RequestId must be req_ followed by 32 lowercase hex digits at line 1 column 69"},
      {R"({"ReadExecutionOutput":{"run_id":)" + kRun + R"(,"stream":"Stdout","offset":0}})",
       "unknown variant `Stdout`, expected one of `stdout`, `stderr`, `terminal` at line 1 column "
       "89"},
      {R"({"WatchExecution":{"run_id":)" + kRun + R"(,"streams":{"out":1}}})",
       "unknown variant `out`, expected one of `stdout`, `stderr`, `terminal` at line 1 column 83"},
      {R"({"WatchExecution":{"run_id":)" + kRun + R"(,"streams":null}})",
       "invalid type: null, expected a map at line 1 column 81"},
      {R"({"WatchExecution":{"run_id":)" + kRun + R"(,"follow":null}})",
       "invalid type: null, expected a boolean at line 1 column 80"},
      {R"({"OpenWorktreeDiff":{"diff":1,"worktree":null}})",
       "invalid type: null, expected a string at line 1 column 45"},
      {R"({"DeleteBranch":{"request":1,"from":"/","branch":null}})",
       "invalid type: null, expected struct BranchTip at line 1 column 53"},
      {R"({"RemoveWorktree":{"request":1,"from":"/","path":"/w","branch":{"name":"b"}}})",
       "missing field `tip` at line 1 column 75"},
      {R"({"RestoreWorktreeFile":{"diff":1,"request":2,"path":"a","expected":"","splice":null}})",
       "invalid type: null, expected struct LineSplice at line 1 column 83"},
      {R"({"RestoreWorktreeFile":{"diff":1,"request":2,"path":"a","expected":"","splice":[0,1]}})",
       "invalid length 2, expected struct LineSplice with 3 elements at line 1 column 84"},
      {R"({"OpenHistory":{"history":1,"terminal":null,"terminal":3}})",
       "duplicate field `terminal` at line 1 column 54"},
      {R"({"OpenHistory":{"history":1,"wip":null}})",
       "invalid type: null, expected a boolean at line 1 column 38"},
      {R"({"OpenWorkflowSources":{"snapshot":1,"languages":null}})",
       "invalid type: null, expected a sequence at line 1 column 53"},
      {R"({"OpenKamal":{"kamal":1,"root":null}})",
       "invalid type: null, expected a string at line 1 column 35"},
      {R"({"OpenKamalLogs":{"logs":1,"server":{"user":"u"},"containers":[],"tail":1}})",
       "missing field `host` at line 1 column 48"},
      {R"({"RunKamal":{"run":1,"root":"/","action":{}}})",
       "missing field `verb` at line 1 column 43"},
      {R"({"CreateTerminal":{"group_id":1,"size":)" + kSize + R"(,"split":{"target":1}}})",
       "missing field `direction` at line 1 column 113"},
  };
  // Every row is tried even after a failure, and the payload is printed to tell which one it was.
  for (const auto& [payload, error] : cases)
    EXPECT_EQ(reread(payload), "error: " + error) << payload;
}

// A credential sent in the wrong place is never echoed in the error, which may reach a log.
TEST(CommandVariants, CredentialsAreNotEchoed) {
  // A distinctive word that occurs in none of the expected messages, so finding it in an error can
  // only mean that the input was quoted.
  const std::string secret = "c0ffee5ecret";
  // Each row puts the word where another type is expected. The first swaps the token and the
  // version in Hello, so the word stands at the fifth place, where a u16 belongs; the second sends
  // it one place after the token, where a boolean belongs. The message then says only "string",
  // unlike the SetFolder error above, which quotes the value it refuses. The column still counts
  // the word: 34 characters come before it and 14 with its quotes make 48.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Hello":[false,false,false,false,")" + secret + R"(",4]})",
       "invalid type: string, expected u16 at line 1 column 48"},
      {R"({"Hello":[false,false,false,false,4,"t",")" + secret + R"("]})",
       "invalid type: string, expected a boolean at line 1 column 54"},
      {R"({"Hello":{"version":4,"auth_token":"t","tabs":")" + secret + R"("}})",
       "invalid type: string, expected a boolean at line 1 column 60"},
      {R"({"Enroll":["i",")" + secret + R"(",[]]})",
       "invalid type: string, expected a sequence at line 1 column 29"},
      {R"({"Enroll":["i",[")" + secret + R"("],"g"]})",
       "invalid type: string, expected struct GrantKey at line 1 column 30"},
  };
  for (const auto& [payload, error] : cases) {
    // Kept in a variable because both checks below look at the same message.
    const std::string got = reread(payload);
    EXPECT_EQ(got, "error: " + error) << payload;
    // Holds whatever the table says: if a row's expected message were changed to include the word,
    // the comparison above would pass and this one would still fail.
    EXPECT_EQ(got.find(secret), std::string::npos);
  }
}

} // namespace
} // namespace core::shared
