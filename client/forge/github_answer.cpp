/*
 * Turns GitHub's reply to an ask into an answer or a failure. `read` picks the path by the ask's
 * type: GraphQL queries go through `query`, which hands the reply's repository object to a reader;
 * GraphQL mutations go through `read_mutation`; REST replies are judged by status first and then
 * parsed. Ids, branch names, paths and times are checked before they are copied into an answer. In
 * lists of pull requests and files an entry that fails its checks is left out, while a bad
 * required field elsewhere makes the whole reply unreadable.
 */
#include "client/forge/github_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "client/forge/display.h"
#include "client/forge/github_request.h"
#include "core/forge/remote.h"
#include "core/json/json.h"
#include "core/worktrees/checks.h"

namespace forge::github {
namespace {

namespace json = core::json;
using json::Value;
using C = Failure::Code;

// In bytes, and applied twice: to the size GitHub states and to the text that arrived.
constexpr std::size_t kMaxBlobText = 1048576;
// This limit and the next are byte limits for `display_text`: one for pull request titles, one for
// the messages in failures.
constexpr std::size_t kTitleLimit = 512;
constexpr std::size_t kMessageLimit = 200;

// The value at a JSON pointer of member names ("/a/b"), or null.
const Value* at(const Value& root, std::string_view pointer) {
  const Value* v = &root;
  while (!pointer.empty() && v != nullptr) {
    // Drops the leading slash without looking at it, so a pointer written as "title" would search
    // for "itle".
    pointer.remove_prefix(1);
    const auto end = pointer.find('/');
    const std::string_view token = pointer.substr(0, end);
    if (v->is_array()) {
      std::size_t index = 0;
      // The whole token has to be a number inside the array: "0" finds the first item, while "0x",
      // an empty token or an index past the end gives null.
      const auto [rest, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      const auto& items = v->as_array();
      v = ec == std::errc() && rest == token.data() + token.size() && index < items.size()
              ? &items[index]
              : nullptr;
    } else {
      v = v->find(token);
    }
    // Without a further slash the rest is used up and the loop ends; otherwise the next round
    // starts at that slash.
    pointer.remove_prefix(end == std::string_view::npos ? pointer.size() : end);
  }
  return v;
}

// The result points into `root`, so it must be copied before that tree goes away.
const std::string* string_at(const Value& root, std::string_view pointer) {
  const Value* v = at(root, pointer);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// A missing member, a null or another type counts as false, so a permission that GitHub leaves out
// reads as not granted.
bool flag(const Value& node, std::string_view key) {
  const Value* v = node.find(key);
  return v != nullptr && v->type() == Value::Type::Bool && v->as_bool();
}

// A JSON non-negative integer capped at 2^32 - 1; anything else counts as 0.
std::uint32_t count(const Value& node, std::string_view key) {
  const Value* v = node.find(key);
  if (v == nullptr || v->type() != Value::Type::Number) return 0;
  const auto& n = v->as_number();
  if (n.kind != Value::Number::Kind::Unsigned) return 0;
  // The cap comes before the cast, so 5000000000 becomes 4294967295 instead of wrapping round.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n.u, 4294967295u));
}

// A JSON integer above 0, as a pull request number.
std::optional<std::uint64_t> positive(const Value& node, std::string_view key) {
  const Value* v = node.find(key);
  if (v == nullptr || v->type() != Value::Type::Number) return std::nullopt;
  const auto& n = v->as_number();
  if (n.kind != Value::Number::Kind::Unsigned || n.u == 0) return std::nullopt;
  return n.u;
}

// Null stands for a missing member, a value that is no string and an id that `full_object_id`
// refuses; callers can't tell them apart.
const std::string* commit_id(const Value& node, std::string_view pointer) {
  const std::string* s = string_at(node, pointer);
  return s != nullptr && core::worktrees::full_object_id(*s) ? s : nullptr;
}

// `key` is a JSON pointer with its slash here and in `relative_path`, as in "/headRefName",
// whereas `flag`, `count` and `positive` take the plain member name.
const std::string* branch_at(const Value& node, std::string_view key) {
  const std::string* s = string_at(node, key);
  return s != nullptr && branch_text(*s) ? s : nullptr;
}

const std::string* relative_path(const Value& node, std::string_view key) {
  const std::string* s = string_at(node, key);
  return s != nullptr && core::worktrees::valid_relative_path(*s) ? s : nullptr;
}

std::optional<Value> parse(std::string_view body) {
  auto v = json::parse<Value>(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Failure unreadable() { return Failure::of(C::Unreadable); }

// Maps the error types it knows and gives none for the others, which leaves the choice to the
// caller: `graphql_repository` then goes on to the data, `read_mutation` reports a failure all the
// same.
std::optional<Failure> graphql_failure(const Value& error, std::optional<std::int64_t> reset) {
  const std::string* type = string_at(error, "/type");
  if (type == nullptr) return std::nullopt;
  if (*type == "NOT_FOUND") return Failure::of(C::NotFound);
  if (*type == "FORBIDDEN") {
    const std::string* message = string_at(error, "/message");
    return Failure::said(C::Forbidden,
                         display_text(message ? *message : "forbidden", kMessageLimit));
  }
  if (*type == "RATE_LIMITED") return Failure::rate_limited(reset);
  return std::nullopt;
}

// The `repository` of a GraphQL query's data, or the failure.
std::variant<Value, Failure> graphql_repository(const Reply& reply) {
  if (auto failed = classify(reply)) return *failed;
  auto root = parse(reply.body);
  if (!root) return unreadable();
  // Only the first error is looked at. A GraphQL reply may hold errors and usable data together,
  // so an error of an unknown type doesn't end the read here.
  if (const Value* error = at(*root, "/errors/0")) {
    if (auto failed = graphql_failure(*error, reply.reset)) return *failed;
  }
  const Value* data = root->find("data");
  if (!root->is_object() || data == nullptr || !data->is_object()) return unreadable();
  const Value* repository = data->find("repository");
  if (repository == nullptr) return unreadable();
  // A null repository is GitHub's way to say there is none to see; a missing member, just above,
  // means the reply isn't what was asked for.
  if (repository->is_null()) return Failure::of(C::NotFound);
  // Copied out, since `root` ends with this function.
  return *repository;
}

std::optional<Failure> read_mutation(const Reply& reply) {
  if (auto failed = classify(reply)) return failed;
  auto root = parse(reply.body);
  if (!root) return unreadable();
  // An empty "errors" array has no item 0 and so counts as success. The data of a successful
  // mutation isn't looked at.
  if (const Value* error = at(*root, "/errors/0")) {
    if (auto failed = graphql_failure(*error, reply.reset)) return failed;
    // Unlike in a query, an error of an unknown type still fails the act, with GitHub's message
    // shown.
    const std::string* message = string_at(*error, "/message");
    return Failure::said(C::Unprocessable,
                         display_text(message ? *message : "forbidden", kMessageLimit));
  }
  return std::nullopt;
}

std::optional<Failure> read_rest_act(const Reply& reply) {
  // These three statuses have a meaning of their own for an act, so they are taken out before
  // `classify`, which would report them as just another status.
  switch (reply.status) {
  case 405:
    return Failure::said(C::NotMergeable, said(reply.body));
  case 409:
    return Failure::of(C::HeadMoved);
  case 422:
    return Failure::said(C::Unprocessable, said(reply.body));
  default:
    return classify(reply);
  }
}

// No failure means the act is done. A Forbidden failure gets the missing permission added, as in
// "forbidden; a token needs Contents: write"; other failures, an SSO demand among them, pass
// unchanged.
Outcome with_hint(std::optional<Failure> failed, std::string_view permission) {
  if (!failed) return Answer{answer::Acted{}};
  if (failed->code == C::Forbidden) {
    failed->message = fmt::format("{}; a token needs {}", failed->message, permission);
  }
  return *failed;
}

bool repository_name(std::string_view name) {
  // "." and ".." consist of allowed characters, so they need a test of their own.
  return !name.empty() && name.size() <= 100 && name != "." && name != ".." &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
         });
}

// None covers a null repository as well as an owner or name that fails its check. The callers keep
// the pull request either way, just without a head repository.
std::optional<std::string> head_repository(const Value& node) {
  const Value* repo = node.find("headRepository");
  if (repo == nullptr || !repo->is_object()) return std::nullopt;
  const std::string* owner = string_at(*repo, "/owner/login");
  const std::string* name = string_at(*repo, "/name");
  if (owner == nullptr || name == nullptr || !core::forge::valid_github_owner(*owner) ||
      !repository_name(*name)) {
    return std::nullopt;
  }
  return *owner + "/" + *name;
}

std::optional<std::string> author(const Value& node) {
  const std::string* login = string_at(node, "/author/login");
  if (login == nullptr) return std::nullopt;
  std::string_view bare = *login;
  // The suffix is taken off for the check only: "helper[bot]" is checked as "helper" and returned
  // as "helper[bot]".
  while (bare.ends_with("[bot]"))
    bare.remove_suffix(5);
  if (!core::forge::valid_github_owner(bare)) return std::nullopt;
  return *login;
}

// Both commit ids, the number, the title, the update time and both branch names are required;
// without one of them the result is none and the list goes on without this pull request. Head
// repository and author may be missing, and the draft flag and the counts fall back to false and
// 0.
std::optional<PullRequest> pull_request(const Value& node) {
  PullRequest p;
  const std::string* head = commit_id(node, "/headRefOid");
  const std::string* base = commit_id(node, "/baseRefOid");
  if (head == nullptr || base == nullptr) return std::nullopt;
  p.head = *head;
  p.base = *base;
  p.head_repository = head_repository(node);
  const auto number = positive(node, "number");
  if (!number) return std::nullopt;
  p.number = *number;
  const std::string* title = string_at(node, "/title");
  if (title == nullptr) return std::nullopt;
  p.title = display_text(*title, kTitleLimit);
  p.author = author(node);
  p.draft = flag(node, "isDraft");
  const std::string* updated = string_at(node, "/updatedAt");
  const auto time = updated ? parse_time(*updated) : std::nullopt;
  if (!time) return std::nullopt;
  p.updated = *time;
  const std::string* head_branch = branch_at(node, "/headRefName");
  const std::string* base_branch = branch_at(node, "/baseRefName");
  if (head_branch == nullptr || base_branch == nullptr) return std::nullopt;
  p.head_branch = *head_branch;
  p.base_branch = *base_branch;
  p.added = count(node, "additions");
  p.removed = count(node, "deletions");
  p.files = count(node, "changedFiles");
  return p;
}

// A state not known here becomes Unknown instead of making the entry fail.
Status status_of(std::string_view state) {
  if (state == "OPEN") return Status::Open;
  if (state == "CLOSED") return Status::Closed;
  if (state == "MERGED") return Status::Merged;
  return Status::Unknown;
}

std::optional<BranchPull> branch_pull(const Value& node) {
  const std::string* state = string_at(node, "/state");
  if (state == nullptr) return std::nullopt;
  BranchPull p;
  p.status = status_of(*state);
  // A merged pull request takes its closing time from "mergedAt", the others from "closedAt". If
  // that is null, as for an open one, or isn't a valid time, `closed` stays unset and the entry is
  // still kept.
  const std::string* closing = string_at(node, *state == "MERGED" ? "/mergedAt" : "/closedAt");
  const auto number = positive(node, "number");
  const std::string* head = commit_id(node, "/headRefOid");
  if (!number || head == nullptr) return std::nullopt;
  p.number = *number;
  p.head = *head;
  p.head_repository = head_repository(node);
  const std::string* base_branch = branch_at(node, "/baseRefName");
  if (base_branch == nullptr) return std::nullopt;
  p.base_branch = *base_branch;
  if (closing != nullptr) p.closed = parse_time(*closing);
  return p;
}

std::optional<ChangedFile> changed_file(const Value& node) {
  const std::string* path = relative_path(node, "/filename");
  const std::string* status = string_at(node, "/status");
  if (path == nullptr || status == nullptr) return std::nullopt;
  ChangedFile f;
  f.path = *path;
  // Every status besides "added" and "removed" is shown as modified, "renamed" included; a rename
  // is told by `previous` instead.
  f.status = *status == "added" ? "added" : *status == "removed" ? "deleted" : "modified";
  // The old path is kept only if it is valid and differs from the new one, so a set `previous`
  // always means another path.
  if (const std::string* previous = relative_path(node, "/previous_filename");
      previous != nullptr && *previous != *path) {
    f.previous = *previous;
  }
  f.added = count(node, "additions");
  f.removed = count(node, "deletions");
  return f;
}

// May return fewer files than there are nodes, so whoever needs to know if GitHub's list was full
// has to count the nodes, as `read` does.
std::vector<ChangedFile> changed_files(const Value::Array& nodes) {
  std::vector<ChangedFile> files;
  for (const Value& node : nodes)
    if (auto f = changed_file(node)) files.push_back(std::move(*f));
  return files;
}

// Side n of a texts reply: a blob, nothing at that commit and path, or a failure of the whole.
std::variant<std::optional<Blob>, Failure> read_side(const Value& repository, std::size_t n) {
  // The reply names its sides "e0", "e1" and so on. A missing name makes the reply unreadable,
  // while a null says that nothing is at that commit and path.
  const Value* side = repository.find(fmt::format("e{}", n));
  if (side == nullptr) return unreadable();
  if (side->is_null()) return std::optional<Blob>();
  const std::string* oid = side->is_object() ? commit_id(*side, "/oid") : nullptr;
  if (oid == nullptr) return unreadable();
  Blob blob;
  blob.id = *oid;
  const std::string* type = string_at(*side, "/__typename");
  // Something other than a blob, such as a directory's tree, keeps its id and the mark; size and
  // text don't apply to it.
  if (type == nullptr || *type != "Blob") {
    blob.not_a_file = true;
    return std::optional<Blob>(std::move(blob));
  }
  if (const Value* size = side->find("byteSize");
      size != nullptr && size->type() == Value::Type::Number &&
      size->as_number().kind == Value::Number::Kind::Unsigned) {
    // Exactly 1048576 bytes is still allowed.
    blob.too_large = size->as_number().u > kMaxBlobText;
  }
  // Binary wins over too large, so at most one of the two marks is set: a binary file of 5 MB is
  // only binary. A truncated text counts as too large whatever its stated size.
  if (flag(*side, "isBinary")) {
    blob.binary = true;
    blob.too_large = false;
  } else if (flag(*side, "isTruncated")) {
    blob.too_large = true;
  }
  const std::string* text = string_at(*side, "/text");
  // Only a complete text is copied. Its length is measured again because "byteSize" may be missing
  // or not a number, and then `too_large` says nothing about it.
  if (text != nullptr && !blob.binary && !blob.too_large && text->size() <= kMaxBlobText) {
    blob.text = *text;
  }
  return std::optional<Blob>(std::move(blob));
}

Outcome read_texts(const Value& repository, std::size_t sides) {
  answer::Texts texts;
  // Blob n belongs to side n of the ask, which is why a side with nothing there is stored as an
  // empty entry and not skipped. One unreadable side fails the whole answer, and at most 32 sides
  // are read: an ask with 40 gets 32 entries.
  for (std::size_t n = 0; n < std::min<std::size_t>(sides, 32); ++n) {
    auto side = read_side(repository, n);
    if (auto* failed = std::get_if<Failure>(&side)) return *failed;
    texts.blobs.push_back(std::move(std::get<std::optional<Blob>>(side)));
  }
  return Answer{std::move(texts)};
}

// The order of the tests matters. A conflict reported by either value comes first; Ready needs
// both to agree; what is left over counts as still being checked. So "MERGEABLE" with "BLOCKED"
// gives Blocked, and "UNKNOWN" with "CLEAN" gives Checking.
Mergeability mergeability(const std::string* m, const std::string* s) {
  if (m != nullptr && *m == "CONFLICTING") return Mergeability::Conflicts;
  if (s == nullptr) return Mergeability::Checking;
  if (*s == "DIRTY") return Mergeability::Conflicts;
  if (m != nullptr && *m == "MERGEABLE" &&
      (*s == "CLEAN" || *s == "DRAFT" || *s == "UNSTABLE" || *s == "HAS_HOOKS")) {
    return Mergeability::Ready;
  }
  if (*s == "BEHIND") return Mergeability::Behind;
  if (*s == "BLOCKED") return Mergeability::Blocked;
  return Mergeability::Checking;
}

Outcome read_detail(const Value& repository) {
  if (!repository.is_object()) return Failure::of(C::NotFound);
  const Value* pull = repository.find("pullRequest");
  // Both an absent and a null pull request count as not found; a value of another type is
  // unreadable.
  if (pull == nullptr || pull->is_null()) return Failure::of(C::NotFound);
  if (!pull->is_object()) return unreadable();
  PullDetail d;
  const std::string* id = string_at(*pull, "/id");
  const std::string* head = commit_id(*pull, "/headRefOid");
  // The id and the head are what a later act on this pull request has to name, so there is no
  // detail without them.
  if (id == nullptr || !node_id(*id) || head == nullptr) return unreadable();
  d.id = *id;
  d.head = *head;
  if (flag(repository, "mergeCommitAllowed")) d.methods.push_back(MergeMethod::Merge);
  if (flag(repository, "squashMergeAllowed")) d.methods.push_back(MergeMethod::Squash);
  if (flag(repository, "rebaseMergeAllowed")) d.methods.push_back(MergeMethod::Rebase);
  if (const std::string* method = string_at(repository, "/viewerDefaultMergeMethod")) {
    std::optional<MergeMethod> m;
    if (*method == "MERGE") m = MergeMethod::Merge;
    if (*method == "SQUASH") m = MergeMethod::Squash;
    if (*method == "REBASE") m = MergeMethod::Rebase;
    // The viewer's default counts only if the repository allows it: "SQUASH" with squash merging
    // turned off leaves `default_method` unset. This relies on `methods` being filled above.
    if (m && std::find(d.methods.begin(), d.methods.end(), *m) != d.methods.end()) {
      d.default_method = m;
    }
  }
  const std::string* state = string_at(*pull, "/state");
  d.status = state ? status_of(*state) : Status::Unknown;
  d.draft = flag(*pull, "isDraft");
  d.mergeability =
      mergeability(string_at(*pull, "/mergeable"), string_at(*pull, "/mergeStateStatus"));
  const std::string* permission = string_at(repository, "/viewerPermission");
  // Taken from the viewer's role in the repository; a missing role or a lesser one such as "READ"
  // means no.
  d.can_merge = permission != nullptr &&
                (*permission == "ADMIN" || *permission == "MAINTAIN" || *permission == "WRITE");
  d.can_update = flag(*pull, "viewerCanUpdate");
  d.can_close = flag(*pull, "viewerCanClose");
  d.can_reopen = flag(*pull, "viewerCanReopen");
  d.authored = flag(*pull, "viewerDidAuthor");
  const std::string* review = string_at(*pull, "/reviewDecision");
  // GitHub sends null where no review decision applies; that and an unknown word both become None.
  d.review = review == nullptr                  ? Review::None
             : *review == "APPROVED"            ? Review::Approved
             : *review == "CHANGES_REQUESTED"   ? Review::ChangesRequested
             : *review == "REVIEW_REQUIRED"     ? Review::Required
                                                : Review::None;
  return Answer{answer::Detail{std::move(d)}};
}

Outcome read_branch(const Value& repository) {
  BranchState b;
  const std::string* id = string_at(repository, "/id");
  if (id == nullptr || !node_id(*id)) return unreadable();
  b.repository_id = *id;
  const Value* ref = repository.find("ref");
  if (ref == nullptr) return unreadable();
  // A null ref means the branch doesn't exist: `head` stays unset and the pull requests are still
  // read. A ref that is there must have a valid commit id.
  if (!ref->is_null()) {
    const std::string* head = commit_id(*ref, "/target/oid");
    if (head == nullptr) return unreadable();
    b.head = *head;
  }
  const Value* nodes = at(repository, "/pullRequests/nodes");
  if (nodes == nullptr || !nodes->is_array()) return unreadable();
  // Looks at the first five nodes, not at the first five good ones, so a bad node among them makes
  // the list shorter.
  for (std::size_t i = 0; i < std::min<std::size_t>(nodes->as_array().size(), 5); ++i)
    if (auto p = branch_pull(nodes->as_array()[i])) b.pulls.push_back(std::move(*p));
  // Optional: without a usable name the answer just has no default branch.
  if (const std::string* name = string_at(repository, "/defaultBranchRef/name");
      name != nullptr && branch_text(*name)) {
    b.default_branch = *name;
  }
  return Answer{answer::Branch{std::move(b)}};
}

// Runs `read` only on a repository that was really found. The repository lives in this function,
// so `read` must copy what it keeps and return no pointer into it.
template <class F> Outcome query(const Reply& reply, F&& read) {
  auto repository = graphql_repository(reply);
  if (auto* failed = std::get_if<Failure>(&repository)) return *failed;
  return read(std::get<Value>(repository));
}

} // namespace

std::optional<Failure> classify(const Reply& reply) {
  const auto s = reply.status;
  if (s >= 200 && s <= 299) return std::nullopt;
  if (s == 401) return Failure::of(C::Refused);
  // A 403 has several meanings, tested from the most specific on: a used-up rate limit, then a
  // demand for single sign-on, and last a plain refusal with GitHub's message. A 429 below is a
  // rate limit whatever the remaining count.
  if (s == 403 && reply.remaining == 0u) return Failure::rate_limited(reply.reset);
  if (s == 403 && reply.sso) return Failure::of(C::SsoRequired);
  if (s == 403) return Failure::said(C::Forbidden, said(reply.body));
  if (s == 404) return Failure::of(C::NotFound);
  if (s == 429) return Failure::rate_limited(reply.reset);
  return Failure::other_status(s);
}

std::string said(std::string_view body) {
  struct Said {
    std::string message;
  } said;
  json::Reader r(body);
  // A body that isn't JSON, or whose message can't be read, gives the fixed word at the end.
  // Callers use it for 403, 405 and 422 alike.
  if (r.read_struct("Said", {json::field("message", said.message)}) && r.finish()) {
    return display_text(said.message, kMessageLimit);
  }
  return "forbidden";
}

// `ask` must be the one that `reply` answers, since its type alone decides how the body is read.
// The last branch takes ask::Act without naming it, so a new alternative needs a branch of its own
// before that one.
Outcome read(const Ask& ask, const Reply& reply) {
  return std::visit(
      [&](const auto& a) -> Outcome {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ask::List>) {
          return query(reply, [](const Value& repository) -> Outcome {
            const Value* nodes = at(repository, "/pullRequests/nodes");
            if (nodes == nullptr || !nodes->is_array()) return unreadable();
            answer::List list;
            const auto& all = nodes->as_array();
            // Looks at no more than the first 100 nodes and leaves out those that `pull_request`
            // refuses.
            for (std::size_t i = 0; i < std::min<std::size_t>(all.size(), 100); ++i)
              if (auto p = pull_request(all[i])) list.pulls.push_back(std::move(*p));
            return Answer{std::move(list)};
          });
        } else if constexpr (std::is_same_v<A, ask::Compare>) {
          if (auto failed = classify(reply)) return *failed;
          auto root = parse(reply.body);
          if (!root) return unreadable();
          // The answer carries the merge base, the commit where head left the base branch, and not
          // the base named in the ask.
          const std::string* base = commit_id(*root, "/merge_base_commit/sha");
          if (base == nullptr) return unreadable();
          const Value* files = root->find("files");
          // Stands in for a missing file list, so that `list` can be a reference in both cases; it
          // has to outlive `list`.
          const Value::Array none;
          const auto& list = files != nullptr && files->is_array() ? files->as_array() : none;
          // GitHub lists at most 300 files in a comparison, so 300 entries may be a cut list and
          // only fewer prove it whole. The raw entries are counted, before `changed_files` drops
          // some.
          return Answer{answer::Compared{*base, changed_files(list), list.size() < 300}};
        } else if constexpr (std::is_same_v<A, ask::Files>) {
          if (auto failed = classify(reply)) return *failed;
          auto root = parse(reply.body);
          if (!root || !root->is_array()) return unreadable();
          // A full page of 100 raw entries means that another page may follow; 99 means this was
          // the last.
          return Answer{
              answer::Files{changed_files(root->as_array()), root->as_array().size() == 100}};
        } else if constexpr (std::is_same_v<A, ask::Texts>) {
          return query(reply, [&](const Value& repository) {
            return read_texts(repository, a.sides.size());
          });
        } else if constexpr (std::is_same_v<A, ask::Viewer>) {
          if (auto failed = classify(reply)) return *failed;
          struct User {
            std::string login;
          } user;
          json::Reader r(reply.body);
          if (!(r.read_struct("User", {json::field("login", user.login)}) && r.finish()) ||
              !core::forge::valid_github_owner(user.login)) {
            return unreadable();
          }
          return Answer{answer::Viewer{user.login}};
        } else if constexpr (std::is_same_v<A, ask::Detail>) {
          return query(reply, read_detail);
        } else if constexpr (std::is_same_v<A, ask::Branch>) {
          return query(reply, read_branch);
        } else if constexpr (std::is_same_v<A, ask::DeleteBranch>) {
          return with_hint(read_mutation(reply), "Contents: write");
        } else {
          using K = Act::Kind;
          const K kind = a.act.kind;
          // Ready and Draft are GraphQL mutations, whose failures can sit in the body of a 200
          // reply; the other kinds are REST calls judged by their status.
          if (kind == K::Ready || kind == K::Draft) {
            return with_hint(read_mutation(reply), "Pull requests: write");
          }
          return with_hint(read_rest_act(reply),
                           kind == K::Merge ? "Contents: write" : "Pull requests: write");
        }
      },
      ask);
}

} // namespace forge::github
