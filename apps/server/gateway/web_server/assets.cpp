/*
 * Builds the table of files to serve, makes their gzip copies and decides whether a request may
 * get one. load_assets fills the table from disk and then from the compiled texts, and returns
 * either the whole table or an error. An Asset shares out its plain bytes and has gzip() compress
 * them when a caller first wants that form. WorkbenchAssets::from_assets reduces a finished table
 * to one digest, so anything added to the table later is not covered by the revision.
 */
#include "apps/server/gateway/web_server/assets.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "apps/server/gateway/web_server/compiled_pages.h"
#include "core/storage/file_io.h"
#include "core/text/trim.h"

namespace gateway::web_server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";

struct FolderFile {
  std::string_view name;
  std::string_view content_type;
};
// Each name serves twice: as the file name in the folder and, behind a slash, as the request path.
// An Asset keeps the content type as a view, so these must stay literals or other static text.
constexpr std::array<FolderFile, 5> kFolderFiles{{
    {"index.html", kHtml},
    {"style.css", kCss},
    {"bootstrap.js", kScript},
    {"app.js", kScript},
    {"app_bg.wasm", "application/wasm"},
}};

// Only the characters of `a` are folded, so `b` must already be lower case: "GZip" matches "gzip",
// but not the other way round. Different lengths compare unequal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    return x == y;
  });
}

// One element of an Accept-Encoding value: "gzip" with any parameters but exactly "q=0".
bool element_allows_gzip(std::string_view element) {
  std::size_t semi = element.find(';');
  if (!equals_ignoring_case(core::text::trim_blanks(element.substr(0, semi)), "gzip")) return false;
  // Positions are relative to the shortened view, so `semi` is searched again after each cut. For
  // "gzip; q = 0" the parameter is trimmed to "q = 0", loses its spaces and refuses as "q=0";
  // "gzip;q=0.5" runs out of parameters and is allowed.
  while (semi != std::string_view::npos) {
    element.remove_prefix(semi + 1);
    semi = element.find(';');
    std::string parameter(core::text::trim_blanks(element.substr(0, semi)));
    std::erase(parameter, ' ');
    if (parameter == "q=0") return false;
  }
  return true;
}

} // namespace

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper; the header below replaces zlib's default one.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // zlib keeps a pointer to this header until deflate writes it, so it must outlive that call, and
  // it must be set between deflateInit2 and the first deflate. The zeroed fields and the fixed
  // `os` keep the output free of time and platform.
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&stream, &header);
  // A single deflate call has to finish the stream, so the buffer is sized for the worst case up
  // front. If room ran out, the result would not be Z_STREAM_END and the function would throw.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  // Runs before the result is checked, so that zlib's state is released on the throwing path too.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(written);
  return out;
}

std::shared_ptr<const std::string> Asset::gzipped() const {
  // If gzip throws, the flag stays unset and the next caller tries again.
  std::call_once(once_, [&] { gzip_ = std::make_shared<const std::string>(gzip(*bytes_)); });
  return gzip_;
}

core::Result<AssetTable> load_assets(const fs::path &folder) {
  AssetTable table;
  for (const FolderFile &file : kFolderFiles) {
    auto bytes = storage::read_file(folder / file.name);
    if (!bytes) {
      return std::move(bytes).error().context(fmt::format(
          "read browser asset {}; run `make web-build` first or set --web-assets", file.name));
    }
    table.emplace("/" + std::string(file.name),
                  std::make_unique<Asset>(std::make_shared<const std::string>(std::move(*bytes)),
                                          file.content_type));
  }
  // Copies the text into a string the Asset owns; the type is still held only as a view.
  const auto compiled = [&](std::string path, std::string_view text, std::string_view type) {
    table.emplace(std::move(path),
                  std::make_unique<Asset>(std::make_shared<const std::string>(text), type));
  };
  compiled("/appearance.js", pages::kAppearanceScript, kScript);
  compiled("/appearance.css", pages::kAppearanceStyle, kCss);
  // One page under two paths makes two Assets: each compresses its own copy, and both count in the
  // revision and the byte total.
  compiled("/login", pages::kAccountPage, kHtml);
  compiled("/account", pages::kAccountPage, kHtml);
  compiled("/account.js", pages::kAccountScript, kScript);
  compiled("/account.css", pages::kAccountStyle, kCss);
  return table;
}

WorkbenchAssets WorkbenchAssets::from_assets(const AssetTable &assets) {
  std::vector<std::string_view> paths;
  for (const auto &[path, asset] : assets)
    paths.push_back(path);
  // The table's own order is unspecified; without the sort, equal contents could give different
  // revisions. The views point at the table's keys, so it must not change during this call.
  std::sort(paths.begin(), paths.end());
  WorkbenchAssets out;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const std::string_view path : paths) {
    const std::string &bytes = *assets.at(std::string(path))->bytes();
    // Byte 0 stays zero and bytes 1 to 8 take the length, lowest byte last: 258 puts 2 in
    // separator[8] and 1 in separator[7]. The length marks where one file's bytes end and the next
    // path begins.
    std::array<unsigned char, 9> separator{};
    const std::uint64_t length = bytes.size();
    for (int i = 0; i < 8; ++i)
      separator[8 - i] = static_cast<unsigned char>(length >> (8 * i));
    EVP_DigestUpdate(ctx, path.data(), path.size());
    EVP_DigestUpdate(ctx, separator.data(), separator.size());
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    out.bytes += length;
  }
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  for (const unsigned char byte : digest)
    out.revision += fmt::format("{:02x}", byte);
  return out;
}

void write_json(core::json::Writer &w, const WorkbenchAssets &v) {
  w.begin_object();
  w.field("version", v.version);
  w.field("bytes", v.bytes);
  w.field("revision", v.revision);
  w.end_object();
}

bool accepts_gzip(const http::Message &message) {
  const auto [first, last] = message.equal_range(http::Field::accept_encoding);
  for (auto field = first; field != last; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    if (!http::visible_ascii(value)) continue;
    // For "br, gzip" the first comma is at 2, so "br" is tried, then " gzip" from 3, which allows
    // it. At the last element `comma` is npos and substr clamps the huge count to the end.
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      if (element_allows_gzip(value.substr(start, comma - start))) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

} // namespace gateway::web_server
