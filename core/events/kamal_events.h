#pragma once
// The events of a window's Kamal block: the project's configuration (`kamal`, the block's
// number), samples of the watched servers, followed container logs (`logs`, the stream's number)
// and the output and end of `kamal` runs (`run`, the run's number).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/kamal/records.h"
#include "core/shared/catalog.h"

namespace core::shared::event {

// Answers OpenKamal with the project folder, its git place and its files, or with only `error`.
struct KamalOpened {
  static constexpr std::string_view kName = "KamalOpened";
  std::uint32_t kamal = 0;
  std::string root;
  std::optional<GitPlace> place;
  std::vector<kamal::KamalFile> files;
  std::optional<std::string> error;
  // What the host left out of `files` and why, one sentence each.
  std::vector<std::string> diagnostics;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const KamalOpened&) const = default;
};

// One sample of a watched server; `server` is its place in the WatchKamal list.
struct KamalProbe {
  static constexpr std::string_view kName = "KamalProbe";
  std::uint32_t kamal = 0;
  std::uint32_t server = 0;
  // When the sample was taken, in milliseconds since the Unix epoch.
  std::uint64_t at = 0;
  std::string output;
  std::optional<std::string> error;
  std::optional<kamal::KamalKeys> keys;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const KamalProbe&) const = default;
};

// A piece of followed log output; the last event of a stream is `ended`.
struct KamalLogLines {
  static constexpr std::string_view kName = "KamalLogLines";
  std::uint32_t logs = 0;
  std::string text;
  bool ended = false;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const KamalLogLines&) const = default;
};

// A piece of a run's output; `text` is always written, also when empty.
struct KamalRunOutput {
  static constexpr std::string_view kName = "KamalRunOutput";
  std::uint32_t run = 0;
  std::string text;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const KamalRunOutput&) const = default;
};

// The end of a run: its exit code, or why it failed; neither when a signal ended it.
struct KamalRunEnded {
  static constexpr std::string_view kName = "KamalRunEnded";
  std::uint32_t run = 0;
  std::optional<std::int32_t> code;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const KamalRunEnded&) const = default;
};

} // namespace core::shared::event
