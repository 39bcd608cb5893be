#pragma once
// What a browser page asks of a forge: one `forge::Ask` per request, read from the JSON body of
// a forge route. The reader checks shapes and JSON types only; the values themselves (commit
// ids, branch names, paths) are judged when the GitHub request is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/forge/repository.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace forge {

using core::forge::Forge;
using core::forge::ForgeRepository;

enum class MergeMethod { Merge, Squash, Rebase };

// One file text: a path relative to the repository's root, at a commit.
struct Side {
  std::string commit;
  std::string path;
  bool operator==(const Side&) const = default;
};

// What to do with a pull request.
struct Act {
  enum class Kind { Ready, Draft, Merge, Close, Reopen, Approve, RequestChanges };
  Kind kind = Kind::Ready;
  MergeMethod method = MergeMethod::Merge; // only for Merge
  bool operator==(const Act&) const = default;
};

// The form log lines show: "Approve", "Merge(Squash)".
std::string debug_text(const Act& act);

namespace ask {
struct List {
  ForgeRepository repository;
};
struct Compare {
  ForgeRepository repository;
  std::string base;
  std::string head;
};
struct Files {
  ForgeRepository repository;
  std::uint64_t number = 0;
  std::uint32_t page = 0;
};
struct Texts {
  ForgeRepository repository;
  std::vector<Side> sides;
};
struct Viewer {
  Forge forge = Forge::Unknown;
};
struct Detail {
  ForgeRepository repository;
  std::uint64_t number = 0;
};
struct Branch {
  ForgeRepository repository;
  std::string branch; // without "refs/heads/"
};
struct DeleteBranch {
  ForgeRepository repository;
  std::string id; // the repository's node id
  std::string branch;
  std::string head; // deleted only while the branch still ends here
};
struct Act {
  ForgeRepository repository;
  std::uint64_t number = 0;
  std::string id;   // the pull request's node id
  std::string head; // its head as the page last saw it
  ::forge::Act act;
  std::optional<std::string> body; // the review text of RequestChanges
};
} // namespace ask

using Ask = std::variant<ask::List, ask::Compare, ask::Files, ask::Texts, ask::Viewer, ask::Detail,
                         ask::Branch, ask::DeleteBranch, ask::Act>;

// The forge the ask is about: a viewer's own, else its repository's.
Forge forge_of(const Ask& ask);

// An object with one member named after the variant ("list", ..., "delete_branch", "act"), whose
// value holds the fields as an object or as an array in declaration order.
bool read_json(core::json::Reader& r, Ask& out);
bool read_json(core::json::Reader& r, Side& out);
bool read_json(core::json::Reader& r, ::forge::Act& out);
bool read_json(core::json::Reader& r, MergeMethod& out);
void write_json(core::json::Writer& w, MergeMethod method);

// A body that is not an ask, answered as a plain text with this status.
struct Refusal {
  std::uint16_t status = 0;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

// The ask in a route's JSON body, or the refusal: 400 "Failed to parse the request body as JSON:
// {detail}" for malformed JSON or a shape no ask has (two variant members, extra array values),
// 422 "Failed to deserialize the JSON body into the target type: {detail}" for well-formed JSON
// that is not an ask. {detail} is the path of the failing value ("texts.sides[1].commit"), ": ",
// and the reader's message with its place. The content type and size checks come before, in
// the gateway's body extraction.
std::variant<Ask, Refusal> read_ask(std::string_view body);

} // namespace forge
