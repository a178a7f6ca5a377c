/*
 * Accepts connections on one thread and serves each on a thread of its own, which reads a request,
 * records it, asks the handler for a reply and writes that back until the connection ends. One
 * mutex guards the recorded requests and the list of connection threads, since the test reads both
 * while the server runs. Waits for input and reply delays are cut into short steps that look at
 * the stop flag, so the destructor can join the threads without closing a socket under them.
 */
#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qrv::testing {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Port 0 lets the kernel pick a free port, and getsockname reads back which one it was. The socket
// comes back bound but not yet listening, and the caller must close it.
int bind_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// One send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a peer that has hung up an error here; without it SIGPIPE could end the test process.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// The first match wins when a header is repeated. An absent header gives nullopt, which differs
// from one sent with an empty value.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

std::string RecordedRequest::head_text() const {
  std::string out;
  for (const auto& [k, v] : headers) out += k + ": " + v + "\n";
  return out;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = bind_loopback(&port_);
  ::listen(listen_fd_, 16);
  // Started last, because the loop needs the listening socket.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard guard(lock_);
    // With the acceptor joined, no more threads are added. They are joined outside the lock, since
    // one of them may still need it to record its request; joining under it would deadlock.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::string LoopbackHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t LoopbackHttpServer::connections() const {
  std::lock_guard guard(lock_);
  // Finished threads stay in the list until the destructor, so closed connections count too.
  return connections_.size();
}

// False means stopping or a failed poll. A stop is noticed after at most about 50 ms.
bool LoopbackHttpServer::wait_readable(int fd) {
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

void LoopbackHttpServer::pause(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void LoopbackHttpServer::accept_loop() {
  while (wait_readable(listen_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the thread is in the list: serve needs the same lock to record, so a recorded
    // request's connection is already counted.
    std::lock_guard guard(lock_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LoopbackHttpServer::serve(int fd) {
  // Lives across requests: bytes received beyond one request are the start of the next.
  std::string buffer;
  char chunk[4096];
  for (;;) {
    // Read one request head.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd)) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    request.method = request_line.substr(0, sp1);
    // For "GET /a?q=x HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters "/a?q=x".
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (lower(name) == "content-length") content_length = std::stoul(value);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    while (buffer.size() < content_length) {
      if (!wait_readable(fd)) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
    {
      std::lock_guard guard(lock_);
      // Recorded before the handler and its delay, so a request whose client gives up waiting is
      // still seen.
      requests_.push_back(request);
    }

    const CannedReply reply = handler_(request);
    if (reply.delay.count() > 0) pause(reply.delay);
    if (stop_) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) +
           "\r\n\r\n";
    out += reply.body;
    if (!write_all(fd, out)) return;
    if (reply.declared_length) return;  // cut the body short by closing
  }
}

// The port was free a moment ago and its socket is closed again, so a connection to it is refused
// unless something else takes the port meanwhile.
std::uint16_t unused_loopback_port() {
  std::uint16_t port = 0;
  int fd = bind_loopback(&port);
  ::close(fd);
  return port;
}

}  // namespace qrv::testing
