/*
 * Reads one JSON request body into an `Ask`, or into a refusal with an HTTP status and a text.
 * `read_ask` drives the rest: the `Ask` reader picks an alternative by the position of its name,
 * puts it into the variant and fills its fields in place, while nested sides, acts and merge
 * methods go through their own `read_json`. The name tables tie this together by order alone, so a
 * table, its twin with the type names and the switch or enum behind them must change together.
 */
#include "client/forge/ask.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "core/json/json.h"
#include "core/json/path_tracking.h"

namespace forge {
namespace {

namespace json = core::json;

// A name's position is the index that `read_json` switches on and that looks up kAskTypeNames:
// "files" is at 2, so it reaches case 2 and is called "Files" in messages.
constexpr std::string_view kAskNames[] = {"list",   "compare", "files",         "texts", "viewer",
                                          "detail", "branch",  "delete_branch", "act"};
// The names a reader's "struct variant Ask::Files" texts use.
constexpr std::string_view kAskTypeNames[] = {"List",   "Compare", "Files",        "Texts", "Viewer",
                                              "Detail", "Branch",  "DeleteBranch", "Act"};
constexpr json::Variants kAsk{"Ask", kAskNames};

// In the order of Act::Kind, because the reader casts the index straight to it: "merge" is at 2,
// and so is Kind::Merge.
constexpr std::string_view kActNames[] = {"ready",  "draft",   "merge",          "close",
                                          "reopen", "approve", "request_changes"};
constexpr std::string_view kActTypeNames[] = {"Ready",  "Draft",   "Merge",         "Close",
                                              "Reopen", "Approve", "RequestChanges"};
constexpr json::Variants kAct{"Act", kActNames};

constexpr std::string_view kMergeMethodNames[] = {"merge", "squash", "rebase"};
constexpr std::string_view kMergeMethodTypeNames[] = {"Merge", "Squash", "Rebase"};
constexpr json::Variants kMergeMethod{"MergeMethod", kMergeMethodNames};

// The variant's fields, from an object or an array; a bare variant name is refused.
bool fields(json::VariantReader& v, json::Reader& r, std::initializer_list<json::Field> list) {
  // A bare name has no value behind it that `read_fields` could read.
  if (v.bare()) return v.fields(list);
  return r.read_fields(json::Expected{"struct variant ", "Ask", kAskTypeNames[v.index()]},
                       std::span<const json::Field>(list.begin(), list.size()));
}

} // namespace

std::string debug_text(const Act& act) {
  const auto kind = kActTypeNames[static_cast<std::size_t>(act.kind)];
  // The other kinds leave `method` at its default, so printing it would show a method nobody
  // chose.
  if (act.kind != Act::Kind::Merge) return std::string(kind);
  return fmt::format("{}({})", kind, kMergeMethodTypeNames[static_cast<std::size_t>(act.method)]);
}

Forge forge_of(const Ask& ask) {
  return std::visit(
      [](const auto& a) {
        // Decided at compile time for each alternative; only Viewer lacks a repository. A new
        // alternative needs a `repository` or a `forge` member, or this won't compile.
        if constexpr (requires { a.repository; }) {
          return a.repository.forge;
        } else {
          return a.forge;
        }
      },
      ask);
}

bool read_json(json::Reader& r, MergeMethod& out) {
  return json::read_unit_enum(r, kMergeMethod, out);
}

void write_json(json::Writer& w, MergeMethod method) {
  json::write_unit_enum(w, kMergeMethod, method);
}

bool read_json(json::Reader& r, Side& out) {
  return r.read_struct("Side", {json::field("commit", out.commit), json::field("path", out.path)});
}

bool read_json(json::Reader& r, Act& out) {
  return r.read_enum(kAct, [&](json::VariantReader& v) {
    out.kind = static_cast<Act::Kind>(v.index());
    // Merge alone carries a value, its method; the other kinds are plain names and leave
    // `out.method` untouched.
    if (out.kind == Act::Kind::Merge) return v.value(out.method);
    return v.unit();
  });
}

bool read_json(json::Reader& r, Ask& out) {
  using json::field;
  // Each case emplaces its alternative first, so the fields are read straight into `out`. A read
  // that fails midway leaves `out` partly filled.
  return r.read_enum(kAsk, [&](json::VariantReader& v) {
    switch (v.index()) {
    case 0: {
      auto& a = out.emplace<ask::List>();
      return fields(v, r, {field("repository", a.repository)});
    }
    case 1: {
      auto& a = out.emplace<ask::Compare>();
      return fields(v, r,
                    {field("repository", a.repository), field("base", a.base),
                     field("head", a.head)});
    }
    case 2: {
      auto& a = out.emplace<ask::Files>();
      return fields(v, r,
                    {field("repository", a.repository), field("number", a.number),
                     field("page", a.page)});
    }
    case 3: {
      auto& a = out.emplace<ask::Texts>();
      return fields(v, r, {field("repository", a.repository), field("sides", a.sides)});
    }
    case 4: {
      auto& a = out.emplace<ask::Viewer>();
      return fields(v, r, {field("forge", a.forge)});
    }
    case 5: {
      auto& a = out.emplace<ask::Detail>();
      return fields(v, r, {field("repository", a.repository), field("number", a.number)});
    }
    case 6: {
      auto& a = out.emplace<ask::Branch>();
      return fields(v, r, {field("repository", a.repository), field("branch", a.branch)});
    }
    case 7: {
      auto& a = out.emplace<ask::DeleteBranch>();
      // The array form is read by position, so the order of this list is part of the format, here
      // as in the other cases.
      return fields(v, r,
                    {field("repository", a.repository), field("id", a.id),
                     field("branch", a.branch), field("head", a.head)});
    }
    default: {
      // Index 8, "act". A name added to kAskNames without a case of its own would land here too.
      auto& a = out.emplace<ask::Act>();
      return fields(v, r,
                    {field("repository", a.repository), field("number", a.number),
                     field("id", a.id), field("head", a.head), field("act", a.act),
                     field("body", a.body).defaulted()});
    }
    }
  });
}

std::variant<Ask, Refusal> read_ask(std::string_view body) {
  json::Reader r(body);
  json::PathTracking tracking(r);
  Ask ask;
  // `finish` runs only after a good read and refuses a body with something left after the ask.
  if (read_json(r, ask) && r.finish()) return ask;
  std::string detail = tracking.failure_path();
  if (!detail.empty()) detail += ": ";
  detail += r.error().text();
  if (tracking.syntax_failure()) {
    return Refusal{400, "Failed to parse the request body as JSON: " + detail};
  }
  return Refusal{422, "Failed to deserialize the JSON body into the target type: " + detail};
}

} // namespace forge
