// The end-to-end tests' own `localvideo` source (late_reads_src.cpp), loaded beside the
// program's element as the tests' launch loads it, read in pull mode the way a demuxer reads:
// it must take the scheme over, pass the program's bytes through, hold the named file's reads
// after a play, and never hold up a flush or a stop (a stop that waited for a held read would
// hang the web process at exit).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "common/strings.hpp"
#include "gst_test_env.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHoldMs = 3000;
fs::path g_dir;

std::string uri_for(const fs::path& p) {
  return "localvideo://localhost/" + qrv::percent_encode(p.string());
}

class GstEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QRV_LATE_READS_OF", "held back.bin", 1);
    setenv("QRV_LATE_READS_MS", std::to_string(kHoldMs).c_str(), 1);
    g_dir = qrv::test::start_private_gstreamer("qrv_latereads",
                                               QRV_GST_PLUGIN_DIR ":" QRV_GST_TEST_PLUGIN_DIR);
    ASSERT_FALSE(g_dir.empty());
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
    for (const char* name : {"held back.bin", "free.bin"}) {
      std::ofstream(g_dir / name, std::ios::binary) << bytes;
    }
  }
  void TearDown() override { fs::remove_all(g_dir); }
};
const auto* const gst_env = ::testing::AddGlobalTestEnvironment(new GstEnv);

double ms_since(Clock::time_point a) {
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The source alone, its pad pulled in blocks by a sink pad of the test's, as a demuxer pulls.
struct Puller {
  GstElement* src = nullptr;
  GstPad* sink = nullptr;
  std::mutex mu;
  std::string bytes;
  std::vector<double> at_ms;  // each read's answer, from `from`
  Clock::time_point from = Clock::now();

  explicit Puller(const fs::path& file) {
    src = gst_element_make_from_uri(GST_URI_SRC, uri_for(file).c_str(), nullptr, nullptr);
    if (src == nullptr) return;
    gst_object_ref_sink(src);
    sink = gst_pad_new("sink", GST_PAD_SINK);
    GstPad* pad = gst_element_get_static_pad(src, "src");
    gst_pad_link(pad, sink);
    gst_object_unref(pad);
    gst_element_set_state(src, GST_STATE_READY);
    gst_pad_activate_mode(sink, GST_PAD_MODE_PULL, TRUE);
    gst_element_set_state(src, GST_STATE_PAUSED);
  }
  ~Puller() {
    if (src == nullptr) return;
    gst_pad_activate_mode(sink, GST_PAD_MODE_PULL, FALSE);
    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(src);
  }
  void play() {
    from = Clock::now();
    gst_element_set_state(src, GST_STATE_PLAYING);
  }
  // Reads on from where the last read ended, until the end, a failure or `reads` reads.
  GstFlowReturn read_on(size_t reads = SIZE_MAX) {
    for (size_t i = 0; i < reads; ++i) {
      GstBuffer* buf = nullptr;
      size_t offset;
      {
        std::lock_guard lock(mu);
        offset = bytes.size();
      }
      GstFlowReturn r = gst_pad_pull_range(sink, offset, 1000, &buf);
      if (r != GST_FLOW_OK) return r;
      GstMapInfo map;
      gst_buffer_map(buf, &map, GST_MAP_READ);
      {
        std::lock_guard lock(mu);
        bytes.append(reinterpret_cast<const char*>(map.data), map.size);
        at_ms.push_back(ms_since(from));
      }
      gst_buffer_unmap(buf, &map);
      gst_buffer_unref(buf);
    }
    return GST_FLOW_OK;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return at_ms.size();
  }
};

TEST(LocalVideoSrcLateReads, TakesTheSchemeOverAndPassesAFileNotNamedStraightThrough) {
  Puller pull(g_dir / "free.bin");
  ASSERT_NE(pull.src, nullptr);
  EXPECT_STREQ(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(gst_element_get_factory(pull.src))),
               "qrvlatereadssrc");
  pull.play();
  EXPECT_EQ(pull.read_on(), GST_FLOW_EOS);
  EXPECT_TRUE(pull.bytes == file_bytes(g_dir / "free.bin"));
  ASSERT_FALSE(pull.at_ms.empty());
  EXPECT_LT(pull.at_ms.back(), kHoldMs) << "a file not named was held";
}

TEST(LocalVideoSrcLateReads, HoldsTheNamedFilesReadsAfterAPlayThenLetsThemAllThrough) {
  Puller pull(g_dir / "held back.bin");
  ASSERT_NE(pull.src, nullptr);
  pull.play();
  EXPECT_EQ(pull.read_on(), GST_FLOW_EOS);
  EXPECT_TRUE(pull.bytes == file_bytes(g_dir / "held back.bin"));
  // The first reads after the play come at once (the frame's), the rest once the hold is over.
  ASSERT_GT(pull.at_ms.size(), 100u);
  EXPECT_LT(pull.at_ms[10], kHoldMs);
  EXPECT_GE(pull.at_ms[60], kHoldMs);
}

TEST(LocalVideoSrcLateReads, AFlushAndAStopCutAHeldReadShort) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "a flush" : "a stop");
    Puller pull(g_dir / "held back.bin");
    ASSERT_NE(pull.src, nullptr);
    pull.play();
    ASSERT_EQ(pull.read_on(40), GST_FLOW_OK);
    // The next read waits out the hold, unless cut short.
    GstFlowReturn held = GST_FLOW_OK;
    GThread* reader = g_thread_new("held read", [](gpointer p) -> gpointer {
      auto* pl = static_cast<Puller*>(p);
      return GINT_TO_POINTER(pl->read_on(1));
    }, &pull);
    g_usleep(300 * 1000);
    if (flush) {
      gst_pad_push_event(pull.sink, gst_event_new_flush_start());
    } else {
      gst_pad_activate_mode(pull.sink, GST_PAD_MODE_PULL, FALSE);
      gst_element_set_state(pull.src, GST_STATE_NULL);
    }
    held = static_cast<GstFlowReturn>(GPOINTER_TO_INT(g_thread_join(reader)));
    // The hold would have lasted until kHoldMs after the play.
    EXPECT_LT(ms_since(pull.from), kHoldMs) << "it waited for the held read";
    EXPECT_EQ(held, GST_FLOW_FLUSHING);
    EXPECT_EQ(pull.count(), 40u);
    if (flush) {
      // After the flush the frame's reads come at once again.
      gst_pad_push_event(pull.sink, gst_event_new_flush_stop(TRUE));
      ASSERT_EQ(pull.read_on(10), GST_FLOW_OK);
      EXPECT_LT(ms_since(pull.from), kHoldMs);
    }
  }
}

}  // namespace
