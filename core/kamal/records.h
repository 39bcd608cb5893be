#pragma once
// The Kamal records a window sends (the servers of a deployment it names and the `kamal` actions
// it asks to run) and those a host sends back (the project's configuration files and the SSH key
// state of a watched server).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::kamal {

// One server of a deployment, as the client names it. Empty texts mean none.
struct KamalServer {
  // The server's address or host name as ssh takes it.
  std::string host;
  std::string user;
  std::optional<std::uint16_t> port;
  // Identity files for ssh, as the client wrote them.
  std::vector<std::string> keys;
  // A jump host: an optional "user@", a host, optionally ":port".
  std::string proxy;

  bool operator==(const KamalServer&) const = default;
};

// One action of the `kamal` program. The verb travels as text; which verbs run, and which of the
// other fields a verb uses, is the Kamal service's to decide.
struct KamalAction {
  std::string verb;
  std::string config;
  std::string destination;
  std::string role;
  std::string host;
  std::string accessory;
  std::string version;

  bool operator==(const KamalAction&) const = default;
};

// One configuration file of a Kamal project; both fields required.
struct KamalFile {
  std::string path;
  std::string text;

  bool operator==(const KamalFile&) const = default;
};

// One SSH key file that reaches a server; `path` required, the marks written only when true.
struct KamalKeyFile {
  std::string path;
  bool present = false;
  // The key needs a passphrase that the agent does not hold.
  bool locked = false;

  bool operator==(const KamalKeyFile&) const = default;
};

// The SSH keys that reach one server.
struct KamalKeys {
  // Written only when not empty.
  std::vector<KamalKeyFile> files;
  // The keys the SSH agent holds; none when no agent answered. Written when present, even empty.
  std::optional<std::vector<std::string>> agent;

  bool operator==(const KamalKeys&) const = default;
};

// Objects or arrays of the fields in order; `host` and `verb` required, the rest default to
// empty and are written only when not empty.
bool read_json(json::Reader& r, KamalServer& out);
void write_json(json::Writer& w, const KamalServer& v);
bool read_json(json::Reader& r, KamalAction& out);
void write_json(json::Writer& w, const KamalAction& v);
bool read_json(json::Reader& r, KamalFile& out);
void write_json(json::Writer& w, const KamalFile& v);
bool read_json(json::Reader& r, KamalKeyFile& out);
void write_json(json::Writer& w, const KamalKeyFile& v);
bool read_json(json::Reader& r, KamalKeys& out);
void write_json(json::Writer& w, const KamalKeys& v);

} // namespace core::kamal
