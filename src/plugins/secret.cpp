// The per-user protected form of a secret (the translation API key), in the spirit of a
// platform's data protection: a random 256-bit key of this user lives in the Secret Service, and
// a protected value is AES-256-GCM under that key. The stored settings hold only that form, and
// protecting the same value again (each settings write does) adds nothing to the keyring.
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/owned_thread.hpp"
#include "platform/runtime.hpp"
#include "plugins/args.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using shell::Invocation;
using json = shell::json;

constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.quorvilanth.app.ProtectionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
constexpr const char* kPurpose = "settings";

// Key material wiped when it goes out of scope.
struct Key {
  unsigned char bytes[kKeyBytes] = {};
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

std::string unavailable(GError* err) {
  std::string msg = std::string("Secret Service is not available: ") +
                    (err && err->message ? err->message : "unknown error");
  g_clear_error(&err);
  return msg;
}

// Cancels the Secret Service calls of one operation when they take too long: a service that
// wants to show a prompt (a locked or missing keyring) would otherwise never answer here. The
// watchdog ends with the operation and is joined by it.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
    g_object_ref(cancellable_);
    auto* c = cancellable_;
    auto state = state_;
    watchdog_ = platform::OwnedThread("secret deadline", [c, state, limit] {
      std::unique_lock lock(state->mu);
      if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) g_cancellable_cancel(c);
      lock.unlock();
      g_object_unref(c);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(state_->mu);
      state_->done = true;
    }
    state_->cv.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  GCancellable* cancellable_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::OwnedThread watchdog_;
};

constexpr std::chrono::seconds kServiceLimit{10};

// Storing into a default collection that is missing or locked makes the service ask the user
// through a prompt; with nobody to answer it the call would hang, so that case fails at once.
Result<void> default_collection_ready(GCancellable* cancellable) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &err);
  if (!service) return fail(unavailable(err));
  SecretCollection* coll =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &err);
  g_object_unref(service);
  if (err) return fail(unavailable(err));
  if (!coll) return fail("Secret Service is not available: there is no default keyring");
  bool locked = secret_collection_get_locked(coll);
  g_object_unref(coll);
  if (locked) return fail("Secret Service is not available: the default keyring is locked");
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The stored text is the key in lower-case hex. Returns false for anything else.
bool key_from_hex(const char* text, Key& key) {
  if (!text || std::strlen(text) != 2 * kKeyBytes) return false;
  for (size_t i = 0; i < kKeyBytes; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// Looks the user's key up. Ok(false): the Secret Service answered but holds no key.
Result<bool> lookup_key(Key& key) {
  GError* err = nullptr;
  Deadline deadline(kServiceLimit);
  gchar* text = secret_password_lookup_sync(key_schema(), deadline.get(), &err, "purpose", kPurpose,
                                            nullptr);
  if (err) return fail(unavailable(err));
  if (!text) return false;
  bool ok = key_from_hex(text, key);
  secret_password_free(text);
  if (!ok) return fail("the protection key in the Secret Service is damaged");
  return true;
}

// One key per user: the first protect makes it. Serialised so that two windows protecting at
// once cannot each store a key, the later replacing the one the earlier encrypted with.
Result<void> get_or_create_key(Key& key) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto found = lookup_key(key);
  if (!found) return fail(found.error());
  if (*found) return {};
  Key fresh;
  if (RAND_bytes(fresh.bytes, kKeyBytes) != 1) return fail("no random bytes for a new key");
  static const char* digits = "0123456789abcdef";
  std::string hex(2 * kKeyBytes, '0');
  for (size_t i = 0; i < kKeyBytes; ++i) {
    hex[2 * i] = digits[fresh.bytes[i] >> 4];
    hex[2 * i + 1] = digits[fresh.bytes[i] & 15];
  }
  GError* err = nullptr;
  Deadline deadline(kServiceLimit);
  if (auto ready = default_collection_ready(deadline.get()); !ready) {
    OPENSSL_cleanse(hex.data(), hex.size());
    return fail(ready.error());
  }
  gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                               "Quorvilanth settings protection key", hex.c_str(),
                                               deadline.get(), &err, "purpose", kPurpose, nullptr);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!stored) return fail(unavailable(err));
  // Read back what the service holds, in case another process stored its key meanwhile.
  found = lookup_key(key);
  if (!found) return fail(found.error());
  if (!*found) return fail("the Secret Service did not keep the protection key");
  return {};
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* aad() { return reinterpret_cast<const unsigned char*>(kProtectedPrefix.data()); }

}  // namespace

Result<std::string> protect_secret(const std::string& value) {
  Key key;
  if (auto k = get_or_create_key(key); !k) return fail(k.error());
  std::string blob(kNonceBytes + value.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(out, kNonceBytes) != 1) return fail("no random bytes for a nonce");
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes, out) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, aad(), int(kProtectedPrefix.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, out + kNonceBytes, &len,
                              reinterpret_cast<const unsigned char*>(value.data()),
                              int(value.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, out + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                out + kNonceBytes + value.size()) == 1;
  if (!ok) return fail("encryption failed");
  gchar* b64 = g_base64_encode(out, blob.size());
  std::string result = std::string(kProtectedPrefix) + b64;
  g_free(b64);
  return result;
}

Result<std::string> unprotect_secret(const std::string& protected_form) {
  if (protected_form.compare(0, kProtectedPrefix.size(), kProtectedPrefix) != 0)
    return fail("not a protected value");
  std::string b64 = protected_form.substr(kProtectedPrefix.size());
  gsize n = 0;
  std::unique_ptr<guchar, decltype(&g_free)> blob(g_base64_decode(b64.c_str(), &n), g_free);
  if (!blob || n < kNonceBytes + kTagBytes) return fail("the protected value is damaged");
  Key key;
  auto found = lookup_key(key);
  if (!found) return fail(found.error());
  if (!*found)
    return fail("the protected value cannot be read: its key is not in this user's Secret Service");
  size_t text_len = n - kNonceBytes - kTagBytes;
  std::string plain(text_len, '\0');
  CipherCtx c;
  int len = 0;
  const unsigned char* in = blob.get();
  bool ok =
      c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes, in) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad(), int(kProtectedPrefix.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        in + kNonceBytes, int(text_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          const_cast<unsigned char*>(in + kNonceBytes + text_len)) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("the protected value cannot be read: it was protected with another key");
  }
  return plain;
}

shell::Plugin secret_plugin() {
  shell::Plugin p;
  p.area = "secret";
  // Secret Service calls block on D-Bus (and may wait for an unlock prompt): blocking pool.
  p.commands.emplace_back("protect", [](Invocation inv) {
    auto value = detail::args(inv).text("value");
    if (!value) return inv.reply(fail(value.error()));
    platform::spawn_blocking([inv = std::move(inv), value = std::move(*value)]() mutable {
      auto r = platform::run_guarded([&] { return protect_secret(value); });
      OPENSSL_cleanse(value.data(), value.size());
      if (!r) return inv.reply(fail(r.error()));
      inv.reply(json(*r));
    });
  });
  p.commands.emplace_back("unprotect", [](Invocation inv) {
    auto form = detail::args(inv).text("protected");
    if (!form) return inv.reply(fail(form.error()));
    platform::spawn_blocking([inv = std::move(inv), form = std::move(*form)]() mutable {
      auto r = platform::run_guarded([&] { return unprotect_secret(form); });
      if (!r) return inv.reply(fail(r.error()));
      inv.reply(json(std::move(*r)));
    });
  });
  return p;
}

}  // namespace qrv::plugins
