// The workspace document with its terminal records and saved views: object and array forms,
// defaults and failures, the pretty file form, the version probe, and stored documents of every
// version.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/tests/support/json_cases.h"
#include "core/workspace/saved_view.h"
#include "core/workspace/terminal_record.h"
#include "core/workspace/v1.h"
#include "core/workspace/workspace_state.h"

namespace core::workspace {
namespace {

using json::testing::Case;
using json::testing::failure_of;

using json::testing::again;
using json::testing::check;

// The opening fields are kept without their braces, so a case can append its own fields and close
// the object itself. Appending one of these four names again would make the text fail as a
// duplicate field.
const std::string kRecordHead = R"("id":1,"group":{"id":2,"name":"main"},"name":"shell",)"
                                R"("size":{"cols":80,"rows":24,"cell_width":9,"cell_height":18})";
// The reader takes a run id only as run_ followed by 32 lowercase hex digits; the sixteen digits 0
// to f written twice give exactly 32. The failing cases below break this by using capitals or by
// dropping the last digit.
const std::string kRun = "run_0123456789abcdef0123456789abcdef";

// A record may be an object or an array of its 12 fields in order. The last five have defaults, so
// an array of seven elements is complete while one of six is not, and a thirteenth element is left
// over as trailing characters.
TEST(TerminalRecordJson, Records) {
  // The writer puts out shell, cwd and startup_command even when they are null, while the five
  // fields after them vanish at their defaults. Inputs that leave all eight out, or spell the
  // defaults, should therefore meet in this one text.
  const std::string minimal =
      "{" + kRecordHead + R"(,"shell":null,"cwd":null,"startup_command":null})";
  // Each pair holds an input and then either the compact text written back or the message of its
  // failure. Null stands for "absent" in optional fields such as completion, but startup_argv and
  // close_on_exit are plain values with defaults: they may be left out, never null. Unknown fields
  // are skipped and lost on writing. The 70000 case passes the u16 limit of 65535.
  check<TerminalRecord>({
      {"{" + kRecordHead + "}", minimal},
      {"{" + kRecordHead +
           R"(,"shell":null,"startup_argv":[],"close_on_exit":false,"completion":null,)"
           R"("managed_run":null,"running":null,"extra":[1,{"a":2}]})",
       minimal},
      {"{" + kRecordHead +
           R"(,"shell":"/bin/zsh","cwd":"/srv","startup_command":"make","startup_argv":["make","-j"],)"
           R"("close_on_exit":true,"completion":{"kind":"finished","exit_code":0},"managed_run":")" +
           kRun + R"(","running":{"argv":["vim"],"session":"s1"}})",
       "{" + kRecordHead +
           R"(,"shell":"/bin/zsh","cwd":"/srv","startup_command":"make","startup_argv":["make","-j"],)"
           R"("close_on_exit":true,"completion":{"kind":"finished","exit_code":0},"managed_run":")" +
           kRun + R"(","running":{"argv":["vim"],"session":"s1"}})"},
      {"{" + kRecordHead + R"(,"startup_argv":null})", "invalid type: null, expected a sequence"},
      {"{" + kRecordHead + R"(,"close_on_exit":null})", "invalid type: null, expected a boolean"},
      {R"({"id":1,"id":1})", "duplicate field `id`"},
      {R"({"id":1,"group":[2,"main"]})", "missing field `name`"},
      {R"([1,[2,"main"],"shell",[80,24,9,18],null,null,null])", minimal},
      {R"([1,[2,"main"],"shell",[80,24,9,18],null,null])",
       "invalid length 6, expected struct TerminalRecord with 12 elements"},
      {"[]", "invalid length 0, expected struct TerminalRecord with 12 elements"},
      {R"([1,[2,"main"],"shell",[80,24,9,18],null,null,null,[],false,null,null,null,1])",
       "trailing characters"},
      {"{" + kRecordHead + R"(,"managed_run":"run_0123456789ABCDEF0123456789abcdef"})",
       "RunId must be run_ followed by 32 lowercase hex digits"},
      {"{" + kRecordHead + R"(,"managed_run":"run_0123456789abcdef0123456789abcde"})",
       "RunId must be run_ followed by 32 lowercase hex digits"},
      {"{" + kRecordHead + R"(,"managed_run":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":1,"group":[2,"main"],"name":"x","size":[80,24,9,70000]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"id":1,"group":[2,"main"],"name":"x","size":[80,24,9]})",
       "invalid length 3, expected struct TerminalSize with 4 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct TerminalRecord"},
  });
  // Keys are numbers in quotes and come out in numeric order, so 2 precedes 10, where text order
  // would put "10" first. Both records carry id 1 under the keys 10 and 2, which shows that the
  // reader doesn't compare a key with the id inside. A map has no array form.
  check<Terminals>({
      {R"({"10":)" + minimal + R"(,"2":)" + minimal + "}",
       R"({"2":)" + minimal + R"(,"10":)" + minimal + "}"},
      {R"({"x":)" + minimal + "}", "invalid value: expected key to be a number in quotes"},
      {"{}", "{}"},
      {"[]", "invalid type: sequence, expected a map"},
  });
}

// Both records travel inside a terminal record but are read here on their own, so their failures
// name their own struct and element count.
TEST(TerminalRecordJson, CompletionAndRunningProgram) {
  // An absent or null exit_code or signal is left out on writing, so kind alone is the shortest
  // form, and an array may stop after it. The exit code is signed: -1 is kept, and 2147483648
  // fails as one more than the i32 maximum. The kind may also be an object with its name as key
  // and null as value, but it is written as a plain string.
  check<TerminalCompletion>({
      {R"({"kind":"finished"})", R"({"kind":"finished"})"},
      {R"({"kind":"finished","exit_code":null,"signal":null})", R"({"kind":"finished"})"},
      {R"({"kind":"finished","signal":9})", R"({"kind":"finished","signal":9})"},
      {R"({"exit_code":0})", "missing field `kind`"},
      {R"({"kind":"Finished"})",
       "unknown variant `Finished`, expected one of `finished`, `stopped`, `interrupted_unknown`"},
      {R"({"kind":"stopped","kind":"finished"})", "duplicate field `kind`"},
      {R"({"kind":{"stopped":null}})", R"({"kind":"stopped"})"},
      {R"(["interrupted_unknown"])", R"({"kind":"interrupted_unknown"})"},
      {"[]", "invalid length 0, expected struct TerminalCompletion with 3 elements"},
      {R"(["stopped",1,2,3])", "trailing characters"},
      {R"({"kind":"finished","exit_code":-1})", R"({"kind":"finished","exit_code":-1})"},
      {R"({"kind":"finished","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"finished","exit_code":"1"})", R"(invalid type: string "1", expected i32)"},
      {R"({"kind":"stopped","pid":12,"note":{"a":[1]}})", R"({"kind":"stopped"})"},
      {"7", "invalid type: integer `7`, expected struct TerminalCompletion"},
  });
  // The argv field is required, yet it may be empty and is still written then, unlike startup_argv
  // in the terminal record. In [["top"]] the outer array is the record and the inner one its argv;
  // the session is missing and takes its default.
  check<RunningProgram>({
      {R"({"argv":[]})", R"({"argv":[]})"},
      {R"({"session":"x"})", "missing field `argv`"},
      {"[]", "invalid length 0, expected struct RunningProgram with 2 elements"},
      {R"([["top"]])", R"({"argv":["top"]})"},
      {R"({"argv":["top"],"session":null})", R"({"argv":["top"]})"},
      {R"({"argv":"top"})", R"(invalid type: string "top", expected a sequence)"},
      {R"({"argv":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"argv":[],"session":2})", "invalid type: integer `2`, expected a string"},
  });
}

// The cases cover which fields must be present, which are written at their defaults, and how maps
// and sets are put in order. Views have gained fields with defaults, so the shortest accepted
// object needs just remembered, sidebar and split_view.
TEST(SavedViewJson, Views) {
  // This is the smallest text the writer gives for a view. The active session, active terminal,
  // density and window stay visible at their defaults, whereas tabs, collapsed sessions and the
  // sidebar's extra settings disappear.
  const std::string empty =
      R"({"active_session":null,"active_terminal":null,"remembered":{},)"
      R"("sidebar":false,"split_view":false,"density":"comfortable","window":null})";
  // A repeated map key keeps its last value ("3":1 then "3":2 gives 2), but a repeated struct
  // field is an error. Collapsed sessions form a set: [8,3,8] becomes [3,8]. In the array of eight
  // elements, positions 8 and 9 take defaults and split_view at position 10 has none, hence
  // "invalid length 10". The array of twelve lacks only the window, which may be left out of an
  // object but not out of an array.
  check<SavedView>({
      {R"({"remembered":{},"sidebar":false,"split_view":false})", empty},
      {R"({"sidebar":true,"split_view":true})", "missing field `remembered`"},
      {R"({"remembered":{}})", "missing field `sidebar`"},
      {R"({"remembered":{},"sidebar":false,"split_view":false,"collapsed":false,"active_tab":null,)"
       R"("remembered_tabs":{},"collapsed_sessions":[]})",
       empty},
      {R"({"active_session":3,"active_terminal":17,"remembered":{"8":21,"3":17},"active_tab":5,)"
       R"("remembered_tabs":{"3":5},"collapsed_sessions":[8],"sidebar":true,"split_view":false,)"
       R"("density":"compact","window":null})",
       R"({"active_session":3,"active_terminal":17,"remembered":{"3":17,"8":21},"active_tab":5,)"
       R"("remembered_tabs":{"3":5},"collapsed_sessions":[8],"sidebar":true,"split_view":false,)"
       R"("density":"compact","window":null})"},
      {R"({"remembered":{"3":1,"3":2},"sidebar":false,"split_view":false})",
       R"({"active_session":null,"active_terminal":null,"remembered":{"3":2},)"
       R"("sidebar":false,"split_view":false,"density":"comfortable","window":null})"},
      {R"({"remembered":{"a":1},"sidebar":false,"split_view":false})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"remembered":{},"collapsed_sessions":[8,3,8],"sidebar":false,"split_view":false})",
       R"({"active_session":null,"active_terminal":null,"remembered":{},"collapsed_sessions":[3,8],)"
       R"("sidebar":false,"split_view":false,"density":"comfortable","window":null})"},
      {R"({"remembered":{},"sidebar":false,"split_view":false,"density":"Compact"})",
       "unknown variant `Compact`, expected `compact` or `comfortable`"},
      {R"({"remembered":{},"sidebar":false,"split_view":false,"density":{"compact":null}})",
       R"({"active_session":null,"active_terminal":null,"remembered":{},)"
       R"("sidebar":false,"split_view":false,"density":"compact","window":null})"},
      {R"({"remembered":{},"sidebar":false,"split_view":false,"window":{"x":0,"y":0,"width":800}})",
       "missing field `height`"},
      {R"({"remembered":{},"sidebar":true,"sidebar_collapsed":true,"sidebar_width":240.5,"split_view":true,)"
       R"("collapsed":true,"window":[0,0,800,600]})",
       R"({"active_session":null,"active_terminal":null,"remembered":{},"collapsed":true,"sidebar":true,)"
       R"("sidebar_collapsed":true,"sidebar_width":240.5,"split_view":true,"density":"comfortable",)"
       R"("window":{"x":0.0,"y":0.0,"width":800.0,"height":600.0}})"},
      {"[null,null,{},null,{},[],false,true,false,null,false,\"compact\"]",
       "invalid length 12, expected struct SavedView with 13 elements"},
      {"[null,null,{},null,{},[],false,true]",
       "invalid length 10, expected struct SavedView with 13 elements"},
      {"[null,null,{},null,{},[],false,true,false,null,false,\"compact\",null]",
       R"({"active_session":null,"active_terminal":null,"remembered":{},"sidebar":true,)"
       R"("split_view":false,"density":"compact","window":null})"},
      {R"({"remembered":{},"sidebar":false,"split_view":false,"extra":{"q":[]}})", empty},
      {R"({"remembered":{},"sidebar":false,"split_view":false,"remembered_tabs":null})",
       "invalid type: null, expected a map"},
      {R"({"remembered":{},"sidebar":true,"sidebar":true})", "duplicate field `sidebar`"},
      {"\"v\"", "invalid type: string \"v\", expected struct SavedView"},
  });
  // These keys are plain text, not numbers, and come out sorted: "b" is given first but "a" is
  // written first.
  check<Views>({
      {R"({"b":{"remembered":{},"sidebar":false,"split_view":false},"a":{"remembered":{},"sidebar":true,"split_view":false}})",
       R"({"a":{"active_session":null,"active_terminal":null,"remembered":{},"sidebar":true,"split_view":false,)"
       R"("density":"comfortable","window":null},"b":)" +
           empty + "}"},
      {"[]", "invalid type: sequence, expected a map"},
  });
  // A const object without an initializer compiles only if the type gives its members defaults, so
  // this line also depends on SavedView keeping them.
  const SavedView a;
  SavedView b;
  // The writer leaves out collapsed while it is false, so comparing must look at the field itself;
  // a comparison that missed it would find these two views equal.
  b.collapsed = true;
  EXPECT_NE(a, b);
}

// The pretty form indents by two spaces, keeps empty maps as {} on one line and ends without a
// newline. The id, default_folder and owners are left out while unset, and both id counters start
// at 1.
const std::string kEmptyPretty = "{\n"
                                 "  \"version\": 4,\n"
                                 "  \"revision\": 0,\n"
                                 "  \"next_terminal_id\": 1,\n"
                                 "  \"next_tab_id\": 1,\n"
                                 "  \"terminals\": {},\n"
                                 "  \"sessions\": {},\n"
                                 "  \"views\": {}\n"
                                 "}";

// A state built in code and one read from text must agree, so the defaults are checked in both
// directions.
TEST(WorkspaceStateJson, EmptyDocumentForms) {
  const WorkspaceState empty;
  // This compares whole texts, so a new field that is written at its default, or a change in field
  // order, breaks it even if reading still works.
  EXPECT_EQ(json::to_string(empty, json::Layout::Pretty).value(), kEmptyPretty);
  EXPECT_EQ(
      json::to_string(empty).value(),
      R"({"version":4,"revision":0,"next_terminal_id":1,"next_tab_id":1,"terminals":{},"sessions":{},"views":{}})");
  // Reading the text back catches a default that the writer drops but the reader fills in with
  // another value.
  EXPECT_EQ(json::parse<WorkspaceState>(kEmptyPretty).value(), empty);
}

// The document has ten fields. Some default when absent, some accept null, and the rest must be
// there; the cases keep these groups apart.
TEST(WorkspaceStateJson, Documents) {
  // The next_tab_id field is left out on purpose: the first case shows it coming back as 1.
  const std::string base =
      R"("version":4,"revision":3,"next_terminal_id":9,"terminals":{},"sessions":{},"views":{})";
  // In [4] the id at position 1 takes its default and the revision at position 2 has none, so the
  // reported length is 2, not 1. Defaults don't shift positions: in [4,"w",3,9,{},{},{}] the fifth
  // element is still next_tab_id, and the map there fails as a u64. A null default_folder is
  // accepted, while null for owners or id is not.
  check<WorkspaceState>({
      {"{" + base + "}",
       R"({"version":4,"revision":3,"next_terminal_id":9,"next_tab_id":1,"terminals":{},"sessions":{},"views":{}})"},
      {R"({"version":4,"next_terminal_id":9,"terminals":{},"sessions":{}})",
       "missing field `revision`"},
      {R"({"version":4,"revision":3,"next_terminal_id":9,"terminals":{},"sessions":{}})",
       "missing field `views`"},
      {"{" + base + R"(,"default_folder":null})",
       R"({"version":4,"revision":3,"next_terminal_id":9,"next_tab_id":1,"terminals":{},"sessions":{},"views":{}})"},
      {"{" + base + R"(,"owners":null})", "invalid type: null, expected a map"},
      {"{" + base + R"(,"id":null})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"owners":{"a":"x"}})",
       "invalid value: expected key to be a number in quotes"},
      {"{" + base +
           R"(,"id":"","theme":"dark","default_folder":"/srv","owners":{"3":"ann","1":"bo"}})",
       R"({"version":4,"revision":3,"next_terminal_id":9,"next_tab_id":1,"terminals":{},"sessions":{},)"
       R"("views":{},"default_folder":"/srv","owners":{"1":"bo","3":"ann"}})"},
      {"{" + base + R"(,"revision":4})", "duplicate field `revision`"},
      {"[4]", "invalid length 2, expected struct WorkspaceState with 10 elements"},
      {R"([4,"w",3,9,2,{},{},{}])",
       R"({"version":4,"id":"w","revision":3,"next_terminal_id":9,"next_tab_id":2,"terminals":{},"sessions":{},"views":{}})"},
      {R"([4,"w",3,9,{},{},{}])", "invalid type: map, expected u64"},
      {"4", "invalid type: integer `4`, expected struct WorkspaceState"},
      {"true", "invalid type: boolean `true`, expected struct WorkspaceState"},
  });
}

// A version 4 document with one terminal, one session of two tabs and a saved view, as the file
// holds it.
const char kVersion4[] = R"({
  "version": 4,
  "id": "0f3c2a9b8e7d6c5b4a39281706f5e4d3",
  "revision": 12,
  "next_terminal_id": 3,
  "next_tab_id": 3,
  "terminals": {
    "1": {
      "id": 1,
      "group": {
        "id": 1,
        "name": "work"
      },
      "name": "shell",
      "size": {
        "cols": 120,
        "rows": 40,
        "cell_width": 9,
        "cell_height": 18
      },
      "shell": "/bin/zsh",
      "cwd": "/home/dev/src",
      "startup_command": null,
      "completion": {
        "kind": "finished",
        "exit_code": 0
      },
      "running": {
        "argv": [
          "claude"
        ],
        "session": "4b1d"
      }
    }
  },
  "sessions": {
    "1": {
      "group": {
        "id": 1,
        "name": "work"
      },
      "tabs": [
        {
          "id": 1,
          "name": "code",
          "panes": {
            "Terminal": {
              "terminal_id": 1
            }
          },
          "pinned": true,
          "pinned_blocks": [
            {
              "Terminal": 1
            },
            "History"
          ],
          "history": {
            "worktree": "/home/dev/src",
            "share": 0.35,
            "columns": {
              "graph": 120.0
            },
            "details": "Right"
          },
          "arrangement": {
            "Split": {
              "direction": "Horizontal",
              "ratio": 0.65,
              "first": {
                "Terminal": {
                  "terminal_id": 1
                }
              },
              "second": "History"
            }
          }
        },
        {
          "id": 2,
          "arrangement": {
            "Notes": {
              "text": "keep me",
              "pages": [
                1,
                2.5,
                null
              ]
            }
          }
        }
      ]
    }
  },
  "views": {
    "desktop": {
      "active_session": 1,
      "active_terminal": 1,
      "remembered": {
        "1": 1
      },
      "active_tab": 1,
      "sidebar": true,
      "sidebar_width": 280.0,
      "split_view": false,
      "density": "compact",
      "window": {
        "x": 10.0,
        "y": 20.0,
        "width": 1440.0,
        "height": 900.0
      }
    }
  },
  "default_folder": "/home/dev",
  "owners": {
    "1": "dev@example.com"
  }
})";

// The text must already be in the writer's own form for this to hold: fields in its order,
// defaults left out, and floats with a decimal point such as 280.0. Any change to what is written
// has to be made in the fixture too.
TEST(WorkspaceStateJson, Version4FileReadsAndWritesBackByteForByte) {
  EXPECT_EQ(read_workspace_version(kVersion4).value(), 4);
  const WorkspaceState state = read_workspace_state(kVersion4).value();
  EXPECT_EQ(state.revision, 12u);
  ASSERT_EQ(state.terminals.size(), 1u);
  EXPECT_EQ(state.terminals.at(1).running->argv, std::vector<std::string>{"claude"});
  const auto& tabs = state.sessions.at(1).tabs;
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_TRUE(tabs[0].pinned_blocks->contains(BlockKey::of(BlockKey::Kind::History)));
  // "Notes" is no known block kind, yet its whole value is kept. Without that, saving a document
  // would lose the content of blocks this program doesn't understand.
  EXPECT_TRUE(std::holds_alternative<UnknownBlock>(tabs[1].arrangement->kind));
  EXPECT_EQ(state.views.at("desktop").density, Density::Compact);
  EXPECT_EQ(json::to_string(state, json::Layout::Pretty).value(), kVersion4);
  // The compact form is the pretty one without the white space between tokens.
  std::string stripped;
  // Spaces inside strings must survive, as in "keep me", so the loop tracks whether it stands
  // within quotes.
  bool in_string = false;
  // The array's size includes the terminating zero byte, which is not part of the document, hence
  // the minus one.
  for (std::size_t i = 0; i < sizeof kVersion4 - 1; ++i) {
    const char c = kVersion4[i];
    // The test for i == 0 comes first so that nothing before the array is read. Looking back one
    // character is enough here because the document contains no backslash.
    if (c == '"' && (i == 0 || kVersion4[i - 1] != '\\')) in_string = !in_string;
    // The flag has already flipped when a closing quote gets here, but a quote is neither space
    // nor newline and is kept anyway. So "version": 4 becomes "version":4.
    if (in_string || (c != ' ' && c != '\n')) stripped += c;
  }
  EXPECT_EQ(json::to_string(state).value(), stripped);
}

TEST(WorkspaceStateJson, StoredVersions) {
  // Versions 2 and 3 are read by the same reader and come out as version 4.
  for (const char* version : {"2", "3"}) {
    // The tab has no id and the document no next_tab_id, and the group is in array form; the
    // reader has to fill in or accept all of these.
    const std::string text =
        std::string(R"({"version":)") + version +
        R"(,"revision":1,"next_terminal_id":2,"terminals":{},"sessions":{"5":{"group":[5,"old"],"tabs":[{"panes":"History"}]}},"views":{}})";
    EXPECT_EQ(read_workspace_version(text).value(), std::stoi(version));
    const WorkspaceState state = read_workspace_state(text).value();
    // The probe reports the number in the text, but the state carries the current one, so a later
    // save writes version 4.
    EXPECT_EQ(state.version, 4);
    EXPECT_EQ(state.sessions.at(5).group.name, "old");
    // Zero is the default for a tab without an id, and the writer leaves it out again.
    EXPECT_EQ(state.sessions.at(5).tabs[0].id, 0u);
  }
  // Version 1 keeps one tree per session; its sessions are read on their own for migration.
  const std::string v1 =
      R"({"version":1,"revision":1,"next_terminal_id":3,"terminals":{},"views":{},)"
      R"("sessions":{"3":{"group":{"id":3,"name":"main"},"tabs":[1,2],"panes":{"Split":["Horizontal",0.5,{"Terminal":[1]},{"Terminal":[2]}]}},)"
      R"("4":[{"id":4,"name":"b"},[],{"Terminal":{"terminal_id":7}}]}})";
  EXPECT_EQ(read_workspace_version(v1).value(), 1);
  json::Reader r(v1);
  // The local string has the same name as the namespace. This still compiles because a name before
  // :: is looked up among namespaces and types, not variables.
  v1::Sessions sessions;
  // Only sessions is asked for, so the version, counters, terminals and views are skipped like
  // unknown fields. finish() must come after the read, since it checks that nothing follows the
  // object; it isn't called if the read failed, and the reader's error is then printed.
  ASSERT_TRUE(r.read_struct("WorkspaceV1", {json::field("sessions", sessions)}) && r.finish())
      << r.error().text();
  ASSERT_EQ(sessions.size(), 2u);
  // In version 1 the tabs are bare numbers, not tab records, and the block tree belongs to the
  // session. Session 3 is in object form and session 4 in array form.
  EXPECT_EQ(sessions.at(3).tabs, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(std::holds_alternative<BlockLayout::Split>(sessions.at(3).panes.kind));
  EXPECT_EQ(std::get<BlockLayout::Terminal>(sessions.at(4).panes.kind).terminal_id, 7u);
  // The tree has no default here, so leaving it out and setting it to null both fail, with
  // different messages.
  EXPECT_EQ(failure_of<v1::Sessions>(R"({"3":{"group":{"id":3,"name":"main"},"tabs":[1,2]}})"),
            "missing field `panes`");
  EXPECT_EQ(failure_of<v1::Sessions>(
                R"({"3":{"group":{"id":3,"name":"main"},"tabs":[1,2],"panes":null}})"),
            "invalid type: null, expected a block: its kind, or an object with one key naming it");
  EXPECT_EQ(failure_of<v1::Sessions>(R"({"3":[{"id":3,"name":"main"},[1,2]]})"),
            "invalid length 2, expected struct SessionLayout with 3 elements");
  EXPECT_EQ(failure_of<v1::Sessions>(R"({"main":[{"id":3,"name":"main"},[1,2],"History"]})"),
            "invalid value: expected key to be a number in quotes");
  // On success the helper returns "ok", and a map without sessions is valid.
  EXPECT_EQ(failure_of<v1::Sessions>("{}"), "ok");
}

// The probe reads the version alone. Each message carries the context and the position, which fix
// where reading stopped.
TEST(WorkspaceStateJson, VersionProbe) {
  const auto failure = [](std::string_view text) {
    auto v = read_workspace_version(text);
    return v.ok() ? std::string("ok") : v.error().joined();
  };
  // A missing field is noticed at the closing brace, the 14th character of this text.
  EXPECT_EQ(failure(R"({"revision":1})"),
            "read workspace version: missing field `version` at line 1 column 14");
  EXPECT_EQ(failure(R"({"version":"4"})"),
            "read workspace version: invalid type: string \"4\", expected u16 at line 1 column 14");
  EXPECT_EQ(failure("[]"), "read workspace version: invalid length 0, expected struct Version with "
                           "1 element at line 1 column 2");
  // The probe's struct has a single element, so it stops at the second one, in column 4. A full
  // state in array form is therefore refused here, although read_workspace_state can read it.
  EXPECT_EQ(failure(R"([4,"",1,2,1,{},{},{}])"),
            "read workspace version: trailing characters at line 1 column 4");
  EXPECT_EQ(failure("[4]"), "ok");
  // The same text passes the probe but not the full reader: a successful probe says nothing about
  // the rest of the document.
  EXPECT_EQ(read_workspace_state("[4]").error().joined(),
            "read workspace state: invalid length 2, expected struct WorkspaceState with 10 "
            "elements at line 1 column 3");
  // An unknown version number is no failure of the probe; deciding what to do with it is left to
  // the caller.
  EXPECT_EQ(failure(R"({"version":7,"x":[1,{"y":null}]})"), "ok");
  // Column 22 is the closing quote of the second key: the repeat is reported before its value is
  // read.
  EXPECT_EQ(failure(R"({"version":4,"version":4})"),
            "read workspace version: duplicate field `version` at line 1 column 22");
}

} // namespace
} // namespace core::workspace
