#include "translation/http.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <iconv.h>

#include "common/strings.hpp"
#include "platform/runtime.hpp"

namespace qrv::translation {
namespace {

std::atomic<long> g_connect_timeout_ms{10'000};
std::atomic<long> g_total_timeout_ms{60'000};

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpReply reply;
  bool headers_done = false;
};

constexpr const char* kEnding = "the program is ending";

// libcurl calls this about once a second even while the peer sends nothing, so a transfer to a
// service that never answers is cut short soon after the program starts ending, instead of
// running its whole time limit under the exit.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return platform::program_ending() ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->reply.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim 1xx reply or a redirect hop starts over.
    t->headers_done = false;
    t->reply.content_type.clear();
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  } else if (line.size() > 13 && to_lower_ascii(line.substr(0, 13)) == "content-type:") {
    t->reply.content_type = std::string(trim_unicode_ws(line.substr(13)));
  }
  return size * count;
}

std::string describe(CURLcode code, const char* errbuf) {
  // libcurl's error buffer names host and port at most, never the URL itself.
  if (errbuf[0] != '\0') {
    std::string text(errbuf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

}  // namespace

struct HttpClient::Impl {
  CURL* handle = nullptr;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->handle = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->handle) curl_easy_cleanup(impl_->handle);
}

Result<HttpReply> HttpClient::send(const HttpRequest& request) {
  CURL* h = impl_->handle;
  if (!h) return fail("could not create the HTTP client");
  if (platform::program_ending()) return fail(kEnding);
  // Options from the previous request of this client must not leak into this one, but the
  // connection cache survives a reset.
  curl_easy_reset(h);

  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // A POST of more than a few bytes would otherwise wait for "100 Continue".
  if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, g_connect_timeout_ms.load());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, g_total_timeout_ms.load());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  // A transfer cut short during its name lookup would otherwise wait for the lookup to end,
  // which against a name server that does not answer takes as long as the system's resolver
  // tries (many seconds, past the exit's wait for the pools). With this, libcurl detaches its
  // resolver thread instead; the thread holds only libcurl's own copy of the lookup and frees
  // it when getaddrinfo returns. It is not one of our owned threads, so the exit neither waits
  // for it nor counts it, and it touches nothing the exit's destructors free.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(kEnding);
  if (code != CURLE_OK) {
    // Running out of time is a failed exchange wherever it happens.
    if (!transfer.headers_done || status < 200 || code == CURLE_OPERATION_TIMEDOUT) {
      return fail(describe(code, errbuf));
    }
    transfer.reply.body_error = describe(code, errbuf);
  }
  transfer.reply.status = static_cast<unsigned>(status);
  return std::move(transfer.reply);
}

namespace {

std::string charset_of(const std::string& content_type) {
  const std::string lower = to_lower_ascii(content_type);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  const auto end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  value = std::string(trim_unicode_ws(value));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// windows-1252 as the web reads it: the five bytes the code page leaves open stand for the C1
// control of the same value rather than an error.
std::string windows1252_to_utf8(std::string_view bytes) {
  static constexpr uint16_t k80to9F[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) append_utf8(out, c >= 0x80 && c <= 0x9F ? k80to9F[c - 0x80] : c);
  return out;
}

// Through iconv; each byte it cannot convert becomes U+FFFD and decoding goes on after it. No
// value when iconv does not know the character set.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  bool flushing = false;
  for (;;) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = flushing ? iconv(cd, nullptr, nullptr, &o, &o_left) : iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // all input taken: write out what a stateful decoder still holds
      continue;
    }
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (errno == EILSEQ && in_left > 0) {
      ++in;
      --in_left;
      continue;
    }
    break;  // EINVAL: the body ends inside a character
  }
  iconv_close(cd);
  return out;
}

// The iconv name for a charset label, where the web's reading of the label differs from what
// iconv would make of it.
std::string iconv_name(const std::string& label) {
  static const std::pair<const char*, const char*> kAliases[] = {
      // Shift_JIS on the web is Microsoft's code page: ASCII stays ASCII (no yen sign for "\\").
      {"shift_jis", "CP932"}, {"shift-jis", "CP932"}, {"sjis", "CP932"}, {"x-sjis", "CP932"},
      {"ms_kanji", "CP932"}, {"csshiftjis", "CP932"}, {"windows-31j", "CP932"}, {"ms932", "CP932"},
      // Without a byte-order mark the web takes UTF-16 as little-endian, iconv as big-endian.
      {"utf-16", "UTF-16LE"}, {"unicode", "UTF-16LE"},
  };
  for (const auto& [from, to] : kAliases)
    if (label == from) return to;
  return label;
}

bool is_windows1252_label(const std::string& label) {
  // The labels the web reads as windows-1252, Latin-1 and ASCII included.
  static const char* const kLabels[] = {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1",
                                        "iso8859-1", "iso_8859-1", "iso88591", "latin1", "l1",
                                        "cp819", "ibm819", "iso-ir-100", "csisolatin1",
                                        "us-ascii", "ascii", "ansi_x3.4-1968", "iso_8859-1:1987"};
  for (const char* l : kLabels)
    if (label == l) return true;
  return false;
}

}  // namespace

std::string reply_text(const HttpReply& reply) {
  if (reply.body_error) return {};
  const std::string charset = charset_of(reply.content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8")
    return to_valid_utf8(reply.body);
  if (is_windows1252_label(charset)) return windows1252_to_utf8(reply.body);
  // A label is a short plain name; anything else is not handed to iconv.
  const bool plain_label = charset.size() <= 40 && charset.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyz0123456789._:-") == std::string::npos;
  if (!plain_label) return to_valid_utf8(reply.body);
  if (auto text = iconv_to_utf8(reply.body, iconv_name(charset).c_str())) return std::move(*text);
  // A character set nobody here knows: read as UTF-8, which most bodies are.
  return to_valid_utf8(reply.body);
}

void set_http_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  g_connect_timeout_ms = static_cast<long>(connect.count());
  g_total_timeout_ms = static_cast<long>(total.count());
}

}  // namespace qrv::translation
