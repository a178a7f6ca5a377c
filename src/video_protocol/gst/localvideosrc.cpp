// A GStreamer source element for `localvideo` URLs. WebKit's media player hands <audio> and
// <video> URLs to GStreamer, never to the web view's scheme handler, so without this element
// media from the pages' one URL form would not play. It runs inside WebKit's web process and
// reads the file the URL names by the same path rule as the scheme handler.
//
// Random access (pull mode) on a regular file: demuxers that need the index at the end of an
// MP4, and seeking, work without any buffering of ours.
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include "video_protocol/localvideo_path.hpp"

namespace {

constexpr const char* kProtocol = "localvideo";

// GObject casts between this struct and its parent, so parent must stay the first member. The
// element owns uri and path, which are set and cleared together.
struct QrvLocalVideoSrc {
  GstBaseSrc parent;
  gchar* uri;   // as set
  gchar* path;  // decoded from uri
  // -1 while no file is open; start opens it and stop closes it.
  int fd;
  // The last length fstat gave; get_size refreshes it and falls back on it.
  guint64 size;
};

struct QrvLocalVideoSrcClass {
  GstBaseSrcClass parent_class;
};

// GObject property ids start at 1, so PROP_0 only takes up the zero.
enum { PROP_0, PROP_URI };

GType qrv_local_video_src_get_type();
void qrv_local_video_src_uri_handler_init(gpointer g_iface, gpointer iface_data);

#define QRV_LOCAL_VIDEO_SRC(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), qrv_local_video_src_get_type(), QrvLocalVideoSrc))

// Generates the type function and the parent_class pointer used for chaining up, and expects
// class_init and init functions under the same prefix. The interface init function is named here,
// hence its declaration above.
G_DEFINE_TYPE_WITH_CODE(QrvLocalVideoSrc, qrv_local_video_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER,
                                              qrv_local_video_src_uri_handler_init))

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Shared by the URI handler interface and the "uri" property. Null clears both strings; any
// failure leaves the previous pair untouched.
gboolean set_uri(QrvLocalVideoSrc* self, const gchar* uri, GError** error) {
  {
    GstState state;
    GST_OBJECT_LOCK(self);
    // The state is copied under the object lock. From PAUSED upwards the file may be open and
    // being read, so a change of path then is refused.
    state = GST_STATE(self);
    GST_OBJECT_UNLOCK(self);
    if (state != GST_STATE_NULL && state != GST_STATE_READY) {
      g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
                  "the URI can only be changed while the element is stopped");
      return FALSE;
    }
  }
  if (uri == nullptr) {
    g_clear_pointer(&self->uri, g_free);
    g_clear_pointer(&self->path, g_free);
    return TRUE;
  }
  // Returns a new string, or null when the text has no valid scheme. It is freed before the branch
  // so that no exit leaks it.
  gchar* protocol = gst_uri_get_protocol(uri);
  bool ours = protocol != nullptr && g_ascii_strcasecmp(protocol, kProtocol) == 0;
  g_free(protocol);
  if (!ours) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL,
                "not a localvideo URI: %s", uri);
    return FALSE;
  }
  // Decoding comes before the old strings are freed, so a URI that names no file can't leave the
  // element with half of a pair.
  auto path =
      qrv::video_protocol::decode_localvideo_path(qrv::video_protocol::localvideo_uri_path(uri));
  if (!path) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "no file in URI: %s", uri);
    return FALSE;
  }
  g_free(self->uri);
  g_free(self->path);
  self->uri = g_strdup(uri);
  self->path = g_strdup(path->c_str());
  return TRUE;
}

// --- GstURIHandler ------------------------------------------------------------------------

GstURIType uri_get_type(GType) { return GST_URI_SRC; }

// GStreamer keeps using the returned list, so it is static, and the null entry ends it.
const gchar* const* uri_get_protocols(GType) {
  static const gchar* const protocols[] = {kProtocol, nullptr};
  return protocols;
}

// Hands out a copy the caller must free, made under the lock.
gchar* uri_get_uri(GstURIHandler* handler) {
  auto* self = QRV_LOCAL_VIDEO_SRC(handler);
  GST_OBJECT_LOCK(self);
  gchar* uri = g_strdup(self->uri);
  GST_OBJECT_UNLOCK(self);
  return uri;
}

gboolean uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  return set_uri(QRV_LOCAL_VIDEO_SRC(handler), uri, error);
}

void qrv_local_video_src_uri_handler_init(gpointer g_iface, gpointer) {
  auto* iface = static_cast<GstURIHandlerInterface*>(g_iface);
  iface->get_type = uri_get_type;
  iface->get_protocols = uri_get_protocols;
  iface->get_uri = uri_get_uri;
  iface->set_uri = uri_set_uri;
}

// --- GObject ------------------------------------------------------------------------------

void set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
  auto* self = QRV_LOCAL_VIDEO_SRC(object);
  switch (prop_id) {
    case PROP_URI: {
      GError* error = nullptr;
      // A property setter can't return a failure, so a refused URI is only logged and the old one
      // stays. A null string clears the URI.
      if (!set_uri(self, g_value_get_string(value), &error)) {
        GST_WARNING_OBJECT(self, "%s", error->message);
        g_error_free(error);
      }
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
  }
}

void get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
  auto* self = QRV_LOCAL_VIDEO_SRC(object);
  switch (prop_id) {
    case PROP_URI:
      GST_OBJECT_LOCK(self);
      g_value_set_string(value, self->uri);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
  }
}

// The parent's finalize must come last, since the instance is no longer usable after it.
void finalize(GObject* object) {
  auto* self = QRV_LOCAL_VIDEO_SRC(object);
  g_free(self->uri);
  g_free(self->path);
  if (self->fd >= 0) ::close(self->fd);
  G_OBJECT_CLASS(qrv_local_video_src_parent_class)->finalize(object);
}

// --- GstBaseSrc ---------------------------------------------------------------------------

gboolean start(GstBaseSrc* base) {
  auto* self = QRV_LOCAL_VIDEO_SRC(base);
  if (self->path == nullptr) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No file to read."), ("no URI was set"));
    return FALSE;
  }
  struct stat st {};
  if (::stat(self->path, &st) != 0) {
    // errno is saved first because the calls made while reporting the error may overwrite it.
    int err = errno;
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("File \"%s\" could not be found.", self->path),
                      ("%s", g_strerror(err)));
    return FALSE;
  }
  // A FIFO or a device would block the streaming thread or never end.
  if (!S_ISREG(st.st_mode)) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("\"%s\" is not a regular file.", self->path),
                      (nullptr));
    return FALSE;
  }
  // The path may have been replaced since the stat. O_NONBLOCK keeps the open from waiting if it
  // is now a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(self->path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open \"%s\".", self->path),
                      ("%s", g_strerror(err)));
    return FALSE;
  }
  // Repeats the check on the descriptor itself, which can no longer change to another file, and
  // takes the size from there.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("\"%s\" is not a regular file.", self->path),
                      (nullptr));
    return FALSE;
  }
  // Stored only after every check has passed, so a failed start leaves fd at -1 and nothing for
  // stop or finalize to close.
  self->fd = fd;
  self->size = static_cast<guint64>(st.st_size);
  return TRUE;
}

gboolean stop(GstBaseSrc* base) {
  auto* self = QRV_LOCAL_VIDEO_SRC(base);
  if (self->fd >= 0) ::close(self->fd);
  // Resetting to -1 keeps finalize from closing the same number again, which by then could belong
  // to another file.
  self->fd = -1;
  self->size = 0;
  return TRUE;
}

gboolean is_seekable(GstBaseSrc*) { return TRUE; }

// Asked again whenever base src needs it, so a file that is still growing (a recording being
// written) shows its current length.
gboolean get_size(GstBaseSrc* base, guint64* size) {
  auto* self = QRV_LOCAL_VIDEO_SRC(base);
  if (self->fd < 0) return FALSE;
  struct stat st {};
  // If fstat fails, the last known size is reported instead of an error.
  if (::fstat(self->fd, &st) == 0) self->size = static_cast<guint64>(st.st_size);
  *size = self->size;
  return TRUE;
}

// Fills one buffer from the given offset. pread takes the position as an argument, so a seek needs
// no state here and reads may come in any order.
GstFlowReturn create(GstBaseSrc* base, guint64 offset, guint length, GstBuffer** out) {
  auto* self = QRV_LOCAL_VIDEO_SRC(base);
  // Beyond this the cast to off_t below could turn negative; no file reaches that far, so it
  // counts as the end.
  if (offset > static_cast<guint64>(std::numeric_limits<off_t>::max())) return GST_FLOW_EOS;

  GstBuffer* buf = gst_buffer_new_allocate(nullptr, length, nullptr);
  if (buf == nullptr) return GST_FLOW_ERROR;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  gsize done = 0;
  // pread may return fewer bytes than asked, so the loop goes on until the buffer is full or the
  // file ends. A signal (EINTR) just repeats the call.
  while (done < length) {
    ssize_t n = ::pread(self->fd, map.data + done, length - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      gst_buffer_unmap(buf, &map);
      gst_buffer_unref(buf);
      GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr),
                        ("reading %s at %" G_GUINT64_FORMAT ": %s", self->path, offset,
                         g_strerror(err)));
      return GST_FLOW_ERROR;
    }
    if (n == 0) break;
    done += static_cast<gsize>(n);
  }
  gst_buffer_unmap(buf, &map);
  // Nothing read means the offset is at or past the end. A partial read is still delivered, and
  // the end is signalled by the next call.
  if (done == 0) {
    gst_buffer_unref(buf);
    return GST_FLOW_EOS;
  }
  // Cuts the buffer to what was read. With a file of 10000 bytes, offset 8192 and length 4096,
  // 1808 bytes arrive, so the offsets become 8192 and 10000.
  gst_buffer_resize(buf, 0, static_cast<gssize>(done));
  GST_BUFFER_OFFSET(buf) = offset;
  GST_BUFFER_OFFSET_END(buf) = offset + done;
  *out = buf;
  return GST_FLOW_OK;
}

// Answers only the URI query; all others must go to the parent, which handles those on size,
// seeking and scheduling.
gboolean query(GstBaseSrc* base, GstQuery* q) {
  if (GST_QUERY_TYPE(q) == GST_QUERY_URI) {
    auto* self = QRV_LOCAL_VIDEO_SRC(base);
    GST_OBJECT_LOCK(self);
    gst_query_set_uri(q, self->uri);
    GST_OBJECT_UNLOCK(self);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(qrv_local_video_src_parent_class)->query(base, q);
}

void qrv_local_video_src_class_init(QrvLocalVideoSrcClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* basesrc_class = GST_BASE_SRC_CLASS(klass);

  gobject_class->set_property = set_property;
  gobject_class->get_property = get_property;
  gobject_class->finalize = finalize;
  g_object_class_install_property(
      gobject_class, PROP_URI,
      g_param_spec_string("uri", "URI", "The localvideo URI of the file to read", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_set_static_metadata(element_class, "Local media source", "Source/File",
                                        "Reads the local file a localvideo URI names",
                                        "Quorvilanth");
  gst_element_class_add_static_pad_template(element_class, &src_template);

  basesrc_class->start = start;
  basesrc_class->stop = stop;
  basesrc_class->is_seekable = is_seekable;
  basesrc_class->get_size = get_size;
  basesrc_class->create = create;
  basesrc_class->query = query;
}

void qrv_local_video_src_init(QrvLocalVideoSrc* self) {
  self->uri = nullptr;
  self->path = nullptr;
  // GObject zero-fills the instance, and 0 is a valid descriptor, so without this finalize would
  // close standard input on an element never started.
  self->fd = -1;
  self->size = 0;
  // Offsets and sizes in create and get_size are counted in bytes, so the base class must work in
  // that format.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
}

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "localvideosrc", GST_RANK_PRIMARY,
                              qrv_local_video_src_get_type());
}

}  // namespace

// GST_PLUGIN_DEFINE uses PACKAGE as the plugin's source name, so it must be defined before the
// macro.
#define PACKAGE "quorvilanth"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qrvlocalvideo,
                  "Local files for localvideo URIs", plugin_init, "0.1.0", "Proprietary",
                  "quorvilanth", "quorvilanth")
