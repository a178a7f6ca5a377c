#include "translation/http.hpp"

#include <atomic>
#include <mutex>

#include <curl/curl.h>

#include "common/strings.hpp"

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

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string reply_text(const HttpReply& reply) {
  if (reply.body_error) return {};
  const std::string charset = charset_of(reply.content_type);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
      charset == "ascii") {
    return latin1_to_utf8(reply.body);
  }
  return to_valid_utf8(reply.body);
}

void set_http_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  g_connect_timeout_ms = static_cast<long>(connect.count());
  g_total_timeout_ms = static_cast<long>(total.count());
}

}  // namespace qrv::translation
