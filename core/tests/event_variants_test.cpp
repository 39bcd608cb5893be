// Every event's fields: what the reader requires, fills in or refuses, and what the writer
// leaves out.

#include "core/events/server_event.h"
#include "core/json/json.h"
#include "core/shared/shared_json.h"
#include "core/terminal/terminal_json.h"
#include "core/tests/support/envelope_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::shared {
namespace {

// Feeds JSON payloads to ServerEvent::deserialize, writes the events that were read back to text,
// and compares that text, or the reader's error, with exact strings. The round-trip test calls the
// reader itself because it also checks the variant index; the three table tests go through reread,
// which turns success and failure alike into one string. Comparison is byte for byte, so key
// order, spacing and omitted fields all count. The fragments below are spliced into larger
// payloads, so each must be a complete JSON value; the run id carries its own quotes and can
// follow a colon or open an array.
const std::string kRun = "\"run_0123456789abcdef0123456789abcdef\"";
// Goes into the round-trip texts unchanged, so its keys must stand in the order the writer uses,
// with no spaces, or the byte comparison fails. The run id is spelled out here and not taken from
// kRun, so a change of id has to be made in both places to keep them alike.
const std::string kReceipt =
    R"({"run_id":"run_0123456789abcdef0123456789abcdef","request_id":"req_0123456789abcdef0123456789abcdef","host_id":"h","workspace_id":"w","argv":["ls"],"mode":"pipe","accepted_at_ms":1,"state":"running"})";
// The null for `zoomed` is deliberate: this text has to come back unchanged inside ViewApplied and
// Clients, which shows that the writer keeps the key when there is no value. Dropping it here
// would break both round trips.
const std::string kView = R"({"visible":true,"active":3,"zoomed":null,"active_tab":8})";
// Has no `partial` key, and must come back without one from BranchSummary, RemovalChecked and
// HistoryWip. The WorktreeSummary text spells out its own counts with `"partial":true`, so both
// shapes of the record are covered.
const std::string kChanges = R"({"files":2,"added":10,"removed":1})";
// Valid by itself, so that in the refused ExecutionOutput payload the wrongly cased stream name is
// the one thing left to complain about. The round-trip text for that event has its own
// availability, with the optional flags set.
const std::string kAvailability = R"({"first_offset":0,"next_offset":3,"complete":false})";

// Other modules' records, in whatever canonical form their writers give.
template <class T> std::string text_of(const T& record) {
  // A failed write is reported here without ending the test, since the fatal ASSERT macros cannot
  // be used in a function that returns a value. The empty string returned then leaves a hole in
  // the payload being built, as in `{"Snapshot":}`, which is not JSON, so the round-trip test also
  // stops when it tries to read that text.
  auto text = json::to_string(record);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

using core::testing::written;

// The event read and written back, or the reader's error without its place.
std::string reread(std::string_view payload) {
  auto event = ServerEvent::deserialize(payload);
  // Both outcomes leave as plain strings, so one table of pairs can hold either. The "error: "
  // prefix keeps them apart: a written event starts with a brace or a quote, so a payload that
  // reads when it should be refused can never match an expected error.
  if (!event.ok()) {
    // Keeps the message up to the first " at line ", so the expected errors need no line or column
    // and survive edits to a payload. When a message has no such suffix, find gives npos and
    // substr keeps the whole text. A message that quoted those words from the payload would be cut
    // there too.
    const std::string message = event.error().message();
    return "error: " + message.substr(0, message.find(" at line "));
  }
  // The result is the writer's form and not the input, so reading `{"TunnelOpened":null}` gives
  // `"TunnelOpened"`. That difference is what the table of defaults and omissions compares.
  return written(*event);
}

// One session record shared by the Welcome, Catalog and Created texts. Members not set here keep
// their defaults, and the writer decides whether those appear, so the record can gain an optional
// member without any edit to the expected texts.
SessionInfo session() {
  SessionInfo s;
  s.id = 4;
  s.group = {2, "work"};
  s.name = "shell";
  s.size = {80, 24, 8, 16};
  // Only the second member has a value; the first is explicitly none. The session therefore takes
  // a partly filled place through the reader and writer in each of the three events that hold it.
  s.git = GitPlace{std::nullopt, "main"};
  return s;
}

// One canonical text per variant, in index order: each reads as that variant and is written
// back byte for byte.
TEST(EventVariants, EveryVariantRoundTrips) {
  // The records up to the list are built as C++ values and turned to text by their own writers.
  // Attention gets a few non-default values, so a reader that dropped the session, the epoch or
  // the sequence would give back different bytes.
  terminal::TerminalAttention attention;
  attention.session_id = 3;
  attention.epoch[0] = 1;
  attention.sequence = 9;
  terminal::TerminalSnapshot snapshot;
  snapshot.session_id = 5;
  snapshot.size = {2, 2, 8, 16};
  // Four cells match the 2 by 2 size set just above. The two have to be changed together, because
  // the snapshot is meant to hold one cell for each position of its grid.
  snapshot.cells.assign(4, terminal::Cell{});
  replication::ReplicaFrame replica;
  // Taken from the snapshot after its session, size and cells are set, so the metadata describes
  // the finished snapshot. Moving this line above those assignments would build the frame from
  // default values instead. The update is a separate value and does not have to match the
  // snapshot's contents.
  replica.metadata = snapshot.replica_metadata();
  replica.update = replication::Full{"abc"};
  // Text from text_of follows whatever the record's writer gives, so this test does not pin the
  // bytes of these records: a key renamed in both their reader and writer would still pass. What
  // is pinned is that the event's reader accepts the writer's form and gives it back unchanged.
  // The receipt, view and commit texts are literals and do pin their keys.
  const std::string info = text_of(session());
  const std::string workspace = text_of(workspace::WorkspaceState{});
  // The lifecycle is itself a choice between kinds, and one kind is enough here, since this test
  // covers the variants of the event and not those of the records inside it.
  const std::string lifecycle =
      text_of(terminal::TerminalLifecycle{terminal::LifecycleClosed{2, 3}});
  const std::string status = text_of(HostStatus{"1.0", 5, 6, "127.0.0.1:4433", std::nullopt});
  // The two people differ on purpose. The author has an email and an offset; the committer has
  // neither, and its text must come back without those keys. The time of -2 shows that times
  // before zero are read and written with their sign.
  const std::string commit =
      R"({"id":"abc","parents":["def"],"author":{"name":"A","email":"a@x","time":1,"offset":3600},"committer":{"name":"C","time":-2},"message":"m"})";
  // Position is meaning here: the text at place i must read as variant i, so a new variant needs
  // its text at the matching place and not at the end. Optional flags are mostly true because a
  // false one is usually left out; `fresh` is the reverse, with false written and true omitted.
  // Several numbers sit at the edge of their type, such as 18446744073709551615 for 64 unsigned
  // bits, which would be rounded if it passed through a double. `"bases":[]` checks that a list
  // that is present but empty stays present.
  const std::vector<std::string> texts = {
      R"({"TerminalAttention":)" + text_of(attention) + "}",
      R"({"ExecutionAccepted":{"record":)" + kReceipt + R"(,"fresh":false}})",
      R"({"Executions":{"records":[)" + kReceipt + "," + kReceipt + "]}}",
      R"({"ExecutionRecord":{"record":)" + kReceipt + "}}",
      R"({"ExecutionOutput":{"run_id":)" + kRun +
          R"(,"stream":"terminal","offset":18446744073709551615,"data_base64":"aGk","availability":{"first_offset":1,"next_offset":2,"complete":true,"truncated":true,"expired":true}}})",
      R"({"ExecutionInputAccepted":{"run_id":)" + kRun + R"(,"bytes":0,"closed":false}})",
      R"({"ArtifactChunk":{"run_id":)" + kRun +
          R"(,"artifact_id":4294967295,"offset":7,"data_base64":""}})",
      R"({"Stopped":{"session_id":3,"exit_code":-1}})",
      R"({"ControlView":{"request":18446744073709551615,"block":4,"operation":"unzoom"}})",
      R"({"ViewApplied":{"client":1,"block":4,"operation":"zoom","view":)" + kView + "}}",
      R"({"ControlExecutionView":{"request":2,"record":)" + kReceipt + "}}",
      R"({"ExecutionViewApplied":{"client":1,"run_id":)" + kRun + "}}",
      R"({"ExecutionControl":{"run_id":)" + kRun + R"(,"controller":7}})",
      R"({"TerminalLifecycle":)" + lifecycle + "}",
      R"({"Workspace":)" + workspace + "}",
      R"({"Replica":)" + text_of(replica) + "}",
      R"({"Welcome":{"attention":true,"client_id":1,"sessions":[)" + info +
          R"(],"default_cwd":"/home/u","home":"/home/u","native_selection":true,"terminal_limits":{"max_cols":1000,"max_rows":500,"max_terminals":64},"identity":{"owners":["o"],"kids":["k"]},"folders":true,"paths":true,"search_stream":true,"empty_sessions":true,"default_folder":true,"pinned_tabs":true,"pinned_blocks":true,"worktrees":true,"worktrees_by_folder":true,"removals":true,"tags":true,"changes":true,"pull_requests":true,"history":true,"history_scope":true,"branch_diff":true,"files":true,"file_locations":true,"file_writes":true,"workflow_sources":true,"terraform_sources":true,"workflow_watch":true,"kamal":true,"arranged_tabs":true,"unknown_blocks":true,"tabs":true,"tunnel":true,"listening":true,"agent_turns":true,"build":172,"automation":{"process_info":true,"moves":true},"machine":"server","platform":{"os":"debian","cloud":"hetzner"}}})",
      R"({"Clients":{"clients":[{"id":1,"connected_at_ms":2,"blocks":[3],"sessions":[4],"view":)" +
          kView + "}]}}",
      R"({"ServerStatus":)" + status + "}",
      R"({"Enrolled":{"identity":{"owners":[],"kids":[]}}})",
      R"({"EnrollRefused":{"message":"no"}})",
      R"("TunnelOpened")",
      R"({"TunnelRefused":{"message":"refused"}})",
      R"({"Listening":{"request":4294967295,"ports":[{"port":8080,"program":"node","terminal":3},{"port":1024}]}})",
      R"({"Catalog":{"sessions":[)" + info + "]}}",
      R"({"Created":{"session":)" + info + "}}",
      R"({"Snapshot":)" + text_of(snapshot) + "}",
      R"({"Clipboard":{"session_id":1,"location":"Selection","text":"x\n"}})",
      R"({"Detached":{"session_id":4}})",
      R"({"Closed":{"session_id":4}})",
      R"({"Error":{"message":"gone","code":"terminal_not_found","run_id":)" + kRun + "}}",
      R"({"ProcessInfo":{"session_id":7,"info":{"pid":9,"user":1000,"name":"vim","cwd":"/"}}})",
      R"({"FolderSet":{"session_id":7,"folder":"/tmp"}})",
      R"({"Moved":{"request":9,"session":2,"tab":5,"index":0,"closed":6}})",
      R"({"Dump":{"session_id":7,"text":"<pre></pre>"}})",
      R"({"Folders":{"request":1,"folders":[{"path":"/src","project":true},{"path":"/x"}],"done":true,"more":true}})",
      R"({"WorkflowSourcesOpened":{"snapshot":5,"root":"/p","revision":"v1","files":[{"path":"a.go","hash":"h","bytes":3}],"cut":true,"diagnostics":["d"],"error":"e","place":{"worktree":"w","head":"main"},"commit":"abcdef0","bases":[{"path":"a.go","head":"x"},{"path":"b.go"}]}})",
      R"({"WorkflowSourcesChanged":{"snapshot":5,"since":"v1","revision":"v2","files":[{"path":"a.go","text":"t","hash":"h"}],"removed":["b.go"],"bases":[],"error":"e"}})",
      R"({"WorkflowSourceTexts":{"snapshot":5,"revision":"v","files":[],"complete":true,"stale":true,"error":"e"}})",
      R"({"KamalOpened":{"kamal":1,"root":"/app","place":{"head":"main"},"files":[{"path":"config/deploy.yml","text":"service: x"}],"error":"e","diagnostics":["d"]}})",
      R"({"KamalProbe":{"kamal":1,"server":0,"at":5,"output":"o","error":"e","keys":{"files":[{"path":"k","present":true,"locked":true},{"path":"j"}],"agent":[]}}})",
      R"({"KamalLogLines":{"logs":4,"text":"web a\n","ended":true,"error":"e"}})",
      R"({"KamalRunOutput":{"run":2,"text":""}})",
      R"({"KamalRunEnded":{"run":2,"code":-2147483648,"error":"e"}})",
      R"({"PathsOpened":{"root":"/src","home":"/home/u"}})",
      R"({"Paths":{"request":1,"rows":[{"path":"a","file":true},{"path":"b","project":true}],"done":false,"more":false,"ranked":true,"cut":true}})",
      R"({"PathList":{"rows":[],"done":true}})",
      R"({"Worktrees":{"request":1,"folder":"/src","repository":{"worktrees":[{"path":"/src","branch":"main","commit":"abc","commit_time":-5,"primary":true,"locked":"why","missing":true}],"current":"/src","truncated":true,"branches":["main"],"forges":[{"forge":"github","site":"github.com","path":"o/r","remote":"origin"}]},"error":"e"}})",
      R"({"WorktreeSummary":{"request":1,"path":"/src","changes":{"files":2,"added":10,"removed":1,"partial":true},"upstream":{"name":"origin/main","ahead":1,"behind":2,"gone":true},"error":"e"}})",
      R"({"BranchSummary":{"request":1,"summary":{"branch":"b","base":"main","ahead":1,"behind":2,"changes":)" +
          kChanges + "}}}",
      R"({"WorktreeCreated":{"request":1,"path":"/wt","error":"Fetch abcdef0 first.","missing_start":true}})",
      R"({"WorktreeSwitched":{"request":1,"path":"/wt","error":"e"}})",
      R"({"RemovalChecked":{"request":1,"check":{"changes":)" + kChanges +
          R"(,"terminals":2,"branch":{"name":"b","tip":"abc","base":"main","unmerged":1,"unpushed":2,"remotes":true,"upstream":{"name":"origin/b","ahead":0,"behind":0},"tracks":{"remote":"origin","name":"b"}}},"error":"e"}})",
      R"({"WorktreeRemoved":{"request":1,"path":"/wt","error":"e","branch_error":"b"}})",
      R"({"BranchDeleted":{"request":1,"branch":"b","error":"e"}})",
      R"({"TagCreated":{"request":1,"name":"v1","error":"A commit is tagged by its full id."}})",
      R"({"WorktreeFiles":{"diff":3,"worktree":"/src","folder":"/x","branch":"main","commit":"abc","files":[{"path":"a.c","status":"modified","staged":"partial","added":1,"removed":2,"binary":true,"too_large":true,"uncounted":true,"head_id":"h","index_id":"i","folder_id":"f"}],"update":true,"removed":["b.c"],"partial":true,"gone":true,"error":"e"}})",
      R"({"WorktreeTexts":{"diff":3,"path":"a.c","texts":{"head":"h","index":"i","index_is_head":true,"index_is_folder":true,"folder":"f","head_id":"1","index_id":"2","folder_id":"3","binary":true,"too_large":true,"lossy":true},"error":"e"}})",
      R"({"WorktreeWritten":{"diff":3,"request":4,"error":"Those changes are no longer open."}})",
      R"({"HistoryOpened":{"history":1,"index":18446744073709551615,"generation":2,"walked":3,"complete":true,"width":4,"worktree":"/src","folder":"/x","branch":"main","head":"abc","forges":[{"forge":"unknown","site":"s","path":"p","remote":"r"}],"error":"e","wip":1,"checkout":"/src"}})",
      R"({"HistoryRows":{"history":1,"generation":2,"from":0,"rows":[{"id":"abc","summary":"s","author":"a","time":-1,"refs":[{"name":"main","kind":"head","worktree":"/src"},{"kind":"other"}],"more_refs":3,"lane":1,"through":[0],"ins":[1],"outs":[2],"hidden":4,"dashed":[5],"wip":{"worktree":"/src","branch":"main","head":"abc"}}],"walked":1,"complete":true,"width":40}})",
      R"({"HistoryChanged":{"history":1,"generation":2,"dropped":3,"added":4,"rebuilt":true,"gone":true,"walked":5,"complete":true,"width":6,"branch":"main","head":"abc","wip":7,"error":"e"}})",
      R"({"HistoryWip":{"history":1,"worktrees":[{"worktree":"/src","changes":)" + kChanges +
          R"(,"time":5,"counted":true,"terminals":[1,2]}]}})",
      R"({"HistoryRefs":{"history":1,"refs":[{"name":"refs/heads/main"}],"more":2}})",
      R"({"HistoryFound":{"history":1,"request":2,"generation":3,"found":[{"row":18446744073709551615,"id":"abc"}],"more":true,"elsewhere":true,"walked":4,"complete":true,"width":65535}})",
      R"({"Commit":{"request":1,"detail":)" + commit + R"(,"error":"e"}})",
      R"({"FilesOpened":{"files":7,"root":"/src","error":"e"}})",
      R"({"FolderListed":{"files":7,"path":"sub","entries":[{"name":"a","folder":true,"link":true,"ignored":true},{"name":"b"}],"partial":true,"gone":true,"error":"e","place":{"head":"main"}}})",
      R"({"FileText":{"files":7,"path":"a.txt","text":{"text":"t","image":"i","size":18446744073709551615,"binary":true,"too_large":true,"lossy":true,"edit":{"identity":"1:2","revision":"r","refused":"no"}},"gone":true,"error":"e"}})",
      R"({"FileBase":{"files":7,"path":"a.txt","base":{"head":"h","index":"i","index_is_head":true}}})",
      R"({"FileWrite":{"request":9,"received":4294967296,"revision":"r","error":"e","conflict":true,"uncertain":true}})",
  };
  // Fails as soon as a variant is added without a text, or a text without a variant. It is fatal
  // because one missing entry would shift all that follow, and the loop would then report a wrong
  // index for each of them. The count alone cannot tell a repeated variant from a missing one; the
  // index check in the loop does that.
  ASSERT_EQ(texts.size(), kServerEventCount);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto event = ServerEvent::deserialize(texts[i]);
    // Fatal, because the next lines dereference the result and a failed one holds no event. The
    // streamed message is evaluated only when the assertion fails, so error() is not called on a
    // result that succeeded.
    ASSERT_TRUE(event.ok()) << texts[i] << ": " << event.error().message();
    // Ties the order of the list to the order of the variants. If two alternatives changed places
    // in the event type, their texts would still read and write correctly, and only this check
    // would notice.
    EXPECT_EQ(event->index(), i) << texts[i];
    // Compares whole texts, so a key in another place, an added space or a default that is now
    // written fails even when the event holds the same values.
    EXPECT_EQ(written(*event), texts[i]);
  }
}

// Absent and default fields as read, and what the writer leaves out of them.
TEST(EventVariants, DefaultsAndOmissions) {
  // Each pair is a payload and the text expected after reading and writing it. An optional value
  // may be kept as null, as in `"exit_code":null`, or left out, as with `user`, so each field
  // needs its own case. The same goes for zero: HistoryChanged drops `dropped` at 0 but writes
  // `added` at 0. An object that is present but empty is not the same as an absent one:
  // `"check":{}` stays, while a missing `check` stays missing. Unknown keys such as `extra` are
  // dropped, and an unknown error code or ref kind becomes `other`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Session events: the optional fields that are always written, as null.
      {R"({"Stopped":{"session_id":3}})", R"({"Stopped":{"session_id":3,"exit_code":null}})"},
      {R"({"Stopped":[3,null]})", R"({"Stopped":{"session_id":3,"exit_code":null}})"},
      {R"({"ProcessInfo":{"session_id":7}})", R"({"ProcessInfo":{"session_id":7,"info":null}})"},
      {R"({"ProcessInfo":{"session_id":7,"info":{"pid":1,"name":"sh","user":null}}})",
       R"({"ProcessInfo":{"session_id":7,"info":{"pid":1,"name":"sh"}}})"},
      {R"({"Moved":[1,2,3,4]})", R"({"Moved":{"request":1,"session":2,"tab":3,"index":4}})"},
      {R"({"Moved":{"index":0,"tab":5,"session":2,"request":9,"closed":null}})",
       R"({"Moved":{"request":9,"session":2,"tab":5,"index":0}})"},
      {R"({"Detached":{"session_id":4,"extra":[1,2]}})", R"({"Detached":{"session_id":4}})"},
      {R"({"Catalog":{"sessions":[]}})", R"({"Catalog":{"sessions":[]}})"},
      {R"({"Clipboard":{"session_id":1,"location":"Primary","text":"x"}})",
       R"({"Clipboard":{"session_id":1,"location":"Primary","text":"x"}})"},
      // Connection events.
      {R"({"TunnelOpened":null})", R"("TunnelOpened")"},
      {R"({"Error":["failed"]})", R"({"Error":{"message":"failed"}})"},
      {R"({"Error":{"message":"m","code":null,"run_id":null}})", R"({"Error":{"message":"m"}})"},
      {R"({"Error":{"message":"m","code":"not_a_code"}})",
       R"({"Error":{"message":"m","code":"other"}})"},
      {R"({"Clients":{"clients":[]}})", R"({"Clients":{"clients":[]}})"},
      {R"({"Enrolled":{"identity":{}}})", R"({"Enrolled":{"identity":{"owners":[],"kids":[]}}})"},
      // Execution events.
      {R"({"ExecutionAccepted":[)" + kReceipt + "]}",
       R"({"ExecutionAccepted":{"record":)" + kReceipt + "}}"},
      {R"({"ExecutionAccepted":{"record":)" + kReceipt + R"(,"fresh":true}})",
       R"({"ExecutionAccepted":{"record":)" + kReceipt + "}}"},
      {R"({"ExecutionControl":{"run_id":)" + kRun + "}}",
       R"({"ExecutionControl":{"run_id":)" + kRun + R"(,"controller":null}})"},
      {R"({"Executions":{"records":[]}})", R"({"Executions":{"records":[]}})"},
      // Worktree events.
      {R"({"Worktrees":[1,"/src"]})", R"({"Worktrees":{"request":1,"folder":"/src"}})"},
      {R"({"Worktrees":{"request":1,"folder":"","repository":null,"error":null,"later":{}}})",
       R"({"Worktrees":{"request":1,"folder":""}})"},
      {R"({"WorktreeSummary":{"request":1,"path":"/w","changes":null}})",
       R"({"WorktreeSummary":{"request":1,"path":"/w"}})"},
      {R"({"RemovalChecked":{"request":1}})", R"({"RemovalChecked":{"request":1}})"},
      {R"({"RemovalChecked":{"request":1,"check":{}}})",
       R"({"RemovalChecked":{"request":1,"check":{}}})"},
      {R"({"WorktreeCreated":{"request":1,"path":"/w","missing_start":false}})",
       R"({"WorktreeCreated":{"request":1,"path":"/w"}})"},
      {R"({"WorktreeFiles":[3,"/src","",null,null,[]]})",
       R"({"WorktreeFiles":{"diff":3,"worktree":"/src","files":[]}})"},
      {R"({"WorktreeFiles":{"diff":3,"worktree":"/src","update":true,"files":[],"removed":["a"]}})",
       R"({"WorktreeFiles":{"diff":3,"worktree":"/src","files":[],"update":true,"removed":["a"]}})"},
      {R"({"WorktreeTexts":{"diff":3,"path":"a"}})",
       R"({"WorktreeTexts":{"diff":3,"path":"a","texts":{}}})"},
      // History events.
      {R"({"HistoryOpened":{"history":1}})",
       R"({"HistoryOpened":{"history":1,"index":0,"generation":0,"walked":0,"width":0,"worktree":""}})"},
      {R"({"HistoryOpened":{"history":1,"branch":null,"forges":[],"wip":0,"checkout":""}})",
       R"({"HistoryOpened":{"history":1,"index":0,"generation":0,"walked":0,"width":0,"worktree":""}})"},
      {R"({"HistoryRows":{"history":1,"generation":2,"from":0,"rows":[{"id":"a"}]}})",
       R"({"HistoryRows":{"history":1,"generation":2,"from":0,"rows":[{"id":"a","time":0,"lane":0}],"walked":0,"width":0}})"},
      {R"({"HistoryChanged":{"history":1,"generation":2,"dropped":0,"rebuilt":false}})",
       R"({"HistoryChanged":{"history":1,"generation":2,"added":0,"walked":0,"width":0}})"},
      {R"({"HistoryWip":[1]})", R"({"HistoryWip":{"history":1}})"},
      {R"({"HistoryRefs":{"history":1,"refs":[],"more":0}})", R"({"HistoryRefs":{"history":1}})"},
      {R"({"HistoryFound":[1,2,3]})",
       R"({"HistoryFound":{"history":1,"request":2,"generation":3,"walked":0,"width":0}})"},
      {R"({"Commit":{"request":1}})", R"({"Commit":{"request":1}})"},
      {R"({"HistoryRows":{"history":1,"generation":2,"from":0,"rows":[{"id":"a","refs":[{"kind":"bookmark"}]}]}})",
       R"({"HistoryRows":{"history":1,"generation":2,"from":0,"rows":[{"id":"a","time":0,"refs":[{"kind":"other"}],"lane":0}],"walked":0,"width":0}})"},
      // Files, folders and paths events.
      {R"({"FolderListed":{"files":7}})", R"({"FolderListed":{"files":7}})"},
      {R"({"FolderListed":{"files":7,"path":"","entries":[],"partial":false,"place":null}})",
       R"({"FolderListed":{"files":7}})"},
      {R"({"FileWrite":{"request":7}})", R"({"FileWrite":{"request":7,"received":0}})"},
      {R"({"FileText":{"files":1,"path":"a"}})",
       R"({"FileText":{"files":1,"path":"a","text":{"size":0}}})"},
      {R"({"FileBase":{"files":1,"path":"a","base":null}})",
       R"({"FileBase":{"files":1,"path":"a"}})"},
      {R"({"FilesOpened":[7]})", R"({"FilesOpened":{"files":7,"root":""}})"},
      {R"({"PathsOpened":{}})", R"({"PathsOpened":{}})"},
      {R"({"PathsOpened":[]})", R"({"PathsOpened":{}})"},
      {R"({"PathsOpened":{"root":null,"home":"/h"}})", R"({"PathsOpened":{"home":"/h"}})"},
      {R"({"Paths":[1,[],true,false]})",
       R"({"Paths":{"request":1,"rows":[],"done":true,"more":false}})"},
      {R"({"Folders":{"request":1,"folders":[],"done":true,"more":false}})",
       R"({"Folders":{"request":1,"folders":[],"done":true,"more":false}})"},
      // Workflow source events.
      {R"({"WorkflowSourcesOpened":[5,"r","v",[]]})",
       R"({"WorkflowSourcesOpened":{"snapshot":5,"root":"r","revision":"v","files":[]}})"},
      {R"({"WorkflowSourcesOpened":{"snapshot":5,"root":"","revision":"","files":[],"error":"no"}})",
       R"({"WorkflowSourcesOpened":{"snapshot":5,"root":"","revision":"","files":[],"error":"no"}})"},
      {R"({"WorkflowSourcesChanged":{"snapshot":5,"since":"","revision":"","error":"big"}})",
       R"({"WorkflowSourcesChanged":{"snapshot":5,"since":"","revision":"","error":"big"}})"},
      {R"({"WorkflowSourcesChanged":{"snapshot":5,"since":"a","revision":"b","bases":null}})",
       R"({"WorkflowSourcesChanged":{"snapshot":5,"since":"a","revision":"b"}})"},
      {R"({"WorkflowSourceTexts":{"snapshot":5,"revision":"v","files":[],"stale":true,"error":null}})",
       R"({"WorkflowSourceTexts":{"snapshot":5,"revision":"v","files":[],"stale":true}})"},
      // Kamal events.
      {R"({"KamalOpened":{"kamal":1,"error":"none here"}})",
       R"({"KamalOpened":{"kamal":1,"error":"none here"}})"},
      {R"({"KamalOpened":{"kamal":1,"place":null}})", R"({"KamalOpened":{"kamal":1}})"},
      {R"({"KamalProbe":[1,0,5]})", R"({"KamalProbe":{"kamal":1,"server":0,"at":5}})"},
      {R"({"KamalProbe":{"kamal":1,"server":0,"at":5,"keys":{}}})",
       R"({"KamalProbe":{"kamal":1,"server":0,"at":5,"keys":{}}})"},
      {R"({"KamalLogLines":{"logs":4,"ended":true}})", R"({"KamalLogLines":{"logs":4,"ended":true}})"},
      {R"({"KamalRunEnded":[2]})", R"({"KamalRunEnded":{"run":2}})"},
      {R"({"KamalRunEnded":{"run":2,"code":1}})", R"({"KamalRunEnded":{"run":2,"code":1}})"},
  };
  // Non-fatal, so one run reports every case that differs, each with its payload. As an example,
  // `{"WorktreeFiles":[3,"/src","",null,null,[]]}` fills diff, worktree, folder, branch, commit
  // and files by position; the fields past the end take their defaults, and the writer then leaves
  // out the empty folder and the two nulls, so only diff, worktree and files remain.
  for (const auto& [payload, expected] : cases)
    EXPECT_EQ(reread(payload), expected) << payload;
}

// A field that is not there: in the object form the first missing required field in writer
// order; in the array form the place of the first field cut off that has no default.
TEST(EventVariants, MissingFieldsAndShortArrays) {
  // Builds the error for an array that ends too early. The first number is the zero-based place of
  // the first absent field that has no default, which need not be the length of the array: an
  // empty Welcome gives 1, because its first field, `attention`, can be absent. The last number
  // counts all fields of the variant, with the defaulted ones included, so adding any field to an
  // event changes the expected count here.
  const auto len = [](int n, std::string_view name, int count) {
    // For `{"Stopped":[3]}` this gives "error: invalid length 1, expected struct variant
    // ServerEvent::Stopped with 2 elements". The singular is needed for variants with one field,
    // so an empty Catalog ends in "with 1 element".
    return "error: invalid length " + std::to_string(n) + ", expected struct variant ServerEvent::" +
           std::string(name) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
  };
  // The object form names the key and says nothing of the variant, so `session_id` missing from
  // Dump and from Closed gives the same text. The prefix is the one reread adds.
  const auto missing = [](std::string_view key) {
    return "error: missing field `" + std::string(key) + "`";
  };
  // The two forms do not agree on what may be absent. `{"Stopped":{"session_id":3}}` reads with a
  // null exit code, yet `{"Stopped":[3]}` is refused: a field that may be none still needs its
  // place in an array unless it also has a default. Moved shows the other side, since `closed` has
  // a default: four elements are enough and three fail at place 3. HistoryOpened without `history`
  // but with every other key shows that the one required field is not covered up by the rest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Stopped":[3]})", len(1, "Stopped", 2)},
      {R"({"ProcessInfo":[7]})", len(1, "ProcessInfo", 2)},
      {R"({"Moved":[1,2,3]})", len(3, "Moved", 5)},
      {R"({"Dump":{"text":"abc"}})", missing("session_id")},
      {R"({"Catalog":[]})", len(0, "Catalog", 1)},
      {R"({"Created":[]})", len(0, "Created", 1)},
      {R"({"Detached":[]})", len(0, "Detached", 1)},
      {R"({"Closed":{}})", missing("session_id")},
      {R"({"Clipboard":[1,"Standard"]})", len(2, "Clipboard", 3)},
      {R"({"FolderSet":[1]})", len(1, "FolderSet", 2)},
      {R"({"Error":[]})", len(0, "Error", 3)},
      {R"({"Clients":[]})", len(0, "Clients", 1)},
      {R"({"Enrolled":[]})", len(0, "Enrolled", 1)},
      {R"({"EnrollRefused":[]})", len(0, "EnrollRefused", 1)},
      {R"({"TunnelRefused":{}})", missing("message")},
      {R"({"Listening":[1]})", len(1, "Listening", 2)},
      {R"({"ExecutionAccepted":[]})", len(0, "ExecutionAccepted", 2)},
      {R"({"Executions":[]})", len(0, "Executions", 1)},
      {R"({"ExecutionRecord":{}})", missing("record")},
      {R"({"ExecutionOutput":[)" + kRun + R"(,"stdout",0,""]})", len(4, "ExecutionOutput", 5)},
      {R"({"ExecutionInputAccepted":[)" + kRun + ",0]}", len(2, "ExecutionInputAccepted", 3)},
      {R"({"ExecutionInputAccepted":{"run_id":)" + kRun + R"(,"bytes":0}})", missing("closed")},
      {R"({"ArtifactChunk":[)" + kRun + ",1,0]}", len(3, "ArtifactChunk", 4)},
      {R"({"ExecutionControl":[)" + kRun + "]}", len(1, "ExecutionControl", 2)},
      {R"({"Worktrees":[1]})", len(1, "Worktrees", 4)},
      {R"({"Worktrees":{"request":1}})", missing("folder")},
      {R"({"WorktreeSummary":[1]})", len(1, "WorktreeSummary", 5)},
      {R"({"BranchSummary":[1]})", len(1, "BranchSummary", 2)},
      {R"({"WorktreeCreated":[1]})", len(1, "WorktreeCreated", 4)},
      {R"({"WorktreeSwitched":{"path":"/w"}})", missing("request")},
      {R"({"RemovalChecked":[]})", len(0, "RemovalChecked", 3)},
      {R"({"WorktreeRemoved":[1]})", len(1, "WorktreeRemoved", 4)},
      {R"({"BranchDeleted":[1]})", len(1, "BranchDeleted", 3)},
      {R"({"TagCreated":{"request":1}})", missing("name")},
      {R"({"WorktreeFiles":[3,"/src","",null,null]})", len(5, "WorktreeFiles", 11)},
      {R"({"WorktreeFiles":{"diff":3,"worktree":"/src"}})", missing("files")},
      {R"({"WorktreeTexts":[3]})", len(1, "WorktreeTexts", 4)},
      {R"({"WorktreeWritten":[3]})", len(1, "WorktreeWritten", 3)},
      {R"({"HistoryOpened":{"index":1,"generation":2,"walked":3,"complete":true,"width":4,"worktree":"/","folder":"/","branch":"b","head":"h","forges":[],"error":"e","wip":1,"checkout":"/"}})",
       missing("history")},
      {R"({"HistoryOpened":[]})", len(0, "HistoryOpened", 14)},
      {R"({"HistoryRows":{"history":1,"generation":2,"from":0}})", missing("rows")},
      {R"({"HistoryRows":[1,2,0]})", len(3, "HistoryRows", 7)},
      {R"({"HistoryChanged":[1]})", len(1, "HistoryChanged", 13)},
      {R"({"HistoryWip":[]})", len(0, "HistoryWip", 2)},
      {R"({"HistoryRefs":[]})", len(0, "HistoryRefs", 3)},
      {R"({"HistoryFound":[1,2]})", len(2, "HistoryFound", 9)},
      {R"({"Commit":[]})", len(0, "Commit", 3)},
      {R"({"FilesOpened":[]})", len(0, "FilesOpened", 3)},
      {R"({"FolderListed":[]})", len(0, "FolderListed", 7)},
      {R"({"FileText":{"files":1}})", missing("path")},
      {R"({"FileText":[1]})", len(1, "FileText", 5)},
      {R"({"FileBase":[1]})", len(1, "FileBase", 3)},
      {R"({"FileWrite":{"received":5}})", missing("request")},
      {R"({"Folders":{"request":1,"folders":[],"done":true}})", missing("more")},
      {R"({"Folders":[1,[],true]})", len(3, "Folders", 4)},
      {R"({"Paths":[1,[],true]})", len(3, "Paths", 6)},
      {R"({"PathList":[[]]})", len(1, "PathList", 2)},
      {R"({"WorkflowSourcesOpened":{"snapshot":5,"root":"r","revision":"v"}})", missing("files")},
      {R"({"WorkflowSourcesOpened":[5,"r","v"]})", len(3, "WorkflowSourcesOpened", 10)},
      {R"({"WorkflowSourcesChanged":[5,"a"]})", len(2, "WorkflowSourcesChanged", 7)},
      {R"({"WorkflowSourceTexts":[5,"v"]})", len(2, "WorkflowSourceTexts", 6)},
      {R"({"KamalOpened":[]})", len(0, "KamalOpened", 6)},
      {R"({"KamalProbe":[1,0]})", len(2, "KamalProbe", 6)},
      {R"({"KamalProbe":{"kamal":1,"server":0}})", missing("at")},
      {R"({"KamalLogLines":[]})", len(0, "KamalLogLines", 4)},
      {R"({"KamalRunOutput":{"run":2}})", missing("text")},
      {R"({"KamalRunOutput":[2]})", len(1, "KamalRunOutput", 2)},
      {R"({"KamalRunEnded":[]})", len(0, "KamalRunEnded", 3)},
      {R"({"Welcome":[false,1]})", len(2, "Welcome", 41)},
      {R"({"Welcome":[]})", len(1, "Welcome", 41)},
      {R"({"Welcome":{"sessions":[]}})", missing("client_id")},
      {R"({"Welcome":{"client_id":1}})", missing("sessions")},
  };
  // A payload that is wrongly accepted shows up as its rewritten text beside the expected error,
  // which tells at once which default was filled in.
  for (const auto& [payload, error] : cases)
    EXPECT_EQ(reread(payload), error) << payload;
}

// Wrong types, widths and names fail in the field's own words; null stands only where a field
// may be none; a key given twice is refused.
TEST(EventVariants, RefusedValues) {
  // Numbers are one past the limit of their type: 2147483648 for i32, 4294967296 for u32 and 65536
  // for u16, while the round-trip texts hold the largest accepted values. A repeated key is
  // refused even when both values are equal. Names are matched by case, so `primary` and `Stdout`
  // fail, as does a run id with capital hex digits. Null depends on the field: `root` may be null
  // in PathsOpened but not in KamalOpened. An array with too many elements is refused, though an
  // unknown key in an object is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Detached":{"session_id":4,"session_id":5}})", "duplicate field `session_id`"},
      {R"({"Detached":{"session_id":4,"session_id":4}})", "duplicate field `session_id`"},
      {R"({"Clipboard":{"session_id":1,"location":"primary","text":"x"}})",
       "unknown variant `primary`, expected one of `Standard`, `Primary`, `Selection`"},
      {R"({"Stopped":{"session_id":3,"exit_code":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"Closed":{"session_id":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Closed":{"session_id":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Closed":{"session_id":"4"}})", "invalid type: string \"4\", expected u64"},
      {R"({"Dump":{"session_id":1,"text":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"Listening":{"request":4294967296,"ports":[]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Error":{"message":"m","run_id":"run_1"}})",
       "RunId must be run_ followed by 32 lowercase hex digits"},
      {R"({"ArtifactChunk":{"run_id":)" + kRun +
           R"(,"artifact_id":4294967296,"offset":0,"data_base64":""}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"ExecutionOutput":{"run_id":)" + kRun + R"(,"stream":"Stdout","offset":0,"data_base64":"","availability":)" +
           kAvailability + "}}",
       "unknown variant `Stdout`, expected one of `stdout`, `stderr`, `terminal`"},
      {R"({"ExecutionOutput":{"run_id":)" + kRun +
           R"(,"stream":"stdout","offset":0,"data_base64":"","availability":{"first_offset":0,"next_offset":0}}})",
       "missing field `complete`"},
      {R"({"ExecutionInputAccepted":{"run_id":"run_0123456789ABCDEF0123456789abcdef","bytes":0,"closed":true}})",
       "RunId must be run_ followed by 32 lowercase hex digits"},
      {R"({"WorktreeSummary":{"request":1,"path":"/w","path":"/x"}})", "duplicate field `path`"},
      {R"({"WorktreeWritten":{"diff":1,"request":2,"request":2}})", "duplicate field `request`"},
      {R"({"WorktreeFiles":{"diff":4294967296,"worktree":"","files":[]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"WorktreeFiles":{"diff":1,"worktree":"","files":[{"path":"a"}]}})",
       "missing field `status`"},
      {R"({"BranchSummary":{"request":1,"summary":{"branch":"b"}}})", "missing field `base`"},
      {R"({"HistoryRows":{"history":1,"generation":2,"from":0,"rows":[],"width":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"HistoryOpened":{"history":1,"worktree":null}})",
       "invalid type: null, expected a string"},
      {R"({"Commit":{"request":1,"detail":{"id":"a","author":{"name":"n","time":1}}}})",
       "missing field `committer`"},
      {R"({"FileWrite":{"request":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"FileText":{"files":1,"path":"a","text":{"edit":{"identity":"i"}}}})",
       "missing field `revision`"},
      {R"({"FolderListed":{"files":1,"place":{"worktree":"w"}}})", "missing field `head`"},
      {R"({"PathsOpened":["a","b","c"]})", "trailing characters"},
      {R"({"WorkflowSourceTexts":{"snapshot":5,"revision":"v","files":[],"complete":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"WorkflowSourceTexts":{"snapshot":4294967296,"revision":"v","files":[]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"WorkflowSourcesOpened":{"snapshot":5,"root":"r","revision":"v","files":[{"path":"a","hash":"h"}]}})",
       "missing field `bytes`"},
      {R"({"KamalOpened":{"kamal":1,"root":null}})", "invalid type: null, expected a string"},
      {R"({"KamalProbe":{"kamal":1,"server":0,"at":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"KamalProbe":{"kamal":1,"server":4294967296,"at":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"KamalRunEnded":{"run":1,"code":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"KamalOpened":{"kamal":1,"files":[{"path":"a"}]}})", "missing field `text`"},
      {R"({"Welcome":{"client_id":-1,"sessions":[]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"Welcome":{"client_id":1,"sessions":[],"client_id":1}})",
       "duplicate field `client_id`"},
      {R"({"Welcome":{"client_id":1,"sessions":[],"tabs":null}})",
       "invalid type: null, expected a boolean"},
  };
  // The table holds the reader's bare messages, and the prefix is added here to match what reread
  // returns. Messages from inside a nested record carry only that record's own key, such as
  // `status` for a file in WorktreeFiles, with no path down to it.
  for (const auto& [payload, error] : cases)
    EXPECT_EQ(reread(payload), "error: " + error) << payload;
}

} // namespace
} // namespace core::shared
