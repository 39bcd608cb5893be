// Every ask to its GitHub request: method, path and body, the GraphQL texts byte for byte, and
// the asks refused before anything is sent.

#include "client/forge/github_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace forge {
namespace {

// Shared by nearly every case. REST paths carry "octo/app" whole, while GraphQL variables carry it
// split into owner "octo" and name "app".
const ForgeRepository kRequestRepo{Forge::GitHub, "github.com", "octo/app", "origin"};
// Parentheses matter here: braces would select the initializer-list constructor and give a
// two-character string instead of forty. The base below uses another letter, so swapped commits
// show up as a mismatch.
const std::string kRequestHead(40, 'a');
const std::string kRequestBase(40, 'b');

// Folds a request into one string so that a single comparison covers method, path and body. An ask
// that yields no request becomes "refused", which cannot be mistaken for a request because those
// have a space after the method.
std::string described(const Ask& ask) {
  const auto r = github::request(ask);
  if (!r) return "refused";
  // The conditional needs its parentheses, since + binds tighter than ?:.
  return std::string(method_name(r->method)) + " " + r->path + (r->body ? " " + *r->body : "");
}

// Pull request 7 also has the node id "PR_kw": the REST acts put the number in the path, while
// Ready and Draft send the id as a GraphQL variable. Squash is set for every kind but shows only
// in the Merge body. Leaving out the body differs from passing a blank one.
ask::Act request_act(Act::Kind kind, std::optional<std::string> body = {}) {
  return ask::Act{kRequestRepo, 7, "PR_kw", kRequestHead, Act{kind, MergeMethod::Squash}, std::move(body)};
}

TEST(ForgeGithubRequest, AsksToRequests) {
  // Stops just before the opening quote of the query text, which each expected value supplies
  // itself.
  const std::string q = R"(POST /graphql {"query":)";
  struct Case {
    Ask ask;
    std::string expected;
  };
  // Limits are pinned from both sides where it matters: page 30 is accepted, 0 and 31 are refused.
  // A commit id of 39 characters or in capitals is refused. An approval takes no body, whereas a
  // request for changes needs one that isn't blank, and its outer spaces are sent unchanged.
  const std::vector<Case> cases = {
      {ask::Viewer{Forge::GitHub}, "GET /user"},
      {ask::Viewer{Forge::GitLab}, "refused"},
      {ask::Compare{kRequestRepo, kRequestBase, kRequestHead},
       "GET /repos/octo/app/compare/" + kRequestBase + "..." + kRequestHead + "?per_page=1"},
      {ask::Compare{kRequestRepo, std::string(40, 'A'), kRequestHead}, "refused"},
      {ask::Compare{kRequestRepo, std::string(39, 'a'), kRequestHead}, "refused"},
      {ask::Files{kRequestRepo, 3, 30}, "GET /repos/octo/app/pulls/3/files?per_page=100&page=30"},
      {ask::Files{kRequestRepo, 3, 0}, "refused"},
      {ask::Files{kRequestRepo, 3, 31}, "refused"},
      {ask::Files{kRequestRepo, 0, 1}, "refused"},
      {ask::Detail{kRequestRepo, 2147483648}, "refused"},
      {ask::Texts{kRequestRepo, {}}, "refused"},
      {ask::Texts{kRequestRepo, std::vector<Side>(33, Side{kRequestHead, "a"})}, "refused"},
      {ask::Texts{kRequestRepo, {Side{kRequestHead, "a//b"}}}, "refused"},
      {ask::List{{Forge::GitHub, "GitHub.com", "octo/app", ""}}, "refused"},
      {ask::List{{Forge::GitLab, "github.com", "octo/app", ""}}, "refused"},
      {ask::List{{Forge::GitHub, "github.com", "octo/app/x", ""}}, "refused"},
      {ask::Branch{kRequestRepo, "bad..name"}, "refused"},
      {ask::DeleteBranch{kRequestRepo, std::string(201, 'I'), "main", kRequestHead}, "refused"},
      {ask::DeleteBranch{kRequestRepo, "I D", "main", kRequestHead}, "refused"},
      {request_act(Act::Kind::Merge),
       R"(PUT /repos/octo/app/pulls/7/merge {"merge_method":"squash","sha":")" + kRequestHead + R"("})"},
      {request_act(Act::Kind::Close), R"(PATCH /repos/octo/app/pulls/7 {"state":"closed"})"},
      {request_act(Act::Kind::Reopen), R"(PATCH /repos/octo/app/pulls/7 {"state":"open"})"},
      {request_act(Act::Kind::Approve),
       R"(POST /repos/octo/app/pulls/7/reviews {"event":"APPROVE","commit_id":")" + kRequestHead + R"("})"},
      {request_act(Act::Kind::Approve, "looks good"), "refused"},
      {request_act(Act::Kind::RequestChanges, "   "), "refused"},
      {request_act(Act::Kind::RequestChanges), "refused"},
      {request_act(Act::Kind::RequestChanges, std::string(65537, 'x')), "refused"},
      {request_act(Act::Kind::RequestChanges, " fix \"this\" "),
       R"(POST /repos/octo/app/pulls/7/reviews {"event":"REQUEST_CHANGES","commit_id":")" + kRequestHead +
           R"(","body":" fix \"this\" "})"},
      {request_act(Act::Kind::Ready),
       q + R"("mutation($id:ID!){markPullRequestReadyForReview(input:{pullRequestId:$id}){pullRequest{isDraft}}}","variables":{"id":"PR_kw"}})"},
      {request_act(Act::Kind::Draft),
       q + R"("mutation($id:ID!){convertPullRequestToDraft(input:{pullRequestId:$id}){pullRequest{isDraft}}}","variables":{"id":"PR_kw"}})"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(described(c.ask), c.expected) << c.expected;
  // 65536 bytes is the longest body accepted, one below the refused row above.
  EXPECT_NE(described(request_act(Act::Kind::RequestChanges, std::string(65536, 'x'))), "refused");
  // The number travels as a GraphQL Int, which is a signed 32-bit value, so 2147483647 is the last
  // that fits.
  EXPECT_NE(described(ask::Detail{kRequestRepo, 2147483647}), "refused");
}

TEST(ForgeGithubRequest, GraphqlTextsByteForByte) {
  const std::string q = R"(POST /graphql {"query":)";
  // Open pull requests only, the 100 most recently updated, with no cursor for a further page.
  EXPECT_EQ(described(ask::List{kRequestRepo}),
            q + R"("query($owner:String!,$name:String!,$first:Int!){repository(owner:$owner,name:$name){pullRequests(states:OPEN,first:$first,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{number title isDraft updatedAt author{login} headRefName headRefOid headRepository{name owner{login}} baseRefName baseRefOid additions deletions changedFiles}}}}","variables":{"owner":"octo","name":"app","first":100}})");
  // The repository's merge settings and the pull request's state come back in one answer.
  EXPECT_EQ(described(ask::Detail{kRequestRepo, 9}),
            q + R"("query($owner:String!,$name:String!,$number:Int!){repository(owner:$owner,name:$name){mergeCommitAllowed squashMergeAllowed rebaseMergeAllowed viewerDefaultMergeMethod viewerPermission pullRequest(number:$number){id state isDraft headRefOid mergeable mergeStateStatus reviewDecision viewerDidAuthor viewerCanUpdate viewerCanClose viewerCanReopen}}}","variables":{"owner":"octo","name":"app","number":9}})");
  // The prefix is added even to a name that already starts with refs/heads/, so "refs/heads/x"
  // becomes "refs/heads/refs/heads/x" in ref and stays plain in head. No state filter is sent, so
  // closed and merged pull requests count too.
  EXPECT_EQ(described(ask::Branch{kRequestRepo, "refs/heads/x"}),
            q + R"("query($owner:String!,$name:String!,$head:String!,$ref:String!,$first:Int!){repository(owner:$owner,name:$name){id defaultBranchRef{name} ref(qualifiedName:$ref){target{oid}} pullRequests(headRefName:$head,first:$first,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{number state headRefOid headRepository{name owner{login}} baseRefName mergedAt closedAt}}}}","variables":{"owner":"octo","name":"app","head":"refs/heads/x","ref":"refs/heads/refs/heads/x","first":5}})");
  // Commit ids of 64 characters, the length of SHA-256 in hex, are accepted as well as 40.
  const std::string long_head(64, 'c');
  // The expected head goes out as beforeOid, so GitHub applies the update only while the branch
  // still points there. The after value stays at forty zeros even beside a 64-character id.
  EXPECT_EQ(described(ask::DeleteBranch{kRequestRepo, "R_1", "topic", long_head}),
            q + R"("mutation($id:ID!,$ref:GitRefname!,$before:GitObjectID!,$after:GitObjectID!){updateRefs(input:{repositoryId:$id,refUpdates:[{name:$ref,beforeOid:$before,afterOid:$after}]}){clientMutationId}}","variables":{"id":"R_1","ref":"refs/heads/topic","before":")" +
                long_head + R"(","after":"0000000000000000000000000000000000000000"}})");
  // Each side gets an alias and a variable by its position, e0 then e1, holding commit, colon and
  // path. Paths therefore stay out of the query text.
  EXPECT_EQ(described(ask::Texts{kRequestRepo, {Side{kRequestHead, "src/a.c"}, Side{kRequestBase, "b"}}}),
            q + R"("query($owner:String!,$name:String!,$e0:String!,$e1:String!){repository(owner:$owner,name:$name){ e0:object(expression:$e0){...side} e1:object(expression:$e1){...side}}} fragment side on GitObject{__typename oid ...on Blob{byteSize isBinary isTruncated text}}","variables":{"owner":"octo","name":"app","e0":")" +
                kRequestHead + R"(:src/a.c","e1":")" + kRequestBase + R"(:b"}})");
}

} // namespace
} // namespace forge
