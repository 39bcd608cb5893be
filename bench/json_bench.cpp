// JSON kit throughput: a typical event (a catalog of sessions, compact) and a 4 MiB
// workspace-like document (terminals and sessions with tiling trees, pretty), each read into
// records, written from them, read as a generic value and skipped.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace bench_json {

using namespace core;

// Measures how fast the JSON kit turns text into records and back. Each record type has a
// read_json and write_json pair that must agree on key names, and nested records are read and
// written through their own pairs. make_event and make_workspace build fixed data with no
// randomness, so each run measures the same content. event_text and workspace_text serialize that
// data once and keep the text for the read benchmarks, while the write benchmarks serialize a
// ready record over and over. Each benchmark prepares its input before its timed loop and reports
// bytes per second at the end.
struct Size {
  // The order matters: make_event and make_workspace fill this by position, so {212, 58, 9, 18}
  // means 212 columns, 58 rows and cells 9 wide and 18 high.
  std::uint16_t cols = 0, rows = 0, cell_width = 0, cell_height = 0;
};
bool read_json(json::Reader& r, Size& v) {
  return r.read_struct("TerminalSize", {json::field("cols", v.cols), json::field("rows", v.rows),
                                        json::field("cell_width", v.cell_width),
                                        json::field("cell_height", v.cell_height)});
}
void write_json(json::Writer& w, const Size& v) {
  w.begin_object();
  w.field("cols", v.cols);
  w.field("rows", v.rows);
  w.field("cell_width", v.cell_width);
  w.field("cell_height", v.cell_height);
  w.end_object();
}

// Also filled by position, id first and name second.
struct Group {
  std::uint64_t id = 0;
  std::string name;
};
bool read_json(json::Reader& r, Group& v) {
  return r.read_struct("SessionGroup", {json::field("id", v.id), json::field("name", v.name)});
}
void write_json(json::Writer& w, const Group& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("name", v.name);
  w.end_object();
}

// --- the event ----------------------------------------------------------------------------------

struct SessionInfo {
  std::uint64_t id = 0;
  Group group;
  std::string title;
  std::string cwd;
  Size size;
  bool exited = false;
  std::optional<std::string> program;
  std::uint64_t activity_ms = 0;
};
// The defaulted() marks go with the writer: exited is written through field_if_true, so a reader
// that insisted on the key would reject text from this file's own write_json.
bool read_json(json::Reader& r, SessionInfo& v) {
  return r.read_struct("SessionInfo",
                       {json::field("id", v.id), json::field("group", v.group),
                        json::field("title", v.title), json::field("cwd", v.cwd),
                        json::field("size", v.size), json::field("exited", v.exited).defaulted(),
                        json::field("program", v.program),
                        json::field("activity_ms", v.activity_ms).defaulted()});
}
void write_json(json::Writer& w, const SessionInfo& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("group", v.group);
  w.field("title", v.title);
  w.field("cwd", v.cwd);
  w.field("size", v.size);
  w.field_if_true("exited", v.exited);
  w.field_if_some("program", v.program);
  w.field("activity_ms", v.activity_ms);
  w.end_object();
}

// The text must equal the name write_event passes to begin_variant, or the event could not be read
// back.
constexpr std::string_view kEventNames[] = {"Sessions"};
constexpr json::Variants kEvent{"ServerEvent", kEventNames};

struct SessionsEvent {
  std::vector<SessionInfo> sessions;
  std::uint64_t revision = 0;
};
// The callback doesn't look at the variant's index because kEventNames has a single entry. A
// second event name would need a branch here, as in the reader for Block.
bool read_event(json::Reader& r, SessionsEvent& e) {
  return r.read_enum(kEvent, [&](json::VariantReader& v) {
    return v.fields({json::field("sessions", e.sessions), json::field("revision", e.revision)});
  });
}
void write_event(json::Writer& w, const SessionsEvent& e) {
  // The variant wraps the object, so the two are closed in the reverse order: the object first,
  // then the variant.
  w.begin_variant("Sessions");
  w.begin_object();
  w.field("sessions", e.sessions);
  w.field("revision", e.revision);
  w.end_object();
  w.end_variant();
}

// Eight sessions that vary enough to exercise the optional parts: the odd ones have a program and
// only the eighth has exited.
SessionsEvent make_event() {
  SessionsEvent e;
  e.revision = 4711;
  for (std::uint64_t k = 1; k <= 8; ++k) {
    SessionInfo s;
    s.id = k;
    // Integer division spreads the sessions over three groups: k = 1 and 2 give group 1, 3 to 5
    // give group 2, and 6 to 8 give group 3.
    s.group = {1 + k / 3, "session " + std::to_string(1 + k / 3)};
    s.title = "zsh — ~/src/project-" + std::to_string(k);
    s.cwd = "/home/developer/src/project-" + std::to_string(k) + "/services/api";
    s.size = {212, 58, 9, 18};
    s.exited = k == 8;
    if (k % 2) s.program = "cargo watch -x \"test --workspace\"";
    s.activity_ms = 1765619200000 + k * 1337;
    e.sessions.push_back(std::move(s));
  }
  return e;
}

// --- the workspace-like document ----------------------------------------------------------------

struct Block;
using BlockPtr = std::unique_ptr<Block>;
// A node of a binary tree that owns its children. Either both children are set or neither is: the
// writer tests only first and then dereferences both.
struct Block {
  std::uint64_t terminal_id = 0; // a leaf when the split is empty
  std::string direction;
  float ratio = 0.5f;
  BlockPtr first, second;
};
// Declared ahead because the two functions call each other: a split's reader names read_block for
// its children, and read_block reads a Block.
bool read_block(json::Reader& r, BlockPtr& out);
bool read_json(json::Reader& r, Block& b) {
  // The position in this list is the index tested below, so "Terminal" must stay first for 0 to
  // mean a leaf.
  constexpr static std::string_view names[] = {"Terminal", "Split"};
  constexpr static json::Variants kinds{"BlockLayout", names};
  return r.read_enum(kinds, [&](json::VariantReader& v) {
    if (v.index() == 0) return v.fields({json::field("terminal_id", b.terminal_id)});
    return v.fields({json::field("direction", b.direction), json::field("ratio", b.ratio),
                     json::field("first", b.first, read_block),
                     json::field("second", b.second, read_block)});
  });
}
// Allocates the child before reading into it, so out is non-null even when the read fails.
// Recursion goes one level deeper for each nested split in the document.
bool read_block(json::Reader& r, BlockPtr& out) {
  out = std::make_unique<Block>();
  return r.read(*out);
}
void write_json(json::Writer& w, const Block& b) {
  // A missing first child is what marks a leaf here; direction and ratio are not consulted.
  if (!b.first) {
    w.begin_variant("Terminal");
    w.begin_object();
    w.field("terminal_id", b.terminal_id);
    w.end_object();
    w.end_variant();
    return;
  }
  w.begin_variant("Split");
  w.begin_object();
  w.field("direction", b.direction);
  w.field("ratio", b.ratio);
  w.field("first", *b.first);
  w.field("second", *b.second);
  w.end_object();
  w.end_variant();
}

struct Tab {
  std::uint64_t id = 0;
  std::string title;
  Block panes;
  std::vector<std::uint64_t> pinned;
};
bool read_json(json::Reader& r, Tab& t) {
  return r.read_struct("TabLayout", {json::field("id", t.id), json::field("title", t.title),
                                     json::field("panes", t.panes),
                                     json::field("pinned", t.pinned).defaulted()});
}
void write_json(json::Writer& w, const Tab& t) {
  w.begin_object();
  w.field("id", t.id);
  w.field("title", t.title);
  w.field("panes", t.panes);
  w.field_if_not_empty("pinned", t.pinned);
  w.end_object();
}

struct Session {
  Group group;
  std::vector<Tab> tabs;
};
bool read_json(json::Reader& r, Session& s) {
  return r.read_struct("SessionLayout",
                       {json::field("group", s.group), json::field("tabs", s.tabs)});
}
void write_json(json::Writer& w, const Session& s) {
  w.begin_object();
  w.field("group", s.group);
  w.field("tabs", s.tabs);
  w.end_object();
}

struct Terminal {
  std::uint64_t id = 0;
  Group group;
  Size size;
  std::string shell;
  std::string cwd;
  std::vector<std::string> startup;
  std::optional<std::string> title;
};
bool read_json(json::Reader& r, Terminal& t) {
  return r.read_struct("TerminalRecord",
                       {json::field("id", t.id), json::field("group", t.group),
                        json::field("size", t.size), json::field("shell", t.shell),
                        json::field("cwd", t.cwd), json::field("startup", t.startup).defaulted(),
                        json::field("title", t.title)});
}
void write_json(json::Writer& w, const Terminal& t) {
  w.begin_object();
  w.field("id", t.id);
  w.field("group", t.group);
  w.field("size", t.size);
  w.field("shell", t.shell);
  w.field("cwd", t.cwd);
  w.field_if_not_empty("startup", t.startup);
  w.field_if_some("title", t.title);
  w.end_object();
}

struct Workspace {
  std::uint16_t version = 4;
  std::uint64_t revision = 0;
  // Keyed by the same number as Terminal::id, which make_workspace keeps equal. The map's
  // ascending order also makes the written text the same on each run.
  std::map<std::uint64_t, Terminal> terminals;
  std::map<std::uint64_t, Session> sessions;
};
bool read_json(json::Reader& r, Workspace& ws) {
  return r.read_struct("WorkspaceState",
                       {json::field("version", ws.version), json::field("revision", ws.revision),
                        json::field("terminals", ws.terminals),
                        json::field("sessions", ws.sessions)});
}
void write_json(json::Writer& w, const Workspace& ws) {
  w.begin_object();
  w.field("version", ws.version);
  w.field("revision", ws.revision);
  w.field("terminals", ws.terminals);
  w.field("sessions", ws.sessions);
  w.end_object();
}

// Builds a full tree with 2^depth leaves and numbers them from next_terminal, which it advances
// past the last one used. Depth 2 starting at 1 gives leaves 1 and 2 under first, 3 and 4 under
// second, and leaves next_terminal at 5.
Block make_tree(std::uint64_t& next_terminal, int depth) {
  Block b;
  if (depth == 0) {
    b.terminal_id = next_terminal++;
    return b;
  }
  b.direction = depth % 2 ? "Horizontal" : "Vertical";
  // With the depth of 2 used here, the root gets 0.5 and its two children 0.4.
  b.ratio = 0.3f + 0.1f * static_cast<float>(depth % 4);
  // Two separate statements fix the order, so the first subtree takes the lower ids.
  b.first = std::make_unique<Block>(make_tree(next_terminal, depth - 1));
  b.second = std::make_unique<Block>(make_tree(next_terminal, depth - 1));
  return b;
}

// A document of about `bytes` in its pretty form.
Workspace make_workspace(std::size_t bytes) {
  Workspace ws;
  ws.revision = 912;
  std::uint64_t next_terminal = 1;
  std::uint64_t next_tab = 1;
  for (std::uint64_t s = 1;; ++s) {
    Session session;
    session.group = {s, "session " + std::to_string(s)};
    for (int t = 0; t < 4; ++t) {
      Tab tab;
      tab.id = next_tab++;
      // The quotes must be escaped in JSON and the dash and check mark are multi-byte UTF-8, so
      // strings are more than plain ASCII copies.
      tab.title = "tab \"" + std::to_string(tab.id) + "\" — build ✓";
      // Taken before make_tree advances the counter, so the range from here up to next_terminal is
      // exactly this tab's leaves. For the second tab that is 5 up to 9, ids 5 to 8.
      const std::uint64_t first_terminal = next_terminal;
      tab.panes = make_tree(next_terminal, 2);
      tab.pinned = {first_terminal};
      for (std::uint64_t id = first_terminal; id < next_terminal; ++id) {
        Terminal term;
        term.id = id;
        // Copied while session still holds its group; session is moved into the map only after all
        // four tabs are built.
        term.group = session.group;
        term.size = {static_cast<std::uint16_t>(80 + id % 120), 40, 9, 18};
        term.shell = "/usr/bin/zsh";
        term.cwd = "/home/developer/src/monorepo/services/service-" + std::to_string(id % 97);
        // Every third terminal has a startup command and every fifth a title, so the document
        // mixes present and absent fields. Terminal 15 has both, with port 3015.
        if (id % 3 == 0)
          term.startup = {"npm", "run", "dev", "--", "--port=" + std::to_string(3000 + id % 100)};
        if (id % 5 == 0) term.title = "logs\tfollow";
        ws.terminals.emplace(id, std::move(term));
      }
      session.tabs.push_back(std::move(tab));
    }
    ws.sessions.emplace(s, std::move(session));
    // Measuring means serializing the whole document, so it happens only after every 16 sessions,
    // which add 256 terminals (4 tabs of 4 each per session). The result therefore reaches the
    // requested size and may exceed it by up to one such batch.
    if (s % 16 == 0 && json::to_string(ws, json::Layout::Pretty).value().size() >= bytes) break;
  }
  return ws;
}

const std::string& event_text() {
  // A function-local static: built on the first call and kept until the program ends, so the
  // returned reference stays valid.
  static const std::string text = [] {
    std::string out;
    json::Writer w(out);
    write_event(w, make_event());
    return out;
  }();
  return text;
}

// The first caller pays for building the document. The benchmarks call this before their loops, so
// that cost stays out of the timings.
const std::string& workspace_text() {
  static const std::string text =
      json::to_string(make_workspace(4 << 20), json::Layout::Pretty).value();
  return text;
}

void BM_EventRead(benchmark::State& state) {
  const std::string& text = event_text();
  for (auto _ : state) {
    // A fresh record per iteration, so allocating its strings and vector, and freeing them at the
    // end of the body, is part of the measured time.
    SessionsEvent e;
    json::Reader r(text);
    if (!read_event(r, e) || !r.finish()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventRead);

void BM_EventWrite(benchmark::State& state) {
  const SessionsEvent e = make_event();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity in practice, so after the first iteration the writer
    // mostly reuses memory and the figure reflects formatting more than growth.
    out.clear();
    json::Writer w(out);
    write_event(w, e);
    benchmark::DoNotOptimize(out.data());
  }
  // The size left by the last iteration stands for all of them, since each writes the same event.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EventWrite);

void BM_WorkspaceRead(benchmark::State& state) {
  const std::string& text = workspace_text();
  for (auto _ : state) {
    auto ws = json::parse<Workspace>(text);
    if (!ws.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(ws);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WorkspaceRead)->Unit(benchmark::kMillisecond);

void BM_WorkspaceWritePretty(benchmark::State& state) {
  // Parsed from the shared text, so the record written is one the reader produced, and the parse
  // happens outside the timed loop.
  const Workspace ws = json::parse<Workspace>(workspace_text()).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out, json::Layout::Pretty);
    w.value(ws);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WorkspaceWritePretty)->Unit(benchmark::kMillisecond);

void BM_WorkspaceWriteCompact(benchmark::State& state) {
  const Workspace ws = json::parse<Workspace>(workspace_text()).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.value(ws);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts compact bytes, which are fewer than the pretty ones for the same workspace. Compare the
  // two write benchmarks by time per iteration, not by bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WorkspaceWriteCompact)->Unit(benchmark::kMillisecond);

void BM_WorkspaceValue(benchmark::State& state) {
  const std::string& text = workspace_text();
  for (auto _ : state) {
    // Same text as BM_WorkspaceRead, but into a generic value, so the difference between the two
    // is the cost of the target type.
    auto v = json::parse<json::Value>(text);
    if (!v.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WorkspaceValue)->Unit(benchmark::kMillisecond);

// Goes through the same text without building a record or value, which gives a baseline for the
// two workspace read benchmarks.
void BM_WorkspaceSkip(benchmark::State& state) {
  const std::string& text = workspace_text();
  for (auto _ : state) {
    json::Reader r(text);
    if (!r.skip() || !r.finish()) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WorkspaceSkip)->Unit(benchmark::kMillisecond);

} // namespace bench_json
