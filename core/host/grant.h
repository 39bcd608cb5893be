#pragma once
// Enrollment and signed grants as they travel in commands, events and the identity file: a
// trusted signing key, a signed grant, and the identity a host tells its windows.

#include <string>
#include <vector>

#include "core/grant/grant_key.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::grant {

// A signed grant: header, claims and signature, each base64url, joined by dots. A credential:
// never logged. Read as any string; the identity store judges it.
struct Grant {
  std::string text;
  bool operator==(const Grant &) const = default;
};

// The owners and trusted key ids a host advertises.
struct HostIdentity {
  std::vector<std::string> owners;
  std::vector<std::string> kids;
  bool operator==(const HostIdentity &) const = default;
};

bool read_json(core::json::Reader &r, Grant &v);
void write_json(core::json::Writer &w, const Grant &v);
bool read_json(core::json::Reader &r, HostIdentity &v);
void write_json(core::json::Writer &w, const HostIdentity &v);

} // namespace core::grant
