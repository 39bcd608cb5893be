/*
 * Gives each shared record a read_json and a write_json overload, which field lists and writers
 * pick by the type of the member. Readers return false on failure and leave the error in the
 * Reader; because they fill out in place, its contents are not to be relied on after that. Writers
 * return nothing, so a caller checks the Writer once the value is complete. Overloads for
 * DumpFormat stand in the dump namespace, the others in core::shared.
 */
#pragma once
// The JSON forms of the shared records that commands and events carry.

#include <string_view>

#include "core/error/result.h"
#include "core/json/json.h"
#include "core/shared/catalog.h"
#include "core/shared/dump.h"
#include "core/shared/host_status.h"
#include "core/shared/paths.h"
#include "core/shared/processes.h"
#include "core/shared/tunnel.h"
#include "core/shared/views.h"

namespace core::shared {

bool read_json(json::Reader& r, SessionGroup& out);
void write_json(json::Writer& w, const SessionGroup& v);
bool read_json(json::Reader& r, GitPlace& out);
void write_json(json::Writer& w, const GitPlace& v);
// Reading accepts words outside the table as "unknown"; ViewOperation and DumpFormat have no such
// fallback.
bool read_json(json::Reader& r, AgentState& out);
void write_json(json::Writer& w, AgentState v);
bool read_json(json::Reader& r, AgentTurn& out);
void write_json(json::Writer& w, const AgentTurn& v);
bool read_json(json::Reader& r, SessionInfo& out);
void write_json(json::Writer& w, const SessionInfo& v);

// ClientView is also nested in ConnectedClient and ViewControlResult, so a change to its form
// changes theirs.
bool read_json(json::Reader& r, ClientView& out);
void write_json(json::Writer& w, const ClientView& v);
bool read_json(json::Reader& r, ConnectedClient& out);
void write_json(json::Writer& w, const ConnectedClient& v);
bool read_json(json::Reader& r, ViewOperation& out);
void write_json(json::Writer& w, ViewOperation v);
bool read_json(json::Reader& r, ViewControl& out);
void write_json(json::Writer& w, const ViewControl& v);
bool read_json(json::Reader& r, ViewControlResult& out);
void write_json(json::Writer& w, const ViewControlResult& v);
bool read_json(json::Reader& r, ExecutionViewControl& out);
void write_json(json::Writer& w, const ExecutionViewControl& v);
bool read_json(json::Reader& r, ExecutionViewResult& out);
void write_json(json::Writer& w, const ExecutionViewResult& v);

bool read_json(json::Reader& r, HostStatus& out);
void write_json(json::Writer& w, const HostStatus& v);
// Flags that are off are left out, and missing flags are accepted.
bool read_json(json::Reader& r, AutomationCapabilities& out);
void write_json(json::Writer& w, const AutomationCapabilities& v);

bool read_json(json::Reader& r, TunnelTarget& out);
void write_json(json::Writer& w, const TunnelTarget& v);
// The system only reads connect requests, from a whole frame body.
bool read_json(json::Reader& r, ConnectRequest& out);
// Returns the parse error in the Result, so no Reader is needed.
Result<ConnectRequest> read_connect_request(std::string_view body);
bool read_json(json::Reader& r, SplitPlacement& out);
void write_json(json::Writer& w, const SplitPlacement& v);

bool read_json(json::Reader& r, ListeningPort& out);
void write_json(json::Writer& w, const ListeningPort& v);
bool read_json(json::Reader& r, ProcessInfo& out);
void write_json(json::Writer& w, const ProcessInfo& v);

bool read_json(json::Reader& r, PathRow& out);
void write_json(json::Writer& w, const PathRow& v);
bool read_json(json::Reader& r, FolderRow& out);
void write_json(json::Writer& w, const FolderRow& v);

} // namespace core::shared

namespace core::shared::dump {

bool read_json(json::Reader& r, DumpFormat& out);
void write_json(json::Writer& w, DumpFormat v);

} // namespace core::shared::dump
