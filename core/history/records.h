#pragma once
// What a window's History block shows: laid-out rows of commits with their refs and graph lanes,
// the refs it may scope to, find hits, the uncommitted work of each worktree and one commit in
// full.
//
// Each record reads from an object (unknown keys skipped) or from an array of its fields in the
// order below; a field left out by the writer reads as none, false, 0 or empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/worktrees/records.h"

namespace core::history {

// "head", "branch", "remote", "tag"; any other name reads as Other ("other").
enum class RefKind { Head, Branch, Remote, Tag, Other };

// A ref that points at a row's commit; only `kind` is required.
struct CommitRef {
  std::string name;
  RefKind kind = RefKind::Other;
  // The folder of the worktree whose HEAD this is.
  std::optional<std::string> worktree;

  // A name of at most 256 bytes and an absolute worktree folder of at most 4096, neither with
  // control characters; the kind is not examined.
  bool is_valid() const;

  bool operator==(const CommitRef&) const = default;
};

// The uncommitted work shown as a synthetic row; `worktree` and `head` required.
struct WipRow {
  std::string worktree;
  std::optional<std::string> branch;
  std::string head;

  bool operator==(const WipRow&) const = default;
};

// One laid-out row; only `id` is required. Lanes are numbered from 0, left to right.
struct HistoryRow {
  std::string id;
  std::string summary;
  std::string author;
  std::int64_t time = 0;
  std::vector<CommitRef> refs;
  // Refs beyond those listed.
  std::uint32_t more_refs = 0;
  std::uint16_t lane = 0;
  std::vector<std::uint16_t> through;
  std::vector<std::uint16_t> ins;
  std::vector<std::uint16_t> outs;
  std::uint16_t hidden = 0;
  std::vector<std::uint16_t> dashed;
  std::optional<WipRow> wip;

  bool operator==(const HistoryRow&) const = default;
};

struct HistoryRef {
  std::string name;

  bool operator==(const HistoryRef&) const = default;
};

// A find hit: the row number and the commit id, both required.
struct FoundCommit {
  std::uint64_t row = 0;
  std::string id;

  bool operator==(const FoundCommit&) const = default;
};

// The uncommitted work of one worktree; `worktree` and `changes` required.
struct WipCounts {
  std::string worktree;
  worktrees::WorktreeChanges changes;
  std::int64_t time = 0;
  bool counted = false;
  // Terminals whose folder lies in the worktree.
  std::vector<std::uint64_t> terminals;

  bool operator==(const WipCounts&) const = default;
};

// `name` and `time` required; `offset` is the UTC offset in seconds east of UTC. An empty
// e-mail address and a zero offset are left out.
struct Signature {
  std::string name;
  std::string email;
  std::int64_t time = 0;
  std::int32_t offset = 0;

  bool operator==(const Signature&) const = default;
};

// One commit in full; `id`, `author` and `committer` required; no parents and an empty message
// are left out.
struct CommitDetail {
  std::string id;
  std::vector<std::string> parents;
  Signature author;
  Signature committer;
  std::string message;

  bool operator==(const CommitDetail&) const = default;
};

bool read_json(json::Reader& r, RefKind& out);
void write_json(json::Writer& w, RefKind v);
bool read_json(json::Reader& r, CommitRef& out);
void write_json(json::Writer& w, const CommitRef& v);
bool read_json(json::Reader& r, WipRow& out);
void write_json(json::Writer& w, const WipRow& v);
bool read_json(json::Reader& r, HistoryRow& out);
void write_json(json::Writer& w, const HistoryRow& v);
bool read_json(json::Reader& r, HistoryRef& out);
void write_json(json::Writer& w, const HistoryRef& v);
bool read_json(json::Reader& r, FoundCommit& out);
void write_json(json::Writer& w, const FoundCommit& v);
bool read_json(json::Reader& r, WipCounts& out);
void write_json(json::Writer& w, const WipCounts& v);
bool read_json(json::Reader& r, Signature& out);
void write_json(json::Writer& w, const Signature& v);
bool read_json(json::Reader& r, CommitDetail& out);
void write_json(json::Writer& w, const CommitDetail& v);

} // namespace core::history
