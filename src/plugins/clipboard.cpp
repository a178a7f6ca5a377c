// The system clipboard (CLIPBOARD selection) for pages and for the back-end's watcher.
#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "plugins/args.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using shell::Invocation;
using json = shell::json;

constexpr const char* kNoText = "clipboard holds no text";

// Null when GDK has no default display; every caller checks for it and answers with an error.
GtkClipboard* clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

// Main thread. Asks GTK for the text; `done` runs once, from the main loop, when it answers.
void start_read(std::function<void(Result<std::string>)> done) {
  GtkClipboard* clip = clipboard();
  if (!clip) return done(fail("no display for the clipboard"));
  gtk_clipboard_request_text(
      clip,
      [](GtkClipboard*, const gchar* text, gpointer d) {
        // The callback travels as a heap object in the user data. Owning it here frees it after
        // its single call, and null `text` becomes the kNoText error.
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(d));
        (*cb)(text ? Result<std::string>(text) : Result<std::string>(fail(kNoText)));
      },
      new std::function<void(Result<std::string>)>(std::move(done)));
}

// A read handed to the main loop; the waiting thread may have given up before it answers.
struct PendingRead {
  // Guards `done` and `result`, which the main loop writes and the waiting thread reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result = fail(kNoText);
};

}  // namespace

void request_clipboard_text(std::function<void(Result<std::string>)> done) {
  // Shared so that the callback is still here to receive the error when post_to_main refuses the
  // task; start_read moves it out only once the task runs.
  auto shared = std::make_shared<std::function<void(Result<std::string>)>>(std::move(done));
  if (!shell::post_to_main([shared] { start_read(std::move(*shared)); }))
    (*shared)(fail("the event loop is no longer running"));
}

Result<std::string> read_clipboard_text(std::chrono::milliseconds timeout) {
  // The main thread can't sleep on the condition variable, since the answer comes from its own
  // loop. GTK's wait call runs that loop meanwhile, so other handlers may run before it returns;
  // `timeout` applies only to other threads.
  if (shell::on_main_thread()) {
    GtkClipboard* clip = clipboard();
    if (!clip) return fail("no display for the clipboard");
    gchar* text = gtk_clipboard_wait_for_text(clip);
    if (!text) return fail(kNoText);
    std::string out(text);
    g_free(text);
    return out;
  }
  // Owned by both the waiter and the callback, so an answer that comes after the timeout still
  // writes to live memory.
  auto pending = std::make_shared<PendingRead>();
  request_clipboard_text([pending](Result<std::string> r) {
    {
      std::lock_guard lock(pending->mu);
      pending->result = std::move(r);
      pending->done = true;
    }
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  // Testing `done` covers an answer that arrived before the wait began, and wake-ups without one.
  if (!pending->cv.wait_for(lock, timeout, [&] { return pending->done; }))
    return fail("the clipboard did not answer in time");
  return pending->result;
}

shell::Plugin clipboard_plugin() {
  shell::Plugin p;
  p.area = "clipboard-manager";
  p.commands.emplace_back("read_text", [](Invocation inv) {
    GtkClipboard* clip = clipboard();
    if (!clip) return inv.reply(fail("no display for the clipboard"));
    // The reply comes after this handler has returned, so the Invocation moves to the heap and the
    // callback deletes it.
    gtk_clipboard_request_text(
        clip,
        [](GtkClipboard*, const gchar* text, gpointer d) {
          std::unique_ptr<Invocation> inv(static_cast<Invocation*>(d));
          if (!text) return inv->reply(fail(kNoText));
          inv->reply(json(std::string(text)));
        },
        new Invocation(std::move(inv)));
  });
  p.commands.emplace_back("write_text", [](Invocation inv) {
    auto text = detail::args(inv).text("text");
    if (!text) return inv.reply(fail(text.error()));
    GtkClipboard* clip = clipboard();
    if (!clip) return inv.reply(fail("no display for the clipboard"));
    // GTK copies the text, so `text` may go when the handler returns; the length is in bytes, not
    // characters.
    gtk_clipboard_set_text(clip, text->c_str(), static_cast<gint>(text->size()));
    inv.reply(json(nullptr));
  });
  return p;
}

}  // namespace qrv::plugins
