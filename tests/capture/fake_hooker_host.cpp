// A stand-in for the text-hooker host, installed under both host names in a test's hooker/
// folder. It runs in that folder and:
// - appends "{name} {pid}" to started.txt, and writes a line to standard error;
// - appends every byte of its standard input to stdin.bin as it arrives;
// - plays script.txt, one command per line:
//     line TEXT       TEXT in UTF-16LE, then LF
//     crlf TEXT       TEXT, then CR LF
//     lone TEXT       a lone high surrogate before TEXT's first character ("[" stays first:
//                     the surrogate goes right after the header's "] ")
//     partial TEXT    TEXT without a line end
//     long N TEXT     TEXT followed by N units "x", then LF
//     wait_file NAME  waits until NAME exists in the folder
//     wait_stdin N    waits until N bytes arrived on standard input
//     exit CODE       ends now
//     stay            runs until killed
//     hold            starts a process of its own that keeps the output open for 60 s and
//                     writes its pid to holder.txt
//   and exits with 0 at the end of the script. Without a script it stays.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<long> g_stdin_bytes{0};

void put(const std::u16string& units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::_Exit(3);
    off += static_cast<size_t>(n);
  }
}

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t v;
    size_t n;
    if (c < 0x80) { v = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { v = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { v = c & 0x0F; n = 3; }
    else { v = c & 0x07; n = 4; }
    for (size_t k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (v >= 0x10000) {
      v -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(v));
    }
  }
  return out;
}

bool exists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

}  // namespace

int main(int, char** argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  {
    std::ofstream started("started.txt", std::ios::app);
    started << name << " " << ::getpid() << "\n";
  }
  std::fprintf(stderr, "fake host %s started\n", name.c_str());
  std::fflush(stderr);

  std::thread([] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return;
      std::ofstream rec("stdin.bin", std::ios::app | std::ios::binary);
      rec.write(buf, n);
      rec.flush();
      g_stdin_bytes += n;
    }
  }).detach();

  auto stay = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  std::ifstream script("script.txt");
  if (!script) stay();
  std::string cmd;
  while (std::getline(script, cmd)) {
    auto space = cmd.find(' ');
    std::string op = cmd.substr(0, space);
    std::string arg = space == std::string::npos ? "" : cmd.substr(space + 1);
    if (op == "line") put(utf16(arg) + u"\n");
    else if (op == "crlf") put(utf16(arg) + u"\r\n");
    else if (op == "partial") put(utf16(arg));
    else if (op == "long") {
      auto blank = arg.find(' ');
      put(utf16(arg.substr(blank + 1)) + std::u16string(std::stoul(arg.substr(0, blank)), u'x') + u"\n");
    }
    else if (op == "lone") {
      auto units = utf16(arg);
      auto sep = units.find(u"] ");
      units.insert(sep == std::u16string::npos ? 0 : sep + 2, 1, char16_t(0xD800));
      put(units + u"\n");
    } else if (op == "wait_file") {
      while (!exists(arg)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (op == "wait_stdin") {
      while (g_stdin_bytes < std::stol(arg)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (op == "exit") {
      std::_Exit(std::stoi(arg));
    } else if (op == "hold") {
      pid_t holder = ::fork();
      if (holder == 0) {
        ::sleep(60);
        std::_Exit(0);
      }
      std::ofstream("holder.txt.part") << holder << "\n";
      std::rename("holder.txt.part", "holder.txt");
    } else if (op == "stay") {
      stay();
    }
  }
  std::_Exit(0);
}
