// The error value every fallible operation returns: an outermost message and the chain of causes
// beneath it, innermost last. A layer wraps a lower error with its own message only where that
// layer names one (`with_context`); the root cause names what failed in the system's own words.
//
//   Result<Manifest> m = with_context(fetch_manifest(url), "Failed to fetch remote manifest");
//   if (!m) return std::unexpected(std::move(m.error()));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bm {

// The exact numbers behind a "Not enough disk space" error, kept for machine-readable output (the
// message rounds them for people).
struct SpaceShortage {
  std::string directory;
  std::uint64_t needed_bytes = 0;
  std::uint64_t free_bytes = 0;

  friend bool operator==(const SpaceShortage&, const SpaceShortage&) = default;
};

class Error {
 public:
  explicit Error(std::string message) : messages_{std::move(message)} {}

  // The outermost message only.
  const std::string& message() const { return messages_.front(); }
  // Every message, outermost first; the first is message(), the rest are the causes.
  const std::vector<std::string>& chain() const { return messages_; }

  // This error as the cause of a new outer message.
  Error wrap(std::string context) &&;

  // The chain joined by a separator, outermost first (the window's form, with ": ").
  std::string joined(std::string_view separator = ": ") const;

  // The console form: the message, then "Caused by:" and the causes, numbered when there are several.
  std::string report() const;

  // Set on a disk-space refusal anywhere in the chain; wrapping keeps it.
  const std::optional<SpaceShortage>& space_shortage() const { return space_shortage_; }
  Error with_space_shortage(SpaceShortage shortage) &&;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> messages_;
  std::optional<SpaceShortage> space_shortage_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// An error from a system call's errno, in the system's words ("No such file or directory").
Error errno_error(int error_number);
Error error_from(const std::error_code& code);

// A new error `message` caused by `cause`.
inline std::unexpected<Error> fail_with(std::string message, Error cause) {
  return std::unexpected(std::move(cause).wrap(std::move(message)));
}

template <class T>
Result<T> with_context(Result<T> result, std::string context) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).wrap(std::move(context)));
}

}  // namespace bm
