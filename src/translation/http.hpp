#pragma once
// A small blocking HTTP client over libcurl's easy interface. One `HttpClient` is one
// connection cache: requests made through the same client may reuse a connection.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qrv::translation {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent only with POST
  bool follow_redirects = false;
};

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;  // the bytes as received
  // Set when the status line and headers arrived but the body could not be read in full.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails, with a description that never holds the request's URL, when no status line and
  // headers were received (name resolution, connection, TLS, sending, time-out). Once the
  // program is ending (platform::program_ending) a request fails with "the program is ending":
  // at once when it has not begun, within about a second when it is under way (its name lookup
  // included).
  Result<HttpReply> send(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body as text, decoded by the charset the reply's Content-Type names (UTF-8 when it names
// none); malformed sequences become U+FFFD. Empty when the body could not be read.
std::string reply_text(const HttpReply& reply);

// Connect and whole-exchange time limits of every request (10 s and 60 s unless changed).
// Changing them is meant for tests that need a slow peer to time out quickly.
void set_http_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

}  // namespace qrv::translation
