// What windows ask of a history index: pages of rows, finds, the names of its refs, its standing,
// what changed since a generation they saw, and the texts of commits (kept in a cache of two
// generations).

#include "apps/server/terminal_host/git/index.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/git/history_jobs.h"
#include "apps/server/terminal_host/repository/open.h"
#include "core/history/checks.h"
#include "core/history/fit_line.h"
#include "core/host/blocking_call.h"
#include "core/text/lowercase.h"

namespace terminal_host::git::index {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Built in plain functions, so no owning closure sits in a coroutine frame.
// The match and whether the repository is still to be asked if the text names a commit.
using Matching = std::pair<Matched, bool>;

// Runs match_rows on the blocking executor, since it goes through every row held. The closure owns
// the index, the query and the names, so all three outlive the call even if the waiting side is
// gone.
asio::awaitable<std::optional<Matching>> match_on(asio::any_io_executor blocking,
                                                  std::shared_ptr<Index> index, Query query,
                                                  bool wip, std::optional<Named> named) {
  return core::host::blocking_call(
      std::move(blocking),
      [index = std::move(index), query = std::move(query), wip, named = std::move(named)] {
        bool ask = false;
        // A null pointer, as opposed to an empty set, tells match_rows to match the ref names the
        // index itself holds.
        Matched m = index->match_rows(query, wip, &ask, named ? &*named : nullptr);
        return Matching(std::move(m), ask);
      });
}

using TextMap = std::unordered_map<ObjectId, SharedText, ObjectIdHash>;

// Gives no map at all when the job fails, so the caller can tell a failed reading from one that
// found nothing.
asio::awaitable<std::optional<TextMap>> texts_of(fs::path git_folder, std::vector<ObjectId> ids,
                                                 repository::worker::Asker asker) {
  auto reading = jobs::read_texts(std::move(git_folder), std::move(ids), std::move(asker));
  auto texts = co_await std::move(reading);
  if (!texts.ok()) co_return std::nullopt;
  TextMap read;
  read.reserve(texts->size());
  // Each text is wrapped once, so that the cache and every page showing the commit share one copy.
  for (auto& [id, text] : *texts) read[id] = std::make_shared<const Text>(std::move(text));
  co_return read;
}

// Adds without wrapping round. With `a` ten below the maximum and `b` 50 the answer is the
// maximum, a walk to the end, where a plain sum would wrap to 39 and walk almost nowhere.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A full commit id of this host's repositories (40 lower-case hexadecimal digits); a 64-digit id
// names nothing in them.
std::optional<ObjectId> anchor_id(const std::string& text) {
  // Length and digits are checked before the library sees the text, because it would also take
  // upper-case digits, or a shorter text padded with zeros, and so accept an id nobody wrote.
  if (text.size() != GIT_OID_HEXSZ ||
      text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  git_oid oid;
  if (git_oid_fromstrn(&oid, text.data(), text.size()) < 0) return std::nullopt;
  return ObjectId::of(oid);
}

// The row a page with anchors starts at, `back` rows above the first anchor found.
asio::awaitable<std::uint64_t> anchored(Index& index, const std::vector<ObjectId>& anchors,
                                        std::uint64_t back, bool wip,
                                        const repository::worker::Asker& asker) {
  // An anchor that is in no row must not drag in the whole history, so the search gives up one
  // chunk below `deepest`. The limit is read once, before this loop walks any further.
  const std::uint64_t limit = index.with_state([](const State& s) { return s.deepest; }) + kChunk;
  // One slot per anchor, filled with its commit row. Together with `scanned` it lives across the
  // passes, so each pass looks only at the rows added since the last one.
  std::vector<std::optional<std::uint64_t>> rows(anchors.size());
  std::uint64_t scanned = 0;
  std::uint64_t generation = 0;
  for (;;) {
    const auto [held, complete, wip_rows, found] = index.with_state([&](const State& s) {
      if (s.generation != generation) { // rows moved: look again from the top
        generation = s.generation;
        scanned = 0;
        std::fill(rows.begin(), rows.end(), std::nullopt);
      }
      const std::uint64_t count = s.commits.count();
      for (; scanned < count; ++scanned) {
        const ObjectId& id = s.commits.node(scanned).id;
        for (std::size_t k = 0; k < anchors.size(); ++k) {
          if (!rows[k] && anchors[k] == id) rows[k] = scanned;
        }
      }
      // The order of the anchors is their preference: the first one listed that has a row wins,
      // even if a later one sits higher. With A at row 40 and B at row 12, anchors {A, B} give 40.
      std::optional<std::uint64_t> first;
      for (const auto& row : rows) {
        if (row) {
          first = row;
          break;
        }
      }
      return std::make_tuple(count, s.complete, std::uint64_t(s.wip.nodes.size()), first);
    });
    if (found) {
      // Rows were counted among commits alone, so the work-in-progress rows above them are added
      // when the view shows them. Row 40 below 2 such rows is 42; with `back` 5 the page starts at
      // 37, and with `back` 50 at 0.
      const std::uint64_t at = *found + (wip ? wip_rows : 0);
      co_return at > back ? at - back : 0;
    }
    if (complete || held >= limit) co_return 0;
    co_await index.walk_to(held + kChunk, asker);
    // No new row, no new generation and still not complete means that the walk is stuck, and
    // without this test the loop would spin forever. A changed generation is worth another pass
    // even if the count is the same.
    if (index.with_state([&, held = held](const State& s) {
          return !s.complete && s.commits.count() == held && s.generation == generation;
        })) {
      co_return 0; // the walk cannot go on
    }
  }
}

} // namespace

// --- Queries' values -------------------------------------------------------------------------

std::optional<Query> Query::parse(std::string_view find) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!find.empty() && blank(find.front())) find.remove_prefix(1);
  while (!find.empty() && blank(find.back())) find.remove_suffix(1);
  // Text of blanks alone is no query; find then answers with the standing and no rows.
  if (find.empty()) return std::nullopt;
  Query query{core::text::unicode_lowercase(find), std::nullopt};
  // From four characters on, text made wholly of hexadecimal digits is also tried as the start of
  // a commit id. "BEEF" is lower-cased and becomes 11, 14, 14, 15, while "beef-fix" leaves at the
  // '-' with no digits and matches ref names only.
  if (query.text.size() >= 4) {
    std::vector<std::uint8_t> digits;
    digits.reserve(query.text.size());
    for (const char c : query.text) {
      if (c >= '0' && c <= '9') {
        digits.push_back(static_cast<std::uint8_t>(c - '0'));
      } else if (c >= 'a' && c <= 'f') {
        digits.push_back(static_cast<std::uint8_t>(c - 'a' + 10));
      } else {
        return query;
      }
    }
    query.hex = std::move(digits);
  }
  return query;
}

// A text found in the older generation moves to the newer one, so what is still in use outlives
// the next turn of generations.
SharedText Texts::get(const ObjectId& id) {
  if (const auto it = current_.find(id); it != current_.end()) return it->second;
  const auto it = previous_.find(id);
  if (it == previous_.end()) return nullptr;
  // The text is taken out and its entry erased before insert runs, because insert may replace
  // previous_ as a whole and leave `it` dangling.
  SharedText text = std::move(it->second);
  previous_.erase(it);
  insert(id, text);
  return text;
}

// A full newer generation becomes the older one, and the texts nobody asked for since the last
// turn are dropped with the map it replaces. The cache thus holds at most twice kGeneration texts.
void Texts::insert(const ObjectId& id, SharedText text) {
  if (current_.size() >= kGeneration) {
    previous_ = std::move(current_);
    // A moved-from map has no promised contents, so a new one takes its place.
    current_ = Map();
  }
  current_[id] = std::move(text);
}

// Never fails: a commit that cannot be looked up gives a blank text, and a missing summary or
// author leaves just those fields at their defaults.
Text read_text(git_repository* repo, const ObjectId& id) {
  Text text;
  git_commit* raw = nullptr;
  const git_oid oid = id.to_git();
  if (git_commit_lookup(&raw, repo, &oid) < 0) return text;
  const repository::Commit commit(raw);
  if (const char* summary = git_commit_summary(commit.get())) {
    text.summary = core::history::fit_line(summary, kSummaryBytes);
  }
  if (auto author = raw_signature(commit.get(), "author"); author.ok()) {
    text.author = std::move(author->name);
    text.time = author->time;
  }
  return text;
}

// --- Questions -------------------------------------------------------------------------------

asio::awaitable<std::optional<Matched>> Index::find(std::string text, std::function<bool()> wanted,
                                                    bool wip, repository::worker::Asker asker) {
  // Keeps the index alive across every suspension below, whatever the caller does with its own
  // pointer.
  const auto self = shared_from_this();
  std::optional<Query> query = Query::parse(text);
  if (!query) {
    co_return with_state([wip](State& s) {
      const Standing now = index::standing(s, {}, wip);
      Matched m;
      m.generation = now.generation;
      m.walked = now.walked;
      m.width = now.width;
      m.complete = now.complete;
      return m;
    });
  }
  // Walks chunk by chunk until the history is complete, asking before each chunk whether the
  // answer is still wanted, so that an abandoned find costs one chunk at most.
  for (;;) {
    if (!wanted()) co_return std::nullopt;
    const auto held = with_state([](const State& s) {
      return std::make_pair(s.commits.count(), s.complete);
    });
    if (held.second) break;
    const std::uint64_t rows = held.first;
    co_await walk_to(rows + kChunk, asker);
    // A walk that cannot go on (never made ready, lost or stopped) leaves the rows as they are.
    if (with_state([&](const State& s) { return !s.complete && s.commits.count() == rows; })) break;
  }
  // Copied here because the query is moved into the matching below, while the question to the
  // repository still needs the text after it.
  const std::string asked = query->text;
  // Refs past the ones the index names are matched by a reading of every ref's name.
  std::optional<Named> named;
  bool cut = false;
  if (with_state([](const State& s) { return s.refs.unnamed > 0; })) {
    auto naming = jobs::commits_named(git_folder, asked, asker);
    auto read = co_await std::move(naming);
    if (!wanted()) co_return std::nullopt;
    if (read.ok()) {
      named.emplace(read->begin(), read->end());
    } else {
      cut = true; // only the names the index holds were matched: the answer is not whole
    }
  }
  auto matching = match_on(loop.blocking, self, std::move(*query), wip, std::move(named));
  std::optional<Matching> matched = co_await std::move(matching);
  if (!matched) co_return std::nullopt;
  // Short of the whole history (a walk lost or stopped), a commit not among the rows may yet be
  // further down: it is not said to be elsewhere.
  const bool whole = matched->first.complete;
  if (!whole) matched->first.elsewhere = false;
  // Done after `whole` was taken: a failed reading of names marks the answer as incomplete but
  // does not stop the question below, which depends on the rows only.
  if (cut) matched->first.complete = false;
  // The repository is asked last, and only if the text could be an id, no row or ref name matched
  // it, all rows were looked at and somebody still waits.
  if (matched->second && whole && wanted()) {
    auto asking = jobs::names_a_commit(git_folder, asked, asker);
    matched->first.elsewhere = co_await std::move(asking);
  }
  co_return std::move(matched->first);
}

// Matches against the rows held now and never walks further. `ask_elsewhere` is written only when
// it becomes true, so the caller must set it to false first.
Matched Index::match_rows(const Query& query, bool wip, bool* ask_elsewhere,
                          const Named* named_commits) {
  Matched m;
  bool named = false;
  {
    std::lock_guard lock(state_mutex_);
    Named held;
    if (named_commits == nullptr) {
      for (const auto& [name, commit] : state_.refs.all) {
        if (refresh::named_by(name, query.text)) held.insert(commit);
      }
    }
    // Names handed in replace the index's own and are not added to them, as they come from a
    // reading of every ref.
    const Named& tips = named_commits != nullptr ? *named_commits : held;
    named = !tips.empty();
    const Standing now = index::standing(state_, {}, wip);
    m.generation = now.generation;
    m.walked = now.walked;
    m.width = now.width;
    m.complete = now.complete;
    // Commit k is row k of the plain view and row w + k below the w work-in-progress rows.
    const std::uint64_t offset = now.wip;
    const std::uint64_t rows = state_.commits.count();
    for (std::uint64_t i = 0; i < rows; ++i) {
      const ObjectId& commit = state_.commits.node(i).id;
      bool hit = false;
      if (query.hex) {
        const std::vector<std::uint8_t>& digits = *query.hex;
        // A text with more digits than an id has cannot be the start of one; the test also keeps
        // `k / 2` inside the id's bytes.
        if (digits.size() <= commit.size() * 2) {
          hit = true;
          for (std::size_t k = 0; k < digits.size() && hit; ++k) {
            const std::uint8_t byte = commit.bytes[k / 2];
            // Each byte holds two digits, the high half first. Digits 10, 11, 12, 1 match an id
            // starting with bytes 0xab 0xc1: k = 0 and 1 read the halves of the first byte, k = 2
            // and 3 those of the second.
            hit = (k % 2 == 0 ? byte >> 4 : byte & 15) == digits[k];
          }
        }
      }
      if (!hit && named) hit = tips.contains(commit);
      if (!hit) continue;
      // Tested before the push, so `more` means that a further match really exists; exactly
      // kMaxFound matches leave it false.
      if (m.found.size() == kMaxFound) {
        m.more = true;
        break;
      }
      m.found.push_back({offset + i, commit.hex()});
    }
  }
  // A match in the rows settles the question. A ref name that matched without a row proves that
  // its commit lies outside the rows held, so only an unmatched id needs the repository.
  if (!m.found.empty()) {
    m.elsewhere = false;
  } else if (named) {
    m.elsewhere = true;
  } else if (query.hex) {
    if (ask_elsewhere != nullptr) *ask_elsewhere = true;
  }
  return m;
}

asio::awaitable<Page> Index::page(PageAsk ask, bool wip, repository::worker::Asker asker) {
  const auto self = shared_from_this();
  const std::uint64_t count = ask.count;
  std::uint64_t from = ask.from;
  std::vector<ObjectId> anchors;
  for (const std::string& text : ask.anchors) {
    if (auto id = anchor_id(text)) anchors.push_back(*id);
  }
  // The last page needs the true total, hence the walk to the end; `from` and the anchors are
  // ignored. A total of 120 with a count of 50 starts at 70, and a total of 30 at 0.
  if (ask.last) {
    co_await walk_to(std::numeric_limits<std::uint64_t>::max(), asker);
    const std::uint64_t total = with_state(
        [&](const State& s) { return s.commits.count() + (wip ? s.wip.nodes.size() : 0); });
    from = total > count ? total - count : 0;
  } else if (!anchors.empty()) {
    // With anchors, the asked `from` is not a row number but the distance to keep above the
    // anchor.
    from = co_await anchored(*this, anchors, ask.from, wip, asker);
  }
  co_await walk_to(saturating_sum(from, count), asker);

  std::vector<WipNode> nodes;
  // The nodes are copied in the same step as the layout so that they fit its rows; the state may
  // move on while the texts are being read.
  LaidRows laid = with_state([&](State& s) {
    LaidRows out = s.lay_out(from, count, wip);
    nodes = s.wip.nodes;
    return out;
  });
  std::vector<ObjectId> commits;
  for (std::size_t k = 0; k < laid.rows.size(); ++k) {
    // Work-in-progress rows come first and have no commit to read. With laid.from 1 and laid.wip
    // 3, k = 0 and 1 are skipped and k = 2 is the first commit.
    if (laid.from + k >= laid.wip) commits.push_back(laid.rows[k].first);
  }
  auto reading = read_texts(std::move(commits), asker);
  auto texts = co_await std::move(reading);

  Page out;
  out.generation = laid.generation;
  out.from = laid.from;
  // Labels and standing are taken after the reading, so the standing can be newer than
  // out.generation, which names the layout the rows came from.
  out.standing = with_state([&](State& s) {
    const Text blank;
    for (std::size_t k = 0; k < laid.rows.size(); ++k) {
      const auto& [id, row] = laid.rows[k];
      const std::uint64_t at = laid.from + k;
      if (at < laid.wip && at < nodes.size()) {
        out.rows.push_back(wip_row(nodes[at], row));
        continue;
      }
      // A commit whose text could not be read still gets its row, with a blank text; leaving it
      // out would shift every row below it.
      const auto text = texts.find(id);
      const auto refs = s.refs.by_commit.find(id);
      out.rows.push_back(history_row(id, row, text != texts.end() ? *text->second : blank,
                                     refs != s.refs.by_commit.end()
                                         ? std::span<const core::history::CommitRef>(refs->second)
                                         : std::span<const core::history::CommitRef>()));
    }
    return index::standing(s, {}, wip);
  });
  co_return out;
}

RefNames Index::refs() {
  RefNames out;
  std::lock_guard lock(state_mutex_);
  for (const auto& [name, commit] : state_.refs.all) {
    // A name that is no valid scope is neither listed nor counted in `more`.
    if (!core::history::valid_scope_ref(name)) continue;
    if (out.refs.size() < kMaxRefNames) {
      out.refs.push_back(name);
    } else {
      ++out.more;
    }
  }
  // The refs the reading left unnamed are among those not listed.
  const std::uint64_t more = out.more + state_.refs.unnamed;
  // The sum is made in 64 bits and then capped, so a huge number of unnamed refs cannot wrap the
  // 32-bit field to a small one.
  out.more = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      more, std::numeric_limits<std::uint32_t>::max()));
  return out;
}

Standing Index::standing(const fs::path& worktree, bool wip) {
  std::lock_guard lock(state_mutex_);
  return index::standing(state_, worktree, wip);
}

std::pair<Standing, Delta> Index::since(std::uint64_t seen, const fs::path& worktree, bool wip) {
  std::lock_guard lock(state_mutex_);
  const Standing now = index::standing(state_, worktree, wip);
  if (seen >= now.generation) return {now, Delta{}};
  // The two views keep separate logs, because their rows do not move alike.
  const auto& log = wip ? state_.wip.changes : state_.changes;
  // The log must reach back to the change right after `seen`. With `seen` 6 and a log starting at
  // 8, change 7 is gone and the window has to start over; with `seen` 7 the log is enough.
  if (log.empty() || log.front().first > seen + 1) return {now, Delta{0, 0, true}};
  Delta sum;
  for (const auto& [generation, d] : log) {
    if (generation <= seen) continue;
    // Folds each change into one: rows it drops are first taken from those added since `seen`,
    // which the window never had, and only the rest counts as dropped. Adding 3, then dropping 5
    // and adding 2, sums to 2 dropped and 2 added.
    sum.dropped += d.dropped > sum.added ? d.dropped - sum.added : 0;
    sum.added = (sum.added > d.dropped ? sum.added - d.dropped : 0) + d.added;
    sum.rebuilt = sum.rebuilt || d.rebuilt;
  }
  return {now, sum};
}

asio::awaitable<TextMap> Index::read_texts(std::vector<ObjectId> ids,
                                           repository::worker::Asker asker) {
  const auto self = shared_from_this();
  TextMap answer;
  // Texts are read one job at a time: whoever reads reads for every caller waiting meanwhile.
  const auto waiting = text_askers_->join(asker.owner, asker.stop);
  // The cache is looked at only once the lock is held, so a caller that waited finds the texts the
  // reader before it has put there. Without the lock the answer is empty.
  auto reading = co_await text_reading_.lock();
  if (!reading) co_return answer;
  std::vector<ObjectId> missing;
  with_state([&](State& s) {
    for (const ObjectId& commit : ids) {
      if (SharedText text = s.texts.get(commit)) {
        answer[commit] = std::move(text);
      } else {
        missing.push_back(commit);
      }
    }
  });
  if (missing.empty()) co_return answer;
  // The job is given the whole group of askers and no stop of this caller's own, since others may
  // be waiting for the same texts.
  auto job = texts_of(git_folder, std::move(missing),
                      repository::worker::Asker{asker.owner, nullptr, text_askers_});
  std::optional<TextMap> read = co_await std::move(job);
  // A failed reading still answers with the texts the cache had.
  if (!read) co_return answer;
  with_state([&](State& s) {
    for (const auto& [commit, text] : *read) s.texts.insert(commit, text);
  });
  answer.merge(*read);
  co_return answer;
}

} // namespace terminal_host::git::index
