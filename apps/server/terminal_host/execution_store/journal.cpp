/*
 * Turns execution receipts into journal text and reads such text back: one header line with the
 * version, then one JSON object per line. LineReader cuts a descriptor's bytes into lines, and
 * Loaded::insert files parsed lines in two maps that must agree, request to entry and run to
 * request. Lines have to be inserted in file order, because a later line for a request replaces
 * the earlier one.
 */
#include "apps/server/terminal_host/execution_store/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/json/json.h"

namespace terminal_host::execution_store {

using core::Error;

// Works on a copy, as replace_extension edits in place: "executions.jsonl" gives
// "executions.execution-key" in the same folder.
std::filesystem::path key_path(const std::filesystem::path& journal) {
  return std::filesystem::path(journal).replace_extension("execution-key");
}
std::filesystem::path legacy_path(const std::filesystem::path& journal) {
  return std::filesystem::path(journal).replace_extension("json");
}
std::filesystem::path damaged_path(const std::filesystem::path& journal) {
  return std::filesystem::path(journal).replace_extension("jsonl.damaged");
}

bool read_json(core::json::Reader& r, LogHeader& out) {
  return r.read_struct("LogHeader", {core::json::field("version", out.version)});
}

void write_json(core::json::Writer& w, const LogHeader& v) {
  w.begin_object();
  w.field("version", v.version);
  w.end_object();
}

bool read_json(core::json::Reader& r, Line& out) {
  return r.read_struct("Line", {core::json::field("fingerprint", out.fingerprint),
                                core::json::field("record", out.record)});
}

// Appends without a newline, which the caller adds.
core::Status append_line(std::string& out, const std::vector<std::uint8_t>& fingerprint,
                         const ExecutionRecord& record) {
  const std::size_t size = out.size();
  core::json::Writer w(out);
  w.begin_object();
  w.field("fingerprint", fingerprint);
  w.field("record", record);
  w.end_object();
  if (w.ok()) return core::ok();
  // Cuts off the half-written object, so the lines already gathered in `out` stay intact.
  out.resize(size);
  return w.error();
}

namespace {
bool read_receipts(core::json::Reader& r, std::map<RequestId, Line>& out) {
  out.clear();
  return r.read_map(core::json::Expected{"a map"}, [&](std::string_view key) {
    auto id = RequestId::parse(key);
    if (!id.ok()) {
      r.fail(id.error().message());
      r.place_failure();
      return false;
    }
    Line line;
    if (!r.read(line)) return false;
    out.insert_or_assign(std::move(*id), std::move(line));
    return true;
  });
}
} // namespace

bool read_json(core::json::Reader& r, LegacyFile& out) {
  return r.read_struct("LegacyFile", {core::json::field("version", out.version),
                                      core::json::field("receipts", out.receipts, read_receipts)});
}

// Both checks come before either map changes, so a refused line leaves no trace. With run R filed
// under request A, a line pairing R with request B fails the first check, and one pairing A with
// run S fails the second; A with R again replaces the entry.
core::Status Loaded::insert(Line line, std::uint64_t line_bytes) {
  const RequestId request = line.record.request_id;
  const RunId run = line.record.run_id;
  if (auto known = runs.find(run); known != runs.end() && known->second != request) {
    return Error("two execution requests share a run ID");
  }
  if (auto filed = entries.find(request);
      filed != entries.end() && filed->second.record->run_id != run) {
    return Error("execution receipt changed its run ID");
  }
  runs.insert_or_assign(run, request);
  Entry entry;
  entry.fingerprint = std::make_shared<const std::vector<std::uint8_t>>(std::move(line.fingerprint));
  entry.line_bytes = line_bytes;
  entry.record = std::make_shared<const ExecutionRecord>(std::move(line.record));
  entries.insert_or_assign(request, std::move(entry));
  return core::ok();
}

// False means end of file. Call it only when the buffer is used up, since it overwrites from the
// start.
core::Result<bool> LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno).context("read execution receipts");
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

core::Result<LineReader::Read> LineReader::next(std::string& line) {
  line.clear();
  Read read;
  for (;;) {
    if (begin_ == end_ && !TRY(fill())) {
      // Bytes after the last newline make a torn line; `line` then holds that fragment, up to the
      // limit.
      read.kind = read.bytes == 0 ? Kind::End : Kind::Torn;
      return read;
    }
    const char* start = buffer_ + begin_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : end_ - begin_;
    // A line over the limit is read to its end but kept only up to the limit and one byte.
    const std::size_t room = kMaxLine + 1 > line.size() ? kMaxLine + 1 - line.size() : 0;
    line.append(start, std::min(take, room));
    // Counts dropped bytes and the newline too, so it is the line's full length in the file.
    read.bytes += take + (feed ? 1 : 0);
    begin_ += take + (feed ? 1 : 0);
    if (feed) {
      // The newline is not part of the limit: "ab" with its newline counts 3 bytes and is compared
      // as 2.
      read.kind = read.bytes - 1 > kMaxLine ? Kind::TooLong : Kind::Line;
      return read;
    }
  }
}

// One receipt that cannot be written fails the whole text; no entries give the header line alone.
core::Result<std::string>
whole_journal(const std::vector<std::pair<Fingerprint, std::shared_ptr<const ExecutionRecord>>>&
                  entries) {
  std::string out = TRY(core::json::to_string(LogHeader{}));
  out += '\n';
  for (const auto& [fingerprint, record] : entries) {
    TRY(append_line(out, *fingerprint, *record));
    out += '\n';
  }
  return out;
}

} // namespace terminal_host::execution_store
