/*
 * Maps each Kamal record to and from JSON with a read_json and write_json pair. The reading side
 * binds keys to the record's members, and the writing side emits the same keys in the same order.
 * A field marked defaulted() when read is one that may be left out when written, so both halves of
 * a pair must change together.
 */
#include "core/kamal/records.h"

namespace core::kamal {

bool read_json(json::Reader& r, KamalServer& v) {
  // The order of this list matters too: a record may come as an array, whose elements carry no
  // keys, so a field put in the middle would shift those after it.
  return r.read_struct("KamalServer", {
                                          json::field("host", v.host),
                                          json::field("user", v.user).defaulted(),
                                          json::field("port", v.port).defaulted(),
                                          json::field("keys", v.keys).defaulted(),
                                          json::field("proxy", v.proxy).defaulted(),
                                      });
}

void write_json(json::Writer& w, const KamalServer& v) {
  w.begin_object();
  w.field("host", v.host);
  w.field_if_not_empty("user", v.user);
  // Tests only that a port is set, so a port of 0 is written as well; is_valid is what refuses it.
  w.field_if_some("port", v.port);
  w.field_if_not_empty("keys", v.keys);
  w.field_if_not_empty("proxy", v.proxy);
  w.end_object();
}

bool read_json(json::Reader& r, KamalAction& v) {
  return r.read_struct("KamalAction", {
                                          json::field("verb", v.verb),
                                          json::field("config", v.config).defaulted(),
                                          json::field("destination", v.destination).defaulted(),
                                          json::field("role", v.role).defaulted(),
                                          json::field("host", v.host).defaulted(),
                                          json::field("accessory", v.accessory).defaulted(),
                                          json::field("version", v.version).defaulted(),
                                      });
}

void write_json(json::Writer& w, const KamalAction& v) {
  w.begin_object();
  // Written even when empty, because the reader requires it. A rollback with only a version
  // becomes {"verb":"rollback","version":"v12"}.
  w.field("verb", v.verb);
  w.field_if_not_empty("config", v.config);
  w.field_if_not_empty("destination", v.destination);
  w.field_if_not_empty("role", v.role);
  w.field_if_not_empty("host", v.host);
  w.field_if_not_empty("accessory", v.accessory);
  w.field_if_not_empty("version", v.version);
  w.end_object();
}

bool read_json(json::Reader& r, KamalFile& v) {
  return r.read_struct("KamalFile", {json::field("path", v.path), json::field("text", v.text)});
}

void write_json(json::Writer& w, const KamalFile& v) {
  w.begin_object();
  w.field("path", v.path);
  // An empty file still gets "text":"", since a missing key would not be accepted when read.
  w.field("text", v.text);
  w.end_object();
}

bool read_json(json::Reader& r, KamalKeyFile& v) {
  return r.read_struct("KamalKeyFile", {json::field("path", v.path),
                                        json::field("present", v.present).defaulted(),
                                        json::field("locked", v.locked).defaulted()});
}

void write_json(json::Writer& w, const KamalKeyFile& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field_if_true("present", v.present);
  w.field_if_true("locked", v.locked);
  w.end_object();
}

bool read_json(json::Reader& r, KamalKeys& v) {
  return r.read_struct("KamalKeys", {json::field("files", v.files).defaulted(),
                                     json::field("agent", v.agent).defaulted()});
}

void write_json(json::Writer& w, const KamalKeys& v) {
  w.begin_object();
  // Each element is written by the KamalKeyFile overload above, which Writer::value finds by
  // argument-dependent lookup.
  w.field_if_not_empty("files", v.files);
  // Depends on presence, not content: no agent leaves the key out, while an agent without keys
  // gives "agent":[].
  w.field_if_some("agent", v.agent);
  w.end_object();
}

} // namespace core::kamal
