// Once the program is ending, a request must not start: it fails at once with "the program is
// ending", and nothing goes out for it: no name lookup, no connection, no request on a
// connection kept from before. The ending is process-wide and for good, so this test has an
// executable of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "loopback_http.hpp"
#include "platform/runtime.hpp"
#include "translation/http.hpp"

namespace {

constexpr const char* kServiceName = "service.test";

// Name lookups of this process: kServiceName stands for 127.0.0.1, every other name is not
// found, so nothing reaches a real name server. Defined in the executable, these come before
// the C library's for libcurl too (its resolver thread included).
std::mutex g_lookup_mu;
std::condition_variable g_lookup_cv;
int g_lookups = 0;

struct LoopbackAnswer {
  addrinfo info;
  sockaddr_in addr;
};

int lookups() {
  std::lock_guard lock(g_lookup_mu);
  return g_lookups;
}

// Whether a lookup beyond `seen` begins within `wait`: one that libcurl has started goes on in
// a thread of its own, which may not have run yet when the request returns.
bool lookup_after(int seen, std::chrono::milliseconds wait) {
  std::unique_lock lock(g_lookup_mu);
  return g_lookup_cv.wait_for(lock, wait, [&] { return g_lookups > seen; });
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  *res = nullptr;
  if (node == nullptr || std::strcmp(node, kServiceName) != 0) return EAI_NONAME;
  {
    std::lock_guard lock(g_lookup_mu);
    ++g_lookups;
  }
  g_lookup_cv.notify_all();
  if (hints && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) return EAI_NONAME;
  auto* answer = static_cast<LoopbackAnswer*>(std::calloc(1, sizeof(LoopbackAnswer)));
  if (!answer) return EAI_MEMORY;
  answer->addr.sin_family = AF_INET;
  answer->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  answer->addr.sin_port = htons(static_cast<uint16_t>(service ? std::atoi(service) : 0));
  answer->info.ai_family = AF_INET;
  answer->info.ai_socktype = SOCK_STREAM;
  answer->info.ai_protocol = IPPROTO_TCP;
  answer->info.ai_addrlen = sizeof(sockaddr_in);
  answer->info.ai_addr = reinterpret_cast<sockaddr*>(&answer->addr);
  *res = &answer->info;
  return 0;
}

extern "C" void freeaddrinfo(addrinfo* res) {
  // Every answer above is one block with its address.
  std::free(res);
}

namespace {

using namespace std::chrono_literals;

TEST(HttpOnceEnding, ARequestFailsAtOnceAndNothingGoesOut) {
  qrv::testing::LoopbackHttpServer server(
      [](const qrv::testing::RecordedRequest&) { return qrv::testing::CannedReply(200, "text/plain", "ok"); });
  qrv::translation::HttpRequest request;
  request.url = std::string("http://") + kServiceName + ":" + std::to_string(server.port()) + "/";

  // Before the end the same request is looked up, connects and is answered, so what is
  // missing after it is missing for the end's sake.
  qrv::translation::HttpClient kept;
  auto before = kept.send(request);
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(before->status, 200u);
  ASSERT_EQ(lookups(), 1);
  ASSERT_EQ(server.connections(), 1u);

  qrv::platform::run_exit_hooks();
  ASSERT_TRUE(qrv::platform::program_ending());

  qrv::translation::HttpClient fresh;
  for (auto* client : {&fresh, &kept}) {
    const char* which = client == &fresh ? "a new client" : "a client with a kept connection";
    auto reply = client->send(request);
    ASSERT_FALSE(reply) << which << ": answered with status " << reply->status;
    EXPECT_EQ(reply.error(), "the program is ending") << which;
  }
  EXPECT_FALSE(lookup_after(1, 1s)) << "a name lookup began once the program was ending";
  EXPECT_EQ(server.connections(), 1u) << "a connection was made once the program was ending";
  EXPECT_EQ(server.requests().size(), 1u) << "a request was sent once the program was ending";
}

}  // namespace
