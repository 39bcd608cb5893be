/*
 * Derives the destination name of a path to collect and checks both collect lists and the paths
 * recorded in manifests. The tests for ".." and for canonical form share each_piece, which splits
 * on "/" and keeps empty pieces. validate_requests() builds on target_name(), so a list fails with
 * the first bad path's own error before its name is compared with the earlier ones.
 */
#include "core/executions/artifact_request.h"

#include <fmt/format.h>

#include <set>

#include "core/json/json.h"
#include "core/text/lowercase.h"

namespace core::execution {

namespace {

// Calls `piece(text)` for each text between "/" characters (empty ones included); stops early
// when it returns false.
template <class F> bool each_piece(std::string_view path, F&& piece) {
  // "a//b" yields "a", "" and "b"; "a/" yields "a" and ""; an empty path yields one empty piece.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view text =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece(text)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool has_dot_dot(std::string_view path) {
  // The callback stops the walk at the first ".." piece, which makes each_piece return false,
  // hence the negation. Names such as "a..b" or "..." are not affected.
  return !each_piece(path, [](std::string_view p) { return p != ".."; });
}

} // namespace

Result<std::string> ArtifactRequest::target_name() const {
  if (path.empty() || path.size() > kMaxArtifactPath || path.find('\0') != std::string::npos) {
    return make_error("artifact path must contain 1 to {} bytes and no NUL", kMaxArtifactPath);
  }
  // Looks at the whole path, so "a/../b" is refused although its final name would be "b".
  if (has_dot_dot(path)) return Error("artifact path cannot contain '..'");
  std::string_view rest = path;
  // A path made only of "/" ends up empty here and fails the final-name test below.
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  const std::size_t slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == ".") return Error("artifact path needs a final name");
  return std::string(name);
}

bool read_json(json::Reader& r, ArtifactRequest& v) {
  // `required` may be missing because the writer leaves it out when it is true.
  return r.read_struct("ArtifactRequest", {
                                              json::field("path", v.path),
                                              json::field("required", v.required).defaulted(),
                                          });
}

void write_json(json::Writer& w, const ArtifactRequest& v) {
  w.begin_object();
  w.field("path", v.path);
  if (!v.required) w.field("required", false);
  w.end_object();
}

namespace artifacts {

Status validate_requests(const std::vector<ArtifactRequest>& requests) {
  if (requests.size() > kMaxArtifactRequests) {
    return make_error("a run may collect at most {} paths", kMaxArtifactRequests);
  }
  std::set<std::string> seen;
  for (const ArtifactRequest& request : requests) {
    std::string name = TRY(request.target_name());
    // "out/Log" and "tmp/log/" both become "log", so the second is refused; the error shows the
    // name before lower-casing.
    if (!seen.insert(text::unicode_lowercase(name)).second) {
      return Error("collected paths have the same destination name: " + name);
    }
  }
  return ok();
}

Status validate_local_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxArtifactPath || path.find('\0') != std::string_view::npos) {
    return Error("invalid artifact destination path");
  }
  // ".hidden" passes, since only "." itself or a leading "./" is meant. A "." piece further in, as
  // in "a/./b", is left to the canonical test.
  if (path.front() == '/' || path == "." || path.starts_with("./") || has_dot_dot(path)) {
    return Error("artifact destination path must stay under the download directory");
  }
  // Rebuilds the path from its meaningful pieces and compares: "a//b/" becomes "a/b", which
  // differs from the input and is refused. The callback returns true throughout so that the whole
  // path is visited.
  std::string joined;
  each_piece(path, [&](std::string_view piece) {
    if (piece.empty() || piece == ".") return true;
    if (!joined.empty()) joined += '/';
    joined += piece;
    return true;
  });
  if (joined != path) return Error("artifact destination path must be canonical");
  return ok();
}

} // namespace artifacts

} // namespace core::execution
