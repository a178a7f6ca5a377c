// Resident memory across loopback start/stop cycles, as the Game screen makes them with every
// capture start: a real PulseAudio daemon with a null sink (started and ended here by its pid),
// each cycle starting the capture, waiting until sound has reached the ring, and stopping it.
// Prints the resident size after a first cycle and after all of them.
// Run: build/bench/loopback/qrv_loopback_cycles_bench [cycles=150]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "audio/loopback.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long resident_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

bool one_cycle() {
  auto st = qrv::audio::start_loopback();
  if (!st) {
    std::fprintf(stderr, "start_loopback: %s\n", st.error().c_str());
    return false;
  }
  for (int i = 0; i < 500; ++i) {
    auto s = qrv::audio::loopback_status();
    if (s && s->buffered_seconds && *s->buffered_seconds > 0.05f) break;
    std::this_thread::sleep_for(10ms);
  }
  (void)qrv::audio::stop_loopback();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 150;
  std::string tmpl = (fs::temp_directory_path() / "qrv_loopback_cycles_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);

  qrv::platform::Command cmd;
  cmd.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm",
              "--load=module-native-protocol-unix socket=" + (dir / "native").string() + " auth-anonymous=1",
              "--load=module-null-sink sink_name=qrv_bench rate=48000 channels=2"};
  cmd.env = qrv::platform::inherited_environment();
  auto daemon = qrv::platform::Process::start(cmd);
  if (!daemon) {
    std::fprintf(stderr, "%s\n", daemon.error().c_str());
    return 1;
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto r = qrv::platform::run_capture({"pactl", "info"}, qrv::platform::inherited_environment(), "", 10s);
    up = r && r->status.success();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  int rc = 1;
  if (up && one_cycle()) {
    // The first cycle's thread is joined by the next start; let it end first.
    std::this_thread::sleep_for(300ms);
    const long before = resident_kb();
    const double load_before = load_average();
    const auto t0 = std::chrono::steady_clock::now();
    int done = 0;
    while (done < cycles && one_cycle()) ++done;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    qrv::audio::shutdown_loopback();
    const long after = resident_kb();
    std::printf("cycles %d in %.1f s (load %.1f -> %.1f)\n", done, took, load_before, load_average());
    std::printf("resident after the first cycle %.1f MB, after %d more %.1f MB, change %+.1f MB\n", before / 1024.0,
                done, after / 1024.0, (after - before) / 1024.0);
    rc = done == cycles ? 0 : 1;
  }
  qrv::audio::shutdown_loopback();
  (void)daemon->stop();
  fs::remove_all(dir);
  return rc;
}
