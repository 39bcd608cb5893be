#pragma once
// Logging: structured lines to standard output, filtered per target (the module path, such as
// "terminal_host::sessions"). The filter comes from SPDLOG_LEVEL, a comma-separated list of
// directives, each a level ("info") or a target and a level ("terminal_host::sessions=debug");
// a target directive covers its sub-modules. Unset or unparsable, the filter is "info".
//
//   namespace { const core::log::Target kLog("terminal_host::sessions"); }
//   kLog.info("terminal {} started in {}", id, folder);

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target; // empty: every target
  Level level;
  bool operator==(const Directive&) const = default;
};

// Parses directives; nullopt when any directive is invalid.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

class Filter {
public:
  Filter() : Filter(std::vector<Directive>{{"", Level::Info}}) {}
  explicit Filter(std::vector<Directive> directives);
  // The level in force for a target: that of the most specific directive covering it.
  Level level_for(std::string_view target) const;

private:
  std::vector<Directive> directives_;
};

// The filter from SPDLOG_LEVEL's value (or "info").
Filter filter_from_env(const char* value);

// Sets up the output: reads SPDLOG_LEVEL and NO_COLOR. Safe to call more than once.
void init();
// Sets up with an explicit filter and colour choice (tests, tools).
void init(Filter filter, bool color);

void write(std::string_view target, Level level, std::string_view message);

// The global filter changes rarely; each target caches its level against this generation.
std::uint64_t filter_generation();
Level level_for(std::string_view target);

class Target {
public:
  explicit constexpr Target(std::string_view name) : name_(name) {}
  Target(const Target&) = delete;

  std::string_view name() const { return name_; }
  bool enabled(Level level) const {
    const std::uint64_t gen = filter_generation();
    if (cached_generation_.load(std::memory_order_acquire) != gen) {
      cached_level_.store(static_cast<std::uint8_t>(level_for(name_)), std::memory_order_relaxed);
      cached_generation_.store(gen, std::memory_order_release);
    }
    return static_cast<std::uint8_t>(level) >= cached_level_.load(std::memory_order_relaxed);
  }

  template <class... A> void log(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (enabled(level)) write(name_, level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A> void trace(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Trace, f, std::forward<A>(a)...);
  }
  template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A> void info(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A> void warn(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A> void error(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Error, f, std::forward<A>(a)...);
  }

private:
  std::string_view name_;
  mutable std::atomic<std::uint64_t> cached_generation_{0};
  mutable std::atomic<std::uint8_t> cached_level_{0};
};

} // namespace core::log
