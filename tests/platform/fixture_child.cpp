// A child for the process tests. Flags, acted on in this order:
//   --leave-group     move into its parent's process group, out of the one it was given
//   --ignore-term     ignore SIGTERM
//   --ready           write "ready\n" to stdout once the above is in place
//   --ready-file P    the same into the file P, for a child whose stdout the test does not read
//   --write N         write N bytes to stdout and N to stderr, interleaved in 64 KiB pieces
//   --echo-stdin      copy stdin to stdout until end of file
//   --report          print one JSON object: args, env, cwd, open fds, fd 0 target, SIGPIPE
//   --stay            sleep until a signal ends us
//   --exit N          exit code (default 0)
// Anything else is only an argument to report.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

void write_fully(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::exit(90);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string link_target(const char* path) {
  char buf[4096];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

nlohmann::json report(int argc, char** argv) {
  nlohmann::json r;
  r["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) r["args"].push_back(argv[i]);
  r["env"] = nlohmann::json::array();
  for (char** e = environ; *e; ++e) r["env"].push_back(*e);
  char cwd[4096];
  r["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  r["stdin"] = link_target("/proc/self/fd/0");
  r["fds"] = nlohmann::json::array();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_name[0] == '.') continue;
      int fd = std::atoi(ent->d_name);
      if (fd != ::dirfd(d)) r["fds"].push_back(fd);
    }
    ::closedir(d);
  }
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  r["sigpipe"] = sa.sa_handler == SIG_IGN ? "ignored" : sa.sa_handler == SIG_DFL ? "default" : "handled";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  bool stay = false, want_report = false, echo = false;
  long long write_n = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--leave-group") {
      if (::setpgid(0, ::getpgid(::getppid())) != 0) std::exit(92);
    } else if (a == "--ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (a == "--ready") {
      write_fully(1, "ready\n", 6);
    } else if (a == "--ready-file" && i + 1 < argc) {
      int fd = ::open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) std::exit(91);
      write_fully(fd, "ready\n", 6);
      ::close(fd);
    } else if (a == "--write" && i + 1 < argc) {
      write_n = std::atoll(argv[++i]);
    } else if (a == "--echo-stdin") {
      echo = true;
    } else if (a == "--report") {
      want_report = true;
    } else if (a == "--stay") {
      stay = true;
    } else if (a == "--exit" && i + 1 < argc) {
      code = std::atoi(argv[++i]);
    }
  }
  // The byte at offset k of either stream is 'a' + k % 26, so the reader can check every one.
  std::vector<char> piece(65536);
  for (long long done = 0; done < write_n;) {
    size_t n = static_cast<size_t>(std::min<long long>(piece.size(), write_n - done));
    for (size_t k = 0; k < n; ++k) piece[k] = static_cast<char>('a' + (done + k) % 26);
    write_fully(1, piece.data(), n);
    write_fully(2, piece.data(), n);
    done += static_cast<long long>(n);
  }
  if (echo) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      write_fully(1, buf, static_cast<size_t>(n));
    }
  }
  if (want_report) {
    std::string text = report(argc, argv).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    write_fully(1, text.data(), text.size());
  }
  while (stay) ::pause();
  return code;
}
