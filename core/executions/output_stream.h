#pragma once
// The captured output streams of a managed run, and the map from stream to byte offset with which
// a watch says where each stream's output starts.

#include <cstdint>
#include <map>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::execution {

// In stream order, which is also the order of every map keyed by stream.
enum class OutputStream { Stdout, Stderr, Terminal };

inline constexpr std::string_view kOutputStreamNames[] = {"stdout", "stderr", "terminal"};
inline constexpr json::Variants kOutputStream{"OutputStream", kOutputStreamNames};

std::string_view output_stream_name(OutputStream stream);

// A stream name; any other string fails with the unknown-variant error naming the three.
bool read_json(json::Reader& r, OutputStream& out);
void write_json(json::Writer& w, OutputStream stream);

// The stream a map key names; an unknown name fails the reader with the unknown-variant error,
// placed just past the key.
bool read_stream_key(json::Reader& r, std::string_view key, OutputStream& out);

// Keys are written in stream order; on reading a key given twice keeps its later value.
using StreamOffsets = std::map<OutputStream, std::uint64_t>;

bool read_stream_offsets(json::Reader& r, StreamOffsets& out);
void write_stream_offsets(json::Writer& w, const StreamOffsets& offsets);

} // namespace core::execution
