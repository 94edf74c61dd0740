// The log filter, the line form and the two destinations. A destination is a file descriptor and
// a lock; every line is formatted in memory first and written with one locked write loop.
#include "logging.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "ascii.hpp"

namespace bm::log {
namespace {

// `owns_fd` decides whether install and reset close `fd`: true for the opened log file, false for
// standard output.
struct Destination {
  int fd = -1;
  bool owns_fd = false;
  bool colour = false;
  Filter filter;
};

// Guards `g_destination` for installs, filter checks and every write. An empty destination makes
// every event a no-op.
std::mutex g_mutex;
std::optional<Destination> g_destination;

// Case-insensitive: "WARN" and "Warn" both parse, while "warning" does not.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii::lowercase(text);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

// Letters, digits, '_', ':' and '-' only. "bm_updater::download" passes; "a.b" or a target with
// spaces makes the whole list invalid.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A directive's target covers itself and the module paths below it.
bool covers(std::string_view directive, std::string_view target) {
  // "bm_updater" covers "bm_updater" and "bm_updater::gui", but not "bm_updaterx", because the
  // rest must begin with "::".
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Loops until every byte is out, since write may take only part of the buffer. It retries on EINTR
// and hands any other errno back.
bool write_all(int fd, std::string_view data, int& error_number) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// An owned descriptor is closed under the lock before being replaced, so switching destinations
// leaves no file open.
void install(Destination destination) {
  std::lock_guard lock(g_mutex);
  if (g_destination && g_destination->owns_fd) ::close(g_destination->fd);
  g_destination = std::move(destination);
}

}  // namespace

// Items are split on commas, trimmed of spaces, and empty items are skipped. A later bare level
// replaces an earlier one. "bm_updater::download=debug,warn" gives default Warn plus one target at
// Debug.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      // A directive without "=" is a level; any other word ("warning", "off", a bare target)
      // makes the whole list invalid rather than silencing every target it does not name.
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      filter.default_level_ = *level;
      continue;
    }
    std::string_view target = item.substr(0, equals);
    auto level = parse_level(item.substr(equals + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    filter.targets_.emplace_back(std::string(target), *level);
  }
  // A list that yields nothing, such as "" or " , ", is refused, so that an empty BM_LOG falls
  // back to "info".
  if (!filter.default_level_ && filter.targets_.empty()) return std::nullopt;
  return filter;
}

Filter Filter::from_environment() {
  const char* text = std::getenv(kFilterVariable);
  if (text != nullptr) {
    if (auto filter = parse(text)) return *filter;
  }
  // "info" always parses, so this dereference cannot be empty.
  return *parse("info");
}

bool Filter::allows(Level level, std::string_view target) const {
  std::size_t best_length = 0;
  std::optional<Level> threshold = default_level_;
  bool matched = false;
  for (const auto& [name, directive_level] : targets_) {
    // The longest covering name wins, and on equal length the later directive wins. With
    // "bm_updater=warn,bm_updater::download=debug", a Debug event from "bm_updater::download" is
    // allowed but one from "bm_updater::gui" is not.
    if (covers(name, target) && (!matched || name.size() >= best_length)) {
      matched = true;
      best_length = name.size();
      threshold = directive_level;
    }
  }
  // Relies on the enum order Trace < Debug < Info < Warn < Error. No match and no default leaves
  // no threshold, so nothing is logged.
  return threshold && level >= *threshold;
}

void init_console_logging(bool quiet) {
  const char* no_colour = std::getenv("NO_COLOR");
  // A reader that goes away must not kill us with SIGPIPE; the failed write is reported instead.
  std::signal(SIGPIPE, SIG_IGN);
  install(Destination{
      .fd = STDOUT_FILENO,
      .owns_fd = false,
      .colour = no_colour == nullptr || *no_colour == '\0',
      .filter = quiet ? *Filter::parse("warn") : Filter::from_environment(),
  });
}

bool init_file_logging(const std::filesystem::path& install_dir) {
  std::filesystem::path path = install_dir / "updater.log";
  // O_TRUNC empties the previous run's log, and O_CLOEXEC keeps the descriptor out of executed
  // programs. The mode is still narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  install(Destination{.fd = fd, .owns_fd = true, .colour = false,
                      .filter = Filter::from_environment()});
  return true;
}

void reset_logging() {
  std::lock_guard lock(g_mutex);
  if (g_destination && g_destination->owns_fd) ::close(g_destination->fd);
  g_destination.reset();
}

std::string format_line(std::optional<Timestamp> time, Level level, std::string_view message,
                        bool colour) {
  std::string time_text = time ? format_log_time(*time) : "<unknown time>";
  // The level is right-aligned in five columns, so "INFO" gets a leading space. In colour the time
  // is dimmed and the level tinted.
  if (!colour) return fmt::format("{} {:>5} {}\n", time_text, level_name(level), message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m {}\n", time_text, level_colour(level),
                     level_name(level), message);
}

// Lets emit skip formatting a filtered event. write checks again under its own lock, since the
// destination may change in between.
bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  return g_destination && g_destination->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  if (!g_destination || !g_destination->filter.allows(level, target)) return;
  std::string line = format_line(now_utc(), level, message, g_destination->colour);
  int error_number = 0;
  // A failed line gets one notice on standard error, and a failure of that notice is ignored.
  if (!write_all(g_destination->fd, line, error_number)) {
    std::string notice = fmt::format("bm-updater: failed to write log line: {}\n",
                                     std::strerror(error_number));
    int ignored = 0;
    write_all(STDERR_FILENO, notice, ignored);
  }
}

}  // namespace bm::log
