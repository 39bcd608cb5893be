/*
 * Turns an Ask into the single HTTP request that carries it out on GitHub, or into none when a
 * check on its values fails. The request function dispatches on the kind of ask: named first
 * splits the repository path into owner and name, then each branch checks its own values and
 * builds a REST path or a GraphQL body. Values from the ask go into GraphQL as variables, not into
 * the query text, so they cannot change its shape. The functions send nothing and keep no state
 * between calls, so equal asks give equal requests.
 */
#include "client/forge/github_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/forge/names.h"
#include "core/forge/remote.h"
#include "core/host/unicode_space.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/worktrees/checks.h"

namespace forge {

// The table follows the order of Request::Method, whose value is the index: Put is 2 and gives
// "PUT". A method added to the enum needs its name at the same position here.
std::string_view method_name(Request::Method method) {
  constexpr std::string_view kNames[] = {"GET", "POST", "PUT", "PATCH"};
  return kNames[static_cast<std::size_t>(method)];
}

namespace github {

// Sorted by last update, newest first, so when a repository has more open pull requests than
// $first, those left out are the ones untouched for longest.
const std::string_view kListQuery =
    "query($owner:String!,$name:String!,$first:Int!){repository(owner:$owner,name:$name){"
    "pullRequests(states:OPEN,first:$first,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{"
    "number title isDraft updatedAt author{login} headRefName headRefOid headRepository{name "
    "owner{login}} baseRefName baseRefOid additions deletions changedFiles}}}}";
const std::string_view kDetailQuery =
    "query($owner:String!,$name:String!,$number:Int!){repository(owner:$owner,name:$name){"
    "mergeCommitAllowed squashMergeAllowed rebaseMergeAllowed viewerDefaultMergeMethod "
    "viewerPermission pullRequest(number:$number){id state isDraft headRefOid mergeable "
    "mergeStateStatus reviewDecision viewerDidAuthor viewerCanUpdate viewerCanClose "
    "viewerCanReopen}}}";
// No state filter is given, so merged and closed pull requests come back too. A fork can have a
// branch of the same name, hence the head repository of each node. The repository's own id is the
// kind that kDeleteMutation takes.
const std::string_view kBranchQuery =
    "query($owner:String!,$name:String!,$head:String!,$ref:String!,$first:Int!){repository("
    "owner:$owner,name:$name){id defaultBranchRef{name} ref(qualifiedName:$ref){target{oid}} "
    "pullRequests(headRefName:$head,first:$first,orderBy:{field:UPDATED_AT,direction:DESC}){"
    "nodes{number state headRefOid headRepository{name owner{login}} baseRefName mergedAt "
    "closedAt}}}}";
// GitHub applies the update only while the branch still points at $before, so commits pushed in
// the meantime are not lost with it.
const std::string_view kDeleteMutation =
    "mutation($id:ID!,$ref:GitRefname!,$before:GitObjectID!,$after:GitObjectID!){updateRefs("
    "input:{repositoryId:$id,refUpdates:[{name:$ref,beforeOid:$before,afterOid:$after}]}){"
    "clientMutationId}}";
const std::string_view kReadyMutation =
    "mutation($id:ID!){markPullRequestReadyForReview(input:{pullRequestId:$id}){pullRequest{"
    "isDraft}}}";
const std::string_view kDraftMutation =
    "mutation($id:ID!){convertPullRequestToDraft(input:{pullRequestId:$id}){pullRequest{"
    "isDraft}}}";

namespace {

namespace json = core::json;
using core::worktrees::full_object_id;

// The largest signed 32-bit number, which is also the top of GraphQL's Int, the type kDetailQuery
// declares for $number.
constexpr std::uint64_t kMaxPullNumber = 2147483647;
constexpr std::size_t kMaxSides = 32;
// Counted in bytes of UTF-8, not in characters, and before any trimming.
constexpr std::size_t kMaxReviewBody = 65536;

// A JSON object written member by member, in order; strings and numbers only.
class Body {
public:
  Body& text(std::string key, std::string_view value) {
    object_.set(std::move(key), json::Value(value));
    return *this;
  }
  Body& number(std::string key, std::uint64_t value) {
    object_.set(std::move(key), json::Value(value));
    return *this;
  }
  std::string done() const { return object_.to_string(); }

private:
  json::Value object_{json::Value::Object{}};
};

// The variables must already be a serialised JSON object, such as the result of Body::done.
Request graphql(std::string_view query, std::string variables) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("query", query);
  w.key("variables");
  // Written raw because it is JSON already; as a string field it would be quoted and escaped a
  // second time.
  w.raw(variables);
  w.end_object();
  return Request{"/graphql", std::move(body), Request::Method::Post};
}

Request with_json(Request::Method method, std::string path, std::string body) {
  return Request{std::move(path), std::move(body), method};
}

Body repository_variables(const std::pair<std::string, std::string>& named) {
  Body b;
  b.text("owner", named.first).text("name", named.second);
  return b;
}

bool pull_number(std::uint64_t number) { return number >= 1 && number <= kMaxPullNumber; }

// The number, node id and head are checked for every kind of act, even where the request leaves
// one out: Close sends neither id nor head, yet is refused when either is malformed.
std::optional<Request> act_request(const ask::Act& a, const std::string& owner,
                                   const std::string& name) {
  using K = Act::Kind;
  if (!pull_number(a.number) || !node_id(a.id) || !full_object_id(a.head)) return std::nullopt;
  // Requesting changes needs a text that is more than white space; trimming serves this test alone
  // and the text is sent as written. With any other kind a text refuses the act, so it is never
  // dropped silently.
  if (a.act.kind == K::RequestChanges) {
    if (!a.body || a.body->size() > kMaxReviewBody ||
        core::host::trim_unicode_space(*a.body).empty()) {
      return std::nullopt;
    }
  } else if (a.body) {
    return std::nullopt;
  }
  const std::string pull = fmt::format("/repos/{}/{}/pulls/{}", owner, name, a.number);
  switch (a.act.kind) {
  case K::Ready:
    return graphql(kReadyMutation, Body().text("id", a.id).done());
  case K::Draft:
    return graphql(kDraftMutation, Body().text("id", a.id).done());
  case K::Merge: {
    // Indexed by the value of the merge method, so the order here must match that enum.
    constexpr std::string_view kMethods[] = {"merge", "squash", "rebase"};
    // With "sha" GitHub refuses the merge when the head has moved past the commit named in the
    // ask.
    return with_json(Request::Method::Put, pull + "/merge",
                     Body()
                         .text("merge_method", kMethods[static_cast<std::size_t>(a.act.method)])
                         .text("sha", a.head)
                         .done());
  }
  case K::Close:
    return with_json(Request::Method::Patch, pull, Body().text("state", "closed").done());
  case K::Reopen:
    return with_json(Request::Method::Patch, pull, Body().text("state", "open").done());
  case K::Approve:
    return with_json(Request::Method::Post, pull + "/reviews",
                     Body().text("event", "APPROVE").text("commit_id", a.head).done());
  case K::RequestChanges:
    return with_json(Request::Method::Post, pull + "/reviews",
                     Body()
                         .text("event", "REQUEST_CHANGES")
                         .text("commit_id", a.head)
                         .text("body", *a.body)
                         .done());
  }
  return std::nullopt;
}

} // namespace

bool node_id(std::string_view id) {
  // The empty id needs its own test, since all_of holds for an empty range. Plain ASCII ranges
  // keep the result independent of the locale.
  return !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '/' || c == '=' || c == '_';
  });
}

std::optional<std::pair<std::string, std::string>> named(const ForgeRepository& repository) {
  if (repository.forge != Forge::GitHub || repository.site != core::forge::kGitHubSite ||
      !core::forge::valid_path(Forge::GitHub, repository.path)) {
    return std::nullopt;
  }
  // Relies on valid_path having ensured a slash: without one, npos + 1 wraps to 0 and both halves
  // would be the whole path. "octo/app" gives "octo" and "app".
  const auto slash = repository.path.find('/');
  return std::pair{repository.path.substr(0, slash), repository.path.substr(slash + 1)};
}

std::optional<Request> request(const Ask& ask) {
  // Handled before the rest because this ask names a forge but no repository, which the steps
  // below need.
  if (const auto* viewer = std::get_if<ask::Viewer>(&ask)) {
    if (viewer->forge != Forge::GitHub) return std::nullopt;
    return Request{"/user", std::nullopt, Request::Method::Get};
  }
  const auto repo = named(std::visit(
      [](const auto& a) -> const ForgeRepository& {
        if constexpr (requires { a.repository; }) {
          return a.repository;
        } else {
          // Static because the lambda returns a reference, which must outlive the call.
          static const ForgeRepository kNone;
          return kNone;
        }
      },
      ask));
  if (!repo) return std::nullopt;
  const auto& owner = repo->first;
  const auto& name = repo->second;
  return std::visit(
      [&](const auto& a) -> std::optional<Request> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ask::List>) {
          return graphql(kListQuery, repository_variables(*repo).number("first", 100).done());
        } else if constexpr (std::is_same_v<A, ask::Compare>) {
          if (!full_object_id(a.base) || !full_object_id(a.head)) return std::nullopt;
          // Three dots compare the head with the merge base of the two commits, not with the base
          // itself. The page size limits the commits listed, not the total counts in the reply.
          return Request{
              fmt::format("/repos/{}/{}/compare/{}...{}?per_page=1", owner, name, a.base, a.head),
              std::nullopt, Request::Method::Get};
        } else if constexpr (std::is_same_v<A, ask::Files>) {
          // Pages count from 1; 30 pages of 100 make 3000 files, the most GitHub lists for a pull
          // request.
          if (a.number == 0 || a.page < 1 || a.page > 30) return std::nullopt;
          return Request{fmt::format("/repos/{}/{}/pulls/{}/files?per_page={}&page={}", owner,
                                     name, a.number, 100, a.page),
                         std::nullopt, Request::Method::Get};
        } else if constexpr (std::is_same_v<A, ask::Texts>) {
          // Without sides the repository selection would be empty, which is not valid GraphQL.
          if (a.sides.empty() || a.sides.size() > kMaxSides) return std::nullopt;
          std::string declarations = "$owner:String!,$name:String!";
          std::string selections;
          Body variables = repository_variables(*repo);
          // Each side gets a numbered alias and a variable of the same name, so one query reads
          // them all and the reply can be matched by index. One bad side refuses the whole ask.
          for (std::size_t n = 0; n < a.sides.size(); ++n) {
            const Side& side = a.sides[n];
            if (!full_object_id(side.commit) ||
                !core::worktrees::valid_relative_path(side.path)) {
              return std::nullopt;
            }
            declarations += fmt::format(",$e{}:String!", n);
            // Doubled braces print as single ones: for n = 1 this adds "
            // e1:object(expression:$e1){...side}".
            selections += fmt::format(" e{0}:object(expression:$e{0}){{...side}}", n);
            // Git's "commit:path" form names the file as it was in that commit.
            variables.text(fmt::format("e{}", n), side.commit + ":" + side.path);
          }
          // Only generated names are joined into this text. The size and text fields sit under "on
          // Blob", so a path that leads to a directory yields just its type and object id.
          const std::string query =
              "query(" + declarations + "){repository(owner:$owner,name:$name){" + selections +
              "}} fragment side on GitObject{__typename oid ...on Blob{byteSize isBinary "
              "isTruncated text}}";
          return graphql(query, variables.done());
        } else if constexpr (std::is_same_v<A, ask::Detail>) {
          if (!pull_number(a.number)) return std::nullopt;
          return graphql(kDetailQuery, repository_variables(*repo).number("number", a.number).done());
        } else if constexpr (std::is_same_v<A, ask::Branch>) {
          if (!core::worktrees::valid_branch_name(a.branch)) return std::nullopt;
          // The same branch is passed in two forms: "topic" for the pull request filter and
          // "refs/heads/topic" for the ref lookup.
          return graphql(kBranchQuery, repository_variables(*repo)
                                           .text("head", a.branch)
                                           .text("ref", "refs/heads/" + a.branch)
                                           .number("first", 5)
                                           .done());
        } else if constexpr (std::is_same_v<A, ask::DeleteBranch>) {
          if (!node_id(a.id) || !core::worktrees::valid_branch_name(a.branch) ||
              !full_object_id(a.head)) {
            return std::nullopt;
          }
          // The id is the repository's, not a pull request's. Forty zeros are Git's null object
          // id, which as the new value of a ref means deletion.
          return graphql(kDeleteMutation, Body()
                                              .text("id", a.id)
                                              .text("ref", "refs/heads/" + a.branch)
                                              .text("before", a.head)
                                              .text("after", std::string(40, '0'))
                                              .done());
        } else if constexpr (std::is_same_v<A, ask::Act>) {
          return act_request(a, owner, name);
        } else {
          return std::nullopt;
        }
      },
      ask);
}

} // namespace github
} // namespace forge
