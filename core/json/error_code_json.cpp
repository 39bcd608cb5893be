/*
 * Reads an ErrorCode by its position in a name table and writes it through error_code_wire_name.
 */
#include "core/json/error_code_json.h"

namespace core {
namespace {
// The order must match ErrorCode, because read_json casts the index.
constexpr std::string_view kNames[] = {"terminal_not_found", "block_not_in_window", "other"};
constexpr json::Variants kErrorCode{"ErrorCode", kNames, static_cast<int>(ErrorCode::Other)};
} // namespace

bool read_json(json::Reader& r, ErrorCode& out) {
  return r.read_enum(kErrorCode, [&](json::VariantReader& v) {
    out = static_cast<ErrorCode>(v.index());
    return v.unit();
  });
}

void write_json(json::Writer& w, ErrorCode code) { w.string(error_code_wire_name(code)); }

} // namespace core
