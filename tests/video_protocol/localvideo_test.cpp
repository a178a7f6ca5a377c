// The `localvideo` scheme handler against real files: path decoding, content types, the range
// answers byte for byte, the failure answers, and the hand-off off the calling thread.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/strings.hpp"
#include "video_protocol/video_protocol.hpp"

namespace fs = std::filesystem;
using qrv::shell::SchemeResponse;
using namespace qrv::video_protocol;

namespace {

// The value depends on the offset alone, so a test can work out the bytes of any range without
// reading the file. The multiplier by itself repeats every 256 bytes; the shifted terms make
// distant blocks differ too. Offset 0 gives 0 and offset 512 gives 1, so a body taken from 512
// bytes too far on does not match.
char pattern_byte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 9) + (i >> 17)) & 0xFF); }

// `start` is an offset in the file, not in the result: pattern(100, 3) holds the bytes the file
// has at 100, 101 and 102. A count of 0 gives an empty string.
std::string pattern(uint64_t start, uint64_t count) {
  std::string s(count, '\0');
  for (uint64_t k = 0; k < count; ++k) s[k] = pattern_byte(start + k);
  return s;
}

// Writes in pieces of 1 MiB so that a large file is never held in memory whole. Each piece starts
// its pattern at `at`, which keeps the bytes continuous across pieces, and the last one is cut to
// what is left: 20,000,000 bytes are 19 full pieces and one of 77,056.
void write_file(const fs::path& p, uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  const uint64_t chunk = 1 << 20;
  for (uint64_t at = 0; at < size; at += chunk) {
    std::string s = pattern(at, std::min(chunk, size - at));
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
}

// What a page makes of a path: convertFileSrc's URL path.
std::string url_path(const std::string& file) { return "/" + qrv::percent_encode(file); }

// Makes one folder of files for the whole run, set up before the first test and removed after the
// last. The tests share it, so none of them may change a file that another one reads.
class Files : public ::testing::Environment {
 public:
  static inline fs::path dir;
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in place, which is why the template is a mutable string. A
    // TMPDIR that is set but empty counts as unset.
    std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "qrv_localvideo_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    write_file(dir / "clip.wav", 1000);
    write_file(dir / "small.bin", 150);
    write_file(dir / "tiny.mp3", 300);
    // Larger than the 8,388,608 bytes the tests expect in one capped answer, so a cut answer can
    // be told from a whole one.
    write_file(dir / "big.mp4", 20'000'000);
    // The same bytes under an image's name: only the extension differs, so a different answer can
    // come only from the content type.
    fs::create_symlink(dir / "big.mp4", dir / "big.png");
    write_file(dir / "\xE6\x97\xA5\xE6\x9C\xAC.WAV", 10);
    std::ofstream(dir / "empty.wav").close();
    // The directory and the FIFO carry media extensions, so their names alone would pass; what
    // they are must make them fail. A blocking open of a FIFO that nobody writes to would not
    // return.
    fs::create_directory(dir / "folder.mp4");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir); }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest owns the environment and deletes it.
const auto* const files_env = ::testing::AddGlobalTestEnvironment(new Files);

// --- Path decoding ------------------------------------------------------------------------

TEST(LocalvideoPath, DecodesByTheOneRule) {
  struct Case {
    std::string encoded;
    std::optional<std::string> path;
  };
  // The query or fragment is cut before decoding, then literal leading slashes are dropped, the
  // rest is decoded once, and a slash is put in front if none is there. "/home%2Fx" becomes
  // "home/x" and then "/home/x", while "%2541" stops at "%41". A plus sign stays a plus sign, and
  // a malformed escape such as "%zz" stays as written. No path at all is nullopt.
  const std::vector<Case> cases = {
      {"/%2Fhome%2Fa%20b.wav", "/home/a b.wav"},
      {"/%2Ftmp%2Fa+b.wav", "/tmp/a+b.wav"},
      {"/%2Ftmp%2F%zz%4", "/tmp/%zz%4"},
      {"/%2Ftmp%2Fx%4", "/tmp/x%4"},
      {"/%2Ftmp%2F%E6%97%A5", "/tmp/\xE6\x97\xA5"},
      {"/%2Ftmp%2F%FF", "/tmp/\xEF\xBF\xBD"},
      // Each invalid sequence is one U+FFFD: a cut-off character as a whole, a byte that can
      // never start or continue one on its own.
      {"/%2Ftmp%2F%E6%97", "/tmp/\xEF\xBF\xBD"},
      {"/%2Ftmp%2F%E6%97x", "/tmp/\xEF\xBF\xBDx"},
      {"/%2Ftmp%2F%E6%97%E6%97%A5", "/tmp/\xEF\xBF\xBD\xE6\x97\xA5"},
      {"/%2Ftmp%2F%F0%9F%98", "/tmp/\xEF\xBF\xBD"},
      {"/%2Ftmp%2F%C0%80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%2Ftmp%2F%ED%A0%80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%2Ftmp%2F%F4%90%80%80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%2Ftmp%2F%80%80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%2Ftmp%2F%E0%A0%80", "/tmp/\xE0\xA0\x80"},
      {"/%2Ftmp%2F%F4%8F%BF%BF", "/tmp/\xF4\x8F\xBF\xBF"},
      {"/%2Ftmp%2F%2541", "/tmp/%41"},
      {"///%2Ftmp%2Fx", "/tmp/x"},
      {"/%2Ftmp%2Fx?t=123", "/tmp/x"},
      {"/%2Ftmp%2Fx#frag", "/tmp/x"},
      // Escaped slashes are not stripped, only literal ones.
      {"/%2F%2Fserver/share/x", "//server/share/x"},
      // Literal slashes (a hand-written URL) still give an absolute path.
      {"/tmp/x.wav", "/tmp/x.wav"},
      {"/home%2Fx", "/home/x"},
      {"", std::nullopt},
      {"///", std::nullopt},
      {"/?t=1", std::nullopt},
      // open() would stop at the NUL and read "/tmp/clip.wav" for a URL ending in ".png".
      {"/%2Ftmp%2Fclip.wav%00.png", std::nullopt},
      {"/%00", std::nullopt},
  };
  // The encoded form is printed with a failure, since the loop goes on and several rows may fail
  // in one run.
  for (const auto& c : cases) EXPECT_EQ(decode_localvideo_path(c.encoded), c.path) << c.encoded;
}

// The result is still percent-encoded: it is the form that decode_localvideo_path takes, so
// decoding happens in one place.
TEST(LocalvideoPath, FindsThePathOfAWholeUri) {
  EXPECT_EQ(localvideo_uri_path("localvideo://localhost/%2Ftmp%2Fx?t=1#f"), "/%2Ftmp%2Fx");
  EXPECT_EQ(localvideo_uri_path("localvideo:///%2Fa"), "/%2Fa");
  EXPECT_EQ(localvideo_uri_path("localvideo://localhost"), "");
  // A slash inside the query does not begin a path: the host ends at the question mark, and what
  // follows it is left out.
  EXPECT_EQ(localvideo_uri_path("localvideo://localhost?x=/y"), "");
  // Without "//" there is no host to skip, so the path begins right after the colon.
  EXPECT_EQ(localvideo_uri_path("localvideo:%2Fa"), "%2Fa");
}

TEST(LocalvideoContentType, ByTheLastDotOfTheWholePath) {
  // The last dot is searched for in the whole path, not just in the file name. "/my.videos/clip"
  // therefore has the extension "videos/clip", which matches no type and falls back to
  // application/octet-stream, as do a path with no dot and one that ends in a dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v/CLIP.MP4", "video/mp4"},       {"/v/a.webm", "video/webm"},
      {"/v/a.Opus", "audio/ogg"},         {"/v/a.jpeg", "image/jpeg"},
      {"/v/a.m4v", "video/mp4"},          {"/v/a.mkv", "video/x-matroska"},
      {"/v/a.avi", "video/x-msvideo"},    {"/v/a.mov", "video/quicktime"},
      {"/v/a.wav", "audio/wav"},          {"/v/a.mp3", "audio/mpeg"},
      {"/v/a.m4a", "audio/mp4"},          {"/v/a.ogg", "audio/ogg"},
      {"/v/a.PNG", "image/png"},          {"/v/a.jpg", "image/jpeg"},
      {"/v/a.m\xE2\x84\xAAv", "video/x-matroska"},  // KELVIN SIGN lower-cases to "k"
      {"/my.videos/clip", "application/octet-stream"},
      {"/v/a.ogv", "application/octet-stream"},
      {"/v/a.flac", "application/octet-stream"},
      {"/v/a.gif", "application/octet-stream"},
      {"/v/a.webp", "application/octet-stream"},
      {"/v/mp4", "application/octet-stream"},
      {"/v/a.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// --- Answers ------------------------------------------------------------------------------

struct Answer {
  std::string label;
  std::string file;  // name in the fixture folder, or an absolute path
  // nullopt means that no Range header was sent; an empty string is a header with an empty value,
  // and the table tests both.
  std::optional<std::string> range;
  int status = 0;
  std::string type;                       // success only
  // `start` and `end` are both inclusive, as in a Content-Range header; `size` is that of the
  // whole file, not of the part sent.
  uint64_t start = 0, end = 0, size = 0;  // success only
  // check() takes a non-empty text here as the sign of an expected failure, so a failure row must
  // set it and a success row must not.
  std::string error;                      // failure body
  // Added after the path has been encoded, so that a "?" in it stays a real query mark.
  std::string suffix;                     // appended to the URL path
};

// The status defaults to 206 because even a request without a range is answered as a partial one
// for media; only the whole image passes 200.
Answer ok(std::string label, std::string file, std::optional<std::string> range, std::string type,
          uint64_t start, uint64_t end, uint64_t size, int status = 206) {
  Answer a;
  a.label = std::move(label), a.file = std::move(file), a.range = std::move(range);
  a.status = status, a.type = std::move(type), a.start = start, a.end = end, a.size = size;
  return a;
}

Answer failed(std::string label, std::string file, std::optional<std::string> range, int status,
              std::string error) {
  Answer a;
  a.label = std::move(label), a.file = std::move(file), a.range = std::move(range);
  a.status = status, a.error = std::move(error);
  return a;
}

std::string full_path(const std::string& file) {
  return file.starts_with("/") ? file : (Files::dir / file).string();
}

// An ASSERT that fails in here leaves only this function, so the caller's loop still goes on to
// its next row. The trace label tells which row failed.
void check(const Answer& a, const SchemeResponse& r) {
  SCOPED_TRACE(a.label);
  ASSERT_EQ(r.status, a.status);
  if (!a.error.empty()) {
    EXPECT_EQ(r.content_type, "");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.body, a.error);
    return;
  }
  EXPECT_EQ(r.content_type, a.type);
  // Both ends count: 100 to 199 is 100 bytes.
  const uint64_t length = a.end - a.start + 1;
  // Compared as a list, so the order of the headers and any extra header matter as well as their
  // values.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Content-Type", a.type);
  // A 200 answer must come without Content-Range. For bytes 100 to 199 of the big file the value
  // is "bytes 100-199/20000000".
  if (a.status == 206)
    headers.emplace_back("Content-Range", "bytes " + std::to_string(a.start) + "-" +
                                              std::to_string(a.end) + "/" +
                                              std::to_string(a.size));
  headers.emplace_back("Content-Length", std::to_string(length));
  headers.emplace_back("Accept-Ranges", "bytes");
  headers.emplace_back("Access-Control-Allow-Origin", "*");
  EXPECT_EQ(r.headers, headers);
  ASSERT_EQ(r.body.size(), length);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(r.body == pattern(a.start, length)) << "body differs from the file's bytes";
}

const uint64_t kBig = 20'000'000;
// The last offset of a capped answer that starts at 0, which makes 8,388,608 bytes. An answer
// starting at 10,000,000 ends at 18,388,607.
const uint64_t kCapLast = 8'388'607;

TEST(LocalvideoServe, AnswersByteForByte) {
  // The end has 21 digits and does not fit in 64 bits. The whole range is then ignored, not
  // clamped, so the expected answer starts at 0 and not at 5.
  const std::string over64 = "bytes=5-123456789012345678901";
  const std::string mp4 = "video/mp4";
  const auto none = std::nullopt;
  Answer with_query = ok("query ignored", "clip.wav", none, "audio/wav", 0, 999, 1000);
  with_query.suffix = "?t=123";
  // A range that cannot be parsed or met is treated as if none was sent, not refused:
  // "bytes=500-600" on 300 bytes gives 0 to 299 with status 206. A valid range is clamped to the
  // file's end, then to the cap: "bytes=1-9000000" ends at 8,388,608.
  const std::vector<Answer> answers = {
      ok("no range", "clip.wav", none, "audio/wav", 0, 999, 1000),
      with_query,
      ok("open range, large file", "big.mp4", "bytes=0-", mp4, 0, kCapLast, kBig),
      ok("open range, later start", "big.mp4", "bytes=10000000-", mp4, 10'000'000,
         10'000'000 + kCapLast, kBig),
      ok("open range to the end", "small.bin", "bytes=100-", "application/octet-stream", 100, 149,
         150),
      ok("closed range", "big.mp4", "bytes=100-199", mp4, 100, 199, kBig),
      ok("closed range over the cap", "big.mp4", "bytes=1-9000000", mp4, 1, 1 + kCapLast, kBig),
      ok("end past the file", "big.mp4", "bytes=19999990-30000000", mp4, 19'999'990, 19'999'999,
         kBig),
      ok("one byte", "big.mp4", "bytes=7-7", mp4, 7, 7, kBig),
      ok("plus signs", "big.mp4", "bytes=+5-+9", mp4, 5, 9, kBig),
      ok("start past the end", "tiny.mp3", "bytes=500-600", "audio/mpeg", 0, 299, 300),
      ok("start near 2^64", "tiny.mp3", "bytes=18446744073709551615-", "audio/mpeg", 0, 299, 300),
      ok("reversed", "big.mp4", "bytes=200-100", mp4, 0, kCapLast, kBig),
      ok("suffix range", "big.mp4", "bytes=-500", mp4, 0, kCapLast, kBig),
      ok("unit case", "big.mp4", "Bytes=0-10", mp4, 0, kCapLast, kBig),
      ok("space", "big.mp4", "bytes= 0-10", mp4, 0, kCapLast, kBig),
      ok("no dash", "big.mp4", "bytes=100", mp4, 0, kCapLast, kBig),
      ok("two ranges", "big.mp4", "bytes=0-10,20-30", mp4, 0, kCapLast, kBig),
      ok("end over 64 bits", "big.mp4", over64, mp4, 0, kCapLast, kBig),
      ok("not ASCII", "big.mp4", "bytes=0-10\xC3\xA9", mp4, 0, kCapLast, kBig),
      ok("garbage number", "big.mp4", "bytes=1x-5", mp4, 0, kCapLast, kBig),
      ok("empty value", "big.mp4", "", mp4, 0, kCapLast, kBig),
      // Media without a Range header keep the capped answer their clients continue from...
      ok("no range, large video", "big.mp4", none, mp4, 0, kCapLast, kBig),
      // ...while an image must never arrive cut short (and is followed through its link).
      ok("no range, large image", "big.png", none, "image/png", 0, kBig - 1, kBig, 200),
      ok("open range, large image", "big.png", "bytes=0-", "image/png", 0, kCapLast, kBig),
      ok("decoded name", "\xE6\x97\xA5\xE6\x9C\xAC.WAV", none, "audio/wav", 0, 9, 10),
      failed("empty file", "empty.wav", none, 500, "read failed"),
      failed("empty file, range", "empty.wav", "bytes=0-", 500, "read failed"),
      failed("missing file", "missing.wav", none, 404, "not found"),
      failed("missing file, range", "missing.wav", "bytes=0-", 404, "not found"),
      failed("a directory", "folder.mp4", none, 500, "open failed"),
      failed("a FIFO", "pipe.wav", "bytes=0-", 500, "open failed"),
      failed("a device", "/dev/zero", none, 500, "open failed"),
  };
  for (const auto& a : answers) {
    std::optional<std::string_view> range;
    // The view points into the row's own string, which outlives the synchronous call.
    if (a.range) range = *a.range;
    check(a, serve_localvideo_sync(url_path(full_path(a.file)) + a.suffix, range));
  }
}

TEST(LocalvideoServe, RefusesPathsThatNameNoFile) {
  // The file before the NUL exists; the URL must not reach it.
  const std::string with_nul = url_path((Files::dir / "clip.wav").string()) + "%00.png";
  // The first path decodes to a name with a NUL in it and the other two to no name at all; all get
  // the same answer as a missing file.
  for (const std::string& path : {with_nul, std::string("/"), std::string("")}) {
    SchemeResponse r = serve_localvideo_sync(path, std::nullopt);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "not found") << path;
    EXPECT_TRUE(r.headers.empty()) << path;
  }
}

TEST(LocalvideoServe, HandlerRepliesOnceFromAnotherThread) {
  struct Call {
    std::string file;
    std::map<std::string, std::string> headers;
    // Its file and range stay empty because check() reads neither; the request is built from the
    // other two fields.
    Answer expected;
  };
  const std::vector<Call> calls = {
      {"big.mp4", {{"range", "bytes=100-199"}},
       ok("ranged", "", std::nullopt, "video/mp4", 100, 199, kBig)},
      {"clip.wav", {}, ok("no header", "", std::nullopt, "audio/wav", 0, 999, 1000)},
      {"pipe.wav", {}, failed("FIFO", "", std::nullopt, 500, "open failed")},
  };
  for (const auto& call : calls) {
    qrv::shell::SchemeRequest req;
    req.path = url_path(full_path(call.file));
    req.uri = "localvideo://localhost" + req.path;
    req.method = "GET";
    req.headers = call.headers;

    // Shared with the callback, so that a second reply arriving late would still find a live
    // counter. Only the first reply sets the promise, because setting it twice would throw.
    auto calls_made = std::make_shared<std::atomic<int>>(0);
    std::promise<std::pair<SchemeResponse, std::thread::id>> done;
    auto result = done.get_future();
    serve_localvideo(req, [&done, calls_made](SchemeResponse r) {
      if (calls_made->fetch_add(1) == 0) done.set_value({std::move(r), std::this_thread::get_id()});
    });
    // The wait is bounded, so a handler that never replies fails the test instead of hanging it.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [reply, thread] = result.get();
    EXPECT_NE(thread, std::this_thread::get_id()) << call.file;
    check(call.expected, reply);
    // Leaves a second reply some time to turn up before the replies are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls_made->load(), 1) << call.file;
  }
}

}  // namespace
