// Files dragged onto the main window's web view become the shell's drag events with the
// dropped paths. A file drag is taken whole from WebKit: left to itself the web view would
// navigate to a dropped file and leave the application's page. Other drags (text, links inside
// the page) stay WebKit's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "plugins/plugins.hpp"
#include "shell/native.hpp"

namespace qrv::plugins {
namespace {

using json = shell::json;

// Main thread only. One drag at a time can be over the view.
struct DragState {
  GdkDragContext* ctx = nullptr;  // compared, never dereferenced after the drag
  std::vector<std::string> paths;
  bool entered = false;      // "drag-enter" sent
  bool asked = false;        // data requested, not yet received
  bool drop_pending = false; // dropped before the data arrived
  bool finished = false;
  guint drop_time = 0;
  int x = 0, y = 0;
  guint leave_source = 0;
};

DragState& drag() {
  static DragState* s = new DragState;
  return *s;
}

bool is_file_drag(GdkDragContext* ctx) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

json position(GtkWidget* w, int x, int y) {
  int scale = std::max(1, gtk_widget_get_scale_factor(w));
  return json{{"x", x * scale}, {"y", y * scale}};
}

json paths_payload(GtkWidget* w) {
  auto& s = drag();
  json list = json::array();
  for (const auto& p : s.paths) list.push_back(p);
  return json{{"paths", list}, {"position", position(w, s.x, s.y)}};
}

void cancel_leave() {
  auto& s = drag();
  if (s.leave_source) {
    g_source_remove(s.leave_source);
    s.leave_source = 0;
  }
}

void begin(GdkDragContext* ctx) {
  auto& s = drag();
  if (s.ctx == ctx && !s.finished) return;
  cancel_leave();
  s = DragState{};
  s.ctx = ctx;
}

void request_paths(GtkWidget* w, GdkDragContext* ctx, guint time) {
  auto& s = drag();
  if (s.asked) return;
  s.asked = true;
  gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
}

gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  if (!is_file_drag(ctx)) return FALSE;
  begin(ctx);
  cancel_leave();
  auto& s = drag();
  s.x = x;
  s.y = y;
  if (s.entered) {
    if (!s.paths.empty()) shell::emit("drag-over", paths_payload(w));
  } else {
    request_paths(w, ctx, time);
  }

  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends a leave just before every drop, so the leave waits one turn of the loop: a drop
// that follows cancels it.
void on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer) {
  auto& s = drag();
  if (ctx != s.ctx || s.finished) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  cancel_leave();
  s.leave_source = g_idle_add(
      [](gpointer) -> gboolean {
        auto& st = drag();
        st.leave_source = 0;
        if (st.entered && !st.paths.empty()) shell::emit("drag-leave", json(nullptr));
        st.finished = true;
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void finish_drop(GtkWidget* w) {
  auto& s = drag();
  if (!s.paths.empty()) shell::emit("drag-drop", paths_payload(w));
  gtk_drag_finish(s.ctx, !s.paths.empty(), FALSE, s.drop_time);
  s.finished = true;
}

gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  if (!is_file_drag(ctx)) return FALSE;
  begin(ctx);
  cancel_leave();
  auto& s = drag();
  s.x = x;
  s.y = y;
  s.drop_time = time;
  if (s.asked && s.entered) {
    finish_drop(w);
  } else {
    s.drop_pending = true;
    request_paths(w, ctx, time);
  }
  return TRUE;
}

void on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
             guint, gpointer) {
  auto& s = drag();
  if (ctx != s.ctx) return;  // WebKit's own drag
  g_signal_stop_emission_by_name(w, "drag-data-received");
  if (s.entered || s.finished) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      s.paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  s.entered = true;
  if (!s.paths.empty()) shell::emit("drag-enter", paths_payload(w));
  if (s.drop_pending) finish_drop(w);
}

}  // namespace

shell::Plugin drag_drop_plugin() {
  shell::Plugin p;
  p.area = "drag-drop";
  p.setup = [] {
    WebKitWebView* view = shell::native_view("main");
    if (!view) return;
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), nullptr);
  };
  return p;
}

}  // namespace qrv::plugins
