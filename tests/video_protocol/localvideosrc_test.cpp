// The `localvideo` GStreamer source element, loaded from its plugin folder the way WebKit's
// media player finds it, playing and seeking media that ffmpeg makes for the test.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "common/strings.hpp"
#include "gst_test_env.hpp"

namespace fs = std::filesystem;

namespace {

// Empty until GstEnv::SetUp has run, so nothing at namespace scope may build a path from it.
fs::path g_dir;

std::string uri_for(const fs::path& p) {
  return "localvideo://localhost/" + qrv::percent_encode(p.string());
}

// The output name is quoted because one of the clips has a space in it, while `args` is left for
// the shell to split. A failed ASSERT returns from this helper only and marks the run as failed.
void run_ffmpeg(const std::string& args, const fs::path& out) {
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" +
                    out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_TRUE(fs::exists(out));
}

class GstEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // The element is found through the plugin folder passed here, so the tests exercise the built
    // plugin and not a source linked into the test. An empty path back means the start failed.
    g_dir = qrv::test::start_private_gstreamer("qrv_gstsrc", QRV_GST_PLUGIN_DIR);
    ASSERT_FALSE(g_dir.empty());

    // Names with a space and non-ASCII letters, as the pages send them encoded.
    run_ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=16000:duration=4 -ac 1 -c:a pcm_s16le",
               g_dir / "a clip \xE6\x97\xA5.wav");
    // No faststart: the index sits at the end, so the demuxer must read out of order.
    run_ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=6 "
               "-f lavfi -i sine=frequency=330:duration=6 "
               "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest",
               g_dir / "movie.mp4");
  }
  void TearDown() override { fs::remove_all(g_dir); }
};
const auto* const gst_env = ::testing::AddGlobalTestEnvironment(new GstEnv);

// Waits for one of `types` (or an error, which fails the test).
GstMessage* wait_for(GstElement* pipeline, GstMessageType types) {
  GstBus* bus = gst_element_get_bus(pipeline);
  // Errors are always added to the awaited types, so a broken pipeline ends the wait at once
  // instead of after the full 60 seconds.
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(types | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  // On an error or a timeout the caller gets null and the test has already been marked as failed.
  // Any other message belongs to the caller, who must unref it.
  if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    ADD_FAILURE() << "pipeline error: " << err->message << " (" << (dbg ? dbg : "") << ")";
    g_error_free(err);
    g_free(dbg);
    gst_message_unref(msg);
    return nullptr;
  }
  EXPECT_NE(msg, nullptr) << "timed out";
  return msg;
}

TEST(LocalVideoSrc, IsTheElementForTheScheme) {
  GstElement* src = gst_element_make_from_uri(GST_URI_SRC, uri_for(g_dir / "movie.mp4").c_str(),
                                              nullptr, nullptr);
  ASSERT_NE(src, nullptr);
  GstElementFactory* f = gst_element_get_factory(src);
  // Any element that handles the scheme could have been returned; the factory's name shows that it
  // was this one.
  EXPECT_STREQ(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "localvideosrc");
  gchar* uri = gst_uri_handler_get_uri(GST_URI_HANDLER(src));
  // The element must give back the encoded form it was given, not the decoded path.
  EXPECT_EQ(std::string(uri), uri_for(g_dir / "movie.mp4"));
  g_free(uri);
  // Nothing has taken the element's floating reference, so this unref is the one that destroys it.
  gst_object_unref(src);
}

TEST(LocalVideoSrc, RefusesAUriWithANulByte) {
  // The part before the NUL names a real file, so an element that dropped the rest would be
  // created and would play it.
  std::string uri = uri_for(g_dir / "movie.mp4") + "%00.wav";
  GError* err = nullptr;
  GstElement* src = gst_element_make_from_uri(GST_URI_SRC, uri.c_str(), nullptr, &err);
  EXPECT_EQ(src, nullptr);
  if (src) gst_object_unref(src);
  if (err) g_error_free(err);
}

// Filled by the sink's streaming thread, hence the lock.
struct Collected {
  std::mutex mu;
  std::string bytes;
};

// Called once for each buffer in the order of arrival, so appending rebuilds the file. If a buffer
// cannot be mapped its bytes are missing, and the size check at the end of the test fails.
void on_handoff(GstElement*, GstBuffer* buf, GstPad*, gpointer data) {
  auto* c = static_cast<Collected*>(data);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  std::lock_guard lock(c->mu);
  c->bytes.append(reinterpret_cast<const char*>(map.data), map.size);
  gst_buffer_unmap(buf, &map);
}

TEST(LocalVideoSrc, DeliversTheFileByteForByte) {
  const fs::path file = g_dir / "a clip \xE6\x97\xA5.wav";
  std::ifstream in(file, std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), {});
  // Four seconds of 16,000 two-byte samples are 128,000 bytes. The check guards against a nearly
  // empty clip that would make the comparison worthless; at 7,000 bytes a buffer this takes at
  // least 19 buffers.
  ASSERT_GT(expected.size(), 100000u);

  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_make_from_uri(GST_URI_SRC, uri_for(file).c_str(), nullptr, nullptr);
  ASSERT_NE(src, nullptr);
  g_object_set(src, "blocksize", 7000u, nullptr);  // many buffers, the last one short
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // fakesink emits "handoff" only when told to, and with "sync" off it does not wait for the
  // clock, so the file goes through as fast as it can be read.
  g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
  Collected got;
  g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &got);
  // The bin takes over both floating references, so releasing the pipeline later releases the two
  // elements.
  gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
  ASSERT_TRUE(gst_element_link(src, sink));
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstMessage* msg = wait_for(pipeline, GST_MESSAGE_EOS);
  if (msg) gst_message_unref(msg);
  // Going to NULL ends the streaming thread, which is why `got` can be read below without its
  // lock.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  EXPECT_EQ(got.bytes.size(), expected.size());
  EXPECT_TRUE(got.bytes == expected);
}

// uri source -> decodebin -> one fakesink per decoded stream, recording the first buffer time
// each sink sees after the seek.
struct Playback {
  GstElement* pipeline = nullptr;
  std::mutex mu;
  std::vector<GstClockTime> first_after_seek;
  // Set under the lock by the test's thread and read by the probes on the streaming threads.
  bool seeking = false;
};

// Buffers are let through until `seeking` is set. The first one with a valid time after that is
// recorded and the probe removes itself, so each sink adds at most one entry, however many buffers
// follow.
GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* p = static_cast<Playback*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard lock(p->mu);
  if (p->seeking && GST_BUFFER_PTS_IS_VALID(buf)) {
    p->first_after_seek.push_back(GST_BUFFER_PTS(buf));
    return GST_PAD_PROBE_REMOVE;
  }
  return GST_PAD_PROBE_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* p = static_cast<Playback*>(data);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add(GST_BIN(p->pipeline), sink);
  // A new element starts in NULL while the pipeline is already on its way to PAUSED. Without this
  // the sink would not accept data and the preroll could not finish.
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

void play_and_seek(const fs::path& file, double seek_to, double expect_duration, size_t streams) {
  Playback p;
  p.pipeline = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_make_from_uri(GST_URI_SRC, uri_for(file).c_str(), nullptr, nullptr);
  ASSERT_NE(src, nullptr);
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  ASSERT_NE(decode, nullptr);
  gst_bin_add_many(GST_BIN(p.pipeline), src, decode, nullptr);
  ASSERT_TRUE(gst_element_link(src, decode));
  g_signal_connect(decode, "pad-added", G_CALLBACK(on_pad_added), &p);

  gst_element_set_state(p.pipeline, GST_STATE_PAUSED);
  // The preroll is over once this arrives: decodebin has exposed its pads, on_pad_added has given
  // them sinks, and the duration can be asked for.
  GstMessage* msg = wait_for(p.pipeline, GST_MESSAGE_ASYNC_DONE);
  ASSERT_NE(msg, nullptr);
  gst_message_unref(msg);

  gint64 duration = 0;
  ASSERT_TRUE(gst_element_query_duration(p.pipeline, GST_FORMAT_TIME, &duration));
  // The tolerance leaves room for streams whose encoded length is not exactly the one asked of
  // ffmpeg.
  EXPECT_NEAR(static_cast<double>(duration) / GST_SECOND, expect_duration, 0.3);

  // Watch every decoded stream from the seek on.
  GstIterator* it = gst_bin_iterate_sinks(GST_BIN(p.pipeline));
  GValue item = G_VALUE_INIT;
  size_t sinks = 0;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* sink = static_cast<GstElement*>(g_value_get_object(&item));
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &p, nullptr);
    gst_object_unref(pad);
    // Drops the reference the iterator put in the value, which must be empty again before the next
    // round.
    g_value_reset(&item);
    ++sinks;
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  // A stream that decodebin could not decode would have no sink and would otherwise go unnoticed.
  EXPECT_EQ(sinks, streams);

  {
    std::lock_guard lock(p.mu);
    // Set before the seek, because the paused sinks take their first new buffer during the seek
    // itself. Set afterwards, it would miss that buffer and record a later time.
    p.seeking = true;
  }
  // FLUSH throws away what the sinks already hold; ACCURATE asks for the position itself rather
  // than a keyframe near it.
  ASSERT_TRUE(gst_element_seek_simple(
      p.pipeline, GST_FORMAT_TIME,
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      static_cast<gint64>(seek_to * GST_SECOND)));
  msg = wait_for(p.pipeline, GST_MESSAGE_ASYNC_DONE);
  ASSERT_NE(msg, nullptr);
  gst_message_unref(msg);

  gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
  // Playing on to the end shows that the source still delivers the rest of the file after the
  // jump.
  msg = wait_for(p.pipeline, GST_MESSAGE_EOS);
  if (msg) gst_message_unref(msg);
  gst_element_set_state(p.pipeline, GST_STATE_NULL);

  std::lock_guard lock(p.mu);
  // One entry for each stream: fewer means that some stream delivered no timed buffer after the
  // seek.
  EXPECT_EQ(p.first_after_seek.size(), streams);
  // Each stream must resume near the target: for a seek to 2.5 s, from 2.25 to 2.75 s.
  for (GstClockTime t : p.first_after_seek)
    EXPECT_NEAR(static_cast<double>(t) / GST_SECOND, seek_to, 0.25);
  gst_object_unref(p.pipeline);
}

TEST(LocalVideoSrc, PlaysAndSeeksAWav) { play_and_seek(g_dir / "a clip \xE6\x97\xA5.wav", 2.5, 4.0, 1); }

TEST(LocalVideoSrc, PlaysAndSeeksAnMp4WithItsIndexAtTheEnd) {
  play_and_seek(g_dir / "movie.mp4", 3.0, 6.0, 2);
}

// A path that is not a regular file fails the start instead of blocking the streaming thread.
TEST(LocalVideoSrc, FailsOnWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((g_dir / "pipe.wav").c_str(), 0600), 0);
  // A FIFO, a missing file, a directory and a device: each gets an element, since making one from
  // the URI does not yet require a usable file.
  for (const fs::path& p : {g_dir / "pipe.wav", g_dir / "missing.wav", g_dir, fs::path("/dev/zero")}) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_make_from_uri(GST_URI_SRC, uri_for(p).c_str(), nullptr, nullptr);
    ASSERT_NE(src, nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    ASSERT_TRUE(gst_element_link(src, sink));
    // The source opens its file on the way to PAUSED, so the failure comes back from the call
    // itself.
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE)
        << p;
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
    EXPECT_NE(msg, nullptr) << p;
    if (msg) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      // The error must be about the resource, so that a player can tell a bad file from a decoding
      // problem.
      EXPECT_EQ(err->domain, GST_RESOURCE_ERROR) << p;
      g_error_free(err);
      gst_message_unref(msg);
    }
    gst_object_unref(bus);
    // A failed change can leave elements above NULL, and they must be back in NULL before they are
    // released.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}

// The descriptor of the process that is open on `file`, or -1.
int descriptor_of(const fs::path& file) {
  // Each entry is a link named by the descriptor's number that points to the open file. The
  // comparison is by text, so `file` must be an absolute path with its links resolved.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // An entry may vanish while the folder is being read; the error code makes such an entry be
    // skipped instead of throwing.
    if (fs::read_symlink(entry.path(), ec) == file && !ec) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// A stopped element has given its descriptor up: the number may then belong to another file of
// the process (in WebKit's web process, a socket), and finalizing the element leaves it open.
TEST(LocalVideoSrc, FinalizingAStoppedElementLeavesItsOldDescriptorNumberAlone) {
  // Resolved first, because the links under /proc show the real path even when the temporary
  // folder is reached through a link.
  const fs::path file = fs::canonical(g_dir / "movie.mp4");
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_make_from_uri(GST_URI_SRC, uri_for(file).c_str(), nullptr, nullptr);
  ASSERT_NE(src, nullptr);
  bool finalized = false;
  // Tells whether releasing the pipeline really destroyed the element; if something still held it,
  // the descriptor check at the end would prove nothing.
  g_object_weak_ref(G_OBJECT(src), [](gpointer done, GObject*) { *static_cast<bool*>(done) = true; }, &finalized);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
  ASSERT_TRUE(gst_element_link(src, sink));
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  GstMessage* msg = wait_for(pipeline, GST_MESSAGE_ASYNC_DONE);
  ASSERT_NE(msg, nullptr);
  gst_message_unref(msg);
  const int fd = descriptor_of(file);
  ASSERT_GE(fd, 0) << "the started element holds no descriptor of " << file;

  gst_element_set_state(pipeline, GST_STATE_NULL);
  // The old number must be given up at the stop already, not only when the element is destroyed.
  EXPECT_EQ(descriptor_of(file), -1) << "the stopped element still holds " << file;
  // Another file takes the number. Only once it is free: a thread of GStreamer's that is ending
  // may hold it for a moment, and putting the file over that thread's descriptor would let the
  // thread close the file.
  int other = ::open((g_dir / "a clip \xE6\x97\xA5.wav").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (other != fd && std::chrono::steady_clock::now() < give_up) {
    // Gives the lowest free number from `fd` up and never replaces an open one, as dup2 would. If
    // `fd` is 12 and still taken, the result is 13 or higher; it is closed and the loop tries
    // again.
    int at_or_above = ::fcntl(other, F_DUPFD_CLOEXEC, fd);
    // After the swap `other` is `fd`, and the number it had before is the one closed on the next
    // line.
    if (at_or_above == fd) std::swap(other, at_or_above);
    if (at_or_above >= 0) ::close(at_or_above);
    if (other != fd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(other, fd) << "descriptor " << fd << " was never free again";
  // Drops the last reference, so the element is finalized here, while `fd` belongs to the other
  // file.
  gst_object_unref(pipeline);
  ASSERT_TRUE(finalized) << "the element outlived its pipeline";
  // F_GETFD fails on a closed descriptor, so it tests that the number is still open without
  // touching the file.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "finalizing the element closed descriptor " << fd
                                      << ", which another file had taken: " << std::strerror(errno);
  ::close(fd);
}

}  // namespace
