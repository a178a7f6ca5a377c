// A GStreamer source of the tests' own for `localvideo` URLs: it reads through the program's
// source element, and its reads of one file come late after each play and seek, as on a machine
// too busy to feed the player. The player then reports playing, or a seek ended, while its clock
// stands. The end-to-end tests put this plugin's folder on GST_PLUGIN_PATH; ranked above the
// program's element, it is the one WebKit's player makes for the scheme.
//
// QRV_LATE_READS_OF names the file (its last path component) and QRV_LATE_READS_MS the delay.
// After a start or a flush (a seek), the reads the player needs to show the frame (kFreeReads)
// are answered at once; further reads wait until the delay has passed since the element was
// played, or since the flush if it was playing then. While it is paused each read waits the
// delay at most, so that the player gathers little data ahead. Other files, or neither variable
// set, pass straight through.
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include "video_protocol/localvideo_path.hpp"

// A source element of its own rather than a bin round the program's: a bin deactivates its
// pads on its way from NULL to READY, after the demuxer has already activated them in pull mode.
// The program's element is kept unparented, its pad pulled through a pad of this one's.

namespace {

constexpr const char* kProtocol = "localvideo";
constexpr guint kFreeReads = 40;

struct QrvLateReadsSrc {
  GstBaseSrc parent;
  GstElement* inner;  // the program's localvideosrc
  GstPad* puller;     // linked to the inner element's pad
  GMutex lock;
  GCond wake;
  gint64 late_us;       // 0: reads are not held
  gboolean flushing;    // a waiting read should give up
  guint free_reads;     // reads still answered at once since the last start or flush
  gint64 held_until;    // monotonic time up to which reads wait; 0 while paused, -1 when done
};

struct QrvLateReadsSrcClass {
  GstBaseSrcClass parent_class;
};

GType qrv_late_reads_src_get_type();
void uri_handler_init(gpointer g_iface, gpointer iface_data);

#define QRV_LATE_READS_SRC(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), qrv_late_reads_src_get_type(), QrvLateReadsSrc))

G_DEFINE_TYPE_WITH_CODE(QrvLateReadsSrc, qrv_late_reads_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, uri_handler_init))

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

gint64 late_reads_for(const char* uri) {
  const gchar* name = g_getenv("QRV_LATE_READS_OF");
  const gchar* ms = g_getenv("QRV_LATE_READS_MS");
  if (name == nullptr || ms == nullptr || uri == nullptr) return 0;
  auto path =
      qrv::video_protocol::decode_localvideo_path(qrv::video_protocol::localvideo_uri_path(uri));
  if (!path) return 0;
  gchar* base = g_path_get_basename(path->c_str());
  bool match = g_strcmp0(base, name) == 0;
  g_free(base);
  if (!match) return 0;
  gint64 v = g_ascii_strtoll(ms, nullptr, 10);
  return v > 0 && v < 60000 ? v * 1000 : 0;
}

void hold_reads(QrvLateReadsSrc* self, bool fresh, bool playing) {
  g_mutex_lock(&self->lock);
  if (fresh) self->free_reads = kFreeReads;
  self->held_until = playing ? g_get_monotonic_time() + self->late_us : 0;
  g_mutex_unlock(&self->lock);
}

// FALSE when the wait was cut short by a flush or a stop.
gboolean wait_if_held(QrvLateReadsSrc* self) {
  g_mutex_lock(&self->lock);
  if (self->late_us != 0) {
    gint64 now = g_get_monotonic_time();
    if (self->held_until >= 0 && self->free_reads > 0) {
      self->free_reads -= 1;
    } else if (self->held_until == 0 || now < self->held_until) {
      gint64 until = self->held_until == 0 ? now + self->late_us : self->held_until;
      while (!self->flushing && g_cond_wait_until(&self->wake, &self->lock, until)) {
      }
    } else {
      self->held_until = -1;
    }
  }
  gboolean go_on = !self->flushing;
  g_mutex_unlock(&self->lock);
  return go_on;
}

// --- GstURIHandler: the inner element takes the URI -----------------------------------------

GstURIType uri_get_type(GType) { return GST_URI_SRC; }

const gchar* const* uri_get_protocols(GType) {
  static const gchar* const protocols[] = {kProtocol, nullptr};
  return protocols;
}

gchar* uri_get_uri(GstURIHandler* handler) {
  auto* self = QRV_LATE_READS_SRC(handler);
  return self->inner ? gst_uri_handler_get_uri(GST_URI_HANDLER(self->inner)) : nullptr;
}

gboolean uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  auto* self = QRV_LATE_READS_SRC(handler);
  if (self->inner == nullptr) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL,
                "the program's localvideosrc is not on GST_PLUGIN_PATH");
    return FALSE;
  }
  if (!gst_uri_handler_set_uri(GST_URI_HANDLER(self->inner), uri, error)) return FALSE;
  g_mutex_lock(&self->lock);
  self->late_us = late_reads_for(uri);
  g_mutex_unlock(&self->lock);
  return TRUE;
}

void uri_handler_init(gpointer g_iface, gpointer) {
  auto* iface = static_cast<GstURIHandlerInterface*>(g_iface);
  iface->get_type = uri_get_type;
  iface->get_protocols = uri_get_protocols;
  iface->get_uri = uri_get_uri;
  iface->set_uri = uri_set_uri;
}

// --- GstBaseSrc: reads go through the program's element ------------------------------------

gboolean start(GstBaseSrc* base) {
  auto* self = QRV_LATE_READS_SRC(base);
  if (self->inner == nullptr) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No localvideosrc to read through."), (nullptr));
    return FALSE;
  }
  gst_element_set_state(self->inner, GST_STATE_READY);
  if (!gst_pad_activate_mode(self->puller, GST_PAD_MODE_PULL, TRUE)) {
    gst_element_set_state(self->inner, GST_STATE_NULL);
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The program's localvideosrc did not start."),
                      (nullptr));
    return FALSE;
  }
  gst_element_set_state(self->inner, GST_STATE_PAUSED);
  hold_reads(self, true, false);
  return TRUE;
}

gboolean stop(GstBaseSrc* base) {
  auto* self = QRV_LATE_READS_SRC(base);
  gst_pad_activate_mode(self->puller, GST_PAD_MODE_PULL, FALSE);
  gst_element_set_state(self->inner, GST_STATE_NULL);
  return TRUE;
}

gboolean is_seekable(GstBaseSrc*) { return TRUE; }

gboolean get_size(GstBaseSrc* base, guint64* size) {
  auto* self = QRV_LATE_READS_SRC(base);
  gint64 bytes = 0;
  if (!gst_pad_peer_query_duration(self->puller, GST_FORMAT_BYTES, &bytes) || bytes < 0)
    return FALSE;
  *size = static_cast<guint64>(bytes);
  return TRUE;
}

GstFlowReturn create(GstBaseSrc* base, guint64 offset, guint length, GstBuffer** out) {
  auto* self = QRV_LATE_READS_SRC(base);
  if (!wait_if_held(self)) return GST_FLOW_FLUSHING;
  return gst_pad_pull_range(self->puller, offset, length, out);
}

gboolean unlock(GstBaseSrc* base) {
  auto* self = QRV_LATE_READS_SRC(base);
  g_mutex_lock(&self->lock);
  self->flushing = TRUE;
  g_cond_broadcast(&self->wake);
  g_mutex_unlock(&self->lock);
  return TRUE;
}

gboolean unlock_stop(GstBaseSrc* base) {
  auto* self = QRV_LATE_READS_SRC(base);
  g_mutex_lock(&self->lock);
  self->flushing = FALSE;
  g_mutex_unlock(&self->lock);
  return TRUE;
}

gboolean event(GstBaseSrc* base, GstEvent* e) {
  auto* self = QRV_LATE_READS_SRC(base);
  if (GST_EVENT_TYPE(e) == GST_EVENT_FLUSH_STOP) {
    GST_OBJECT_LOCK(self);
    bool playing = GST_STATE(self) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(self);
    hold_reads(self, true, playing);
  }
  return GST_BASE_SRC_CLASS(qrv_late_reads_src_parent_class)->event(base, e);
}

gboolean query(GstBaseSrc* base, GstQuery* q) {
  if (GST_QUERY_TYPE(q) == GST_QUERY_URI) {
    gchar* uri = uri_get_uri(GST_URI_HANDLER(base));
    gst_query_set_uri(q, uri);
    g_free(uri);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(qrv_late_reads_src_parent_class)->query(base, q);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = QRV_LATE_READS_SRC(element);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) hold_reads(self, false, true);
  return GST_ELEMENT_CLASS(qrv_late_reads_src_parent_class)->change_state(element, transition);
}

// --- GObject ------------------------------------------------------------------------------

void finalize(GObject* object) {
  auto* self = QRV_LATE_READS_SRC(object);
  if (self->inner) {
    gst_element_set_state(self->inner, GST_STATE_NULL);
    gst_object_unref(self->inner);
  }
  if (self->puller) gst_object_unref(self->puller);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->wake);
  G_OBJECT_CLASS(qrv_late_reads_src_parent_class)->finalize(object);
}

void qrv_late_reads_src_class_init(QrvLateReadsSrcClass* klass) {
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* basesrc_class = GST_BASE_SRC_CLASS(klass);
  G_OBJECT_CLASS(klass)->finalize = finalize;
  gst_element_class_set_static_metadata(element_class, "Late local media source (tests)",
                                        "Source/File",
                                        "The localvideo source with one file's reads held back",
                                        "Quorvilanth");
  gst_element_class_add_static_pad_template(element_class, &src_template);
  element_class->change_state = change_state;
  basesrc_class->start = start;
  basesrc_class->stop = stop;
  basesrc_class->is_seekable = is_seekable;
  basesrc_class->get_size = get_size;
  basesrc_class->create = create;
  basesrc_class->unlock = unlock;
  basesrc_class->unlock_stop = unlock_stop;
  basesrc_class->event = event;
  basesrc_class->query = query;
}

void qrv_late_reads_src_init(QrvLateReadsSrc* self) {
  g_mutex_init(&self->lock);
  g_cond_init(&self->wake);
  self->late_us = 0;
  self->flushing = FALSE;
  self->free_reads = 0;
  self->held_until = -1;
  self->puller = nullptr;
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
  self->inner = gst_element_factory_make("localvideosrc", nullptr);
  if (self->inner == nullptr) return;
  gst_object_ref_sink(self->inner);
  self->puller = gst_pad_new("puller", GST_PAD_SINK);
  gst_object_ref_sink(self->puller);
  GstPad* target = gst_element_get_static_pad(self->inner, "src");
  gst_pad_link_full(target, self->puller, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(target);
}

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "qrvlatereadssrc", GST_RANK_PRIMARY + 1,
                              qrv_late_reads_src_get_type());
}

}  // namespace

#define PACKAGE "quorvilanth-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qrvlatereads,
                  "The localvideo source with one file's reads held back (tests)", plugin_init,
                  "0.1.0", "Proprietary", "quorvilanth", "quorvilanth")
