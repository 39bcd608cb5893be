/*
 * Ties the Forge values to their text and gives ForgeRepository its JSON form. The enum value is
 * the index into one name table, so the enumerators and the table must keep the same order.
 */
#include "core/forge/repository.h"

#include "core/forge/names.h"
#include "core/json/json.h"

namespace core::forge {

namespace {
constexpr std::string_view kForgeNames[] = {"github", "gitlab", "bitbucket", "unknown"};
// The 3 is the position of "unknown", which any other name reads as.
constexpr json::Variants kForge{"Forge", kForgeNames, 3};
} // namespace

std::string_view forge_name(Forge forge) { return kForgeNames[static_cast<std::size_t>(forge)]; }

bool read_json(json::Reader& r, Forge& out) { return json::read_unit_enum(r, kForge, out); }
void write_json(json::Writer& w, Forge v) { json::write_unit_enum(w, kForge, v); }

bool read_json(json::Reader& r, ForgeRepository& v) {
  return r.read_struct("ForgeRepository",
                       {json::field("forge", v.forge), json::field("site", v.site),
                        json::field("path", v.path), json::field("remote", v.remote)});
}

// These keys must stay the same as those in read_json.
void write_json(json::Writer& w, const ForgeRepository& v) {
  w.begin_object();
  w.field("forge", v.forge);
  w.field("site", v.site);
  w.field("path", v.path);
  w.field("remote", v.remote);
  w.end_object();
}

} // namespace core::forge
