/*
 * Decides per target which log level applies and writes messages to standard output through one
 * spdlog logger. Filter text is parsed into directives, a Filter picks the closest one for a
 * target, and init installs filter and logger together under a mutex. Each init also raises a
 * generation number, by which a caller can tell that a level it looked up earlier may be out of
 * date. write does not consult the filter, so the caller has to compare levels first.
 */
#include "core/log/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text/trim.h"

namespace core::log {

namespace {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A directive for "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  // An empty directive comes from a bare level and covers every target.
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// The mutex guards both the filter and the logger pointer, which stays null until init or the
// first write.
struct Global {
  std::mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

Global& global() {
  // Built on first use, so code that logs while other statics are being initialised finds it
  // ready.
  static Global g;
  return g;
}

std::atomic<std::uint64_t> generation{1};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
  case Level::Trace: return spdlog::level::trace;
  case Level::Debug: return spdlog::level::debug;
  case Level::Info: return spdlog::level::info;
  case Level::Warn: return spdlog::level::warn;
  case Level::Error: return spdlog::level::err;
  case Level::Off: break;
  }
  return spdlog::level::off;
}

// The _mt sinks do their own locking, which is needed because write logs after releasing the
// global mutex.
std::shared_ptr<spdlog::logger> make_logger(bool color) {
  std::shared_ptr<spdlog::logger> logger;
  if (color) {
    logger = std::make_shared<spdlog::logger>(
        "calloverdine", std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  } else {
    logger = std::make_shared<spdlog::logger>(
        "calloverdine", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  // The Z is literal text and holds only because the pattern is set to UTC.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace); // the filter decides, per target
  // Flushes after each message, so lines are not left in a buffer if the process dies.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

} // namespace

// One bad part rejects the whole text, while empty parts are skipped. "info, net=debug" gives {"",
// Info} and {"net", Debug}; a lone "," gives nothing and is refused.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = core::text::trim_blanks(text.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      // Without '=' the part must be a level, so a target name alone is refused.
      if (eq == std::string_view::npos) {
        const auto level = parse_level(part);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      } else {
        const std::string_view target = core::text::trim_blanks(part.substr(0, eq));
        const auto level = parse_level(core::text::trim_blanks(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

Level Filter::level_for(std::string_view target) const {
  // Without a bare level, targets no directive covers are off, as an explicit list asks.
  Level level = Level::Off;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives_) {
    // The longest covering directive wins, and of two equally long ones the later. With
    // "info,net=warn,net::http=debug", net::http::client gets debug, net::dns gets warn and ui
    // gets info.
    if (covers(d.target, target) && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

// A null value and one that does not parse both end in the default-constructed Filter, without an
// error.
Filter filter_from_env(const char* value) {
  if (value) {
    if (auto directives = parse_filter(value)) return Filter(std::move(*directives));
  }
  return Filter();
}

void init(Filter filter, bool color) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.filter = std::move(filter);
  g.logger = make_logger(color);
  // Raised once the new filter is in place, so whoever sees the new number and then calls
  // level_for gets the new filter.
  generation.fetch_add(1, std::memory_order_acq_rel);
}

void init() {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as not set.
  init(filter_from_env(std::getenv("SPDLOG_LEVEL")), !(no_color && *no_color));
}

std::uint64_t filter_generation() { return generation.load(std::memory_order_acquire); }

Level level_for(std::string_view target) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.filter.level_for(target);
}

void write(std::string_view target, Level level, std::string_view message) {
  // The pointer is copied under the lock and used outside it: slow output does not hold the mutex,
  // and the copy keeps the logger alive if init replaces it meanwhile.
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    // A message written before init gets a logger without colour.
    if (!g.logger) g.logger = make_logger(false);
    logger = g.logger;
  }
  // The message is passed as an argument, so braces in it are not taken as format fields.
  logger->log(to_spdlog(level), "{}: {}", target, message);
}

} // namespace core::log
