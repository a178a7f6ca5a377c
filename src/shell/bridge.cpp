// The command bridge: a page's script message with reply becomes an Invocation, which passes
// the command authority (plugin commands) and reaches its handler; the answer goes back as the
// JSON text of {"ok": value} or {"err": message}.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/internal.hpp"
#include "shell/main_thread.hpp"
#include "shell/message_text.hpp"
#include "shell/reply_buffers.hpp"

namespace qrv::shell::detail {
namespace {

// Replies from this length on travel as the reply's error message (see PendingReply::finish).
// Below it both ways measured alike, and the plain value is what a direct caller expects.
constexpr std::size_t kLongReply = 64 * 1024;

// The reply text of one call: {"ok": value} or {"err": message}.
std::string envelope(const Result<json>& result) {
  return result ? dump_json(json{{"ok", *result}}) : dump_json(json{{"err", result.error()}});
}

// `result` is JSON text already: only the envelope is written around it.
std::string ok_envelope(std::string result) {
  result.insert(0, "{\"ok\":");
  result.push_back('}');
  return result;
}

constexpr const char* kUnanswered = "the command ended without an answer";

// Holds the page's pending promise. Answers once; if every copy of the reply function goes
// away unanswered, the page still gets an error instead of a promise that never settles.
// Whichever thread answers, the WebKit calls run on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply_(r), context_(c) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(context_);
  }
  ~PendingReply() {
    if (!done_.exchange(true)) finish(dump_json(json{{"err", kUnanswered}}));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(Result<json> result) {
    if (done_.exchange(true)) return;
    finish(envelope(result));
  }

  // `result` is JSON text already: only the envelope is written around it, in its own buffer.
  void answer_text(std::string result) {
    if (done_.exchange(true)) return;
    finish(ok_envelope(std::move(result)));
  }

  // The whole reply text as it is (a batch's array of envelopes).
  void answer_whole(std::string text) {
    if (done_.exchange(true)) return;
    finish(std::move(text));
  }

 private:
  void finish(std::string text) {
    // Raw pointers, so that work dropped after the loop ended releases nothing off the main
    // thread.
    auto* r = reply_;
    auto* c = context_;
    run_on_main([r, c, text = std::move(text)]() mutable {
      if (text.size() >= kLongReply) {
        // Taken as a C string straight to the page. A value would first become a JavaScript
        // string in this process (UTF-16, then copied again for the web process and left to
        // this context's collector): for the 600 KB of a thousand cards that doubled the trip.
        // The page's primitive resolves with the message, so callers see the same text.
        webkit_script_message_reply_return_error_message(r, text.c_str());
      } else {
        JSCValue* v = jsc_value_new_string(c, text.c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
      // WebKit has taken its own copy.
      give_back_reply_buffer(std::move(text));
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

// The replies of a batch, gathered in call order; the last one to arrive sends them all as
// one JSON array, so the whole batch costs one hop to the main thread and one WebKit reply.
class BatchReply {
 public:
  BatchReply(std::shared_ptr<PendingReply> pending, std::size_t n)
      : pending_(std::move(pending)), parts_(n), left_(n) {}

  void set(std::size_t i, std::string text) {
    std::string whole;
    {
      std::lock_guard lock(mu_);
      parts_[i] = std::move(text);
      if (--left_ != 0) return;
      std::size_t size = 2;
      for (const auto& p : parts_) size += p.size() + 1;
      whole = take_reply_buffer();
      whole.reserve(size);
      whole.push_back('[');
      for (std::size_t k = 0; k < parts_.size(); ++k) {
        if (k) whole.push_back(',');
        whole += parts_[k];
      }
      whole.push_back(']');
      parts_.clear();
    }
    pending_->answer_whole(std::move(whole));
  }

 private:
  std::shared_ptr<PendingReply> pending_;
  std::mutex mu_;
  std::vector<std::string> parts_;
  std::size_t left_;
};

// One call's place in a batch. Answers once; a call whose reply functions all go away
// unanswered still fills its place, so the batch always settles.
class BatchSlot {
 public:
  BatchSlot(std::shared_ptr<BatchReply> batch, std::size_t i) : batch_(std::move(batch)), i_(i) {}
  ~BatchSlot() {
    if (!done_.exchange(true)) batch_->set(i_, dump_json(json{{"err", kUnanswered}}));
  }
  BatchSlot(const BatchSlot&) = delete;
  BatchSlot& operator=(const BatchSlot&) = delete;

  void answer(Result<json> result) {
    if (!done_.exchange(true)) batch_->set(i_, envelope(result));
  }
  void answer_text(std::string result) {
    if (!done_.exchange(true)) batch_->set(i_, ok_envelope(std::move(result)));
  }

 private:
  std::shared_ptr<BatchReply> batch_;
  std::size_t i_;
  std::atomic<bool> done_{false};
};

// Walks the message text without building anything (nlohmann's SAX parser keeps its own stack,
// so it never recurses), and stops at the first value nested deeper than the limit: every later
// step (building, reading, emitting, dumping) recurses over the value.
class DepthCheck {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool key(string_t&) { return true; }
  bool start_object(std::size_t) { return ++depth_ <= kMaxMessageDepth; }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return ++depth_ <= kMaxMessageDepth; }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::size_t depth_ = 0;
};

// The message as JSON when it is well formed and no deeper than the limit.
std::optional<json> parse_message(char* text) {
  replace_lone_surrogate_escapes(text);
  DepthCheck check;
  if (!json::sax_parse(text, &check)) return std::nullopt;
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded()) return std::nullopt;
  return msg;
}

// The message's length in UTF-16 code units, as the script engine keeps it: the string's own
// `length`, read through its wrapper object, so nothing is copied or converted (about a
// microsecond for any size). Its UTF-8 text is never shorter. Empty when the engine cannot tell.
std::optional<double> message_units(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  if (!length) return std::nullopt;
  std::optional<double> units;
  if (jsc_value_is_number(length)) units = jsc_value_to_double(length);
  g_object_unref(length);
  jsc_context_clear_exception(jsc_value_get_context(value));
  return units;
}

// The message's UTF-8 text (g_free it), or null when it is longer than the bridge takes: a
// string too long by its units alone is never converted.
char* bounded_message_text(JSCValue* value) {
  if (auto units = message_units(value); units && *units > static_cast<double>(kMaxMessageBytes)) return nullptr;
  char* text = jsc_value_to_string(value);
  if (text && std::strlen(text) > kMaxMessageBytes) {
    g_free(text);
    return nullptr;
  }
  return text;
}

ReplyFn make_reply(const std::shared_ptr<PendingReply>& pending) {
  return [pending](Result<json> r) { pending->answer(std::move(r)); };
}

void dispatch(Invocation inv) {
  const std::string& cmd = inv.command;
  if (cmd.rfind("plugin:", 0) == 0) {
    if (auto refusal = state().context.authority.refuse(cmd, inv.window_label, true))
      return inv.reply(fail(*refusal));
    auto it = state().plugin_commands.find(cmd);
    if (it == state().plugin_commands.end())
      return inv.reply(fail("plugin command " + clip_text(cmd) + " is not available"));
    return it->second(std::move(inv));
  }
  if (state().automation && dispatch_automation_command(inv)) return;
  if (!state().command_handler || !state().command_handler(inv))
    inv.reply(fail("Command " + clip_text(cmd) + " not found"));
}

// Reads one call ({"cmd": name, "args": value}) and hands it on; a malformed one is answered
// as such.
void dispatch_call(json& call, const std::string& label, ReplyFn reply, TextReplyFn reply_text) {
  Invocation inv;
  inv.window_label = label;
  inv.reply = std::move(reply);
  inv.reply_json_text = std::move(reply_text);
  if (!call.is_object()) return inv.reply(fail("malformed bridge message"));
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return inv.reply(fail("malformed bridge message"));
  inv.command = cmd->get<std::string>();
  // Arguments other than an object stay as they came: the commands' reader refuses them, so
  // 5, "x" or [] are never read as {}.
  auto args = call.find("args");
  inv.args = args == call.end() ? json::object() : std::move(*args);
  dispatch(std::move(inv));
}

// The four hex digits at `p` as a number; -1 when they are not four hex digits (the text's
// NUL ends them, so nothing past it is read).
int escape_code(const char* p) {
  int code = 0;
  for (int i = 0; i < 4; ++i) {
    int d = g_ascii_xdigit_value(p[i]);
    if (d < 0) return -1;
    code = code * 16 + d;
  }
  return code;
}

}  // namespace

void replace_lone_surrogate_escapes(char* text) {
  // A backslash stands only inside a string of well-formed JSON; "\\" is one escape, so a "u"
  // after it is plain text.
  for (char* p = std::strchr(text, '\\'); p; p = std::strchr(p, '\\')) {
    if (p[1] != 'u') {
      p += p[1] ? 2 : 1;
      continue;
    }
    int code = escape_code(p + 2);
    if (code < 0xD800 || code > 0xDFFF) {
      p += 2;
      continue;
    }
    if (code < 0xDC00 && p[6] == '\\' && p[7] == 'u') {
      int next = escape_code(p + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        p += 12;
        continue;
      }
    }
    std::memcpy(p + 2, "fffd", 4);
    p += 6;
  }
}

gboolean on_script_message(WebKitUserContentManager* ucm, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  View* v = view_of_ucm(ucm);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the program's own pages reach native code.
  if (!v || !is_own_origin(webkit_web_view_get_uri(v->view))) {
    pending->answer(fail("the command bridge is only open to the application's own pages"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->answer(fail("malformed bridge message"));
    return TRUE;
  }
  char* text = bounded_message_text(value);
  if (!text) {
    pending->answer(fail(kMessageTooLarge));
    return TRUE;
  }
  std::optional<json> msg = parse_message(text);
  g_free(text);
  if (!msg || !msg->is_object()) {
    pending->answer(fail("malformed bridge message"));
    return TRUE;
  }
  // {"calls": [call, ...]}: answered with the array of the calls' replies, in order.
  if (auto calls = msg->find("calls"); calls != msg->end() && msg->find("cmd") == msg->end()) {
    if (!calls->is_array()) {
      pending->answer(fail("malformed bridge message"));
      return TRUE;
    }
    if (calls->empty()) {
      pending->answer_whole("[]");
      return TRUE;
    }
    auto batch = std::make_shared<BatchReply>(pending, calls->size());
    pending.reset();
    for (std::size_t i = 0; i < calls->size(); ++i) {
      auto slot = std::make_shared<BatchSlot>(batch, i);
      dispatch_call((*calls)[i], v->label, [slot](Result<json> r) { slot->answer(std::move(r)); },
                    [slot](std::string t) { slot->answer_text(std::move(t)); });
    }
    return TRUE;
  }
  dispatch_call(*msg, v->label, make_reply(pending),
                [pending](std::string t) { pending->answer_text(std::move(t)); });
  return TRUE;
}

}  // namespace qrv::shell::detail
