/*
 * Turns the outcome of a forge ask into compact JSON, appended to a caller's string. Control runs
 * from the outcome to its answer or failure, then to the writers of the records inside, each
 * nesting in the object its caller has opened. Enum values become text through tables indexed by
 * the enumerator, so the tables and the enums must keep the same order. The single Writer carries
 * the nesting state, so each begin call needs its matching end call.
 */
#include "client/forge/answer.h"

#include <array>

#include "core/json/json.h"

namespace forge {
namespace {

namespace json = core::json;

// The position in each table is the enumerator's value: Status::Merged is 2 and gives "merged".
// Reordering an enum without its table would silently write wrong names.
constexpr std::string_view kStatusNames[] = {"open", "closed", "merged", "unknown"};
constexpr std::string_view kReviewNames[] = {"approved", "changes_requested", "required", "none"};
constexpr std::string_view kMergeabilityNames[] = {"ready", "conflicts", "behind", "blocked",
                                                   "checking"};
constexpr std::string_view kFailureNames[] = {
    "no_token", "cli",       "refused", "sso_required", "not_found",  "rate_limited", "forbidden",
    "offline",  "too_large", "unreadable", "status",    "not_kept",   "not_disconnected",
    "gateway",  "gateway_too_old", "unsupported", "head_moved", "not_mergeable", "unprocessable"};
// Catches a failure name added or dropped without its code, but not two names swapped. It measures
// against Unprocessable, so that must remain the last enumerator.
static_assert(std::size(kFailureNames) == static_cast<std::size_t>(Failure::Code::Unprocessable) + 1);

// There is no range check, so the value must be a declared enumerator of the enum that the table
// belongs to.
template <class E, std::size_t N> std::string_view name_of(const std::string_view (&names)[N], E v) {
  return names[static_cast<std::size_t>(v)];
}

} // namespace

// These overloads let the record writers below pass an enum to field like any other value.
void write_json(json::Writer& w, Status v) { w.string(name_of(kStatusNames, v)); }
void write_json(json::Writer& w, Review v) { w.string(name_of(kReviewNames, v)); }
void write_json(json::Writer& w, Mergeability v) { w.string(name_of(kMergeabilityNames, v)); }

// The keys are written out by hand, so a member added to the struct stays out of the JSON until it
// gets a line here. The same holds for the other record writers.
void write_json(json::Writer& w, const PullRequest& v) {
  w.begin_object();
  w.field("number", v.number);
  w.field("title", v.title);
  w.field("author", v.author);
  w.field("draft", v.draft);
  w.field("updated", v.updated);
  w.field("head_branch", v.head_branch);
  w.field("head", v.head);
  w.field("head_repository", v.head_repository);
  w.field("base_branch", v.base_branch);
  w.field("base", v.base);
  w.field("added", v.added);
  w.field("removed", v.removed);
  w.field("files", v.files);
  w.end_object();
}

void write_json(json::Writer& w, const ChangedFile& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field("previous", v.previous);
  w.field("status", v.status);
  w.field("added", v.added);
  w.field("removed", v.removed);
  w.end_object();
}

void write_json(json::Writer& w, const Blob& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("text", v.text);
  w.field("binary", v.binary);
  w.field("too_large", v.too_large);
  w.field("not_a_file", v.not_a_file);
  w.end_object();
}

// Status, mergeability and review go out as names from the tables above, never as numbers.
void write_json(json::Writer& w, const PullDetail& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("status", v.status);
  w.field("draft", v.draft);
  w.field("head", v.head);
  w.field("mergeability", v.mergeability);
  w.field("methods", v.methods);
  w.field("default_method", v.default_method);
  w.field("can_merge", v.can_merge);
  w.field("can_update", v.can_update);
  w.field("can_close", v.can_close);
  w.field("can_reopen", v.can_reopen);
  w.field("authored", v.authored);
  w.field("review", v.review);
  w.end_object();
}

void write_json(json::Writer& w, const BranchPull& v) {
  w.begin_object();
  w.field("number", v.number);
  w.field("status", v.status);
  w.field("head", v.head);
  w.field("head_repository", v.head_repository);
  w.field("base_branch", v.base_branch);
  w.field("closed", v.closed);
  w.end_object();
}

// Each entry of pulls is written by the BranchPull overload above.
void write_json(json::Writer& w, const BranchState& v) {
  w.begin_object();
  w.field("repository_id", v.repository_id);
  w.field("head", v.head);
  w.field("default_branch", v.default_branch);
  w.field("pulls", v.pulls);
  w.end_object();
}

namespace {

// Writes {"name": value} for a variant whose payload is a single value.
template <class T> void variant_value(json::Writer& w, std::string_view name, const T& value) {
  w.begin_variant(name);
  w.value(value);
  w.end_variant();
}

void write_answer(json::Writer& w, const Answer& answer) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // The branches must be chosen at compile time, because the alternatives have different
        // members and a plain if would not compile for all of them.
        if constexpr (std::is_same_v<A, answer::List>) {
          variant_value(w, "list", a.pulls);
        } else if constexpr (std::is_same_v<A, answer::Compared>) {
          // The struct has no writer of its own, so its object is opened and filled here, inside
          // the variant.
          w.begin_variant("compared");
          w.begin_object();
          w.field("merge_base", a.merge_base);
          w.field("files", a.files);
          w.field("complete", a.complete);
          w.end_object();
          w.end_variant();
        } else if constexpr (std::is_same_v<A, answer::Files>) {
          w.begin_variant("files");
          w.begin_object();
          w.field("files", a.files);
          w.field("more", a.more);
          w.end_object();
          w.end_variant();
        } else if constexpr (std::is_same_v<A, answer::Texts>) {
          variant_value(w, "texts", a.blobs);
        } else if constexpr (std::is_same_v<A, answer::Viewer>) {
          variant_value(w, "viewer", a.login);
        } else if constexpr (std::is_same_v<A, answer::Detail>) {
          variant_value(w, "detail", a.detail);
        } else if constexpr (std::is_same_v<A, answer::Acted>) {
          // Acted has no data, so only its name is written.
          w.unit_variant("acted");
        } else {
          // The last branch serves answer::Branch. A new alternative without a state member would
          // fail to compile here rather than be written under the wrong name.
          variant_value(w, "branch", a.state);
        }
      },
      answer);
}

// The code decides which member of the failure is written; the others are ignored even if they are
// set.
void write_failure(json::Writer& w, const Failure& f) {
  using C = Failure::Code;
  const std::string_view name = name_of(kFailureNames, f.code);
  switch (f.code) {
  // These codes carry their message as the payload, even when it is empty.
  case C::Cli:
  case C::Forbidden:
  case C::Offline:
  case C::NotKept:
  case C::NotDisconnected:
  case C::Gateway:
  case C::NotMergeable:
  case C::Unprocessable:
    variant_value(w, name, f.message);
    return;
  // The reset time sits in an object of its own, so an unknown time still has its key:
  // {"rate_limited":{"reset":null}}.
  case C::RateLimited:
    w.begin_variant(name);
    w.begin_object();
    w.field("reset", f.reset);
    w.end_object();
    w.end_variant();
    return;
  case C::Status:
    // The payload is the bare number, so a failure made by other_status(502) ends up as
    // {"Err":{"status":502}}.
    variant_value(w, name, f.status);
    return;
  // The remaining codes are written by name alone. A new code that carries a message needs a case
  // above, or its text is dropped without a compile error.
  default:
    w.unit_variant(name);
  }
}

} // namespace

// Existing text in out is kept, and the JSON is added after it.
void write_outcome(std::string& out, const Outcome& outcome) {
  json::Writer w(out);
  if (const auto* answer = std::get_if<Answer>(&outcome)) {
    w.begin_variant("Ok");
    write_answer(w, *answer);
  } else {
    // The outcome has just two alternatives, so once it is not an Answer the get below finds a
    // Failure.
    w.begin_variant("Err");
    write_failure(w, std::get<Failure>(outcome));
  }
  // Closes whichever of Ok or Err was opened above.
  w.end_variant();
}

std::string outcome_json(const Outcome& outcome) {
  std::string out;
  write_outcome(out, outcome);
  return out;
}

} // namespace forge
