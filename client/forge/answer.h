#pragma once
// What a forge ask ends in: an `Answer` when the forge did what was asked, or a `Failure` when
// the ask could not be served. Only ever written, as {"Ok": answer} or {"Err": failure}; every
// field of a record is written, absent ones as null.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/forge/ask.h"
#include "core/json/writer.h"

namespace forge {

enum class Status { Open, Closed, Merged, Unknown };
enum class Review { Approved, ChangesRequested, Required, None };
enum class Mergeability { Ready, Conflicts, Behind, Blocked, Checking };

struct PullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::optional<std::string> author;
  bool draft = false;
  std::int64_t updated = 0; // Unix seconds
  std::string head_branch;
  std::string head;
  std::optional<std::string> head_repository; // owner/name
  std::string base_branch;
  std::string base;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::uint32_t files = 0;
  bool operator==(const PullRequest&) const = default;
};

struct ChangedFile {
  std::string path;
  std::optional<std::string> previous;
  std::string status; // "added", "deleted" or "modified"
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool operator==(const ChangedFile&) const = default;
};

struct Blob {
  std::string id;
  std::optional<std::string> text;
  bool binary = false;
  bool too_large = false;
  bool not_a_file = false;
  bool operator==(const Blob&) const = default;
};

struct PullDetail {
  std::string id;
  Status status = Status::Unknown;
  bool draft = false;
  std::string head;
  Mergeability mergeability = Mergeability::Checking;
  std::vector<MergeMethod> methods;
  std::optional<MergeMethod> default_method;
  bool can_merge = false;
  bool can_update = false;
  bool can_close = false;
  bool can_reopen = false;
  bool authored = false;
  Review review = Review::None;
  bool operator==(const PullDetail&) const = default;
};

struct BranchPull {
  std::uint64_t number = 0;
  Status status = Status::Unknown;
  std::string head;
  std::optional<std::string> head_repository;
  std::string base_branch;
  std::optional<std::int64_t> closed; // Unix seconds
  bool operator==(const BranchPull&) const = default;
};

struct BranchState {
  std::string repository_id;
  std::optional<std::string> head; // none: the forge has no such branch
  std::optional<std::string> default_branch;
  std::vector<BranchPull> pulls;
  bool operator==(const BranchState&) const = default;
};

namespace answer {
struct List {
  std::vector<PullRequest> pulls;
};
struct Compared {
  std::string merge_base;
  std::vector<ChangedFile> files;
  bool complete = false; // fewer than 300 files came back
};
struct Files {
  std::vector<ChangedFile> files;
  bool more = false; // the page came back full
};
struct Texts {
  std::vector<std::optional<Blob>> blobs; // one per side asked, in order
};
struct Viewer {
  std::string login;
};
struct Detail {
  PullDetail detail;
};
struct Acted {};
struct Branch {
  BranchState state;
};
} // namespace answer

using Answer = std::variant<answer::List, answer::Compared, answer::Files, answer::Texts,
                            answer::Viewer, answer::Detail, answer::Acted, answer::Branch>;

struct Failure {
  enum class Code {
    NoToken,
    Cli,
    Refused,
    SsoRequired,
    NotFound,
    RateLimited,
    Forbidden,
    Offline,
    TooLarge,
    Unreadable,
    Status,
    NotKept,
    NotDisconnected,
    Gateway,
    GatewayTooOld,
    Unsupported,
    HeadMoved,
    NotMergeable,
    Unprocessable,
  };
  Code code = Code::Unreadable;
  std::string message;              // Cli, Forbidden, Offline, NotKept, NotDisconnected,
                                    // Gateway, NotMergeable, Unprocessable
  std::optional<std::int64_t> reset; // RateLimited: Unix seconds
  std::uint16_t status = 0;         // Status

  static Failure of(Code code) { return Failure{code, {}, {}, 0}; }
  static Failure said(Code code, std::string message) {
    return Failure{code, std::move(message), {}, 0};
  }
  static Failure rate_limited(std::optional<std::int64_t> reset) {
    return Failure{Code::RateLimited, {}, reset, 0};
  }
  static Failure other_status(std::uint16_t status) { return Failure{Code::Status, {}, {}, status}; }
  bool operator==(const Failure&) const = default;
};

// The forge's answer, or why there is none.
using Outcome = std::variant<Answer, Failure>;

// Appends {"Ok": answer} or {"Err": failure} as compact JSON.
void write_outcome(std::string& out, const Outcome& outcome);
std::string outcome_json(const Outcome& outcome);

} // namespace forge
