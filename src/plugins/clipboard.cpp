// The system clipboard (CLIPBOARD selection) for pages and for the back-end's watcher.
#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "plugins/args.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using shell::Invocation;
using json = shell::json;

constexpr const char* kNoText = "clipboard holds no text";

GtkClipboard* clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

// A read handed to the main loop; the waiting thread may have given up before it answers.
struct PendingRead {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result = fail(kNoText);
};

void finish(PendingRead& p, Result<std::string> r) {
  {
    std::lock_guard lock(p.mu);
    p.result = std::move(r);
    p.done = true;
  }
  p.cv.notify_all();
}

// Main thread.
void start_read(const std::shared_ptr<PendingRead>& pending) {
  GtkClipboard* clip = clipboard();
  if (!clip) return finish(*pending, fail("no display for the clipboard"));
  // The request answers from the main loop later; it keeps its own reference to the read.
  gtk_clipboard_request_text(
      clip,
      [](GtkClipboard*, const gchar* text, gpointer d) {
        std::unique_ptr<std::shared_ptr<PendingRead>> p(static_cast<std::shared_ptr<PendingRead>*>(d));
        finish(**p, text ? Result<std::string>(text) : Result<std::string>(fail(kNoText)));
      },
      new std::shared_ptr<PendingRead>(pending));
}

}  // namespace

Result<std::string> read_clipboard_text(std::chrono::milliseconds timeout) {
  if (shell::on_main_thread()) {
    GtkClipboard* clip = clipboard();
    if (!clip) return fail("no display for the clipboard");
    gchar* text = gtk_clipboard_wait_for_text(clip);
    if (!text) return fail(kNoText);
    std::string out(text);
    g_free(text);
    return out;
  }
  auto pending = std::make_shared<PendingRead>();
  if (!shell::post_to_main([pending] { start_read(pending); }))
    return fail("the event loop is no longer running");
  std::unique_lock lock(pending->mu);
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
    gtk_clipboard_set_text(clip, text->c_str(), static_cast<gint>(text->size()));
    inv.reply(json(nullptr));
  });
  return p;
}

}  // namespace qrv::plugins
