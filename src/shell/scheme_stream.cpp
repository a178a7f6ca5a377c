#include "shell/scheme_stream.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "platform/runtime.hpp"
#include "shell/main_thread.hpp"

namespace qrv::shell::detail {
namespace {

struct Block {
  std::string bytes;
  size_t used = 0;
};

// Everything but the file's reads lives on the main thread. A block read on the pool holds the
// state alive, so the file stays open until the read is back even if the stream is gone.
struct State {
  std::string bytes;
  platform::Fd file;
  bool from_file = false;
  uint64_t length = 0;
  PagePing ping;
  uint64_t window = 0;  // the most, while `sent` is within it

  uint64_t sent = 0;    // handed to WebKit's reads
  uint64_t pinged = 0;  // `sent` when the last ping went out
  uint64_t acked = 0;   // known to have reached the page
  uint64_t queued = 0;  // read from the file, in `blocks` or in flight
  std::deque<Block> blocks;
  bool reading = false;
  bool read_failed = false;
  bool dropped = false;  // the stream is gone: no more blocks

  GTask* waiting = nullptr;  // a read that waits for a block or for the page
  void* buffer = nullptr;
  size_t count = 0;
};

void complete(const std::shared_ptr<State>& s);

// The page's cost of a piece grows with the pieces it has taken in, so past the first window the
// window shrinks as the body grows (window × sent stays window²): a backlog then costs the page
// about as much time at any point of a long body.
uint64_t window_now(const State& s) {
  if (s.sent <= s.window) return s.window;
  return std::max(s.window * s.window / s.sent, std::max<uint64_t>(s.window / 64, 2));
}

void read_next_block(const std::shared_ptr<State>& s) {
  if (!s->from_file || s->dropped || s->reading || s->read_failed || s->queued >= s->length ||
      s->blocks.size() >= 2)
    return;
  const uint64_t size = std::min(kSchemeFileBlock, s->length - s->queued);
  s->reading = true;
  s->queued += size;
  platform::spawn_blocking([s, size] {
    Block block;
    block.bytes.resize(static_cast<size_t>(size));
    // Cut short, the file has shrunk since its size was taken: the reply cannot be whole.
    bool ok = static_cast<bool>(platform::read_exact(s->file.get(), block.bytes.data(), block.bytes.size()));
    post_to_main([s, block = std::move(block), ok]() mutable {
      s->reading = false;
      if (ok) s->blocks.push_back(std::move(block));
      else s->read_failed = true;
      complete(s);
      read_next_block(s);
    });
  });
}

// A ping for what was sent up to `mark`.
void send_ping(const std::shared_ptr<State>& s, uint64_t mark) {
  std::weak_ptr<State> weak = s;
  s->ping([weak, mark] {
    auto s = weak.lock();
    if (!s) return;
    s->acked = std::max(s->acked, mark);
    complete(s);
  });
}

// Takes the waiting read off the state before it is answered: its callback may start the next
// read at once.
GTask* take_waiting(State& s) {
  GTask* task = s.waiting;
  s.waiting = nullptr;
  return task;
}

void fail(State& s, const char* message) {
  GTask* task = take_waiting(s);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", message);
  g_object_unref(task);
}

void answer(State& s, size_t n) {
  GTask* task = take_waiting(s);
  g_task_return_int(task, static_cast<gssize>(n));
  g_object_unref(task);
}

// Answers the waiting read if it can be answered now. What may come back here (a ping
// answered at once, a read started from the answered read's callback) runs once the state is
// consistent again.
void complete(const std::shared_ptr<State>& s) {
  if (!s->waiting) return;
  if (g_cancellable_is_cancelled(g_task_get_cancellable(s->waiting))) {
    GTask* task = take_waiting(*s);
    g_task_return_error_if_cancelled(task);
    g_object_unref(task);
    return;
  }
  if (s->sent >= s->length) return answer(*s, 0);
  if (s->ping && s->sent - s->acked >= window_now(*s)) {
    // The page is a whole window behind: wait for it. A ping is always out by now (one goes
    // every half window), unless none could be sent.
    if (s->pinged <= s->acked) send_ping(s, s->pinged = s->sent);
    return;
  }
  const char* from = nullptr;
  size_t available = 0;
  if (s->from_file) {
    if (s->blocks.empty()) {
      if (s->read_failed) return fail(*s, "read failed");
      return read_next_block(s);
    }
    Block& b = s->blocks.front();
    from = b.bytes.data() + b.used;
    available = b.bytes.size() - b.used;
  } else {
    from = s->bytes.data() + s->sent;
    available = static_cast<size_t>(s->length - s->sent);
  }
  const size_t n = std::min(s->count, available);
  std::memcpy(s->buffer, from, n);
  s->sent += n;
  if (s->from_file) {
    Block& b = s->blocks.front();
    b.used += n;
    if (b.used == b.bytes.size()) s->blocks.pop_front();
  }
  const uint64_t mark = s->sent;
  const bool ping_now = s->ping && mark - s->pinged >= window_now(*s) / 2;
  if (ping_now) s->pinged = mark;
  answer(*s, n);
  read_next_block(s);
  if (ping_now) send_ping(s, mark);
}

}  // namespace
}  // namespace qrv::shell::detail

extern "C" {

struct QrvSchemeStream {
  GInputStream parent;
  std::shared_ptr<qrv::shell::detail::State>* state;
};

struct QrvSchemeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QrvSchemeStream, qrv_scheme_stream, G_TYPE_INPUT_STREAM)

}  // extern "C"

namespace qrv::shell::detail {
namespace {

std::shared_ptr<State>& state_of(gpointer stream) { return *reinterpret_cast<QrvSchemeStream*>(stream)->state; }

void stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer data) {
  auto& s = state_of(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(stream_read_async));
  s->waiting = task;
  s->buffer = buffer;
  s->count = count;
  complete(s);
}

gssize stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// A blocking read, unpaced; WebKit reads asynchronously, so this is for other readers only.
gssize stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto& s = state_of(stream);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, s->length - s->sent));
  if (n == 0) return 0;
  if (!s->from_file) {
    std::memcpy(buffer, s->bytes.data() + s->sent, n);
  } else {
    // Blocks already read come first; the file's own offset is past them.
    size_t done = 0;
    while (done < n && !s->blocks.empty()) {
      Block& b = s->blocks.front();
      const size_t m = std::min(n - done, b.bytes.size() - b.used);
      std::memcpy(static_cast<char*>(buffer) + done, b.bytes.data() + b.used, m);
      b.used += m;
      done += m;
      if (b.used == b.bytes.size()) s->blocks.pop_front();
    }
    if (done < n) {
      if (s->reading || s->read_failed ||
          !platform::read_exact(s->file.get(), static_cast<char*>(buffer) + done, n - done)) {
        s->read_failed = true;
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "read failed");
        return -1;
      }
      s->queued += n - done;
    }
  }
  s->sent += n;
  return static_cast<gssize>(n);
}

gboolean stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

}  // namespace
}  // namespace qrv::shell::detail

extern "C" {

static void qrv_scheme_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QrvSchemeStream*>(object);
  (*self->state)->dropped = true;  // a block read still out holds the state until it is back
  delete self->state;
  G_OBJECT_CLASS(qrv_scheme_stream_parent_class)->finalize(object);
}

static void qrv_scheme_stream_class_init(QrvSchemeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qrv_scheme_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = qrv::shell::detail::stream_read;
  stream->read_async = qrv::shell::detail::stream_read_async;
  stream->read_finish = qrv::shell::detail::stream_read_finish;
  stream->close_fn = qrv::shell::detail::stream_close;
}

static void qrv_scheme_stream_init(QrvSchemeStream* self) {
  self->state = new std::shared_ptr<qrv::shell::detail::State>(std::make_shared<qrv::shell::detail::State>());
}

}  // extern "C"

namespace qrv::shell::detail {

GInputStream* scheme_stream_new(SchemeBody body, PagePing ping, uint64_t window) {
  auto* stream = static_cast<QrvSchemeStream*>(g_object_new(qrv_scheme_stream_get_type(), nullptr));
  State& s = **stream->state;
  s.from_file = static_cast<bool>(body.file);
  s.length = s.from_file ? body.length : body.bytes.size();
  s.bytes = std::move(body.bytes);
  s.file = std::move(body.file);
  s.ping = std::move(ping);
  s.window = std::max<uint64_t>(window, 2);
  return G_INPUT_STREAM(stream);
}

}  // namespace qrv::shell::detail
