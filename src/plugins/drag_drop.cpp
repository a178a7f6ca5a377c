// Files dragged onto a window's web view become the shell's drag events with the dropped
// paths, sent to that window's page only. A file drag is taken whole from WebKit: left to itself the web view would
// navigate to a dropped file and leave the application's page. Other drags (text, links inside
// the page) stay WebKit's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "plugins/plugins.hpp"
#include "shell/native.hpp"

namespace qrv::plugins {
namespace {

using json = shell::json;

// Main thread only. One drag at a time can be over a view; each view keeps its own, so a drag
// that passes from one window to the other is two drags.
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

// One per web view that takes file drops; the view's signals carry it as their user data.
struct Target {
  std::string label;
  DragState state;
};

void emit(const Target& t, const char* event, const json& payload) {
  shell::emit_to(t.label, event, payload);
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

json paths_payload(GtkWidget* w, const DragState& s) {
  json list = json::array();
  for (const auto& p : s.paths) list.push_back(p);
  return json{{"paths", list}, {"position", position(w, s.x, s.y)}};
}

void cancel_leave(DragState& s) {
  if (s.leave_source) {
    g_source_remove(s.leave_source);
    s.leave_source = 0;
  }
}

void begin(DragState& s, GdkDragContext* ctx) {
  if (s.ctx == ctx && !s.finished) return;
  cancel_leave(s);
  s = DragState{};
  s.ctx = ctx;
}

void request_paths(DragState& s, GtkWidget* w, GdkDragContext* ctx, guint time) {
  if (s.asked) return;
  s.asked = true;
  gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
}

gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  if (!is_file_drag(ctx)) return FALSE;
  auto& t = *static_cast<Target*>(data);
  auto& s = t.state;
  begin(s, ctx);
  cancel_leave(s);
  s.x = x;
  s.y = y;
  if (s.entered) {
    if (!s.paths.empty()) emit(t, "drag-over", paths_payload(w, s));
  } else {
    request_paths(s, w, ctx, time);
  }

  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends a leave just before every drop, so the leave waits one turn of the loop: a drop
// that follows cancels it.
void on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
  auto& s = static_cast<Target*>(data)->state;
  if (ctx != s.ctx || s.finished) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  cancel_leave(s);
  s.leave_source = g_idle_add(
      [](gpointer d) -> gboolean {
        auto& t = *static_cast<Target*>(d);
        auto& st = t.state;
        st.leave_source = 0;
        if (st.entered && !st.paths.empty()) emit(t, "drag-leave", json(nullptr));
        st.finished = true;
        return G_SOURCE_REMOVE;
      },
      data);
}

void finish_drop(Target& t, GtkWidget* w) {
  auto& s = t.state;
  if (!s.paths.empty()) emit(t, "drag-drop", paths_payload(w, s));
  gtk_drag_finish(s.ctx, !s.paths.empty(), FALSE, s.drop_time);
  s.finished = true;
}

gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  if (!is_file_drag(ctx)) return FALSE;
  auto& t = *static_cast<Target*>(data);
  auto& s = t.state;
  begin(s, ctx);
  cancel_leave(s);
  s.x = x;
  s.y = y;
  s.drop_time = time;
  if (s.asked && s.entered) {
    finish_drop(t, w);
  } else {
    s.drop_pending = true;
    request_paths(s, w, ctx, time);
  }
  return TRUE;
}

void on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
             guint, gpointer target) {
  auto& t = *static_cast<Target*>(target);
  auto& s = t.state;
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
  if (!s.paths.empty()) emit(t, "drag-enter", paths_payload(w, s));
  if (s.drop_pending) finish_drop(t, w);
}

}  // namespace

shell::Plugin drag_drop_plugin() {
  shell::Plugin p;
  p.area = "drag-drop";
  p.setup = [] {
    for (const auto& label : shell::drag_drop_windows()) {
      WebKitWebView* view = shell::native_view(label);
      if (!view) continue;
      // Owned by the view, so it goes when the view does, with any leave still waiting.
      auto* target = new Target{label, {}};
      g_object_set_data_full(G_OBJECT(view), "qrv-drop-target", target, [](gpointer d) {
        auto* t = static_cast<Target*>(d);
        cancel_leave(t->state);
        delete t;
      });
      g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), target);
      g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), target);
      g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), target);
      g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), target);
    }
  };
  return p;
}

}  // namespace qrv::plugins
