#pragma once
// One path a run asks to have collected when it ends, the destination name it is stored under
// (the path's final name, in its own letter case), and the checks of a collect list and of the
// destination paths a manifest records. The destination names of one run must differ even when
// letter case is ignored, so collected files never overwrite each other on a case-folding disk.

#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

inline constexpr std::size_t kMaxArtifactPath = 1024;
inline constexpr std::size_t kMaxArtifactRequests = 16;

struct ArtifactRequest {
  // Absolute, or relative to the run's working folder.
  std::string path;
  // Whether the run asks for the path to be there when it ends; written only when false.
  bool required = true;

  // The destination name: the text after the last "/" once trailing "/" are removed. Errors in
  // this order: "artifact path must contain 1 to 1024 bytes and no NUL", "artifact path cannot
  // contain '..'" (a whole ".." piece), "artifact path needs a final name" (empty or ".").
  Result<std::string> target_name() const;

  bool operator==(const ArtifactRequest&) const = default;
};

bool read_json(json::Reader& r, ArtifactRequest& out);
void write_json(json::Writer& w, const ArtifactRequest& v);

namespace artifacts {

// At most 16 requests (tested first), each with a destination name, no two names equal once
// lower-cased ("collected paths have the same destination name: <the later name as written>").
Status validate_requests(const std::vector<ArtifactRequest>& requests);

// A destination path as a manifest records it: 1 to 1024 bytes without NUL ("invalid artifact
// destination path"), relative and without "." first or ".." anywhere ("artifact destination path
// must stay under the download directory"), and canonical ("artifact destination path must be
// canonical": no doubled or trailing "/", no "." piece).
Status validate_local_path(std::string_view path);

} // namespace artifacts

} // namespace core::execution
