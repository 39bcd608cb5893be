#pragma once
// The program-status records that programs report through the terminal (one record per program
// or agent), as a snapshot carries them, and the attention and summary records made from them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::terminal::program_status {

// Unknown names read as Unknown.
enum class State { Idle, Working, Done, Blocked, Error, Unknown };
enum class Kind { Permission, Question, Auth, Unknown };

struct Record {
  std::string id;
  State state = State::Unknown;
  std::optional<Kind> kind;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::uint64_t revision = 0;
  std::uint64_t command = 0;

  bool operator==(const Record&) const = default;
};

struct Summary;

// A terminal's records as one immutable value shared by every copy of a snapshot.
struct Status {
  std::uint64_t revision = 0;
  std::uint64_t command = 0;
  bool prompt = false;
  bool reset = false;
  std::vector<Record> records;

  bool operator==(const Status&) const = default;
  Summary summary() const;
};

// The record that asks for attention, nested in an attention notice.
struct Attention {
  State state = State::Unknown;
  std::optional<Kind> kind;
  std::optional<std::string> app;
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::uint16_t count = 0;

  bool operator==(const Attention&) const = default;
};

// The summary of a terminal's records carried by its catalog entry: counts per state, the highest
// revisions of finished records, and what the most recently blocked record waits for.
struct Summary {
  std::uint16_t working = 0;
  std::uint16_t blocked = 0;
  std::uint16_t done = 0;
  std::uint16_t failed = 0;
  std::optional<Kind> kind;
  std::uint64_t completion = 0;
  std::uint64_t failed_completion = 0;

  bool operator==(const Summary&) const = default;
};

} // namespace core::terminal::program_status
