// The records that events carry for worktrees, history, files, workflow sources, Kamal, forges and
// execution output: what each reader requires or fills in and what each writer leaves out.

#include "core/executions/stream_availability.h"
#include "core/files/records.h"
#include "core/forge/repository.h"
#include "core/history/records.h"
#include "core/kamal/records.h"
#include "core/workflow_sources/records.h"
#include "core/worktrees/records.h"

#include "core/tests/support/json_cases.h"

namespace core {
namespace {

using json::testing::check_cases;

// Each case pairs an input with either the JSON written back after reading it or the text of the
// refusal. Records can be given as objects or as arrays in field order.
TEST(EventRecords, Worktrees) {
  using namespace worktrees;
  // In the array form the inner ["/w"] is a worktree with only its path; the fields after it are
  // filled in. False, null and empty lists are not written back, but a commit time of -1 is a real
  // value and stays.
  check_cases<WorktreeList>({
      {R"({"worktrees":[]})", R"({"worktrees":[]})"},
      {R"([[["/w"]],"/w",false,[],[]])", R"({"worktrees":[{"path":"/w"}],"current":"/w"})"},
      {R"({"current":"/w"})", "missing field `worktrees`"},
      {R"({"worktrees":[{"path":"/w","primary":false,"locked":null,"commit_time":-1}]})",
       R"({"worktrees":[{"path":"/w","commit_time":-1}]})"},
      {R"({"worktrees":[{"branch":"b"}]})", "missing field `path`"},
  });
  // Three elements are enough although the message speaks of four: the last field may be absent,
  // the first three may not.
  check_cases<WorktreeChanges>({
      {R"([1,2,3])", R"({"files":1,"added":2,"removed":3})"},
      {R"({"files":1,"added":2})", "missing field `removed`"},
      {R"([1,2])", "invalid length 2, expected struct WorktreeChanges with 4 elements"},
  });
  // Zero counts are required and written here, unlike in BranchSummary, where they are left out;
  // only a false gone disappears.
  check_cases<WorktreeUpstream>({
      {R"({"name":"o/b","ahead":0,"behind":0,"gone":false})",
       R"({"name":"o/b","ahead":0,"behind":0})"},
      {R"({"name":"o/b","ahead":0})", "missing field `behind`"},
  });
  check_cases<BranchSummary>({
      {R"({"branch":"b","base":"main","ahead":0,"behind":0,"changes":null})",
       R"({"branch":"b","base":"main"})"},
      {R"(["b"])", "invalid length 1, expected struct BranchSummary with 5 elements"},
  });
  // No field of the outer record is required, so an empty object and an empty array both read.
  // Once a branch is given, its own required fields apply, and the same holds for the tracks
  // record inside it.
  check_cases<RemovalCheck>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"terminals":0,"branch":{"name":"b","tip":"t","unmerged":0,"remotes":false}})",
       R"({"branch":{"name":"b","tip":"t"}})"},
      {R"({"branch":{"name":"b"}})", "missing field `tip`"},
      {R"({"branch":{"name":"b","tip":"t","tracks":{"remote":"o"}}})", "missing field `name`"},
  });
  // The line counts are written even when they were absent and became 0, while the empty third
  // element is left out. 4294967296 is 2^32, one more than a u32 can hold.
  check_cases<WorktreeFile>({
      {R"({"path":"a","status":"added"})", R"({"path":"a","status":"added","added":0,"removed":0})"},
      {R"(["a","deleted","",3,4,true])",
       R"({"path":"a","status":"deleted","added":3,"removed":4,"binary":true})"},
      {R"({"path":"a"})", "missing field `status`"},
      {R"({"path":"a","status":"added","added":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
  });
  check_cases<FileTexts>({
      {"{}", "{}"},
      {R"({"head":null,"lossy":false,"index_is_folder":true})", R"({"index_is_folder":true})"},
  });
}

TEST(EventRecords, History) {
  using namespace history;
  // A kind that is not known, including a known one in the wrong case, reads as "other" instead of
  // failing, but a kind that is not a name at all is refused. An empty array reports length 1,
  // just like ["x"]: a missing name is accepted, so the refusal comes at the kind, the first
  // element that must be there. A repeated key is an error rather than the last value winning.
  check_cases<CommitRef>({
      {R"({"kind":"tag"})", R"({"kind":"tag"})"},
      {R"({"name":"x","kind":"Tag"})", R"({"name":"x","kind":"other"})"},
      {R"({"name":"x","kind":"stash"})", R"({"name":"x","kind":"other"})"},
      {R"({"kind":{"remote":null},"worktree":null})", R"({"kind":"remote"})"},
      {R"({"name":"x","kind":3})", "expected value"},
      {R"({"name":"x"})", "missing field `kind`"},
      {R"({"name":"x","kind":"head","name":"y"})", "duplicate field `name`"},
      {R"(["x"])", "invalid length 1, expected struct CommitRef with 3 elements"},
      {R"([])", "invalid length 1, expected struct CommitRef with 3 elements"},
      {R"(["x","head","/w","extra"])", "trailing characters"},
  });
  check_cases<WipRow>({
      {R"({"worktree":"/w","head":"h","branch":null})", R"({"worktree":"/w","head":"h"})"},
      {R"({"worktree":"/w"})", "missing field `head`"},
  });
  // Only the id is required; time and lane are always written, the other fields only when they
  // hold something. The lane is a u16, so 65535 passes, while 65536, -1 and 1.5 are refused.
  // Unknown keys are skipped with whatever is nested in them. The long array fills all 13 fields
  // in order, and a 14th element is refused as trailing.
  check_cases<HistoryRow>({
      {R"({"id":"a","lane":65535,"through":[],"hidden":0,"more_refs":0})",
       R"({"id":"a","time":0,"lane":65535})"},
      {R"({"id":"a","lane":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","lane":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","lane":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"id":"a","wip":null,"extra":{"deep":[1,{"x":null}]}})", R"({"id":"a","time":0,"lane":0})"},
      {R"(["a"])", R"({"id":"a","time":0,"lane":0})"},
      {R"({"id":"a","refs":[{"name":"x"}]})", "missing field `kind`"},
      {R"(7)", "invalid type: integer `7`, expected struct HistoryRow"},
      {R"(["a","s","w",-5,[{"name":"refs/heads/m","kind":"branch","worktree":"/w"}],33,2,[0],[1],[2],40,[1],{"worktree":"/w","head":"h"}])",
       R"({"id":"a","summary":"s","author":"w","time":-5,"refs":[{"name":"refs/heads/m","kind":"branch","worktree":"/w"}],"more_refs":33,"lane":2,"through":[0],"ins":[1],"outs":[2],"hidden":40,"dashed":[1],"wip":{"worktree":"/w","head":"h"}})"},
      {R"(["a","","",0,[],0,0,[],[],[],0,[],null,"extra"])",
       "trailing characters"},
      {R"({"summary":"s"})", "missing field `id`"},
  });
  // The changes must be given, and they are written even when every count is 0. They may come in
  // as an array but always go out as an object.
  check_cases<WipCounts>({
      {R"({"worktree":"/w","changes":[0,0,0]})",
       R"({"worktree":"/w","changes":{"files":0,"added":0,"removed":0},"time":0})"},
      {R"({"worktree":"/w"})", "missing field `changes`"},
      {R"({"worktree":"/w","changes":[1,2,3],"time":9,"counted":true,"terminals":[4]})",
       R"({"worktree":"/w","changes":{"files":1,"added":2,"removed":3},"time":9,"counted":true,"terminals":[4]})"},
  });
  check_cases<HistoryRef>({
      {R"(["refs/tags/v1"])", R"({"name":"refs/tags/v1"})"},
      {R"([])", "invalid length 0, expected struct HistoryRef with 1 element"},
  });
  // A signature needs its name and time. As an array, ["c"] fails with length 2 because the
  // missing email is filled in first, while ["c","",2] reads and leaves the offset at 0, which is
  // not written. An offset of -60 is kept; 2147483648 is 2^31, one above the i32 maximum.
  check_cases<CommitDetail>({
      {R"({"id":"a","author":{"name":"n","time":1},"committer":["c","e",2,-60]})",
       R"({"id":"a","author":{"name":"n","time":1},"committer":{"name":"c","email":"e","time":2,"offset":-60}})"},
      {R"(["a",["p","q"],["n","",1,0],["c"],"m"])",
       "invalid length 2, expected struct Signature with 4 elements"},
      {R"(["a",["p","q"],["n","",1,0],["c","",2],"m"])",
       R"({"id":"a","parents":["p","q"],"author":{"name":"n","time":1},"committer":{"name":"c","time":2},"message":"m"})"},
      {R"({"id":"a","author":{"name":"n"},"committer":{"name":"n","time":1}})",
       "missing field `time`"},
      {R"({"id":"a","author":{"name":"n","time":1,"offset":2147483648},"committer":{"name":"n","time":1}})",
       "invalid value: integer `2147483648`, expected i32"},
  });
  // The array order is the row first and then the id, and both must be there.
  check_cases<FoundCommit>({
      {R"([5,"a"])", R"({"row":5,"id":"a"})"},
      {R"({"row":5})", "missing field `id`"},
  });
}

TEST(EventRecords, FilesSourcesKamalAndForges) {
  check_cases<files::FileEntry>({
      {R"({"name":"a","folder":false,"link":true})", R"({"name":"a","link":true})"},
      {R"({"folder":true})", "missing field `name`"},
  });
  // The size is written even when the input had none. The edit record is optional, but one that is
  // present needs its identity.
  check_cases<files::FileText>({
      {"{}", R"({"size":0})"},
      {R"({"text":null,"edit":{"identity":"i","revision":"r","refused":null}})",
       R"({"size":0,"edit":{"identity":"i","revision":"r"}})"},
      {R"({"edit":{"revision":"r"}})", "missing field `identity`"},
  });
  // An empty head is written back as an empty text, so it stays distinct from a head that is
  // absent.
  check_cases<files::FileBase>({
      {"{}", "{}"},
      {R"({"head":"","index_is_head":true})", R"({"head":"","index_is_head":true})"},
  });
  // None of the three fields has a default, so a shorter array is refused.
  check_cases<workflow_sources::SourceEntry>({
      {R"(["a","h",3])", R"({"path":"a","hash":"h","bytes":3})"},
      {R"(["a","h"])", "invalid length 2, expected struct SourceEntry with 3 elements"},
  });
  check_cases<workflow_sources::SourceFile>({
      {R"({"path":"a","text":"t"})", "missing field `hash`"},
  });
  // A null head and an absent one read the same, and the path alone is enough in either form.
  check_cases<workflow_sources::SourceBase>({
      {R"({"path":"a","head":null})", R"({"path":"a"})"},
      {R"(["a"])", R"({"path":"a"})"},
      {"[]", "invalid length 0, expected struct SourceBase with 2 elements"},
  });
  // The two lists treat emptiness differently: empty files are dropped, but an empty agent list is
  // kept because it differs from an absent or null agent. Merging those two cases would lose that
  // difference.
  check_cases<kamal::KamalKeys>({
      {"{}", "{}"},
      {R"({"files":[],"agent":[]})", R"({"agent":[]})"},
      {R"({"agent":null})", "{}"},
      {R"({"files":[{"path":"k","present":false,"locked":true}]})",
       R"({"files":[{"path":"k","locked":true}]})"},
      {R"({"files":[{"present":true}]})", "missing field `path`"},
  });
  // An empty text is a valid value and is written back, but leaving it out is refused.
  check_cases<kamal::KamalFile>({
      {R"(["config/deploy.yml",""])", R"({"path":"config/deploy.yml","text":""})"},
      {R"(["config/deploy.yml"])", "invalid length 1, expected struct KamalFile with 2 elements"},
  });
  // An unknown forge name reads as "unknown" and is written back that way, so the original name
  // does not survive. The other three fields are kept as they are.
  check_cases<forge::ForgeRepository>({
      {R"({"forge":"gitlab","site":"gitlab.com","path":"g/p","remote":"origin"})",
       R"({"forge":"gitlab","site":"gitlab.com","path":"g/p","remote":"origin"})"},
      {R"({"forge":"gitea","site":"s","path":"p","remote":"r"})",
       R"({"forge":"unknown","site":"s","path":"p","remote":"r"})"},
      {R"({"forge":"github","site":"s","path":"p"})", "missing field `remote`"},
  });
  // A false complete is required and always written, whereas truncated and expired appear only
  // when true.
  check_cases<execution::StreamAvailability>({
      {R"({"first_offset":1,"next_offset":2,"complete":false,"truncated":false,"expired":true})",
       R"({"first_offset":1,"next_offset":2,"complete":false,"expired":true})"},
      {R"([1,2])", "invalid length 2, expected struct StreamAvailability with 5 elements"},
  });
}

} // namespace
} // namespace core
