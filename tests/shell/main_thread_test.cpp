// The crossing to the main thread through the real shell under a private X server: work, replies
// and events from worker threads before the loop runs, while it runs and after it ended. Each
// piece of work either runs on the main thread or, once the loop has ended, is dropped unrun.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "shell/assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/native.hpp"
#include "shell/shell.hpp"

namespace qrv::shell {
namespace {

using json = shell::json;

struct Counts {
  std::atomic<int> posted{0}, on_main{0}, off_main{0}, dropped{0};
};

// Counts itself as dropped when the last copy of the work holding it goes without running.
struct Probe {
  Counts* counts;
  std::thread::id main;
  std::atomic<bool> ran{false};
  ~Probe() {
    if (!ran) ++counts->dropped;
  }
};

bool post_probe(Counts& c, std::thread::id main) {
  ++c.posted;
  auto p = std::make_shared<Probe>();
  p->counts = &c;
  p->main = main;
  return post_to_main([p] {
    p->ran = true;
    ++(std::this_thread::get_id() == p->main ? p->counts->on_main : p->counts->off_main);
  });
}

void post_from_workers(Counts& c, std::thread::id main, int threads, int each) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&c, main, each] {
      for (int i = 0; i < each; ++i) post_probe(c, main);
      emit("ping", json{{"from", "worker"}});
    });
  for (auto& w : workers) w.join();
}

std::string brotli(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// The page listens to "ping", asks for replies given on worker threads, then has a worker emit
// five events, each of which it reports back with "got".
constexpr const char* kPageScript = R"JS(
  const ipc = window.__QRV_IPC__;
  const id = ipc.register(e => { if (typeof e.payload.n === "number") ipc.post("got", { n: e.payload.n }); });
  await ipc.post("plugin:event|listen", { event: "ping", handler: id });
  const replies = [];
  for (let i = 0; i < 8; i++) replies.push(ipc.post("work", { n: i }));
  const texts = await Promise.all(replies);
  ipc.post("keep", {});
  await ipc.post("ping_me", {});
  return JSON.stringify(texts);
)JS";

struct Session {
  std::mutex mu;
  std::vector<std::thread> workers;
  std::string page_result;
  std::vector<int> got;
  ReplyFn kept;
  Counts during, late;
  std::thread::id main = std::this_thread::get_id();
  bool timed_out = false;
  bool closing = false;
};

void start_worker(Session& run, std::function<void()> fn) {
  std::lock_guard lock(run.mu);
  run.workers.emplace_back(std::move(fn));
}

void close_main_window(Session& run) {
  // Queued behind this work, so still waiting when the loop returns: it must never run.
  post_probe(run.late, run.main);
  if (GtkWindow* w = native_window("main")) gtk_widget_destroy(GTK_WIDGET(w));
}

// Closing while the page's result is still on its way would cancel the call, so the window
// closes only once the result and all five reports are in, whichever comes last.
void close_when_done(Session& run) {
  if (run.closing || run.got.size() < 5 || run.page_result.empty()) return;
  run.closing = true;
  start_worker(run, [&run] { post_to_main([&run] { close_main_window(run); }); });
}

TEST(MainThreadHandOff, WorkRunsOnTheMainThreadOrIsDroppedAfterTheLoopEnded) {
  test::ensure_gtk();
  Session run;

  const std::string page = "<!doctype html><html><body>hand-off</body></html>";
  const std::string blob = brotli(page);
  config::CompressedAsset asset{"/index.html", reinterpret_cast<const unsigned char*>(blob.data()), blob.size()};
  config::PageHashSources pages[1] = {{"/index.html", nullptr, 0}};
  config::EmbeddedAssetTable table{&asset, 1, nullptr, 0, pages, 1};

  config::ApplicationContext context;
  config::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "hand-off";
  main.closing_ends_program = true;
  context.config.windows = {main};
  context.config.csp = "default-src 'self'";
  context.authority = config::build_command_authority();
  context.assets = &table;

  Builder builder;
  builder.invoke_handler([&run](Invocation& inv) {
    if (inv.command == "work") {
      start_worker(run, [inv] { inv.reply(json(inv.args["n"])); });
    } else if (inv.command == "ping_me") {
      start_worker(run, [inv] {
        for (int n = 0; n < 5; ++n) emit("ping", json{{"n", n}});
        inv.reply(json(nullptr));
      });
    } else if (inv.command == "got") {
      EXPECT_TRUE(on_main_thread());
      run.got.push_back(inv.args["n"].get<int>());
      inv.reply(json(nullptr));
      close_when_done(run);
    } else if (inv.command == "keep") {
      run.kept = inv.reply;  // answered only after the loop has ended
    } else {
      return false;
    }
    return true;
  });
  ASSERT_TRUE(builder.build(std::move(context)));

  // Before the loop runs: queued, and run by the loop once it turns.
  Counts before;
  post_from_workers(before, run.main, 4, 25);
  EXPECT_EQ(before.on_main + before.off_main, 0);

  WebKitWebView* view = native_view("main");
  ASSERT_NE(view, nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
    if (e != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(
        v, kPageScript, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
          auto* run = static_cast<Session*>(data);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          if (value) {
            char* text = jsc_value_to_string(value);
            run->page_result = text;
            g_free(text);
            g_object_unref(value);
          } else {
            run->page_result = std::string("error: ") + (err ? err->message : "?");
            g_clear_error(&err);
          }
          // Posting from workers while the loop runs.
          start_worker(*run, [run] { post_from_workers(run->during, run->main, 4, 25); });
          close_when_done(*run);
        },
        data);
  }), &run);
  // A guard against a hang, not a measure of speed.
  guint guard = g_timeout_add_seconds(120, +[](gpointer data) -> gboolean {
    auto* run = static_cast<Session*>(data);
    run->timed_out = true;
    close_main_window(*run);
    return G_SOURCE_REMOVE;
  }, &run);

  builder.run();
  ASSERT_FALSE(run.timed_out) << "the page never finished: " << run.page_result;
  g_source_remove(guard);
  EXPECT_TRUE(main_loop_ended());

  // After the end: nothing queued runs any more, on any thread.
  Counts after;
  post_from_workers(after, run.main, 2, 10);
  std::thread late_reply([&run] {
    run.kept(json("too late"));
    run_on_main([] { ADD_FAILURE() << "ran after the end"; });
  });
  late_reply.join();
  EXPECT_FALSE(post_to_main([] { ADD_FAILURE() << "ran after the end"; }));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);

  std::vector<std::thread> workers;
  {
    std::lock_guard lock(run.mu);
    workers.swap(run.workers);
  }
  for (auto& w : workers) w.join();

  EXPECT_EQ(run.page_result,
            R"(["{\"ok\":0}","{\"ok\":1}","{\"ok\":2}","{\"ok\":3}","{\"ok\":4}","{\"ok\":5}","{\"ok\":6}","{\"ok\":7}"])");
  EXPECT_EQ(run.got, (std::vector<int>{0, 1, 2, 3, 4}));

  struct Row {
    const char* phase;
    Counts& counts;
    int posted;
    bool all_ran;
    bool none_ran;
  };
  const Row rows[] = {
      {"before the loop", before, 100, true, false},
      {"while it runs", run.during, 100, false, false},
      {"queued at the end", run.late, 1, false, true},
      {"after the end", after, 20, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.phase);
    EXPECT_EQ(r.counts.posted, r.posted);
    EXPECT_EQ(r.counts.off_main, 0);
    EXPECT_EQ(r.counts.on_main + r.counts.dropped, r.posted);
    if (r.all_ran) {
      EXPECT_EQ(r.counts.on_main, r.posted);
    }
    if (r.none_ran) {
      EXPECT_EQ(r.counts.dropped, r.posted);
    }
  }
}

}  // namespace
}  // namespace qrv::shell
