// translate_with_fallback against loopback servers that answer as the two services do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "loopback_http.hpp"
#include "translation/http.hpp"
#include "translation/providers.hpp"
#include "translation/translation.hpp"

namespace qrv::translation {
namespace {

using qrv::testing::CannedReply;
using qrv::testing::LoopbackHttpServer;
using qrv::testing::RecordedRequest;

constexpr const char* kKey = "AIzaTEST-key_0123456789";

// Builds a reply with a single candidate holding one text part, plus the token counts from which
// the cost is worked out. The defaults are round shares of a million, which keeps the expected
// cost easy to check.
std::string gemini_reply(const std::string& answer, int prompt_tokens = 200000,
                         int answer_tokens = 50000) {
  nlohmann::json reply = {
      {"candidates", {{{"content", {{"parts", {{{"text", answer}}}}, {"role", "model"}}}}}},
      {"usageMetadata",
       {{"promptTokenCount", prompt_tokens}, {"candidatesTokenCount", answer_tokens}}}};
  return reply.dump();
}

// The free service echoes "<q>" back as its translation, split into two segments.
CannedReply free_echo(const RecordedRequest& r) {
  // Takes everything after "&q=" to the end of the target, still percent-encoded, so q has to be
  // the last parameter. The echo thus shows the encoding that went over the wire: "a b" comes back
  // as "a+b".
  const auto q = r.target.substr(r.target.find("&q=") + 3);
  using nlohmann::json;
  // Only the first element of each segment is translated text. The provider must join "T:" and the
  // query and leave out "x" and "y".
  json segments = json::array({json::array({"T:", "x"}), json::array({q, "y"})});
  json reply = json::array({segments, nullptr, "ja"});
  return {200, "application/json; charset=utf-8", reply.dump()};
}

TranslateRequest request_of(std::vector<std::string> lines) {
  return TranslateRequest{std::move(lines), "ja", "en", std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt};
}

// The key, the timeouts and the environment variables belong to the whole process, so each test
// starts from the same known state: no key, no model name and the long timeouts. Tests that need
// something else set it themselves after SetUp.
class TranslateDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test traffic may leave the machine through a proxy.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy"})
      ::unsetenv(v);
    ::unsetenv("GEMINI_MODEL");
    ::unsetenv("GEMINI_API_KEY");
    set_gemini_api_key("");
    // Also undoes the short timeouts of the slow-reply test, as TearDown does not restore them.
    set_http_timeouts(std::chrono::seconds(10), std::chrono::seconds(60));
  }
  void TearDown() override {
    ::unsetenv("QUORVILANTH_GEMINI_BASE");
    ::unsetenv("QUORVILANTH_FREE_TRANSLATE_BASE");
    set_gemini_api_key("");
  }
  // The Gemini base includes the path down to the models, while the free service's base is the
  // bare origin; the providers append the rest. Both servers must outlive the translations that
  // follow.
  void point_at(const LoopbackHttpServer& gemini, const LoopbackHttpServer& free) {
    ::setenv("QUORVILANTH_GEMINI_BASE", (gemini.origin() + "/v1beta/models").c_str(), 1);
    ::setenv("QUORVILANTH_FREE_TRANSLATE_BASE", free.origin().c_str(), 1);
  }
  // Runs a translation with standard error captured.
  Result<TranslateResult> run(const TranslateRequest& request, std::string* err) {
    ::testing::internal::CaptureStderr();
    // Kept in a variable because the capture has to be ended, and its text fetched, before
    // returning.
    auto result = translate_with_fallback(request);
    *err = ::testing::internal::GetCapturedStderr();
    return result;
  }
};

// The normal path with a key: one POST to Gemini, nothing to the free service and nothing on
// standard error.
TEST_F(TranslateDispatch, KeySetSendsOneExactGenerateContentRequest) {
  LoopbackHttpServer gemini([](const RecordedRequest&) {
    return CannedReply{200, "application/json", gemini_reply("<1>The cat.</1>\n<2>Hi</2>")};
  });
  LoopbackHttpServer free(free_echo);
  point_at(gemini, free);
  // The key is wrapped in an ideographic space, a plain space, a tab and a newline. The header
  // check below expects the bare key, so trimming must cover Unicode white space as well as ASCII.
  set_gemini_api_key(std::string("\u3000 ") + kKey + "\t\n");

  const auto request = request_of({"猫だ。", "やあ"});
  std::string err;
  auto result = run(request, &err);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider, "gemini");
  EXPECT_EQ(result->lines, (std::vector<std::string>{"The cat.", "Hi"}));
  // 200000 prompt tokens are 0.2 million at 0.1 dollars per million, and 50000 answer tokens are
  // 0.05 million at 0.4: 0.02 + 0.02 = 0.04.
  EXPECT_DOUBLE_EQ(result->cost_estimate_usd, 0.2 * 0.1 + 0.05 * 0.4);
  EXPECT_EQ(err, "");

  const auto sent = gemini.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(sent[0].header("x-goog-api-key"), std::string(kKey));
  EXPECT_EQ(sent[0].header("content-type"), std::string("application/json"));
  // libcurl can add an Expect header to a POST and then hold the body back for an interim reply,
  // which this server never sends.
  EXPECT_FALSE(sent[0].header("expect"));
  // Compares with the provider's own body builder, so this checks that the body arrives unchanged,
  // not what it says.
  EXPECT_EQ(sent[0].body, gemini_request_body(request));
  // The key travels in its header only; in the URL it could end up in logs and error texts.
  EXPECT_EQ(sent[0].target.find(kKey), std::string::npos);
  EXPECT_TRUE(free.requests().empty());
}

TEST_F(TranslateDispatch, ModelNameFromEnvironmentIsEncodedIntoThePath) {
  LoopbackHttpServer gemini([](const RecordedRequest&) {
    return CannedReply{200, "application/json", gemini_reply("<1>x</1>")};
  });
  LoopbackHttpServer free(free_echo);
  point_at(gemini, free);
  set_gemini_api_key(kKey);
  // Slash, space and question mark become %2F, %20 and %3F, so the name stays one path segment and
  // cannot begin a query. A variable that is set but empty counts as a name, and does not bring
  // back the default model.
  const std::pair<const char*, const char*> models[] = {
      {"exp/model 1?x", "/v1beta/models/exp%2Fmodel%201%3Fx:generateContent"},
      {"", "/v1beta/models/:generateContent"}};
  for (const auto& [model, path] : models) {
    ::setenv("GEMINI_MODEL", model, 1);
    auto result = translate_with_fallback(request_of({"猫"}));
    ASSERT_TRUE(result) << result.error();
    // The server lives through both rounds, so the latest request is the one to look at. The
    // variable changes between calls, so this also shows that it is read anew for each
    // translation.
    EXPECT_EQ(gemini.requests().back().target, path);
  }
}

TEST_F(TranslateDispatch, Status400FallsBackWithOneLineOnStandardErrorAndNoKeyAnywhere) {
  // The failing service echoes the key it was sent: even then the key must not be printed.
  LoopbackHttpServer gemini([](const RecordedRequest& r) {
    return CannedReply{400, "application/json",
                       R"({"error":{"code":400,"message":"API key not valid: )" +
                           r.header("x-goog-api-key").value_or("") + R"("}})"};
  });
  LoopbackHttpServer free(free_echo);
  point_at(gemini, free);
  set_gemini_api_key(kKey);

  std::string err;
  // Two lines make one Gemini request but two free ones, since the free provider sends each line
  // by itself.
  auto result = run(request_of({"a b", "猫"}), &err);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider, "google-free");
  // The echoed queries show a space sent as "+" and the character as its three UTF-8 bytes, E7 8C
  // AB.
  EXPECT_EQ(result->lines, (std::vector<std::string>{"T:a+b", "T:%E7%8C%AB"}));
  EXPECT_EQ(result->cost_estimate_usd, 0.0);
  // The whole text is compared, so a second line or a changed wording fails too. The service's
  // body is passed on with just the key replaced.
  EXPECT_EQ(err,
            "Gemini translate failed (provider HTTP 400: {\"error\":{\"code\":400,\"message\":"
            "\"API key not valid: [redacted]\"}}); falling back to free Google\n");
  EXPECT_EQ(err.find(kKey), std::string::npos);
  EXPECT_EQ(gemini.requests().size(), 1u);
  ASSERT_EQ(free.requests().size(), 2u);
  // The key is meant for Gemini alone and must not follow the request to the other service.
  EXPECT_FALSE(free.requests()[0].header("x-goog-api-key"));
}

TEST_F(TranslateDispatch, NoKeyGoesStraightToTheFreeProviderWithTheExactQuery) {
  // If Gemini were asked after all, this 500 would cause a fall-back line, and the check for empty
  // standard error would fail.
  LoopbackHttpServer gemini([](const RecordedRequest&) { return CannedReply{500, "", ""}; });
  LoopbackHttpServer free(free_echo);
  point_at(gemini, free);
  set_gemini_api_key(kKey);
  set_gemini_api_key(" \u3000\t");  // a blank key clears the stored one

  // The first line has outer spaces and an ampersand that must survive, the second is nothing but
  // white space, and "zh" must go out as "zh-CN" for both languages.
  TranslateRequest request{{" 猫 & 犬 ", "\u3000 \t", "x"}, "zh", "zh", std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt};
  std::string err;
  auto result = run(request, &err);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider, "google-free");
  ASSERT_EQ(result->lines.size(), 3u);
  // The blank line keeps its place in the result as an empty string, so the lines still match the
  // request by index.
  EXPECT_EQ(result->lines[1], "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(gemini.requests().empty());

  const auto sent = free.requests();
  ASSERT_EQ(sent.size(), 2u);  // the blank line costs no request
  EXPECT_EQ(sent[0].method, "GET");
  // The outer spaces arrive as "+" and the ampersand as %26; a bare "&" would end the q parameter
  // early.
  EXPECT_EQ(sent[0].target,
            "/translate_a/single?client=gtx&sl=zh-CN&tl=zh-CN&dt=t&q=+%E7%8C%AB+%26+%E7%8A%AC+");
  EXPECT_EQ(sent[1].target, "/translate_a/single?client=gtx&sl=zh-CN&tl=zh-CN&dt=t&q=x");
  EXPECT_EQ(sent[0].header("user-agent"), std::string("Mozilla/5.0"));
}

// Lines go out one after another, and a failure gives up the whole call: the two finished lines
// are not returned, and "four" and "five" are not sent.
TEST_F(TranslateDispatch, ErrorOnThirdOfFiveLinesStopsTheCall) {
  LoopbackHttpServer gemini([](const RecordedRequest&) { return CannedReply{500, "", ""}; });
  LoopbackHttpServer free([](const RecordedRequest& r) {
    if (r.target.find("q=three") != std::string::npos) {
      return CannedReply{429, "text/plain", "Too many requests, slow down"};
    }
    return free_echo(r);
  });
  point_at(gemini, free);

  std::string err;
  auto result = run(request_of({"one", "two", "three", "four", "five"}), &err);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "provider HTTP 429: Too many requests, slow down");
  ASSERT_EQ(free.requests().size(), 3u);
  EXPECT_NE(free.requests()[2].target.find("q=three"), std::string::npos);
  // No key is set, so Gemini was not tried and there is no fall-back to report.
  EXPECT_EQ(err, "");
}

// With no lines there is nothing to send, so neither service is asked even though a key is set.
TEST_F(TranslateDispatch, EmptyRequestAnswersNoopWithoutAnyRequest) {
  LoopbackHttpServer gemini([](const RecordedRequest&) { return CannedReply{500, "", ""}; });
  LoopbackHttpServer free(free_echo);
  point_at(gemini, free);
  set_gemini_api_key(kKey);

  std::string err;
  auto result = run(request_of({}), &err);
  ASSERT_TRUE(result) << result.error();
  // Compared as text, which also fixes the order of the fields and the cost being written as 0.0
  // rather than 0.
  EXPECT_EQ(to_json(*result).dump(),
            R"({"lines":[],"provider":"noop","cost_estimate_usd":0.0,"cached":false})");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(gemini.requests().empty());
  EXPECT_TRUE(free.requests().empty());
}

TEST_F(TranslateDispatch, UnreachableServersGiveTheNetworkError) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(qrv::testing::unused_loopback_port());
  ::setenv("QUORVILANTH_GEMINI_BASE", (dead + "/v1beta/models").c_str(), 1);
  ::setenv("QUORVILANTH_FREE_TRANSLATE_BASE", dead.c_str(), 1);
  set_gemini_api_key(kKey);

  std::string err;
  auto result = run(request_of({"猫"}), &err);
  ASSERT_FALSE(result);
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with the prefix.
  EXPECT_EQ(result.error().rfind("network error: ", 0), 0u) << result.error();
  EXPECT_EQ(err.rfind("Gemini translate failed (network error: ", 0), 0u) << err;
  EXPECT_NE(err.find("); falling back to free Google\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(kKey), std::string::npos);
  EXPECT_EQ(result.error().find(kKey), std::string::npos);
  EXPECT_EQ(err.find("generateContent"), std::string::npos) << "the URL must not be in the text";
}

// Each service holds its reply for 30 s while a request may take 1.5 s, so both attempts time out
// in turn and the call ends after about 3 s. The servers' destructors cut the pauses short, so the
// test does not wait them out.
TEST_F(TranslateDispatch, SlowReplyRunsOutOfTimeAsANetworkError) {
  LoopbackHttpServer gemini([](const RecordedRequest&) {
    return CannedReply{200, "application/json", gemini_reply("<1>late</1>"),
                       std::chrono::seconds(30)};
  });
  LoopbackHttpServer free([](const RecordedRequest& r) {
    auto reply = free_echo(r);
    reply.delay = std::chrono::seconds(30);
    return reply;
  });
  point_at(gemini, free);
  set_gemini_api_key(kKey);
  set_http_timeouts(std::chrono::seconds(5), std::chrono::milliseconds(1500));

  std::string err;
  auto result = run(request_of({"猫"}), &err);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("network error: ", 0), 0u) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  EXPECT_EQ(err.rfind("Gemini translate failed (network error: ", 0), 0u) << err;
  // One request at each server: a timeout is not tried again.
  EXPECT_EQ(gemini.requests().size(), 1u);
  EXPECT_EQ(free.requests().size(), 1u);
}

TEST_F(TranslateDispatch, MalformedGenerativeRepliesFallBackWithTheirParseText) {
  struct Case {
    CannedReply reply;
    std::string line;  // the failure's text inside the fall-back line; "*" ends a prefix
  };
  // The fields are status, content type, body, delay and declared length. A declared length above
  // the body's size cuts the reply short: with 500 announced and 14 bytes sent, a 200 becomes a
  // parse error, while an error status is kept. The UTF-16 body needs its explicit length of 4
  // because it contains zero bytes. The us-ascii case expects byte 0x80 to be read as in
  // windows-1252, as the euro sign.
  const Case cases[] = {
      {{200, "application/json", "<html>not json</html>"}, "parse error: response not JSON: *"},
      {{200, "application/json", "{\"candidates\":", {}, std::size_t{500}},
       "parse error: response not JSON: *"},
      {{200, "application/json", R"({"candidates":[]})"},
       R"(parse error: no candidate text in response: {"candidates":[]})"},
      {{200, "application/json", gemini_reply("<1>a</1>\n<3>c</3>")},
       "parse error: expected 3 <n>...</n> blocks, parsed 2\nraw output:\n<1>a</1>\n<3>c</3>"},
      // A body cut short: the status is kept, the unreadable body becomes the empty text.
      {{503, "text/plain", "Service", {}, std::size_t{100}}, "provider HTTP 503: "},
      {{500, "text/plain; charset=ISO-8859-1", "caf\xe9"}, "provider HTTP 500: caf\u00e9"},
      {{500, "text/plain", "bad \xff byte"}, "provider HTTP 500: bad \uFFFD byte"},
      // Error bodies are read in the character set their Content-Type names.
      {{500, "text/plain; charset=Shift_JIS", "\x83\x47\x83\x89\x81\x5b \\ ~"},
       "provider HTTP 500: \u30A8\u30E9\u30FC \\ ~"},
      {{503, "text/html; charset=\"EUC-JP\"", "\xc7\xad"}, "provider HTTP 503: \u732B"},
      {{500, "text/plain; charset=windows-1252", "\x93q\x94 \x80 \x81"},
       "provider HTTP 500: \u201Cq\u201D \u20AC \u0081"},
      {{500, "text/plain; charset=us-ascii", "\x80"}, "provider HTTP 500: \u20AC"},
      {{500, "text/plain;charset=utf-16le", std::string("h\0i\0", 4)}, "provider HTTP 500: hi"},
      // A cut-off character is one replacement, in UTF-8 as in Shift_JIS.
      {{500, "text/plain; charset=utf-8", "x\xE6\x97"}, "provider HTTP 500: x\uFFFD"},
      {{500, "text/plain; charset=shift_jis", "x\x83"}, "provider HTTP 500: x\uFFFD"},
      {{500, "text/plain; charset=shift_jis", "\xa0x"}, "provider HTTP 500: \uFFFDx"},
      // A character set nobody knows, or a label that is no name: UTF-8 with replacement.
      {{500, "text/plain; charset=x-no-such-set", "caf\xc3\xa9 \xff"}, "provider HTTP 500: caf\u00e9 \uFFFD"},
      {{500, "text/plain; charset=../../x", "caf\xc3\xa9"}, "provider HTTP 500: caf\u00e9"},
  };
  for (const auto& c : cases) {
    // A new pair of servers for each case. Capturing the case by reference is fine, as the table
    // outlives the server.
    LoopbackHttpServer gemini([&](const RecordedRequest&) { return c.reply; });
    LoopbackHttpServer free(free_echo);
    point_at(gemini, free);
    set_gemini_api_key(kKey);

    std::string err;
    // Three lines are asked for, which is where "expected 3" comes from in the case whose reply
    // has only blocks 1 and 3.
    auto result = run(request_of({"a", "b", "c"}), &err);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->provider, "google-free");
    const std::string lead = "Gemini translate failed (";
    const std::string tail = "); falling back to free Google\n";
    // What follows a "*" prefix is detail that the test does not pin down, so the start and the
    // end are checked separately. The other cases must match in full.
    if (c.line.back() == '*') {
      EXPECT_EQ(err.rfind(lead + c.line.substr(0, c.line.size() - 1), 0), 0u) << err;
      EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    } else {
      EXPECT_EQ(err, lead + c.line + tail);
    }
  }
}

TEST_F(TranslateDispatch, MalformedFreeRepliesAreParseErrors) {
  struct Case {
    CannedReply reply;
    std::string error;  // "*" ends a prefix
  };
  // Broken JSON gives the same error whether the body arrived whole or was cut short, as the two
  // "Hel" cases show. JSON that parses but holds no segment is a different error, which quotes the
  // response.
  const Case cases[] = {
      {{200, "application/json", "not json"}, "parse error: error decoding response body: *"},
      {{200, "application/json", "[[[\"Hel"}, "parse error: error decoding response body: *"},
      // A line with text that comes back without any segment was not translated.
      {{200, "application/json", "[]"}, "parse error: no translated segment in response: []"},
      {{200, "application/json", R"({"sentences":[]})"},
       R"(parse error: no translated segment in response: {"sentences":[]})"},
      {{200, "application/json", "[null,null,\"ja\"]"},
       "parse error: no translated segment in response: [null,null,\"ja\"]"},
      {{200, "application/json", "[[[\"Hel", {}, std::size_t{64}},
       "parse error: error decoding response body: *"},
      {{503, "text/html", "<p>down</p>"}, "provider HTTP 503: <p>down</p>"},
      {{429, "text/plain; charset=Shift_JIS", "\x8d\xac\x8e\x47"}, "provider HTTP 429: \u6DF7\u96D1"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer gemini([](const RecordedRequest&) { return CannedReply{500, "", ""}; });
    LoopbackHttpServer free([&](const RecordedRequest&) { return c.reply; });
    point_at(gemini, free);

    // No key is set, so the free provider's error is the call's own result rather than something
    // to fall back from.
    auto result = translate_with_fallback(request_of({"猫", "犬"}));
    ASSERT_FALSE(result) << c.error;
    if (c.error.back() == '*') {
      EXPECT_EQ(result.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(free.requests().size(), 1u) << "the second line is never sent";
  }
}

// The caller gets only the last failure, while Gemini's goes to standard error. Mixing the two
// would hide which service had the final word.
TEST_F(TranslateDispatch, BothFailingGivesTheFreeProvidersTextAlone) {
  LoopbackHttpServer gemini([](const RecordedRequest&) {
    return CannedReply{400, "application/json", "gemini says no"};
  });
  LoopbackHttpServer free([](const RecordedRequest&) {
    return CannedReply{429, "text/plain", "free says no"};
  });
  point_at(gemini, free);
  set_gemini_api_key(kKey);

  std::string err;
  auto result = run(request_of({"猫"}), &err);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "provider HTTP 429: free says no");
  EXPECT_EQ(err, "Gemini translate failed (provider HTTP 400: gemini says no); falling back to "
                 "free Google\n");
}

TEST_F(TranslateDispatch, KeyWithControlCharacterIsRefusedAndThePreviousKeyKept) {
  LoopbackHttpServer gemini([](const RecordedRequest&) {
    return CannedReply{200, "application/json", gemini_reply("<1>x</1>")};
  });
  LoopbackHttpServer free(free_echo);
  point_at(gemini, free);
  ASSERT_TRUE(set_gemini_api_key(kKey));
  struct Refused {
    std::string key;
    std::string why;
  };
  // The explicit lengths keep the bytes from the NUL onwards, which a plain literal would lose: 7
  // + 1 + 4 = 12. A tab inside the key is refused, although one at its end is trimmed away.
  const Refused refused[] = {
      {"other\r\nX-Injected: 1", "control character"},
      {std::string("AIzaNUL\0tail", 12), "NUL character"},
      {std::string("\0", 1), "NUL character"},
      {"tab\tkey", "control character"},
  };
  for (const auto& r : refused) {
    auto set = set_gemini_api_key(r.key);
    ASSERT_FALSE(set) << r.why;
    EXPECT_NE(set.error().find(r.why), std::string::npos) << set.error();
    // The error names the kind of character but must not quote the key, since even a refused one
    // may be mostly a real secret.
    EXPECT_EQ(set.error().find("AIzaNUL"), std::string::npos) << set.error();
    EXPECT_EQ(set.error().find("other"), std::string::npos) << set.error();
  }

  auto result = translate_with_fallback(request_of({"猫"}));
  ASSERT_TRUE(result) << result.error();
  const auto sent = gemini.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-goog-api-key"), std::string(kKey));
  // A line break let through in the key would have ended its header and begun this one.
  EXPECT_FALSE(sent[0].header("x-injected"));
}

TEST_F(TranslateDispatch, StartUpMovesTheKeyOutOfTheEnvironment) {
  LoopbackHttpServer gemini([](const RecordedRequest&) {
    return CannedReply{200, "application/json", gemini_reply("<1>x</1>")};
  });
  LoopbackHttpServer free(free_echo);
  point_at(gemini, free);
  ::setenv("GEMINI_API_KEY", (std::string(" ") + kKey + " ").c_str(), 1);

  seed_gemini_api_key_from_env();
  // Once moved, the key is no longer there for child processes to inherit.
  EXPECT_EQ(std::getenv("GEMINI_API_KEY"), nullptr);

  auto result = translate_with_fallback(request_of({"猫"}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider, "gemini");
  ASSERT_EQ(gemini.requests().size(), 1u);
  // The spaces around the variable's value are trimmed, just as for a key set at run time.
  EXPECT_EQ(gemini.requests()[0].header("x-goog-api-key"), std::string(kKey));

  // Setting the key at run time does not touch the environment.
  set_gemini_api_key("another-key");
  EXPECT_EQ(std::getenv("GEMINI_API_KEY"), nullptr);
}

}  // namespace
}  // namespace qrv::translation
