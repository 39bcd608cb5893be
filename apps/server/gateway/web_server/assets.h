#pragma once
// The files the gateway serves: the five workbench files read once from the assets folder and the
// six texts compiled into the program, each compressed with gzip at most once, on the first
// request that accepts it; and their revision summary.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apps/server/gateway/http/message.h"
#include "core/error/result.h"
#include "core/json/json.h"

namespace gateway::web_server {

class Asset {
public:
  Asset(std::shared_ptr<const std::string> bytes, std::string_view content_type)
      : bytes_(std::move(bytes)), content_type_(content_type) {}

  const std::shared_ptr<const std::string> &bytes() const { return bytes_; }
  std::string_view content_type() const { return content_type_; }
  // One gzip member of the bytes (level 6, header 1F 8B 08 00 00 00 00 00 00 FF), made on the
  // first call; concurrent first callers wait for it. Blocks: call on the blocking pool.
  std::shared_ptr<const std::string> gzipped() const;

private:
  std::shared_ptr<const std::string> bytes_;
  std::string_view content_type_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const std::string> gzip_;
};

// By request path ("/index.html", "/login", ...).
using AssetTable = std::unordered_map<std::string, std::unique_ptr<Asset>>;

// Reads "index.html", "style.css", "bootstrap.js", "app.js" and "app_bg.wasm" from the folder and
// adds the compiled texts. Error: "read browser asset {name}; run `make web-build` first or set
// --web-assets" over the cause, naming the first file that cannot be read.
core::Result<AssetTable> load_assets(const std::filesystem::path &folder);

struct WorkbenchAssets {
  std::uint8_t version = 1;
  std::uint64_t bytes = 0;
  // SHA-256, in path order, of: path, a zero byte, the length (8 bytes big-endian), the bytes.
  std::string revision;

  static WorkbenchAssets from_assets(const AssetTable &assets);
};
void write_json(core::json::Writer &w, const WorkbenchAssets &v);

// Whether an Accept-Encoding field of the request allows gzip (q=0 refuses it).
bool accepts_gzip(const http::Message &message);

// One gzip member of `bytes` at level 6 with the fixed header above.
std::string gzip(std::string_view bytes);

} // namespace gateway::web_server
