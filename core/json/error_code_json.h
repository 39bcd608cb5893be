#pragma once
// The JSON form of ErrorCode: the strings "terminal_not_found", "block_not_in_window", "other".
// Every string the reader does not know, "other" included, reads as Other, so an unknown code
// never fails a message; the object form of a unit variant ({"other":null}) is read too.

#include "core/error/error_code.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core {

bool read_json(json::Reader& r, ErrorCode& out);
void write_json(json::Writer& w, ErrorCode code);

} // namespace core
