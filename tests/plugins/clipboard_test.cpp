// The clipboard for pages and for the back-end's watcher thread.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using namespace qrv::test;
using json = shell::json;

TEST(Clipboard, EmptyThenWrittenThenReadFromAWorker) {
  ensure_gtk();
  auto plugin = clipboard_plugin();
  // A fresh X server: nobody owns the clipboard.
  auto empty = call(plugin, "read_text");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "clipboard holds no text");

  const std::string line = "「今日はいい天気ですね」";
  ASSERT_TRUE(call(plugin, "write_text", json{{"text", line}}));
  EXPECT_EQ(call(plugin, "read_text").value(), json(line));

  // The watcher reads from a worker thread while the main loop runs.
  std::atomic<bool> done{false};
  Result<std::string> got = fail("not read");
  std::thread worker([&] {
    got = read_clipboard_text();
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }, 10s));
  worker.join();
  ASSERT_TRUE(got) << "worker: " << got.error();
  EXPECT_EQ(*got, line);

  // On the main thread itself it answers at once.
  auto direct = read_clipboard_text();
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, line);
}

TEST(Clipboard, WorkerGivesUpWhenTheMainLoopDoesNotAnswer) {
  ensure_gtk();
  // Nothing turns the main loop here: the read must come back with an error, not hang.
  auto r = std::async(std::launch::async, [] { return read_clipboard_text(200ms); }).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the clipboard did not answer in time");
  pump_for(100ms);  // the late request runs and finds nobody waiting
}

}  // namespace
}  // namespace qrv::plugins
