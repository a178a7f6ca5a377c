// The captured-text emitter's throughput, and the latency from a frame a loopback LunaTranslator
// server sends to the `text-captured` event leaving the back-end.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/capture.hpp"
#include "ws_server.hpp"

namespace {

using namespace qrv::capture;
using Clock = std::chrono::steady_clock;

// 10,000 distinct lines through the emitter (priority check, pruning, repeat map, payload).
void BM_EmitDistinctLines(benchmark::State& state) {
  size_t emitted = 0;
  set_event_sink([&](const std::string&, const json&) { ++emitted; });
  set_title_source([] { return std::optional<std::string>(); });
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) lines.push_back("　ゲームの台詞その" + std::to_string(i) + "です　");
  int round = 0;
  for (auto _ : state) {
    // A different suffix per round keeps every line new to the repeat map.
    std::string tag = "#" + std::to_string(round++);
    for (const auto& l : lines) emit_text_captured(l + tag, SourceKind::ocr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
  state.counters["emitted"] = static_cast<double>(emitted);
  set_event_sink({});
  set_title_source({});
}
BENCHMARK(BM_EmitDistinctLines)->Unit(benchmark::kMillisecond);

// Frame sent by the server to the emitted event, p50 and p99 over the run.
void BM_LunaFrameToEvent(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;
  set_title_source([] { return std::optional<std::string>(); });
  set_event_sink([&](const std::string& name, const json&) {
    if (name != "text-captured") return;
    {
      std::lock_guard lock(mu);
      ++seen;
    }
    cv.notify_all();
  });
  set_clipboard_reader([] { return qrv::Result<std::string>(qrv::fail("no clipboard here")); });
  test::WsServer server;
  start_game_capture(server.port(), test::closed_port());
  while (game_capture_status().luna != SourceState::connected)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.wait_accepted(1);
  std::vector<double> us;
  size_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    server.send_text("フレーム" + std::to_string(n++));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen >= n; });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  stop_game_capture();
  set_clipboard_reader({});
  set_event_sink({});
  set_title_source({});
}
BENCHMARK(BM_LunaFrameToEvent)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
