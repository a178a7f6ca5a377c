// Throughput of the `localvideo` scheme handler for 8 MiB ranges of a large file, beside a bare
// pread of the same spans. The file (QRV_BENCH_FILE_MB, 256 by default) is made in TMPDIR and
// read once first, so the runs measure the handler over the page cache, not the disk.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/strings.hpp"
#include "video_protocol/video_protocol.hpp"

namespace fs = std::filesystem;
using namespace qrv::video_protocol;

namespace {

constexpr uint64_t kRange = kMaxRangeBytes;

struct BigFile {
  fs::path path;
  uint64_t size = 0;
  std::string url_path;

  BigFile() {
    const char* tmp = std::getenv("TMPDIR");
    const char* mb = std::getenv("QRV_BENCH_FILE_MB");
    size = static_cast<uint64_t>(mb ? std::atoll(mb) : 256) << 20;
    path = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qrv_localvideo_bench_" +
                                                  std::to_string(::getpid()) + ".mp4");
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (uint64_t at = 0; at < size; at += chunk.size()) out.write(chunk.data(), chunk.size());
    out.close();
    url_path = "/" + qrv::percent_encode(path.string());
    // Warm the page cache.
    std::ifstream in(path, std::ios::binary);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  ~BigFile() { fs::remove(path); }

  // The n-th 8 MiB range, walking the file from start to end and around again.
  std::string range(uint64_t n) const {
    uint64_t start = (n * kRange) % (size - kRange + 1);
    return "bytes=" + std::to_string(start) + "-" + std::to_string(start + kRange - 1);
  }
};

const BigFile& big_file() {
  static BigFile f;
  return f;
}

// Shown as "MB=…/s": megabytes (10^6) per second.
void report(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// The registered handler as the shell calls it: hand-off to the blocking pool, reply there.
void BM_LocalvideoHandler(benchmark::State& state) {
  const BigFile& f = big_file();
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    qrv::shell::SchemeRequest req;
    req.path = f.url_path;
    req.headers["range"] = f.range(n++);
    std::promise<qrv::shell::SchemeResponse> done;
    auto reply = done.get_future();
    serve_localvideo(req, [&done](qrv::shell::SchemeResponse r) { done.set_value(std::move(r)); });
    auto r = reply.get();
    if (r.status != 206 || r.body.size() != kRange) {
      state.SkipWithError("unexpected reply");
      break;
    }
    bytes += r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  report(state, bytes);
}
BENCHMARK(BM_LocalvideoHandler)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same answer computed on the calling thread.
void BM_LocalvideoSync(benchmark::State& state) {
  const BigFile& f = big_file();
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    std::string range = f.range(n++);
    auto r = serve_localvideo_sync(f.url_path, range);
    if (r.status != 206 || r.body.size() != kRange) {
      state.SkipWithError("unexpected reply");
      break;
    }
    bytes += r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  report(state, bytes);
}
BENCHMARK(BM_LocalvideoSync)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one pread of the same span into a fresh buffer, no path or header work.
void BM_PreadSameSpans(benchmark::State& state) {
  const BigFile& f = big_file();
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    uint64_t start = (n++ * kRange) % (f.size - kRange + 1);
    std::string buf(kRange, '\0');
    if (::pread(fd, buf.data(), kRange, static_cast<off_t>(start)) != static_cast<ssize_t>(kRange)) {
      state.SkipWithError("short read");
      break;
    }
    bytes += kRange;
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  report(state, bytes);
}
BENCHMARK(BM_PreadSameSpans)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
