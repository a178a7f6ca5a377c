#pragma once
// Loopback WebSocket servers (Beast) on 127.0.0.1 for the capture tests, and a TCP listener that
// accepts connections but never answers the opening handshake.
#include <cstdint>
#include <memory>
#include <string>

namespace qrv::capture::test {

class WsServer {
 public:
  // Port 0 picks a free one.
  explicit WsServer(uint16_t port = 0);
  ~WsServer();
  uint16_t port() const;
  // Handshakes completed so far, and connections that have ended.
  int accepted() const;
  int ended() const;
  bool wait_accepted(int n) const;
  bool wait_ended(int n) const;
  // The request target of the latest handshake.
  std::string last_target() const;
  // Sends to every open connection and returns once the frames are written.
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Ends every connection without a closing handshake.
  void drop_all();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  uint16_t port() const;
  int accepted() const;
  bool wait_accepted(int n) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port nobody listens on (bound, then released).
uint16_t closed_port();

}  // namespace qrv::capture::test
