#pragma once
// The text window fixture (text_window_fixture.cpp) driven from a test: started as a process of
// its own, told what to draw, ended by pid.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace qrv::test {

class TextWindow {
 public:
  static std::unique_ptr<TextWindow> start(const std::vector<std::string>& options = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return nullptr;
    }
    std::vector<std::string> argv = {QRV_TEXT_WINDOW_FIXTURE};
    argv.insert(argv.end(), options.begin(), options.end());
    auto w = std::unique_ptr<TextWindow>(new TextWindow);
    w->process = Child::spawn(argv, {{in[0], 0}, {out[1], 1}});
    ::close(in[0]);
    ::close(out[1]);
    w->to_child_ = in[1];
    w->from_child_ = out[0];
    std::string line = read_line(w->from_child_, std::chrono::seconds(30));
    if (line.rfind("0x", 0) != 0) return nullptr;
    w->id = std::stoul(line, nullptr, 16);
    return w;
  }
  ~TextWindow() {
    ::close(to_child_);
    ::close(from_child_);
  }
  // Sends one command and gives the fixture's answer.
  std::string command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return read_line(from_child_, std::chrono::seconds(30));
  }

  unsigned long id = 0;
  Child process;

 private:
  TextWindow() = default;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace qrv::test
