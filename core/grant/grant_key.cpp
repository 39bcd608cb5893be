/*
 * Converts a key to and from JSON; both fields are written even when empty, because the reader
 * requires both.
 */
#include "core/grant/grant_key.h"

namespace core::grant {

bool read_json(json::Reader& r, GrantKey& v) {
  return r.read_struct("GrantKey",
                       {json::field("kid", v.kid), json::field("public_key", v.public_key)});
}

void write_json(json::Writer& w, const GrantKey& v) {
  w.begin_object();
  w.field("kid", v.kid);
  w.field("public_key", v.public_key);
  w.end_object();
}

} // namespace core::grant
