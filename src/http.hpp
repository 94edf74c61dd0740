// The HTTPS client layer: one GET per call on a fresh libcurl handle, nothing shared between calls.
// Certificates are always verified (there is no way to turn that off); SSL_CERT_FILE and
// SSL_CERT_DIR, when set, replace the system's trust store; proxies come from the usual
// environment variables. Redirects are followed only to https, and a transfer whose rate stays
// below 1 KiB/s for the whole stall window (60 seconds; BM_STALL_TIMEOUT_SECONDS shortens it in
// builds with test seams only) fails instead of crawling on for hours. A caller may add an overall
// deadline.
//
// The response is handed over in two steps so that callers can refuse it before touching disk:
// `on_head` runs once the final response's headers are complete (a status of 400 or above never
// reaches it: the request fails), then `on_body` receives each chunk of at most 64 KiB.
//
//   http::ResponseHandler handler{
//       .on_head = [&](const http::ResponseHead& head) -> Result<void> { ... },
//       .on_body = [&](std::span<const char> chunk) -> Result<void> { ... }};
//   auto result = http::get(url, {}, handler, {"HTTP request failed", "Failed to read from response"});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace bm::http {

// The largest chunk `on_body` receives (the transfer buffer of the handle).
inline constexpr std::size_t kChunkSize = 64 * 1024;

// Environment variable that replaces the 60-second stall limit; a test seam, not a setting, read
// only by builds with test seams.
inline constexpr const char* kStallTimeoutVariable = "BM_STALL_TIMEOUT_SECONDS";

struct ResponseHead {
  long status = 0;
  std::string content_type;  // the Content-Type header's value; empty when absent
};

struct ResponseHandler {
  std::function<Result<void>(const ResponseHead&)> on_head;
  std::function<Result<void>(std::span<const char>)> on_body;
};

// A transfer slower than this over the whole stall window fails like a stall.
inline constexpr long kLowestRateBytesPerSecond = 1024;

// The stall window: 60 seconds, or BM_STALL_TIMEOUT_SECONDS where that is set.
std::chrono::seconds stall_window();

struct GetOptions {
  std::optional<std::uint64_t> range_start;          // sends "Range: bytes={}-"
  std::optional<std::chrono::seconds> deadline;      // the whole request, connection to last byte
};

// The caller's messages around the transport's own error: `request_failed` when no acceptable
// response arrived (connection, TLS, a status of 400 or above: "http status: 404"),
// `body_failed` when the transfer broke after `on_head` accepted the response.
struct FailureMessages {
  std::string_view request_failed;
  std::string_view body_failed;
};

// Runs one GET. An error returned by a handler ends the transfer and is returned as it is.
[[nodiscard]] Result<void> get(const std::string& url, const GetOptions& options,
                               const ResponseHandler& handler, const FailureMessages& messages);

}  // namespace bm::http
