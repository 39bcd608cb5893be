/*
 * Reads and writes a grant as a bare JSON string and a host identity as an object of two lists,
 * leaving any check of the contents to others.
 */
#include "core/host/grant.h"

namespace core::grant {

bool read_json(core::json::Reader &r, Grant &v) { return r.read_string(v.text); }
void write_json(core::json::Writer &w, const Grant &v) { w.string(v.text); }

bool read_json(core::json::Reader &r, HostIdentity &v) {
  // A missing key leaves its list unchanged, empty in a fresh value.
  return r.read_struct("HostIdentity", {
                                           core::json::field("owners", v.owners).defaulted(),
                                           core::json::field("kids", v.kids).defaulted(),
                                       });
}

void write_json(core::json::Writer &w, const HostIdentity &v) {
  w.begin_object();
  w.field("owners", v.owners);
  w.field("kids", v.kids);
  w.end_object();
}

} // namespace core::grant
