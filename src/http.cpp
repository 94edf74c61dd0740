// One GET on libcurl's easy interface. The header callback follows each response's headers; a
// bare "\r\n" ends one response, and only the final one (not an interim 1xx, not a redirect that
// libcurl is about to follow) reaches the caller's `on_head`, before its first body byte.
#include "http.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "ascii.hpp"
#include "test_seams.hpp"

namespace bm::http {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kDefaultStallSeconds = 60;
constexpr long kMaximumRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// What one transfer has seen so far; the callbacks' shared state.
struct Transfer {
  Transfer(CURL* handle, const ResponseHandler& handler) : handle(handle), handler(handler) {}

  CURL* handle;
  const ResponseHandler& handler;
  ResponseHead head;
  bool has_location = false;
  bool head_delivered = false;
  std::optional<long> refused_status;
  std::optional<Error> handler_error;
};

void initialise_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool deliver_head(Transfer& transfer) {
  transfer.head_delivered = true;
  auto accepted = transfer.handler.on_head(transfer.head);
  if (accepted) return true;
  transfer.handler_error = std::move(accepted.error());
  return false;
}

// False ends the transfer.
bool end_of_headers(Transfer& transfer) {
  // Trailers of a chunked body end with a blank line too; the response was judged already.
  if (transfer.head_delivered) return true;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.head.status = status;
  if (status >= 100 && status < 200) return true;  // interim; the real response follows
  bool followed = status >= 300 && status < 400 && status != 304 && transfer.has_location;
  if (followed) return true;  // libcurl requests the new location (https only) next
  if (status >= 400) {
    transfer.refused_status = status;
    return false;
  }
  return deliver_head(transfer);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t total = size * count;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    transfer.head = {};
    transfer.has_location = false;
  } else if (trim(line).empty()) {
    if (!end_of_headers(transfer)) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto name = trim(line.substr(0, colon));
    if (ascii::equals_ignoring_case(name, "Content-Type")) {
      transfer.head.content_type = trim(line.substr(colon + 1));
    } else if (ascii::equals_ignoring_case(name, "Location")) {
      transfer.has_location = true;
    }
  }
  return total;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t total = size * count;
  // Bytes before the final response's head belong to a redirect's body, which is discarded.
  if (!transfer.head_delivered || total == 0) return total;
  auto written = transfer.handler.on_body(std::span<const char>(data, total));
  if (written) return total;
  transfer.handler_error = std::move(written.error());
  return 0;
}

// The seam's value when it is a positive whole number of seconds.
std::optional<long> stall_seconds_from_environment() {
  const char* text = std::getenv(kStallTimeoutVariable);
  if (text == nullptr) return std::nullopt;
  std::string_view value(text);
  long seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size() || seconds <= 0) {
    return std::nullopt;
  }
  return seconds;
}

long stall_seconds() {
  // Discarded at compile time in a shipping build: its stall limit is not the environment's to set.
  if constexpr (kTestSeams == TestSeams::On) {
    if (auto seconds = stall_seconds_from_environment()) return *seconds;
  }
  return kDefaultStallSeconds;
}

// SSL_CERT_FILE / SSL_CERT_DIR replace the trust store. The path libcurl was built with is
// cleared as well, so a test trusts exactly its own CA. Verification itself is never touched.
void configure_trust_store(CURL* handle) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* directory = std::getenv("SSL_CERT_DIR");
  if (file == nullptr && directory == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  curl_easy_setopt(handle, CURLOPT_CAPATH, directory);
}

void configure(CURL* handle, const std::string& url, const GetOptions& options,
               const std::string& range, Transfer& transfer, char* error_buffer) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaximumRedirects);
  // A redirect to http would carry the update in the clear.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // A server that stops sending, or trickles a few bytes at a time, must not hold the updater for
  // hours; the partial file stays for resuming.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowestRateBytesPerSecond);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds());
  if (options.deadline) curl_easy_setopt(handle, CURLOPT_TIMEOUT, long(options.deadline->count()));
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, long(kChunkSize));
  // A proxy's CONNECT answer must not be taken for the server's response.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  configure_trust_store(handle);
  if (options.range_start) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
}

Error transport_error(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return Error(error_buffer);
  return Error(curl_easy_strerror(code));
}

}  // namespace

std::chrono::seconds stall_window() { return std::chrono::seconds(stall_seconds()); }

Result<void> get(const std::string& url, const GetOptions& options, const ResponseHandler& handler,
                 const FailureMessages& messages) {
  initialise_library_once();
  CurlHandle handle(curl_easy_init());
  if (!handle) return fail_with(std::string(messages.request_failed), Error("curl_easy_init failed"));
  Transfer transfer(handle.get(), handler);
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string range = options.range_start ? fmt::format("{}-", *options.range_start) : "";
  configure(handle.get(), url, options, range, transfer, error_buffer);

  CURLcode code = curl_easy_perform(handle.get());
  if (transfer.handler_error) return std::unexpected(std::move(*transfer.handler_error));
  if (transfer.refused_status) {
    return fail_with(std::string(messages.request_failed),
                     Error(fmt::format("http status: {}", *transfer.refused_status)));
  }
  if (code != CURLE_OK) {
    auto message = transfer.head_delivered ? messages.body_failed : messages.request_failed;
    return fail_with(std::string(message), transport_error(code, error_buffer));
  }
  // A response whose head never looked final (a redirect libcurl did not follow) is judged now.
  if (!transfer.head_delivered && !deliver_head(transfer)) {
    return std::unexpected(std::move(*transfer.handler_error));
  }
  return {};
}

}  // namespace bm::http
