/*
 * Serves small in-memory asset tables through shell::serve_asset and checks status, body, content
 * type and page policy. Texts are compressed here and reached through raw pointers in a table, so
 * the strings behind a table must outlive it. Nonces come from one shared counter that the tests
 * pass in, which makes them predictable; a test that expects an exact nonce sets the counter
 * first.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/assets.hpp"

using namespace qrv;

namespace {

// n goes in as the buffer's capacity and comes back as the compressed size. Without the final
// resize the unused zero bytes would count as part of the asset.
std::string brotli(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// The table points into this object's own vectors and arrays, so a copy or move would leave it
// pointing at the old object.
struct Fixture {
  std::vector<std::string> blobs;
  std::vector<config::CompressedAsset> assets;
  std::vector<std::string> paths;
  // The flag picks the directive: the policies expected below carry the sources marked true in
  // script-src and the one marked false in style-src.
  config::HashSource hashes[2] = {{"'sha256-AAA='", true}, {"'sha256-BBB='", true}};
  config::HashSource overlay_extra[1] = {{"'sha256-STYLE='", false}};
  config::PageHashSources pages[2] = {{"/index.html", nullptr, 0}, {"/overlay.html", overlay_extra, 1}};
  config::EmbeddedAssetTable table{};

  explicit Fixture(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    for (auto& [p, content] : files) {
      paths.push_back(p);
      blobs.push_back(brotli(content));
    }
    // A second pass, because pointers may be taken only once blobs has stopped growing: a
    // reallocation moves the strings, and a short one keeps its bytes inside itself.
    for (size_t i = 0; i < paths.size(); ++i)
      assets.push_back({paths[i], reinterpret_cast<const unsigned char*>(blobs[i].data()), blobs[i].size()});
    table = {assets.data(), assets.size(), hashes, 2, pages, 2};
  }
};

const std::string kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'";
unsigned long long counter_value = 41;
// Increments before returning, so setting counter_value to 100 makes the next nonce 101.
unsigned long long counter() { return ++counter_value; }

// The length 4 is explicit because the literal holds a zero byte, where a plain C string would
// end.
const std::string kGzip = std::string("\x1f\x8b\x08\x00", 4) + std::string(100, '\x01');

Fixture& fixture() {
  static Fixture f({{"/index.html", "<html>main</html>"},
                    {"/overlay.html", "<style nonce=\"__QRV_STYLE_NONCE__\"></style><b nonce=\"__QRV_STYLE_NONCE__\"/>"},
                    {"/assets/main-X.js", "console.log(1)"},
                    {"/assets/a.css", "body{}"},
                    {"/icon.svg", "<svg/>"},
                    {"/dict/base.dat.gz", kGzip},
                    {"/blob.bin", std::string("\x1f\x8b", 2) + "zz"},
                    {"/docs/index.html", "<p>docs</p>"},
                    {"/caf\xC3\xA9.txt", "accent"}});
  return f;
}

TEST(AssetHandler, LookupFallbacksAndTypes) {
  struct Case {
    const char* path;
    const char* body_start;
    const char* type;
    bool has_policy;
  };
  // "/", "" and unknown routes, even "/nothing.png", get the main page with status 200. "/docs"
  // finds its own index, query and fragment are dropped, and percent escapes are decoded.
  // "/blob.bin" is typed as gzip from its first bytes, since its extension does not say so.
  const Case cases[] = {
      {"/", "<html>main", "text/html", true},
      {"", "<html>main", "text/html", true},
      {"/index", "<html>main", "text/html", true},
      {"/index.html/", "<html>main", "text/html", true},
      {"/assets/main-X.js?v=3#frag", "console.log", "text/javascript", false},
      {"/assets/a.css", "body", "text/css", false},
      {"/icon.svg", "<svg", "image/svg+xml", false},
      {"/dict/base.dat.gz", "\x1f\x8b", "application/gzip", false},
      {"/blob.bin", "\x1f\x8b", "application/gzip", false},
      {"/docs", "<p>docs", "text/html", true},
      {"/a/b/c/route", "<html>main", "text/html", true},
      {"/nothing.png", "<html>main", "text/html", true},
      {"/caf%C3%A9.txt", "accent", "text/plain", false},
  };
  for (const auto& c : cases) {
    auto r = shell::serve_asset(fixture().table, kPolicy, c.path, counter);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.path << " got " << r.body.substr(0, 20);
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.csp.has_value(), c.has_policy) << c.path;
  }
  // The table above compares only the first two bytes of this file; here the whole body must
  // match.
  EXPECT_EQ(shell::serve_asset(fixture().table, kPolicy, "/dict/base.dat.gz").body, kGzip);
}

TEST(AssetHandler, PagePolicyGetsHashesAndFreshNonces) {
  auto main = shell::serve_asset(fixture().table, kPolicy, "/index.html", counter);
  EXPECT_EQ(*main.csp,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; img-src 'self'");
  counter_value = 100;
  auto ov = shell::serve_asset(fixture().table, kPolicy, "/overlay.html", counter);
  // Each placeholder takes its own number, 101 then 102, and the policy must list both or the
  // page's styles would not match it.
  EXPECT_EQ(ov.body, "<style nonce=\"101\"></style><b nonce=\"102\"/>");
  EXPECT_EQ(*ov.csp,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline' "
            "'nonce-101' 'nonce-102' 'sha256-STYLE='; img-src 'self'");
  auto again = shell::serve_asset(fixture().table, kPolicy, "/overlay.html");
  auto again2 = shell::serve_asset(fixture().table, kPolicy, "/overlay.html");
  // With no counter passed, the default nonce source must give two servings different values.
  EXPECT_NE(again.body, again2.body);
}

TEST(AssetHandler, BrokenStreamIsNotServed) {
  std::string broken = "this is not brotli";
  config::CompressedAsset assets[] = {{"/index.html", reinterpret_cast<const unsigned char*>(broken.data()), broken.size()}};
  config::EmbeddedAssetTable t{assets, 1, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(t.get("/index.html").has_value());
  // The fallback for "/" is the broken page itself, so the answer is 404, not 200 with undecoded
  // bytes.
  EXPECT_EQ(shell::serve_asset(t, kPolicy, "/").status, 404);
}

// Files stored as they are (already compressed) go through the same lookup, typing and page
// policy as the brotli ones, and come back byte for byte.
TEST(AssetHandler, StoredFilesAreServedAsTheyAre) {
  // Ends in a zero byte and 0xff, so treating the content as text or as a C string would show.
  const std::string gz = kGzip + std::string("\0\xff", 2);
  const std::string page = "<style nonce=\"__QRV_STYLE_NONCE__\"></style>";
  const std::string js = brotli("console.log(2)");
  // Returns a pointer into its argument, so pass only named strings that live as long as the
  // table.
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // The last field tells brotli data (true) from bytes stored as they are (false).
  config::CompressedAsset assets[] = {{"/assets/x.js", bytes(js), js.size(), true},
                                      {"/dict/cc.dat.gz", bytes(gz), gz.size(), false},
                                      {"/index.html", bytes(page), page.size(), false}};
  config::EmbeddedAssetTable t{assets, 3, nullptr, 0, nullptr, 0};
  struct Case {
    const char* path;
    std::string body;
    const char* type;
    bool has_policy;
  };
  const Case cases[] = {
      {"/dict/cc.dat.gz", gz, "application/gzip", false},
      {"/assets/x.js", "console.log(2)", "text/javascript", false},
      {"/", "<style nonce=\"7\"></style>", "text/html", true},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the page gets nonce 7 wherever it stands in the list.
    counter_value = 6;
    auto r = shell::serve_asset(t, kPolicy, c.path, counter);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.csp.has_value(), c.has_policy) << c.path;
  }
  counter_value = 6;
  EXPECT_NE(shell::serve_asset(t, kPolicy, "/", counter).csp->find("'nonce-7'"), std::string::npos);
}

TEST(AssetHandler, PolicyWithoutAStyleDirectiveGetsOne) {
  std::string page = "<style nonce=\"__QRV_STYLE_NONCE__\">";
  std::vector<config::HashSource> none;
  auto p = shell::compose_page_policy("default-src 'self'", none, page, counter);
  // Only the prefix is compared, because the counter is not reset here and its value depends on
  // which tests ran before.
  EXPECT_EQ(p.rfind("default-src 'self'; style-src 'nonce-", 0), 0u) << p;
}

}  // namespace
