/*
 * Checks a collection manifest for consistency with its own declared roots and size limits, and
 * converts its types to and from JSON. validate() recomputes each root's target from its source
 * through ArtifactRequest, gathers the lower-cased targets in a set, and then ties each entry to
 * that set by the first piece of its path, so the roots have to be handled before the entries. The
 * JSON readers only fill in fields and do not call validate(), so a manifest that has just been
 * read is still unchecked. The enums travel as text through two name tables.
 */
#include "core/executions/artifact_manifest.h"

#include <algorithm>
#include <set>

#include "core/executions/artifact_request.h"
#include "core/json/json.h"
#include "core/text/lowercase.h"

namespace core::execution {

namespace {
// The table holds no enumerator values, so a name's position is its only link to ArtifactKind: a
// reordering on one side alone would change what stored manifests mean. The same holds for
// kStatusNames and ArtifactStatus.
constexpr std::string_view kArtifactKindNames[] = {"file", "directory"};
constexpr json::Variants kArtifactKind{"ArtifactKind", kArtifactKindNames};
constexpr std::string_view kStatusNames[] = {"available", "missing", "incomplete", "rejected",
                                             "expired"};
constexpr json::Variants kStatus{"ArtifactStatus", kStatusNames};

// An absent digest fails as well. Uppercase hexadecimal is refused so that one digest has a single
// spelling and can be compared as plain text.
bool canonical_sha256(const std::optional<std::string>& digest) {
  return digest && digest->size() == 64 && std::all_of(digest->begin(), digest->end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
} // namespace

bool read_json(json::Reader& r, ArtifactKind& out) {
  return json::read_unit_enum(r, kArtifactKind, out);
}
void write_json(json::Writer& w, ArtifactKind kind) {
  json::write_unit_enum(w, kArtifactKind, kind);
}
bool read_json(json::Reader& r, ArtifactStatus& out) {
  return json::read_unit_enum(r, kStatus, out);
}
void write_json(json::Writer& w, ArtifactStatus status) {
  json::write_unit_enum(w, kStatus, status);
}

Status ArtifactManifest::validate() const {
  // Tested before the loops, so the sets below hold at most 16 targets and 128 IDs or paths.
  if (roots.size() > kMaxArtifactRoots || entries.size() > kMaxArtifactEntries) {
    return Error("artifact manifest exceeds entry limits");
  }
  // Equal times pass; only an expiry earlier than the collection is refused.
  if (expires_at_ms < collected_at_ms) return Error("artifact manifest expiry precedes collection");
  std::set<std::string> targets;
  for (const ArtifactRoot& root : roots) {
    // The name is derived again with the rule used for requests: source "out/Report/" gives
    // "Report".
    const std::string name = TRY((ArtifactRequest{root.source, root.required}.target_name()));
    // The first test is exact, so a target "report" for that source is refused. The second ignores
    // letter case, so two roots "Log" and "log" collide even though each is right by itself.
    if (name != root.target || !targets.insert(text::unicode_lowercase(root.target)).second) {
      return Error("artifact manifest has an invalid root mapping");
    }
  }
  std::set<std::uint32_t> ids;
  std::set<std::string> paths;
  std::uint64_t total = 0;
  for (const ArtifactEntry& entry : entries) {
    // Has to come first: it guarantees a path that is not empty and has no leading "/", so the
    // piece before the first "/" is a real name.
    TRY(artifacts::validate_local_path(entry.path));
    const std::string lowered = text::unicode_lowercase(entry.path);
    const std::size_t slash = entry.path.find('/');
    // For "Report/a.txt" the set is asked for "report". Without a "/" the find gives npos and
    // substr takes the whole path, which is how the entry of a root itself matches.
    if (!targets.contains(text::unicode_lowercase(entry.path.substr(0, slash)))) {
      return Error("artifact entry has no declared root");
    }
    if (!ids.insert(entry.id).second) return Error("artifact manifest repeats an ID");
    // The whole path is compared in lower case, so "out/A.txt" and "out/a.txt" count as one
    // destination.
    if (!paths.insert(lowered).second) return Error("artifact manifest repeats a destination path");
    if (entry.kind == ArtifactKind::Directory) {
      if (entry.size != 0 || entry.sha256) {
        return Error("artifact directory cannot carry file content");
      }
      // A folder adds nothing to the total and needs no digest, so the file checks below are
      // skipped.
      continue;
    }
    if (entry.size > kMaxArtifactFile) return Error("artifact file exceeds the size limit");
    if (!canonical_sha256(entry.sha256)) {
      return Error("artifact file has no canonical SHA-256 digest");
    }
    // Clamps instead of wrapping, since a wrapped sum could slip under the total limit. With the
    // present limits 128 files of 64 MiB reach 8 GiB, far from the clamp.
    total = total > UINT64_MAX - entry.size ? UINT64_MAX : total + entry.size;
  }
  if (total > kMaxArtifactTotal) return Error("artifact manifest exceeds the total size limit");
  return ok();
}

bool read_json(json::Reader& r, ArtifactRoot& v) {
  return r.read_struct("ArtifactRoot", {
                                           json::field("source", v.source),
                                           json::field("target", v.target),
                                           json::field("required", v.required),
                                           json::field("status", v.status),
                                           json::field("detail", v.detail).defaulted(),
                                       });
}

void write_json(json::Writer& w, const ArtifactRoot& v) {
  w.begin_object();
  w.field("source", v.source);
  w.field("target", v.target);
  w.field("required", v.required);
  w.field("status", v.status);
  w.field_if_some("detail", v.detail);
  w.end_object();
}

bool read_json(json::Reader& r, ArtifactEntry& v) {
  // The digest may be absent because a folder has none. A file without one is still read here and
  // is refused only by validate().
  return r.read_struct("ArtifactEntry", {
                                            json::field("id", v.id),
                                            json::field("path", v.path),
                                            json::field("kind", v.kind),
                                            json::field("size", v.size),
                                            json::field("sha256", v.sha256).defaulted(),
                                        });
}

void write_json(json::Writer& w, const ArtifactEntry& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("path", v.path);
  w.field("kind", v.kind);
  w.field("size", v.size);
  w.field_if_some("sha256", v.sha256);
  w.end_object();
}

bool read_json(json::Reader& r, ArtifactManifest& v) {
  return r.read_struct("ArtifactManifest", {
                                               json::field("collected_at_ms", v.collected_at_ms),
                                               json::field("expires_at_ms", v.expires_at_ms),
                                               json::field("roots", v.roots),
                                               json::field("entries", v.entries),
                                               json::field("complete", v.complete),
                                           });
}

void write_json(json::Writer& w, const ArtifactManifest& v) {
  w.begin_object();
  w.field("collected_at_ms", v.collected_at_ms);
  w.field("expires_at_ms", v.expires_at_ms);
  w.field("roots", v.roots);
  w.field("entries", v.entries);
  w.field("complete", v.complete);
  w.end_object();
}

} // namespace core::execution
