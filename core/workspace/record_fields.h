#pragma once
// Readers and writers of the shared records that workspace records hold (a session's group, a
// terminal's size, a managed run's id), kept beside the workspace records that use them.

#include <optional>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/catalog.h"
#include "core/shared/views.h"
#include "core/terminal/size.h"

namespace core::workspace::fields {

bool read_group(json::Reader& r, shared::SessionGroup& v);
void write_group(json::Writer& w, const shared::SessionGroup& v);

bool read_size(json::Reader& r, terminal::TerminalSize& v);
void write_size(json::Writer& w, const terminal::TerminalSize& v);

// null or a run id: "run_" and 32 lowercase hexadecimal digits.
bool read_optional_run_id(json::Reader& r, std::optional<shared::RunId>& v);

} // namespace core::workspace::fields
