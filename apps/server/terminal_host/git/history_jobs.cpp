/*
 * Runs the history's repository reads in workers, holding both ends of each exchange. The
 * awaitable functions at the end pack a request and send it with worker::call; the matching job
 * decodes it, opens the repository and answers. Refs, commits and texts cross as JSON "line"
 * structs with ids in hex, built by line_of and hex_of and turned back by refs_of, each_commit and
 * ids_of, which refuse malformed data. A walk differs from the rest: it sends many CommitsLine
 * messages before its final Walked.
 */
#include "apps/server/terminal_host/git/history_jobs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <type_traits>
#include <variant>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/repository/open.h"

namespace terminal_host::git::jobs {

namespace fs = std::filesystem;
namespace worker = repository::worker;
namespace json = core::json;

namespace {

// The hex digits of a SHA-1 id, the only kind the library opens.
constexpr std::size_t kHexDigits = 40;

// Ids as one text, each in full.
void append_hex(std::string &out, const ObjectId &id) { out += id.hex(); }

// Cuts the text every 40 characters, so 80 characters give two ids and an empty text gives an
// empty list, which is valid. One malformed id refuses the whole text.
std::optional<std::vector<ObjectId>> ids_of(std::string_view hex) {
  if (hex.size() % kHexDigits != 0) return std::nullopt;
  std::vector<ObjectId> out;
  out.reserve(hex.size() / kHexDigits);
  for (std::size_t at = 0; at < hex.size(); at += kHexDigits) {
    auto id = ObjectId::sha1_hex(hex.substr(at, kHexDigits));
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

// The reverse of ids_of. It writes no separators, so it works only for ids whose hex is exactly 40
// digits.
std::string hex_of(std::span<const ObjectId> ids) {
  std::string out;
  out.reserve(ids.size() * kHexDigits);
  for (const ObjectId &id : ids)
    append_hex(out, id);
  return out;
}

// Commits with their parents: the parents' count of each, and every commit's id followed by
// its parents' in one text.
struct CommitsLine {
  // For a commit A with parents B and C, followed by B with none, this is [2, 0] and `ids` holds
  // A, B, C, B.
  std::vector<std::uint32_t> parents;
  std::string ids;
};

bool read_json(json::Reader &r, CommitsLine &out) {
  return r.read_struct("CommitsLine",
                       {json::field("parents", out.parents), json::field("ids", out.ids)});
}

void write_json(json::Writer &w, const CommitsLine &v) {
  w.begin_object();
  w.field("parents", v.parents);
  w.field("ids", v.ids);
  w.end_object();
}

// Shared by the two overloads below. `node(i)` gives an id and its parents; if the parents are a
// span, what it points into must outlive the loop step.
template <class Each> CommitsLine line_of(std::size_t count, Each &&node) {
  CommitsLine line;
  line.parents.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto [id, parents] = node(i);
    line.parents.push_back(static_cast<std::uint32_t>(parents.size()));
    append_hex(line.ids, id);
    for (const ObjectId &parent : parents)
      append_hex(line.ids, parent);
  }
  return line;
}

CommitsLine line_of(const Chunk &chunk) {
  return line_of(static_cast<std::size_t>(chunk.count()), [&](std::size_t i) {
    const auto node = chunk.node(i);
    return std::make_pair(node.id, node.parents);
  });
}

CommitsLine line_of(const std::vector<Chunk::Entry> &entries) {
  return line_of(entries.size(), [&](std::size_t i) {
    return std::make_pair(entries[i].id, std::span<const ObjectId>(entries[i].parents));
  });
}

// Each commit of `line` with its parents, in order; an error when the line does not add up.
core::Status
each_commit(const CommitsLine &line,
            const std::function<void(const ObjectId &, std::span<const ObjectId>)> &f) {
  auto ids = ids_of(line.ids);
  // Each commit takes one id for itself plus one per parent, so [2, 0] wants 2 + 2 = 4 ids. The
  // sum is kept in 64 bits because the counts come from the message.
  std::uint64_t wanted = line.parents.size();
  for (const std::uint32_t p : line.parents)
    wanted += p;
  // Checked before the first call of `f`, so `f` never sees part of a line that turns out wrong.
  if (!ids || ids->size() != wanted) return core::Error("a worker's commits do not add up");
  std::size_t at = 0;
  for (const std::uint32_t p : line.parents) {
    // The span points into the local `ids`, so `f` must copy parents it wants to keep. With [2,
    // 0], `at` goes from 0 to 3.
    f((*ids)[at], std::span<const ObjectId>(*ids).subspan(at + 1, p));
    at += 1 + p;
  }
  return core::ok();
}

// --- The refs --------------------------------------------------------------------------------

struct HeadLine {
  // The map of heads is keyed by folder; on the line it becomes a list, with the folder carried as
  // Bytes inside each entry.
  worker::Bytes folder;
  std::optional<std::string> branch;
  // Absent when the head has no id. That differs from a malformed id, which refs_of refuses.
  std::optional<std::string> id;
};

bool read_json(json::Reader &r, HeadLine &out) {
  return r.read_struct("HeadLine", {json::field("folder", out.folder),
                                    json::field("branch", out.branch), json::field("id", out.id)});
}

void write_json(json::Writer &w, const HeadLine &v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field_if_some("branch", v.branch);
  w.field_if_some("id", v.id);
  w.end_object();
}

struct RefsLine {
  // Keyed by commit id in hex, whereas `tips` and `all` are keyed by ref name with the id as the
  // value.
  std::map<std::string, std::vector<core::history::CommitRef>> labels;
  std::map<std::string, std::string> tips;
  std::map<std::string, std::string> all;
  std::vector<HeadLine> heads;
  std::string unnamed_tips; // ids, each in full
  // Carried as its own number, not worked out from the length of unnamed_tips.
  std::uint64_t unnamed = 0;
};

bool read_json(json::Reader &r, RefsLine &out) {
  return r.read_struct("RefsLine",
                       {json::field("labels", out.labels), json::field("tips", out.tips),
                        json::field("all", out.all), json::field("heads", out.heads),
                        json::field("unnamed_tips", out.unnamed_tips),
                        json::field("unnamed", out.unnamed)});
}

void write_json(json::Writer &w, const RefsLine &v) {
  w.begin_object();
  w.field("labels", v.labels);
  w.field("tips", v.tips);
  w.field("all", v.all);
  w.field("heads", v.heads);
  w.field("unnamed_tips", v.unnamed_tips);
  w.field("unnamed", v.unnamed);
  w.end_object();
}

// Must cover the same fields as refs_of: one left out here would come back at its default, without
// an error.
RefsLine line_of(const refresh::Refs &refs) {
  RefsLine out;
  for (const auto &[id, labels] : refs.by_commit)
    out.labels.emplace(id.hex(), labels);
  for (const auto &[name, id] : refs.tips)
    out.tips.emplace(name, id.hex());
  for (const auto &[name, id] : refs.all)
    out.all.emplace(name, id.hex());
  for (const auto &[folder, head] : refs.heads) {
    HeadLine line{worker::Bytes{folder.string()}, head.branch, std::nullopt};
    if (head.id) line.id = head.id->hex();
    out.heads.push_back(std::move(line));
  }
  out.unnamed_tips = hex_of(refs.unnamed_tips);
  out.unnamed = refs.unnamed;
  return out;
}

// Takes the line by value so that labels and names can be moved out of it. The result is complete
// or an error; one bad id anywhere refuses all the refs.
core::Result<refresh::Refs> refs_of(RefsLine line) {
  const core::Error bad("a worker's refs name an id that is not one");
  refresh::Refs out;
  for (auto &[hex, labels] : line.labels) {
    const auto id = ObjectId::sha1_hex(hex);
    if (!id) return bad;
    out.by_commit.emplace(*id, std::move(labels));
  }
  const auto named = [](const std::map<std::string, std::string> &from,
                        std::map<std::string, ObjectId> &to) {
    for (const auto &[name, hex] : from) {
      const auto id = ObjectId::sha1_hex(hex);
      if (!id) return false;
      to.emplace(name, *id);
    }
    return true;
  };
  if (!named(line.tips, out.tips) || !named(line.all, out.all)) return bad;
  for (auto &head : line.heads) {
    refresh::Head read{std::move(head.branch), std::nullopt};
    // No id stays no id, but one that is present has to parse.
    if (head.id) {
      read.id = ObjectId::sha1_hex(*head.id);
      if (!read.id) return bad;
    }
    out.heads.emplace(fs::path(std::move(head.folder.value)), std::move(read));
  }
  auto unnamed_tips = ids_of(line.unnamed_tips);
  if (!unnamed_tips) return bad;
  out.unnamed_tips = std::move(*unnamed_tips);
  out.unnamed = line.unnamed;
  return out;
}

struct RefsRequest {
  worker::Bytes folder;
  std::vector<std::string> scope;
};

bool read_json(json::Reader &r, RefsRequest &out) {
  return r.read_struct("RefsRequest",
                       {json::field("folder", out.folder), json::field("scope", out.scope)});
}

void write_json(json::Writer &w, const RefsRequest &v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field("scope", v.scope);
  w.end_object();
}

// The repository is closed again on return, while the refs read from it go on to be turned into a
// line.
core::Result<refresh::Refs> read_refs_here(const fs::path &git_folder,
                                           std::span<const std::string> scope) {
  auto repo = repository::open(git_folder);
  if (!repo.ok()) return std::move(repo).error();
  return refresh::read_refs(repo->get(), scope);
}

void refs_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<RefsRequest>(text, send);
  if (!asked) return;
  auto refs = read_refs_here(fs::path(asked->folder.value), asked->scope);
  if (!refs.ok()) return worker::send_failed(send, refs.error());
  worker::send_done(send, line_of(*refs));
}

// --- Comparing -------------------------------------------------------------------------------

struct CompareRequest {
  worker::Bytes folder;
  std::vector<std::string> scope;
  // The refs the caller holds travel whole with the request, so the job needs nothing kept from an
  // earlier one.
  RefsLine held;
  std::uint64_t added = 0;
  std::uint64_t reach = 0;
};

bool read_json(json::Reader &r, CompareRequest &out) {
  return r.read_struct("CompareRequest",
                       {json::field("folder", out.folder), json::field("scope", out.scope),
                        json::field("held", out.held), json::field("added", out.added),
                        json::field("reach", out.reach)});
}

void write_json(json::Writer &w, const CompareRequest &v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field("scope", v.scope);
  w.field("held", v.held);
  w.field("added", v.added);
  w.field("reach", v.reach);
  w.end_object();
}

// A change by its kind ("unchanged", "relabel", "add", "rebuild"), the added commits with "add".
struct Compared {
  RefsLine fresh;
  // compare_job writes these words and compared_of reads them, so a new kind has to be added in
  // both.
  std::string change;
  std::optional<CommitsLine> added;
};

bool read_json(json::Reader &r, Compared &out) {
  return r.read_struct("Compared",
                       {json::field("fresh", out.fresh), json::field("change", out.change),
                        json::field("added", out.added)});
}

void write_json(json::Writer &w, const Compared &v) {
  w.begin_object();
  w.field("fresh", v.fresh);
  w.field("change", v.change);
  w.field_if_some("added", v.added);
  w.end_object();
}

void compare_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  auto asked = worker::request_of<CompareRequest>(text, send);
  if (!asked) return;
  // Decoded before the repository is opened, so malformed held refs fail without touching the
  // disk.
  auto held = refs_of(std::move(asked->held));
  if (!held.ok()) return worker::send_failed(send, held.error());
  auto repo = repository::open(fs::path(asked->folder.value));
  if (!repo.ok()) return worker::send_failed(send, repo.error());
  // Read once, then both compared and sent back, so the change always describes the very refs that
  // go with it.
  auto fresh = refresh::read_refs(repo->get(), asked->scope);
  if (!fresh.ok()) return worker::send_failed(send, fresh.error());
  const refresh::Limits limits{static_cast<std::size_t>(asked->added),
                               static_cast<std::size_t>(asked->reach)};
  auto change = refresh::compare(repo->get(), *held, *fresh, limits);
  if (!change.ok()) return worker::send_failed(send, change.error());
  Compared out{line_of(*fresh), "", std::nullopt};
  std::visit(
      [&]<class Kind>(const Kind &kind) {
        if constexpr (std::is_same_v<Kind, refresh::Change::Unchanged>) {
          out.change = "unchanged";
        } else if constexpr (std::is_same_v<Kind, refresh::Change::Relabel>) {
          out.change = "relabel";
        } else if constexpr (std::is_same_v<Kind, refresh::Change::Add>) {
          out.change = "add";
          out.added = line_of(kind.commits);
        } else {
          // Takes in whatever kind is not named above, so another alternative added to Change
          // would be sent as "rebuild" unless it gets its own branch.
          out.change = "rebuild";
        }
      },
      change->now);
  worker::send_done(send, out);
}

// --- Walking ---------------------------------------------------------------------------------

struct WalkRequest {
  // One stretch of a walk. `skip` commits are passed over first, and `after`, if set, is the id
  // the last of them must have. Then at most `most` commits are sent, no more than `chunk` in one
  // message.
  worker::Bytes folder;
  std::string tips;
  std::uint64_t skip = 0;
  std::optional<std::string> after;
  std::uint64_t chunk = 0;
  std::uint64_t most = 0;
};

bool read_json(json::Reader &r, WalkRequest &out) {
  return r.read_struct("WalkRequest",
                       {json::field("folder", out.folder), json::field("tips", out.tips),
                        json::field("skip", out.skip), json::field("after", out.after),
                        json::field("chunk", out.chunk), json::field("most", out.most)});
}

void write_json(json::Writer &w, const WalkRequest &v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field("tips", v.tips);
  w.field("skip", v.skip);
  w.field_if_some("after", v.after);
  w.field("chunk", v.chunk);
  w.field("most", v.most);
  w.end_object();
}

struct Walked {
  // Written only when true, which is why reading needs a default for it. It says the walk ran out
  // of commits, not merely that the stretch is full.
  bool ended = false;
  std::optional<std::string> failed;
};

bool read_json(json::Reader &r, Walked &out) {
  return r.read_struct(
      "Walked", {json::field("ended", out.ended).defaulted(), json::field("failed", out.failed)});
}

void write_json(json::Writer &w, const Walked &v) {
  w.begin_object();
  w.field_if_true("ended", v.ended);
  w.field_if_some("failed", v.failed);
  w.end_object();
}

// The walk, or why it could not start.
Walked walk_here(const WalkRequest &asked, const worker::Send &send) {
  const auto failed = [](const core::Error &error) {
    return Walked{false, repository::for_a_person(error)};
  };
  const auto tips = ids_of(asked.tips);
  // A chunk of 0 would ask for no commits and so make no progress in the loop below.
  if (!tips || asked.chunk == 0) return failed(core::Error("the walk's request is not one"));
  std::optional<ObjectId> after;
  if (asked.after && !(after = ObjectId::sha1_hex(*asked.after))) {
    return failed(core::Error("the walk's request is not one"));
  }
  // A lambda, so that opening the repository and starting the walk fail through one Result. The
  // repository is moved into lazy_walk, and nothing here uses it afterwards.
  auto started = [&]() -> core::Result<std::unique_ptr<HistoryWalker>> {
    auto repo = repository::open(fs::path(asked.folder.value));
    if (!repo.ok()) return std::move(repo).error().context("walk the history");
    return lazy_walk(std::move(*repo), *tips);
  }();
  if (!started.ok()) return failed(started.error());
  HistoryWalker &walker = **started;
  if (asked.skip > 0) {
    // The walk starts from the tips each time, so earlier commits are walked again and only the
    // last id is noted.
    ObjectId last;
    const auto skipped =
        walker.next(asked.skip, [&](const ObjectId &id, std::span<const ObjectId>) { last = id; });
    if (!skipped.ok()) return failed(core::Error(skipped.error()).context("walk the history"));
    // Both the count and the last id must agree. With skip 200, a history now holding 150 commits
    // fails on the count, and one with another commit in 200th place fails on `after`. Going on
    // would repeat or lose commits for the caller.
    if (*skipped != asked.skip || (after && last != *after)) {
      return failed(core::Error(kWalkChanged));
    }
  }
  for (std::uint64_t sent = 0; sent < asked.most;) {
    // Cannot go below zero, as `sent` is less than `most` here. With chunk 500 and most 1200 the
    // limits are 500, 500 and 200.
    const std::uint64_t limit = std::min(asked.chunk, asked.most - sent);
    Chunk chunk;
    const core::Result<std::size_t> walked =
        walker.next(limit, [&](const ObjectId &id, std::span<const ObjectId> parents) {
          chunk.push(id, parents);
        });
    // Fewer commits than asked for means the history is used up. If it ends exactly on a chunk's
    // edge, the next round finds 0 commits and ends there.
    const bool ended = !walked.ok() || *walked < limit;
    // Commits gathered before an error are sent before the error is reported. At the end a line
    // goes out even when it is empty, so the receiver has to accept one without commits.
    if (chunk.count() > 0 || ended) {
      if (!worker::send_more(send, line_of(chunk))) return {};
    }
    if (!walked.ok()) return failed(core::Error(walked.error()).context("walk the history"));
    if (ended) return Walked{true, std::nullopt};
    sent += *walked;
  }
  // The stretch is full. `ended` stays false even if no commit is left; a following stretch that
  // skips these finds that out.
  return {};
}

// A walk that fails also answers with send_done, carrying the reason in Walked::failed, so it
// arrives as an ordinary answer after the chunks already sent.
void walk_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<WalkRequest>(text, send);
  if (!asked) return;
  worker::send_done(send, walk_here(*asked, send));
}

// --- Texts and names -------------------------------------------------------------------------

struct TextsRequest {
  worker::Bytes folder;
  // Ids run together as hex_of writes them. Their order matters, because the answer holds texts
  // without ids.
  std::string ids;
};

bool read_json(json::Reader &r, TextsRequest &out) {
  return r.read_struct("TextsRequest",
                       {json::field("folder", out.folder), json::field("ids", out.ids)});
}

void write_json(json::Writer &w, const TextsRequest &v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field("ids", v.ids);
  w.end_object();
}

struct TextLine {
  std::string summary;
  std::string author;
  std::int64_t time = 0;
};

bool read_json(json::Reader &r, TextLine &out) {
  return r.read_struct("TextLine",
                       {json::field("summary", out.summary), json::field("author", out.author),
                        json::field("time", out.time)});
}

void write_json(json::Writer &w, const TextLine &v) {
  w.begin_object();
  w.field("summary", v.summary);
  w.field("author", v.author);
  w.field("time", v.time);
  w.end_object();
}

// The texts in the order of the ids asked for.
struct Texts {
  std::vector<TextLine> texts;
};

bool read_json(json::Reader &r, Texts &out) {
  return r.read_struct("Texts", {json::field("texts", out.texts)});
}

void write_json(json::Writer &w, const Texts &v) {
  w.begin_object();
  w.field("texts", v.texts);
  w.end_object();
}

void texts_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<TextsRequest>(text, send);
  if (!asked) return;
  const auto ids = ids_of(asked->ids);
  if (!ids) return worker::send_failed(send, core::Error("the texts' request is not one"));
  auto repo = repository::open(fs::path(asked->folder.value));
  if (!repo.ok()) return worker::send_failed(send, repo.error());
  Texts out;
  out.texts.reserve(ids->size());
  // Pushes one entry for each id, without skipping, because texts_of pairs the two lists by index.
  for (const ObjectId &id : *ids) {
    index::Text read = index::read_text(repo->get(), id);
    out.texts.push_back({std::move(read.summary), std::move(read.author), read.time});
  }
  worker::send_done(send, out);
}

// Serves two jobs: named_job, which asks whether the text is a commit, and refs_named_job, which
// asks for the commits of the refs it names.
struct NamedRequest {
  worker::Bytes folder;
  std::string text;
};

bool read_json(json::Reader &r, NamedRequest &out) {
  return r.read_struct("NamedRequest",
                       {json::field("folder", out.folder), json::field("text", out.text)});
}

void write_json(json::Writer &w, const NamedRequest &v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field("text", v.text);
  w.end_object();
}

// A repository that cannot be opened and a text that does not resolve both answer false, so the
// caller cannot tell them from a plain no.
bool names_a_commit_here(const fs::path &git_folder, const std::string &text) {
  auto repo = repository::open(git_folder);
  if (!repo.ok()) return false;
  git_revspec spec{};
  if (git_revparse(&spec, repo->get(), text.c_str()) < 0) return false;
  // Both ends are taken into owners before the test, so a range such as "a..b" has its two objects
  // released although it is refused. They are declared after `repo` and so are freed before it.
  const repository::Object from(spec.from);
  const repository::Object to(spec.to);
  // An annotated tag resolves to a tag object, not a commit, and gives false; the same tag with
  // "^{commit}" after it gives true.
  return spec.flags == GIT_REVSPEC_SINGLE && from &&
         git_object_type(from.get()) == GIT_OBJECT_COMMIT;
}

void named_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<NamedRequest>(text, send);
  if (!asked) return;
  worker::send_done(send, names_a_commit_here(fs::path(asked->folder.value), asked->text));
}

// The commits of the refs a find's text names.
void refs_named_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<NamedRequest>(text, send);
  if (!asked) return;
  auto repo = repository::open(fs::path(asked->folder.value));
  if (!repo.ok()) return worker::send_failed(send, repo.error());
  auto named = refresh::commits_named(repo->get(), asked->text);
  if (!named.ok()) return worker::send_failed(send, named.error());
  // The ids cross as one plain string, which commits_named cuts up again with ids_of.
  worker::send_done(send, hex_of(*named));
}

} // namespace

// Each entry ties a name to its handler. The handlers are private to this unit, so these constants
// are the way to reach them from outside.
const worker::Job kRefsJob{"history-refs", refs_job};
const worker::Job kRefsNamedJob{"history-refs-named", refs_named_job};
const worker::Job kCompareJob{"history-compare", compare_job};
const worker::Job kWalkJob{"history-walk", walk_job};
const worker::Job kTextsJob{"history-texts", texts_job};
const worker::Job kNamedJob{"history-named", named_job};

namespace {

// Rebuilds what compare_job packed. An unknown word, or "add" without its commits, is an error,
// not a guess at some other kind.
core::Result<std::pair<refresh::Refs, refresh::Change>> compared_of(Compared compared) {
  auto fresh = refs_of(std::move(compared.fresh));
  if (!fresh.ok()) return std::move(fresh).error();
  refresh::Change change;
  if (compared.change == "unchanged") {
    change.now = refresh::Change::Unchanged{};
  } else if (compared.change == "relabel") {
    change.now = refresh::Change::Relabel{};
  } else if (compared.change == "rebuild") {
    change.now = refresh::Change::Rebuild{};
  } else if (compared.change == "add" && compared.added) {
    refresh::Change::Add add;
    TRY(each_commit(*compared.added, [&](const ObjectId &id, std::span<const ObjectId> parents) {
      // The parents are copied, since the span is gone once each_commit returns.
      add.commits.push_back({id, std::vector<ObjectId>(parents.begin(), parents.end())});
    }));
    change.now = std::move(add);
  } else {
    return core::Error("a worker's comparison of the refs is not one");
  }
  return std::make_pair(std::move(*fresh), std::move(change));
}

core::Result<std::unordered_map<ObjectId, index::Text, ObjectIdHash>>
texts_of(Texts read, const std::vector<ObjectId> &ids) {
  // Pairing is by index, so a count that differs would attach texts to the wrong commits.
  if (read.texts.size() != ids.size()) return core::Error("a worker's texts do not add up");
  std::unordered_map<ObjectId, index::Text, ObjectIdHash> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TextLine &line = read.texts[i];
    // If an id was asked for twice, the map keeps one entry, with the later text.
    out[ids[i]] = index::Text{std::move(line.summary), std::move(line.author), line.time};
  }
  return out;
}

} // namespace

boost::asio::awaitable<core::Result<refresh::Refs>>
read_refs(fs::path git_folder, std::vector<std::string> scope, Asker asker) {
  auto reading = worker::call<RefsLine>(
      kRefsJob, RefsRequest{worker::Bytes{git_folder.string()}, std::move(scope)}, asker);
  auto line = co_await std::move(reading);
  if (!line.ok()) co_return std::move(line).error();
  // The call can succeed and the refs still be refused here, so the caller may get an error from
  // either step.
  co_return refs_of(std::move(*line));
}

boost::asio::awaitable<core::Result<std::pair<refresh::Refs, refresh::Change>>>
compare(fs::path git_folder, std::vector<std::string> scope, refresh::Refs held,
        refresh::Limits limits, Asker asker) {
  // `held` is written out in full here, and the limits cross as plain numbers that compare_job
  // puts back into a Limits.
  CompareRequest request{worker::Bytes{git_folder.string()}, std::move(scope), line_of(held),
                         limits.added, limits.reach};
  auto comparing = worker::call<Compared>(kCompareJob, std::move(request), asker);
  auto compared = co_await std::move(comparing);
  if (!compared.ok()) co_return std::move(compared).error();
  co_return compared_of(std::move(*compared));
}

// Failure shows in two ways: an error when the call or a line breaks down, and a Stretch with
// `failed` set when the walk itself could not start or go on. Either may come after `each` has
// already received chunks.
boost::asio::awaitable<core::Result<Stretch>>
walk(fs::path git_folder, std::vector<ObjectId> tips, std::uint64_t skip,
     std::optional<ObjectId> after, std::uint64_t chunk, std::uint64_t most,
     std::function<void(Chunk)> each, Asker asker) {
  WalkRequest request{
      worker::Bytes{git_folder.string()}, hex_of(tips), skip, std::nullopt, chunk, most};
  // Checked by the job only when `skip` is above 0, as it names the last skipped commit.
  if (after) request.after = after->hex();
  std::optional<core::Error> broken;
  // Captures `broken` and `each` by reference; both live in this coroutine's frame, which stays in
  // place while the call is awaited.
  std::function<bool(CommitsLine)> more = [&broken, &each](CommitsLine line) {
    Chunk got;
    // A line is decoded completely before `each` sees it, so a malformed one delivers nothing. The
    // reason is kept in `broken`, as this callback can answer only true or false.
    if (auto added =
            each_commit(line, [&](const ObjectId &id,
                                  std::span<const ObjectId> parents) { got.push(id, parents); });
        !added.ok()) {
      broken = std::move(added).error();
      return false;
    }
    each(std::move(got));
    return true;
  };
  auto walking = worker::call<Walked, CommitsLine>(kWalkJob, std::move(request), asker, more);
  auto walked = co_await std::move(walking);
  // Looked at before `walked`, so the reason found here is reported whatever the call itself
  // returned.
  if (broken) co_return std::move(*broken).context(repository::worker::kUnreadable);
  if (!walked.ok()) co_return std::move(walked).error();
  co_return Stretch{walked->ended, std::move(walked->failed)};
}

boost::asio::awaitable<core::Result<std::unordered_map<ObjectId, index::Text, ObjectIdHash>>>
read_texts(fs::path git_folder, std::vector<ObjectId> ids, Asker asker) {
  auto reading = worker::call<Texts>(
      kTextsJob, TextsRequest{worker::Bytes{git_folder.string()}, hex_of(ids)}, asker);
  auto read = co_await std::move(reading);
  if (!read.ok()) co_return std::move(read).error();
  // `ids` is this coroutine's own copy, so it still has the order that was sent when the answer
  // arrives.
  co_return texts_of(std::move(*read), ids);
}

boost::asio::awaitable<core::Result<std::vector<ObjectId>>>
commits_named(fs::path git_folder, std::string text, Asker asker) {
  auto asking = worker::call<std::string>(
      kRefsNamedJob, NamedRequest{worker::Bytes{git_folder.string()}, std::move(text)}, asker);
  auto named = co_await std::move(asking);
  if (!named.ok()) co_return std::move(named).error();
  auto ids = ids_of(*named);
  // An empty answer is not an error: it gives an empty list, meaning that no commits were found.
  if (!ids) co_return core::Error("a worker's commits do not add up");
  co_return std::move(*ids);
}

// A failed worker call also gives false, so false means "not known to be a commit".
boost::asio::awaitable<bool> names_a_commit(fs::path git_folder, std::string text, Asker asker) {
  auto asking = worker::call<bool>(
      kNamedJob, NamedRequest{worker::Bytes{git_folder.string()}, std::move(text)}, asker);
  auto named = co_await std::move(asking);
  co_return named.ok() && *named;
}

} // namespace terminal_host::git::jobs
