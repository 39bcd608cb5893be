#include "core/workspace/v1.h"

#include "core/workspace/record_fields.h"

namespace core::workspace::v1 {

bool read_json(json::Reader& r, SessionLayout& v) {
  return r.read_struct("SessionLayout", {
                                            json::field("group", v.group, fields::read_group),
                                            json::field("tabs", v.tabs),
                                            json::field("panes", v.panes),
                                        });
}

} // namespace core::workspace::v1
