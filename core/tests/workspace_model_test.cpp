// The workspace document's operations: placing and removing terminals, sessions and tabs, storing
// a saved layout with what an older client could not see, validation, copies for older clients,
// block moves, and reading every stored version.

#include <gtest/gtest.h>

#include <cmath>

#include "core/json/json.h"
#include "core/terminal/terminal_json.h"
#include "core/tests/support/tree_builders.h"
#include "core/workspace/workspace_state.h"

namespace core::workspace {
namespace {

using namespace testing;
using Kind = BlockKey::Kind;

// Builds a record that passes validate(), so a test only has to change the part it is about. The
// id must equal the key the record is stored under, and the group says which session the terminal
// belongs to.
TerminalRecord record(std::uint64_t id, std::uint64_t session, std::string group = "main") {
  TerminalRecord r;
  r.id = id;
  r.group = {session, std::move(group)};
  r.name = "shell";
  r.size = {80, 24, 9, 18};
  return r;
}

// Terminals 1 and 2 in tabs 1 and 2 of session 1, terminal 3 in tab 3 of session 3.
WorkspaceState three_terminals() {
  WorkspaceState ws;
  // The order matters: tabs are numbered as the terminals go in, so these three calls give tabs 1,
  // 2 and 3, ids that the tests below use as plain numbers.
  ws.insert_terminal(record(1, 1));
  ws.insert_terminal(record(2, 1));
  ws.insert_terminal(record(3, 3, "other"));
  return ws;
}

// Success becomes the word "ok", so a table can hold passing and failing cases in one string
// column, and a failed comparison prints the actual message.
std::string error_of(const Status& s) { return s.ok() ? "ok" : s.error().message(); }
template <class T> std::string error_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// --- placing --------------------------------------------------------------------------------

TEST(WorkspacePlacement, InsertTerminals) {
  WorkspaceState ws = three_terminals();
  // Three insertions used tab ids 1 to 3, so 4 is next. The terminal counter works differently: it
  // is kept above the highest id inserted, here 3.
  EXPECT_EQ(ws.next_tab_id, 4u);
  EXPECT_EQ(ws.next_terminal_id, 4u);
  EXPECT_EQ(ws.sessions.at(3).group.name, "other");
  EXPECT_TRUE(ws.validate().ok()) << error_of(ws.validate());
  ws.next_terminal_id = 10;
  ws.insert_terminal(record(5, 1));
  EXPECT_EQ(ws.next_terminal_id, 10u); // already above

  // Terminal 6 is not placed yet, so the first two refusals are about the tab alone: 99 does not
  // exist, and tab 3 belongs to session 3 while the record names session 1. The third uses
  // terminal 2, which sits in tab 2; being placed anywhere is enough to refuse it in tab 1.
  EXPECT_EQ(error_of(ws.insert_terminal_in_tab(record(6, 1), 99)), "no such tab");
  EXPECT_EQ(error_of(ws.insert_terminal_in_tab(record(6, 1), 3)), "tab is in another session");
  EXPECT_EQ(error_of(ws.insert_terminal_in_tab(record(2, 1), 1)), "terminal is placed already");
  // The same record goes in once the tab fits, which also shows that the refusals above did not
  // leave terminal 6 half placed.
  ASSERT_TRUE(ws.insert_terminal_in_tab(record(6, 1), 1).ok());
  // The new terminal takes the left 0.6 of the tab.
  EXPECT_EQ(ws.tab(1)->tab->panes, S(H, 0.6f, T(6), T(1)));
  EXPECT_TRUE(ws.validate().ok()) << error_of(ws.validate());
}

TEST(WorkspacePlacement, SplitTerminal) {
  WorkspaceState ws = three_terminals();
  SessionLayout& session = ws.sessions.at(1);
  // A terminal cannot be split beside itself.
  EXPECT_FALSE(session.split_terminal(1, 1, H));
  EXPECT_FALSE(session.split_terminal(3, 1, H)); // terminal 3 is in another session
  // The pin is set in the tab that is about to disappear, to check that it moves with the terminal
  // instead of being lost with its old tab.
  session.tabs[1].pin_block(term(2), true);
  // The first argument stays where it is and the second is moved beside it. The halves follow that
  // order, so terminal 1 comes first and terminal 2 second.
  ASSERT_TRUE(session.split_terminal(1, 2, V));
  ASSERT_EQ(session.tabs.size(), 1u); // terminal 2's tab went with it
  EXPECT_EQ(session.tabs[0].panes, S(V, 0.5f, T(1), T(2)));
  EXPECT_TRUE(session.tabs[0].block_pinned(term(2)));
}

TEST(WorkspacePlacement, RemoveTerminalsAndSessions) {
  WorkspaceState ws = three_terminals();
  // Gives terminal 2's tab a second block. Without it the tab would be empty after terminal 2 is
  // removed and would go, as terminal 1's tab does.
  ws.sessions.at(1).tabs[1].changes = ChangesBlock{"/repo", 0.4f};
  SavedView view;
  view.active_session = 1;
  view.active_terminal = 1;
  view.active_tab = 1;
  // The entries for 1 have to go together with terminal 1 and its tab, while those for 3 must
  // survive until session 3 itself is removed.
  view.remembered = {{1, 1}, {3, 3}};
  view.remembered_tabs = {{1, 1}, {3, 3}};
  view.collapsed_sessions = {3};
  ws.views["desk"] = view;

  ws.remove_terminal(1); // its tab goes, and the view forgets it
  EXPECT_EQ(ws.sessions.at(1).tabs.size(), 1u);
  EXPECT_FALSE(ws.views["desk"].active_terminal);
  EXPECT_FALSE(ws.views["desk"].active_tab);
  EXPECT_EQ(ws.views["desk"].remembered, (std::map<std::uint64_t, std::uint64_t>{{3, 3}}));
  ws.remove_terminal(2); // the tab keeps its Changes block
  ASSERT_EQ(ws.sessions.at(1).tabs.size(), 1u);
  // With the terminal gone no split is left around the Changes block: the tree is the single leaf.
  EXPECT_EQ(ws.sessions.at(1).tabs[0].tree(), changes_leaf());

  ws.owners[3] = "dev";
  EXPECT_FALSE(ws.remove_session(9));
  // Removing a session takes its terminal records and its owner with it, and clears what the views
  // remember of it. An unknown session, like 9 above, only returns false.
  EXPECT_TRUE(ws.remove_session(3));
  EXPECT_FALSE(ws.terminals.contains(3));
  EXPECT_FALSE(ws.owners.contains(3));
  EXPECT_TRUE(ws.views["desk"].remembered.empty());
  EXPECT_TRUE(ws.views["desk"].remembered_tabs.empty());
  EXPECT_TRUE(ws.views["desk"].collapsed_sessions.empty());
}

TEST(WorkspacePlacement, StoreSession) {
  struct Case {
    std::vector<std::uint64_t> ids;
    std::string error;
  };
  // Id 0 asks for a new id; any other id must belong to a tab that exists. In the last case 7 is
  // both unknown and repeated, and the unknown id is what gets reported.
  const std::vector<Case> cases = {
      {{0, 0, 2}, "ok"},
      {{7}, "unknown tab id 7"},
      {{2, 2}, "repeated tab id 2"},
      {{7, 7}, "unknown tab id 7"},
  };
  for (const Case& c : cases) {
    WorkspaceState ws = three_terminals();
    SessionLayout layout;
    layout.group = {1, "main"};
    for (const std::uint64_t id : c.ids) {
      TabLayout t;
      t.id = id;
      // Every tab holds terminal 1, even in the case that succeeds. store_session() therefore
      // looks at the ids and leaves the blocks to validate(), which refuses a terminal in two
      // tabs.
      t.panes = T(1);
      layout.tabs.push_back(t);
    }
    const WorkspaceState before = ws;
    EXPECT_EQ(error_of(ws.store_session(layout)), c.error);
    if (c.error != "ok") {
      // A refusal must leave everything as it was, the tab counter included, so no ids are used up
      // by a failed call.
      EXPECT_EQ(ws, before);
      continue;
    }
    const auto& tabs = ws.sessions.at(1).tabs;
    // The counter stood at 4, so the two zeros become 4 and 5 in list order, and the tab that
    // named itself 2 keeps its id.
    EXPECT_EQ(tabs[0].id, 4u);
    EXPECT_EQ(tabs[1].id, 5u);
    EXPECT_EQ(tabs[2].id, 2u);
  }
  SessionLayout missing;
  // Storing replaces the layout of an existing session; it does not create session 9.
  missing.group = {9, "x"};
  WorkspaceState ws = three_terminals();
  EXPECT_EQ(error_of(ws.store_session(missing)), "session does not exist");

  ws.owners[1] = "first";
  // Only sessions without an owner are claimed: session 1 keeps "first" and session 3 goes to
  // "me".
  ws.claim_unowned("me");
  EXPECT_EQ(ws.owners, (std::map<std::uint64_t, std::string>{{1, "first"}, {3, "me"}}));
}

// --- validation -----------------------------------------------------------------------------

TEST(WorkspaceValidation, FirstFault) {
  using Edit = std::function<void(WorkspaceState&)>;
  // Tab 1 of session 1, which holds terminal 1. It returns a reference, so the edits below change
  // the workspace itself.
  const auto tab = [](WorkspaceState& ws) -> TabLayout& { return ws.sessions.at(1).tabs[0]; };
  // Each round puts the tree so far into the second half of a new split, so the depth grows by one
  // per split. With 2 splits the result is T(101) beside a split of T(100) and T(1).
  const auto deep_chain = [](int splits) {
    BlockLayout tree = T(1);
    for (int i = 0; i < splits; ++i)
      tree = S(H, 0.5f, T(100 + i), std::move(tree));
    return tree;
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  // Each edit starts from a valid workspace. validate() stops at the first fault, so some cases
  // depend on the order of its checks: in the ratio cases terminal 2 is in tab 2 as well, yet the
  // proportion is reported and not the terminal that is in two tabs.
  const std::vector<Case> cases = {
      {"version 3", [](auto& ws) { ws.version = 3; }, "unsupported workspace version 3"},
      {"long id", [](auto& ws) { ws.id = std::string(65, 'a'); }, "invalid workspace identifier"},
      {"id with a dash", [](auto& ws) { ws.id = "a-b"; }, "invalid workspace identifier"},
      {"relative folder", [](auto& ws) { ws.default_folder = "home"; }, "invalid default folder"},
      {"empty folder", [](auto& ws) { ws.default_folder = ""; }, "invalid default folder"},
      {"65 views",
       [](auto& ws) {
         // The keys "0" to "64" are all different, which gives 65 entries; a repeated key would
         // overwrite a view instead of adding one.
         for (int i = 0; i < 65; ++i)
           ws.views[std::to_string(i)] = {};
       },
       "workspace limit exceeded"},
      {"next terminal id", [](auto& ws) { ws.next_terminal_id = 3; },
       "invalid next terminal identity"},
      {"record id", [](auto& ws) { ws.terminals.at(2).id = 6; }, "invalid terminal record"},
      {"one column", [](auto& ws) { ws.terminals.at(2).size.cols = 1; }, "invalid terminal record"},
      {"long name", [](auto& ws) { ws.terminals.at(2).name = std::string(129, 'n'); },
       "invalid terminal record"},
      {"no session", [](auto& ws) { ws.terminals.at(3).group.id = 8; }, "terminal has no session"},
      {"session key", [](auto& ws) { ws.sessions.at(3).group.id = 2; }, "invalid session record"},
      {"tab id 0", [&](auto& ws) { tab(ws).id = 0; }, "invalid tab id"},
      {"tab id at next", [&](auto& ws) { tab(ws).id = 4; }, "invalid tab id"},
      {"tab ids across sessions", [](auto& ws) { ws.sessions.at(3).tabs[0].id = 1; },
       "invalid tab id"},
      {"tab name", [&](auto& ws) { tab(ws).name = std::string(129, 'x'); }, "invalid tab name"},
      {"pin of a missing block", [&](auto& ws) { tab(ws).pinned_blocks = PinSet{term(9)}; },
       "invalid pinned blocks"},
      {"History in the terminal tree", [&](auto& ws) { tab(ws).panes = S(H, 0.5f, T(1), history_leaf()); },
       "invalid tab blocks"},
      {"no block at all", [&](auto& ws) { tab(ws).panes.reset(); },
       "invalid tab without a terminal"},
      {"terminal twice in an arrangement",
       [&](auto& ws) { tab(ws).arrangement = S(H, 0.5f, T(1), T(1)); }, "invalid tab arrangement"},
      {"Changes share 0.9", [&](auto& ws) { tab(ws).changes = ChangesBlock{"/r", 0.9f}; },
       "invalid Changes block"},
      {"History share 0.1",
       [&](auto& ws) { tab(ws).history = HistoryBlock{"/r", 0.1f, {}, std::nullopt, {}}; },
       "invalid History block"},
      {"History column 0",
       [&](auto& ws) {
         // The block's own share of 0.5 is within its limits, so the zero column is the only
         // fault.
         tab(ws).history = HistoryBlock{"/r", 0.5f, {0.0f, {}, {}, {}}, std::nullopt, {}};
       },
       "invalid History block"},
      {"scope out of order",
       [&](auto& ws) {
         // The scope has to be sorted, and "refs/heads/a" comes before "refs/tags/b". The same two
         // names in the right order pass at the end of this test.
         tab(ws).history =
             HistoryBlock{"/r", 0.5f, {}, std::nullopt, {"refs/tags/b", "refs/heads/a"}};
       },
       "invalid History block"},
      {"terminal of another session",
       [](auto& ws) { ws.sessions.at(1).tabs[1].panes = T(3); }, "invalid session blocks"},
      {"terminal in two tabs", [](auto& ws) { ws.sessions.at(1).tabs[1].panes = S(H, 0.5f, T(2), T(1)); },
       "invalid session blocks"},
      {"ratio 0.05", [&](auto& ws) { tab(ws).panes = S(H, 0.05f, T(1), T(2)); },
       "invalid split proportion"},
      {"ratio NaN", [&](auto& ws) { tab(ws).panes = S(H, NAN, T(1), T(2)); },
       "invalid split proportion"},
      {"65 splits deep",
       [&](auto& ws) {
         // The added terminals 100 to 164 have no records, yet the depth is what is reported, so
         // it is checked before the terminals are looked up.
         tab(ws).panes = deep_chain(65);
       },
       "block layout is too deep"},
      {"Files location column without line",
       [&](auto& ws) {
         // Blocks other than terminals go into the arrangement. The tree in `panes` takes
         // terminals only, as the case with History in it shows, so putting the Files block there
         // would give a different error.
         BlockLayout files = files_leaf();
         std::get<BlockLayout::Files>(files.kind).location = file_links::FileLocation{"a.txt", {}, 0, 3, 0};
         tab(ws).arrangement = S(H, 0.5f, T(1), files);
       },
       "invalid Files location"},
      {"Terraform module with ..",
       [&](auto& ws) {
         // By its text "a/../b" still ends up inside /srv, as "b". It is refused all the same: a
         // ".." part is not allowed in a module, wherever it leads.
         tab(ws).arrangement = S(H, 0.5f, T(1), BlockLayout{BlockLayout::Terraform{"/srv", "a/../b"}});
       },
       "invalid Terraform module"},
      {"view key", [](auto& ws) { ws.views[std::string(129, 'k')] = {}; }, "invalid saved view"},
      {"sidebar", [](auto& ws) { ws.views["v"].sidebar_width = 20000.0f; }, "invalid saved view"},
      {"narrow window", [](auto& ws) { ws.views["v"].window = WindowGeometry{0, 0, 300, 600}; },
       "invalid window bounds"},
  };
  for (const Case& c : cases) {
    // A fresh workspace for each case, so that edits do not add up and hide each other's errors.
    WorkspaceState ws = three_terminals();
    c.edit(ws);
    EXPECT_EQ(error_of(ws.validate()), c.error) << c.name;
  }

  // The limits themselves pass.
  WorkspaceState ws = three_terminals();
  // Both ends of the allowed share are included: 0.15 and 0.85 pass, while 0.1 and 0.9 were
  // refused above.
  tab(ws).changes = ChangesBlock{"/r", 0.15f};
  tab(ws).history = HistoryBlock{"/r", 0.85f, {}, std::nullopt, {"refs/heads/a", "refs/tags/b"}};
  EXPECT_EQ(error_of(ws.validate()), "ok");
}

TEST(WorkspaceValidation, NestingStaysWithinWhatTheReaderAccepts) {
  // 64 splits below the root pass the depth rule, but their JSON would nest deeper than a reader
  // of the events that carry the workspace accepts: refused, so a committed workspace always
  // reads back.
  WorkspaceState ws = three_terminals();
  // The chain starts from terminal 2 because it goes into tab 2, where that terminal already
  // lives.
  BlockLayout tree = T(2);
  for (int i = 0; i < 64; ++i) {
    tree = S(H, 0.5f, T(100 + i), std::move(tree));
    // Here every added terminal gets a record in session 1, unlike the deep chain in the test
    // above. The nesting is then the only rule broken, and shortening the tree is enough to make
    // the workspace valid.
    ws.terminals[100 + i] = record(100 + i, 1);
  }
  // The highest id in use is 163, and the next id has to be above every id in use.
  ws.next_terminal_id = 200;
  ws.sessions.at(1).tabs[1].panes = tree;
  EXPECT_EQ(error_of(ws.validate()), "block layout is too deep");

  // The deepest tree that validates also reads back from the file and from the event.
  while (ws.validate().ok() == false) {
    // Each round takes off the root split: its first half is the terminal added last, 163 and then
    // 162, and its second half becomes the new tree. std::get throws if the root is not a split,
    // so validate() has to pass before only terminal 2 is left.
    auto& s = std::get<BlockLayout::Split>(ws.sessions.at(1).tabs[1].panes->kind);
    const std::uint64_t dropped = s.first->key().id;
    // `s` points into the tree that the next statement replaces. The id and the second half must
    // be copied out first, or they would be read from a tree that is already destroyed.
    BlockLayout rest = *s.second;
    ws.sessions.at(1).tabs[1].panes = std::move(rest);
    // The record goes together with its leaf, so that records and tree keep matching for the next
    // validate().
    ws.terminals.erase(dropped);
  }
  // The file holds the workspace as the root value, while the event below wraps it in an object
  // and so nests everything one level deeper. Both have to be readable at the depth that
  // validate() lets through.
  const std::string file = json::to_string(ws, json::Layout::Pretty).value();
  EXPECT_TRUE(read_workspace(file).ok()) << read_workspace(file).error().joined();
  const std::string event = "{\"Workspace\":" + json::to_string(ws).value() + "}";
  json::Reader r(event);
  WorkspaceState back;
  EXPECT_TRUE(r.read_struct("Workspace", {json::field("Workspace", back)}) && r.finish())
      << r.error().text();
  // The lifecycle Ready event carries it one level deeper still.
  const std::string ready =
      "{\"TerminalLifecycle\":{\"Ready\":" + json::to_string(ws).value() + "}}";
  json::Reader lifecycle_reader(ready);
  terminal::TerminalLifecycle lifecycle;
  EXPECT_TRUE(lifecycle_reader.read_struct("TerminalLifecycle",
                                           {json::field("TerminalLifecycle", lifecycle)}) &&
              lifecycle_reader.finish())
      << lifecycle_reader.error().text();
  // Compares the whole workspace, so that a tree cut short while reading would fail here even if
  // the reader reported no error.
  EXPECT_EQ(std::get<terminal::LifecycleReady>(lifecycle).workspace, ws);
}

// --- older clients --------------------------------------------------------------------------

TEST(WorkspaceForBuilds, CopiesOnlyWhenATabChanges) {
  WorkspaceState ws = three_terminals();
  ws.revision = 7;
  // Neither the History block nor the pins give a reason for a copy: both calls below return
  // nothing although this tab has them.
  ws.sessions.at(1).tabs[0].history = HistoryBlock{"/r", 0.3f, {}, std::nullopt, {}};
  ws.sessions.at(1).tabs[0].pinned_blocks = PinSet{term(1), key(Kind::History)};
  // An empty result means that no tab has to change for this client, so the workspace itself can
  // be used and no copy is made.
  EXPECT_FALSE(ws.for_builds(false, true).has_value());
  EXPECT_FALSE(ws.for_builds(true, true).has_value());

  // A tab holding only a Files block: left out without `tabs`, kept with it.
  TabLayout files;
  files.id = 4;
  files.arrangement = files_leaf();
  ws.sessions.at(3).tabs = {files};
  // Terminal 3 lost its tab in the line above, so its record goes too. The new tab has id 4, and
  // tab ids must stay below the counter, which is why the counter moves to 5.
  ws.terminals.erase(3);
  ws.next_tab_id = 5;
  ASSERT_TRUE(ws.validate().ok()) << error_of(ws.validate());
  const std::optional<WorkspaceState> no_tabs = ws.for_builds(true, false);
  ASSERT_TRUE(no_tabs.has_value());
  EXPECT_TRUE(no_tabs->sessions.at(3).tabs.empty()); // the session stays, without tabs
  // The copy keeps the revision. save_layout() compares revisions, so a client working from a copy
  // can still save its layout.
  EXPECT_EQ(no_tabs->revision, 7u);
  const std::optional<WorkspaceState> older = ws.for_builds(false, true);
  ASSERT_TRUE(older.has_value());
  // With the first flag off, the tab itself stays and only the arrangement that the client cannot
  // read is taken out.
  EXPECT_FALSE(older->sessions.at(3).tabs[0].arrangement.has_value());
}

// --- saved layouts --------------------------------------------------------------------------

TabLayout saved_tab(std::uint64_t id, std::optional<BlockLayout> panes) {
  // Id 0 stands for a tab that was sent without an id, and no panes for a tab without terminals,
  // which a test then gives an arrangement.
  TabLayout t;
  t.id = id;
  t.panes = std::move(panes);
  return t;
}

// Keeps the order, so one comparison checks both which tabs there are and where they stand.
std::vector<std::uint64_t> ids_of(const std::vector<TabLayout>& tabs) {
  std::vector<std::uint64_t> out;
  for (const TabLayout& t : tabs)
    out.push_back(t.id);
  return out;
}

// Saved tabs without an id are matched in order to stored tabs that share terminals with them. The
// most shared terminals win, then the smallest distance between the two positions, then the later
// stored tab. An id is used once, and a tab without a match stays 0, for which store_session()
// gives a new id.
TEST(SavedLayout, ReattachIds) {
  struct Case {
    const char* name;
    std::vector<TabLayout> stored;
    std::vector<TabLayout> saved;
    std::vector<std::uint64_t> ids;
  };
  // In the third case the saved tab at position 1 shares one terminal with tab 5 at position 0 and
  // one with tab 7 at position 2; both are one step away, so the later tab 7 wins. In the fifth it
  // stands at position 2 and shares terminals 1 and 3 with tab 5 but only terminal 2 with tab 7,
  // so it gets 5 although tab 7 is at its own position.
  const std::vector<Case> cases = {
      {"by shared terminals",
       {saved_tab(5, S(H, 0.5f, T(1), T(2))), saved_tab(6, T(3))},
       {saved_tab(0, S(H, 0.5f, T(1), T(2))), saved_tab(0, T(3))},
       {5, 6}},
      {"the first saved tab wins", {saved_tab(5, S(H, 0.5f, T(1), T(2))), saved_tab(6, T(3))},
       {saved_tab(0, T(1)), saved_tab(0, T(2))}, {5, 0}},
      {"equal counts and distances: the later stored tab",
       {saved_tab(5, T(1)), saved_tab(6, T(9)), saved_tab(7, T(2))},
       {saved_tab(0, T(8)), saved_tab(0, S(H, 0.5f, T(1), T(2)))}, {0, 7}},
      {"the smaller distance",
       {saved_tab(5, T(1)), saved_tab(6, T(9)), saved_tab(7, T(2))},
       {saved_tab(0, T(8)), saved_tab(0, T(7)), saved_tab(0, S(H, 0.5f, T(1), T(2)))}, {0, 0, 7}},
      {"more shared terminals win",
       {saved_tab(5, S(H, 0.5f, T(1), T(3))), saved_tab(6, T(9)), saved_tab(7, T(2))},
       {saved_tab(0, T(8)), saved_tab(0, T(7)), saved_tab(0, S(H, 0.5f, T(1), S(H, 0.5f, T(2), T(3))))},
       {0, 0, 5}},
      {"a carried id is never given again", {saved_tab(5, T(1)), saved_tab(6, T(2))},
       {saved_tab(5, T(2)), saved_tab(0, T(1))}, {5, 0}},
  };
  for (const Case& c : cases) {
    SessionLayout stored{{1, "main"}, c.stored};
    SessionLayout saved{{1, "main"}, c.saved};
    saved.reattach_ids(stored);
    EXPECT_EQ(ids_of(saved.tabs), c.ids) << c.name;
  }
}

TEST(SavedLayout, OlderClientKeepsWhatItCouldNotSee) {
  TabLayout stored_tab = saved_tab(5, T(1));
  ASSERT_TRUE(stored_tab.set_tree(S(H, 0.5f, T(1), files_leaf())));
  stored_tab.pinned_blocks = PinSet{key(Kind::Files)};
  stored_tab.name = "work";
  // A tab without terminals. for_builds() leaves such a tab out for a client without `tabs`, so
  // its absence from that client's layout does not mean that it was closed.
  TabLayout files_only = saved_tab(6, std::nullopt);
  files_only.arrangement = kamal_leaf();
  const SessionLayout stored{{1, "main"}, {stored_tab, files_only}};

  // Without `unknown_blocks`: the same blocks get the stored arrangement back.
  SessionLayout same{{1, "main"}, {saved_tab(5, T(1))}};
  // The two flags say what the saving client understands: first `unknown_blocks`, then `tabs`.
  same.keep_arrangements(stored, false, true);
  EXPECT_EQ(same.tabs[0].arrangement, stored_tab.arrangement);

  // More terminals now: the Files block is appended at the right with its old share, and pinned.
  SessionLayout grown{{1, "main"}, {saved_tab(5, S(H, 0.5f, T(1), T(2)))}};
  // Files had 0.5 of the old tab, so the new terminal tree as a whole gets the other 0.5 and keeps
  // its own split inside.
  grown.keep_arrangements(stored, false, true);
  // Pins come after the arrangements, because a pin is only valid for a block that its tab holds,
  // and the Files block has just been put back.
  grown.keep_block_pins(stored);
  EXPECT_EQ(grown.tabs[0].tree(), S(H, 0.5f, S(H, 0.5f, T(1), T(2)), files_leaf()));
  EXPECT_TRUE(grown.tabs[0].block_pinned(key(Kind::Files)));

  // Without `tabs`: ids come back, the name follows, the hidden tab returns in its place.
  SessionLayout plain{{1, "main"}, {saved_tab(0, T(1))}};
  // The saved tab has no id but shares terminal 1 with stored tab 5, so it becomes 5. Tab 6 stood
  // right after it and is put back there.
  plain.keep_arrangements(stored, true, false);
  EXPECT_EQ(ids_of(plain.tabs), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(plain.tabs[0].name, "work");

  // A saved pin list, even empty, is kept as sent.
  SessionLayout pinned_empty{{1, "main"}, {saved_tab(5, S(H, 0.5f, T(1), T(2)))}};
  // An empty list differs from no list: no list means that the client said nothing about pins, so
  // the stored ones apply, while an empty one says that nothing is pinned.
  pinned_empty.tabs[0].pinned_blocks = PinSet{};
  pinned_empty.keep_block_pins(stored);
  EXPECT_EQ(pinned_empty.tabs[0].pinned_blocks, PinSet{});

  std::vector<TabLayout> order{saved_tab(1, T(1)), saved_tab(2, T(2)), saved_tab(3, T(3)),
                               saved_tab(4, T(4))};
  // Pinned tabs move to the front and both groups keep their own order: 2 and 4 are pinned, so 1,
  // 2, 3, 4 becomes 2, 4, 1, 3.
  order[1].pinned = order[3].pinned = true;
  SessionLayout::keep_pinned_first(order);
  EXPECT_EQ(ids_of(order), (std::vector<std::uint64_t>{2, 4, 1, 3}));
}

TEST(SavedLayout, SaveLayout) {
  WorkspaceState ws = three_terminals();
  ws.revision = 4;
  SessionLayout layout{{1, "renamed"}, {saved_tab(2, T(2)), saved_tab(1, T(1))}};
  // The workspace is at revision 4, so a layout based on revision 3 may not include the latest
  // change and is refused instead of overwriting it.
  EXPECT_EQ(error_of(ws.save_layout(3, layout, true, true)),
            "workspace changed; reload before changing the layout");
  // A tab without any block is refused before any tree step.
  SessionLayout empty_tab = layout;
  empty_tab.tabs.push_back(TabLayout{});
  const WorkspaceState before = ws;
  // Both flags are off here, which is the path that merges hidden blocks back in. The empty tab
  // has to be caught before that, since it has no tree to merge with.
  EXPECT_EQ(error_of(ws.save_layout(4, empty_tab, false, false)), "a saved tab holds no block");
  EXPECT_EQ(ws, before);
  ASSERT_TRUE(ws.save_layout(4, layout, true, true).ok());
  // The order of the tabs is taken from the saved layout, not from what was stored.
  EXPECT_EQ(ids_of(ws.sessions.at(1).tabs), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(ws.sessions.at(1).group.name, "main"); // a saved layout never renames
  EXPECT_TRUE(ws.validate().ok());
}

// --- block moves ----------------------------------------------------------------------------

Moving tab_moving(std::uint64_t tab) { return Moving{Moving::Tab{tab}}; }
Moving block_moving(std::uint64_t tab, BlockKey key) { return Moving{Moving::Block{tab, key}}; }
// Without a position the tab goes to the end of the session.
MoveTo new_tab_in(std::uint64_t session, std::optional<std::uint64_t> position = std::nullopt) {
  return MoveTo{MoveTo::NewTab{session, position}};
}
// Without `beside` the block may only go to a tab that does not hold it yet; within its own tab a
// neighbour has to be named.
MoveTo into_tab(std::uint64_t tab, std::optional<Beside> beside = std::nullopt) {
  return MoveTo{MoveTo::IntoTab{tab, beside}};
}

TEST(BlockMoves, Failures) {
  WorkspaceState ws = three_terminals();
  // Both tabs get a History block so that moving one of them into the other tab meets the limit of
  // one per kind.
  ws.sessions.at(1).tabs[0].history = HistoryBlock{"/r", 0.3f, {}, std::nullopt, {}};
  ws.sessions.at(1).tabs[1].history = HistoryBlock{"/r", 0.3f, {}, std::nullopt, {}};
  const Beside beside_self{term(1), H};
  const Beside beside_missing{term(9), V};
  struct Case {
    Moving what;
    MoveTo to;
    std::string error;
  };
  // In the last case session 3 has one tab and the moving tab comes from elsewhere, so it can go
  // before or after that one, at position 0 or 1, and 2 is out of range.
  const std::vector<Case> cases = {
      {tab_moving(9), new_tab_in(1), "no tab 9 on this host"},
      {tab_moving(1), new_tab_in(9), "no session 9 on this host"},
      {tab_moving(1), into_tab(9), "no tab 9 on this host"},
      {block_moving(1, term(3)), new_tab_in(1), "tab 1 has no block 3"},
      {tab_moving(1), into_tab(2),
       "a whole tab moves to a session; move its blocks into another tab one by one"},
      {block_moving(1, term(1)), into_tab(1),
       "tab 1 holds block 1 already; name a block to put it beside"},
      {block_moving(1, term(1)), into_tab(1, beside_missing), "tab 1 has no block 9"},
      {block_moving(1, term(1)), into_tab(1, beside_self), "a block cannot be put beside itself"},
      {block_moving(1, key(Kind::History)), into_tab(2),
       "tab 2 already has a History block; a tab holds one of each kind"},
      {block_moving(1, term(1)), into_tab(2, beside_missing), "tab 2 has no block 9"},
      {tab_moving(1), new_tab_in(3, 2), "session 3 has 1 other tabs; choose a position from 0 to 1"},
  };
  for (const Case& c : cases) {
    WorkspaceState copy = ws;
    EXPECT_EQ(error_of(copy.move_blocks(c.what, c.to)), c.error) << c.error;
    EXPECT_EQ(copy, ws) << c.error; // next_tab_id included
  }
}

TEST(BlockMoves, WholeTabs) {
  WorkspaceState ws = three_terminals();
  ws.sessions.at(1).tabs[1].pinned = true;
  SavedView view;
  // The view looks at session 3, which a later move closes, to check that it does not go on
  // pointing there.
  view.active_session = 3;
  view.active_terminal = 3;
  view.remembered = {{3, 3}};
  ws.views["desk"] = view;

  // Within its session, unpinned: last of all.
  Landing landing = ws.move_blocks(tab_moving(1), new_tab_in(1)).value();
  // Tab 2 is pinned and stays in front, so tab 1 moves from position 0 to 1. No terminal changed
  // session and no session was closed, hence the empty fields of the landing.
  EXPECT_EQ(ids_of(ws.sessions.at(1).tabs), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(landing.index, 1u);
  EXPECT_TRUE(landing.terminals.empty());
  EXPECT_FALSE(landing.closed);
  // Asked for position 0 behind a pinned tab: it stays after the pinned ones.
  landing = ws.move_blocks(tab_moving(1), new_tab_in(1, 0)).value();
  EXPECT_EQ(landing.index, 1u);

  // The only tab of session 3 into session 1: session 3 is closed, terminal 3 changes group.
  landing = ws.move_blocks(tab_moving(3), new_tab_in(1, 2)).value();
  // Position 2 is the end of session 1, which has two other tabs. The landing names the closed
  // session and the terminals that changed session, and each moved record must get the new group,
  // since validate() refuses a tab holding another session's terminal.
  EXPECT_EQ(landing.closed, 3u);
  EXPECT_EQ(landing.terminals, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(ws.terminals.at(3).group, (shared::SessionGroup{1, "main"}));
  EXPECT_FALSE(ws.sessions.contains(3));
  // Terminal 3 still exists, but under session 1 now. The view knew it as a terminal of session 3,
  // so those references are dropped with that session.
  EXPECT_FALSE(ws.views["desk"].active_terminal);
  EXPECT_TRUE(ws.views["desk"].remembered.empty());
  EXPECT_TRUE(ws.validate().ok()) << error_of(ws.validate());

  // A full session refuses a tab from elsewhere, but not one moving within it.
  WorkspaceState full;
  for (std::uint64_t id = 1; id <= 64; ++id)
    full.insert_terminal(record(id, 1));
  // Each insertion opens a tab, so session 1 now has 64 and this terminal gets tab 65 in session
  // 100. Tab ids equal terminal ids here, which is why the moves below can name tab 65 and tab 3.
  full.insert_terminal(record(65, 100));
  EXPECT_EQ(error_of(full.move_blocks(tab_moving(65), new_tab_in(1))),
            "session 1 has 64 tabs, as many as a session holds");
  // A move within the session leaves the count at 64, so the limit must not be applied to it.
  EXPECT_TRUE(full.move_blocks(tab_moving(3), new_tab_in(1, 0)).ok());
}

TEST(BlockMoves, SingleBlocks) {
  WorkspaceState ws = three_terminals();
  // Use this reference only before the first move. Adding or removing tabs can move the vector's
  // elements and leave it dangling, so the checks further down look the tab up again.
  TabLayout& first = ws.sessions.at(1).tabs[0];
  first.changes = ChangesBlock{"/repo", 0.3f};
  first.pin_block(key(Kind::Changes), true);

  // The Changes block goes to a new tab with its settings and its pin.
  const std::uint64_t next = ws.next_tab_id;
  Landing landing = ws.move_blocks(block_moving(1, key(Kind::Changes)), new_tab_in(1)).value();
  EXPECT_EQ(landing.tab, next);
  const TabLayout& made = ws.sessions.at(1).tabs.back();
  EXPECT_EQ(made.changes->worktree, "/repo");
  EXPECT_TRUE(made.block_pinned(key(Kind::Changes)));
  EXPECT_FALSE(ws.sessions.at(1).tabs[0].changes);
  EXPECT_TRUE(ws.validate().ok()) << error_of(ws.validate());

  // Terminal 2 beside terminal 1: its tab goes.
  landing = ws.move_blocks(block_moving(2, term(2)), into_tab(1, Beside{term(1), V})).value();
  // The moved block lands after its neighbour with half of the space. Tab 2 held nothing else, so
  // it is removed.
  EXPECT_EQ(landing.tab, 1u);
  EXPECT_EQ(ws.sessions.at(1).tabs[0].panes, S(V, 0.5f, T(1), T(2)));
  EXPECT_FALSE(ws.tab(2));
  // And within its own tab, beside another block.
  ASSERT_TRUE(ws.move_blocks(block_moving(1, term(1)), into_tab(1, Beside{term(2), H})).ok());
  // Terminal 1 is first taken out, which leaves terminal 2 alone, and is then put after it. That
  // turns the old vertical split of 1 and 2 into a horizontal one of 2 and 1.
  EXPECT_EQ(ws.sessions.at(1).tabs[0].panes, S(H, 0.5f, T(2), T(1)));

  // The only block of a tab into a new tab of the same session: a new id.
  landing = ws.move_blocks(block_moving(3, term(3)), new_tab_in(3)).value();
  // Taking the only block empties the old tab, but the session must survive because the new tab is
  // made in it. The new tab does not reuse id 3.
  EXPECT_EQ(ws.sessions.at(3).tabs.size(), 1u);
  EXPECT_NE(landing.tab, 3u);
  EXPECT_TRUE(ws.validate().ok()) << error_of(ws.validate());
  EXPECT_EQ(moves::named(BlockKey{Kind::Unknown, 1}), "block of a kind this host does not know");
  EXPECT_EQ(moves::named(key(Kind::Browser)), "browser");
}

// --- reading stored files -------------------------------------------------------------------

std::string read_error(std::string_view text) {
  auto read = read_workspace(text);
  if (read.ok()) return "ok";
  const std::string joined = read.error().joined();
  // Cuts off the position, so that the tables hold only the message. When there is no position
  // find() returns npos, and the whole text is kept.
  return joined.substr(0, joined.find(" at line "));
}

// One entry of the "terminals" object, key included, to be placed between its braces.
const std::string kTerminal1 = R"("1":{"id":1,"group":{"id":1,"name":"main"},"name":"sh",)"
                               R"("size":{"cols":80,"rows":24,"cell_width":9,"cell_height":18},)"
                               R"("shell":null,"cwd":null,"startup_command":null})";

TEST(ReadWorkspace, Versions) {
  // The body has no workspace id, no tab ids and no tab counter, so the checks below show what the
  // reader fills in.
  const std::string body = R"("revision":3,"next_terminal_id":2,"terminals":{)" + kTerminal1 +
                           R"(},"sessions":{"1":{"group":{"id":1,"name":"main"},)"
                           R"("tabs":[{"panes":{"Terminal":[1]}}]}},"views":{})";
  for (const int version : {2, 3, 4}) {
    const std::string text = "{\"version\":" + std::to_string(version) + "," + body + "}";
    const ReadWorkspace read = read_workspace(text).value();
    // The two versions differ on purpose: file_version tells what was read, while the state is
    // always brought up to version 4.
    EXPECT_EQ(read.file_version, version);
    EXPECT_EQ(read.state.version, 4);
    EXPECT_TRUE(read.state.id.empty());
    // A tab without an id is numbered from 1, and the counter is set just above the ids given.
    EXPECT_EQ(read.state.sessions.at(1).tabs[0].id, 1u);
    EXPECT_EQ(read.state.next_tab_id, 2u);
  }
  // The version is read before the rest, so version 5 is refused as unsupported and not for its
  // missing fields. 65535 still fits a u16 and fails as a version, while 65536 already fails as a
  // number. That first pass goes through the whole text, so a syntax error in a later field is
  // reported by it too. In the last case the document reads well and is refused by validation
  // afterwards.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":4})", "read workspace state: missing field `revision`"},
      {R"({"version":4,"revision":1,"next_terminal_id":1,"terminals":{},"sessions":{}})",
       "read workspace state: missing field `views`"},
      {R"({"version":0})", "unsupported workspace version 0"},
      {R"({"version":5})", "unsupported workspace version 5"},
      {R"({"version":65535})", "unsupported workspace version 65535"},
      {R"({"version":65536})",
       "read workspace version: invalid value: integer `65536`, expected u16"},
      {R"({"version":4.0})",
       "read workspace version: invalid type: floating point `4.0`, expected u16"},
      {R"({"version":1,"revision":1,"next_terminal_id":1,"terminals":{},"sessions":{},"x":[}})",
       "read workspace version: expected value"},
      {R"({"version":1,"revision":1,"next_terminal_id":1,"terminals":{},"sessions":{"1":{"group":[1,"a"],"tabs":[]}}})",
       "read version 1 workspace: missing field `panes`"},
      {R"({"version":1,"revision":1,"next_terminal_id":0,"terminals":{},"sessions":{}})",
       "invalid next terminal identity"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(read_error(text), error) << text;
}

// The id and the owners are there to be ignored: the migration test expects both to be empty.
// There is no "views" field, which a version 4 file must have.
std::string v1_document(const std::string& sessions, const std::string& terminals) {
  return R"({"version":1,"revision":9,"next_terminal_id":20,"id":"ignored","owners":{"1":"x"},)"
         R"("terminals":{)" +
         terminals + R"(},"sessions":{)" + sessions + "}}";
}

// Writes the record in today's form, which version 1 documents share. The group name stays "main"
// even for terminals of session 2, whose name is "b", and the file is accepted all the same.
std::string terminal_json(std::uint64_t id, std::uint64_t session) {
  return "\"" + std::to_string(id) + "\":" +
         json::to_string(record(id, session)).value();
}

TEST(ReadWorkspace, MigratesVersion1) {
  const std::string terminals = terminal_json(3, 1) + "," + terminal_json(7, 1) + "," +
                                terminal_json(1, 2) + "," + terminal_json(2, 2) + "," +
                                terminal_json(4, 2);
  // Version 1 has one tree for each session and a list of terminals in tab order. Horizontal
  // splits nested in each other count as one row, so session 2 has the peers 1, 2 and the vertical
  // split with 4, and each peer becomes a tab. Its group is written as an array, the other one as
  // an object; both forms are read.
  const std::string sessions =
      R"("1":{"group":{"id":1,"name":"main"},"tabs":[7,3],)"
      R"("panes":{"Split":["Horizontal",0.5,{"Terminal":[3]},{"Terminal":[7]}]}},)"
      R"("2":{"group":[2,"b"],"tabs":[],)"
      R"("panes":{"Split":["Horizontal",0.3,{"Split":["Horizontal",0.5,{"Terminal":[1]},{"Terminal":[2]}]},)"
      R"({"Split":["Vertical",0.5,{"Terminal":[4]},"History"]}]}})";
  const ReadWorkspace read = read_workspace(v1_document(sessions, terminals)).value();
  EXPECT_EQ(read.file_version, 1);
  const WorkspaceState& ws = read.state;
  EXPECT_TRUE(ws.id.empty());
  EXPECT_TRUE(ws.owners.empty());
  EXPECT_EQ(ws.revision, 9u);
  // Terminal 7 came first in the old list; ids follow the new order.
  const auto& first = ws.sessions.at(1).tabs;
  ASSERT_EQ(first.size(), 2u);
  // The tree has 3 before 7, but the list says 7, 3 and the list decides. Session 2 has an empty
  // list, so there the order of the tree is kept.
  EXPECT_EQ(first[0].panes, T(7));
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_EQ(first[1].panes, T(3));
  EXPECT_EQ(first[1].id, 2u);
  // Three peers in tree order; the History block, which this shape holds without settings, is
  // left out with a warning instead of refusing the whole file.
  const auto& second = ws.sessions.at(2).tabs;
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].panes, T(1));
  EXPECT_EQ(second[1].panes, T(2));
  EXPECT_EQ(second[2].panes, T(4));
  // The ids run on across the sessions: 1 and 2 in session 1, then 3, 4 and 5 in session 2, which
  // leaves 6 as the next one.
  EXPECT_EQ(second[2].id, 5u);
  EXPECT_EQ(ws.next_tab_id, 6u);
  EXPECT_EQ(read.warnings.size(), 1u);

  // A peer whose terminals are all missing from the old list goes after the listed ones.
  const std::string unlisted =
      R"("1":{"group":{"id":1,"name":"main"},"tabs":[7],)"
      R"("panes":{"Split":["Horizontal",0.5,{"Terminal":[3]},{"Terminal":[7]}]}})";
  const ReadWorkspace later =
      read_workspace(v1_document(unlisted, terminal_json(3, 1) + "," + terminal_json(7, 1)))
          .value();
  // The list names only 7, so it comes first although 3 comes before it in the tree.
  EXPECT_EQ(later.state.sessions.at(1).tabs[0].panes, T(7));
}

TEST(ReadWorkspace, NewWorkspaceId) {
  for (int i = 0; i < 4; ++i) {
    const std::string id = new_workspace_id().value();
    // 32 characters without a dash also meet the rules of validate(), which refuses an id of 65
    // letters and one with a dash.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << id;
  }
  EXPECT_NE(new_workspace_id().value(), new_workspace_id().value());
}

} // namespace
} // namespace core::workspace
