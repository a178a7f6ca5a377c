#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request and answers each with
// what the test's handler returns. Connections are kept alive, as real services keep them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qrv::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the header named `name` (case-insensitive), if sent.
  std::optional<std::string> header(const std::string& name) const;
  // Every header line as received, joined with "\n".
  std::string head_text() const;
};

struct CannedReply {
  CannedReply() = default;
  CannedReply(int status_, std::string content_type_, std::string body_,
              std::chrono::milliseconds delay_ = {}, std::optional<std::size_t> declared_ = {})
      : status(status_),
        content_type(std::move(content_type_)),
        body(std::move(body_)),
        delay(delay_),
        declared_length(declared_) {}

  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line is written
  // Announce this many body bytes but send only `body`, then close: a body cut short.
  std::optional<std::size_t> declared_length;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:PORT"
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;  // accepted so far

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_readable(int fd);
  void pause(std::chrono::milliseconds how_long);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A loopback port with nothing listening on it.
std::uint16_t unused_loopback_port();

}  // namespace qrv::testing
