#pragma once
// The files of the receipt store, byte for byte:
// - "executions.jsonl", the journal: the header line {"version":2}, then one line per receipt
//   version {"fingerprint":[32 numbers],"record":{receipt}}; appended to as receipts change and
//   replaced whole (through atomic_write) when it is repaired or compacted. The last line of a
//   request is its current receipt.
// - "executions.execution-key", the private key of the request fingerprints.
// - "executions.jsonl.damaged" (then ".damaged.1", ".damaged.2", ...), copies of journals found
//   damaged, kept for people and never read again.
// - "executions.json", the older whole-file store: read once to make a journal, never written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error/result.h"
#include "core/executions/execution_record.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace terminal_host::execution_store {

using core::execution::ExecutionRecord;
using core::execution::RequestId;
using core::execution::RunId;

inline constexpr std::uint32_t kJournalVersion = 2;
inline constexpr std::uint32_t kLegacyVersion = 1;
// The longest receipt line, its line feed not counted.
inline constexpr std::size_t kMaxLine = 4u << 20;
inline constexpr std::uint64_t kMaxLegacyFile = 64ull << 20;

using Fingerprint = std::shared_ptr<const std::vector<std::uint8_t>>;

// The names beside the journal.
std::filesystem::path key_path(const std::filesystem::path& journal);
std::filesystem::path legacy_path(const std::filesystem::path& journal);
std::filesystem::path damaged_path(const std::filesystem::path& journal);

struct LogHeader {
  std::uint32_t version = kJournalVersion;
};
bool read_json(core::json::Reader& r, LogHeader& out);
void write_json(core::json::Writer& w, const LogHeader& v);

// One receipt version as read from a line.
struct Line {
  std::vector<std::uint8_t> fingerprint;
  ExecutionRecord record;
};
bool read_json(core::json::Reader& r, Line& out);

// Appends one receipt version's line, without its line feed.
core::Status append_line(std::string& out, const std::vector<std::uint8_t>& fingerprint,
                         const ExecutionRecord& record);

// The older store: receipts by request id, ascending; a key given twice keeps its later value.
struct LegacyFile {
  std::uint32_t version = kLegacyVersion;
  std::map<RequestId, Line> receipts;
};
bool read_json(core::json::Reader& r, LegacyFile& out);

// One filed receipt version. `previous` is the version it replaced while this one may not be on
// disk yet, so a failed write can put the last durable version back.
struct Entry {
  Fingerprint fingerprint;
  std::shared_ptr<const ExecutionRecord> record;
  std::uint64_t ticket = 0; // 0: read from disk, durable
  std::uint64_t line_bytes = 0; // its journal line with the line feed
  std::shared_ptr<const Entry> previous;
};

// What replaying receipt lines builds: the current entry of each request and the request of
// each run.
struct Loaded {
  std::unordered_map<RequestId, Entry> entries;
  std::unordered_map<RunId, RequestId> runs;

  // Files one version; the last good line of a request wins. Errors: "two execution requests
  // share a run ID", "execution receipt changed its run ID".
  core::Status insert(Line line, std::uint64_t line_bytes);
};

// A buffered reader of the journal, one line at a time.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Kind {
    End,     // nothing more
    Line,    // a whole line, in the buffer without its line feed
    TooLong, // a whole line longer than kMaxLine; the buffer holds its start
    Torn,    // the file ended inside a line
  };
  struct Read {
    Kind kind = Kind::End;
    std::uint64_t bytes = 0; // the line's bytes, its line feed counted
  };
  // Errors of the file carry "read execution receipts".
  core::Result<Read> next(std::string& line);

private:
  core::Result<bool> fill(); // false at the end of the file

  int fd_;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The header and one line per entry: the whole journal as a rewrite puts it in place.
core::Result<std::string>
whole_journal(const std::vector<std::pair<Fingerprint, std::shared_ptr<const ExecutionRecord>>>&
                  entries);

} // namespace terminal_host::execution_store
