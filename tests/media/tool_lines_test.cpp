// Argument lists and output readers of the ffprobe, ffmpeg and Whisper runs, on plain text.
#include <string>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>

#include "media/tool_lines.hpp"

using namespace qrv::media;
using Args = std::vector<std::string>;

// Compares whole argument lists, order included, since ffmpeg applies options to the file that
// follows them. A path is one element, so the blank in "/v/a b.mkv" needs no quoting. Track
// numbers count from zero within their kind: 2 gives "0:s:2", the third subtitle stream. The
// largest 32-bit value must print as 4294967295 and not as a negative number.
TEST(ToolArgs, ExactLists) {
  struct {
    Args got, want;
  } cases[] = {
      {probe_video_codec_args("/v/a b.mkv"),
       {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams", "v:0", "/v/a b.mkv"}},
      {probe_streams_args("/v/x.mkv"), {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", "/v/x.mkv"}},
      {subtitle_extract_args("/v/x.mkv", 2),
       {"ffmpeg", "-nostdin", "-y", "-i", "/v/x.mkv", "-map", "0:s:2", "-f", "srt", "pipe:1"}},
      {audio_copy_args("/v/x.mkv", 1, "/t/o.m4a"),
       {"ffmpeg", "-nostdin", "-y", "-i", "/v/x.mkv", "-map", "0:a:1", "-c:a", "copy", "/t/o.m4a"}},
      {audio_reencode_args("/v/x.mkv", 4294967295u, "/t/o.m4a"),
       {"ffmpeg", "-nostdin", "-y", "-i", "/v/x.mkv", "-map", "0:a:4294967295", "-c:a", "aac", "-b:a", "96k", "/t/o.m4a"}},
      {transcode_args("/v/h.mp4", "/t/o.mp4"),
       {"ffmpeg", "-nostdin", "-y", "-i", "/v/h.mp4", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-c:a",
        "aac", "-b:a", "128k", "-movflags", "+faststart", "-progress", "pipe:2", "-loglevel", "error", "/t/o.mp4"}},
      {whisper_extract_args("/v/x.mkv", 1, "/t/.tmpabc123.wav"),
       {"ffmpeg", "-nostdin", "-y", "-i", "/v/x.mkv", "-map", "0:a:1", "-ar", "16000", "-ac", "1", "-f", "wav",
        "/t/.tmpabc123.wav"}},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MediaInput, OnlyAbsolutePathsOfRegularFiles) {
  // Forms that ffmpeg would read as a protocol, such as "concat:" or "pipe:0", fail because they
  // are not absolute paths. "/dev/null" and "/etc" are absolute but no regular files. The string
  // of 15 bytes has a NUL after the 13 of "/etc/hostname": seen as a C string it would name an
  // existing file, so the NUL itself has to be noticed.
  struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/etc/hostname", true},  {"/etc", false},          {"etc/hostname", false},
      {"concat:/etc/hostname", false}, {"pipe:0", false}, {"http://127.0.0.1/x.mkv", false},
      {"", false},              {std::string("/etc/hostname\0x", 15), false},
      {"/dev/null", false},     {"/no/such/file.mkv", false},
  };
  for (auto& c : cases) EXPECT_EQ(bool(check_media_input(c.path)), c.ok) << c.path;
  // One argument with a NUL refuses the whole list; an empty argument is fine.
  EXPECT_FALSE(check_no_nul({"a", std::string("b\0c", 3)}));
  EXPECT_TRUE(check_no_nul({"a", ""}));
}

TEST(Probes, AudioAndSubtitleTracksByOrdinal) {
  // Streams chosen to go wrong one field at a time: a negative and a fractional channel count,
  // tags that are no object, a codec name that is a number, a capitalised type and a missing type.
  const std::string doc = R"({"streams":[
    {"index":0,"codec_type":"video","codec_name":"h264"},
    {"index":1,"codec_type":"audio","codec_name":"aac","channels":2,"tags":{"language":"jpn","title":"Main"}},
    {"index":2,"codec_type":"subtitle","codec_name":"subrip","tags":{"language":"eng","title":""}},
    {"index":3,"codec_type":"audio","channels":-1,"tags":"x"},
    {"index":4,"codec_type":"Audio","codec_name":"mp3"},
    {"index":5,"codec_name":"aac"},
    {"index":6,"codec_type":"audio","codec_name":7,"channels":1.5}
  ]})";
  // The index is renumbered within the kind, to fit selectors like "0:a:1": streams 1, 3 and 6
  // become audio 0, 1 and 2. "Audio" and the stream without a type are left out. A bad or missing
  // codec name becomes "unknown"; other unusable fields become null.
  auto audio = read_audio_tracks(doc);
  ASSERT_TRUE(audio) << audio.error();
  nlohmann::ordered_json got = nlohmann::ordered_json::array();
  for (auto& t : *audio) got.push_back(to_json(t));
  EXPECT_EQ(got.dump(),
            R"([{"index":0,"codec_name":"aac","language":"jpn","title":"Main","channels":2},)"
            R"({"index":1,"codec_name":"unknown","language":null,"title":null,"channels":null},)"
            R"({"index":2,"codec_name":"unknown","language":null,"title":null,"channels":null}])");
  auto subs = read_subtitle_tracks(doc);
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 1u);
  // An empty title stays an empty string, distinct from the null given for a missing one.
  EXPECT_EQ(to_json((*subs)[0]).dump(), R"({"index":0,"codec_name":"subrip","language":"eng","title":""})");
}

TEST(Probes, EmptyAndBrokenOutput) {
  // Each output goes through all three readers. Valid JSON of an unexpected shape is not an error:
  // the codec is "unknown" and the lists are empty. Empty output and trailing text are errors, and
  // for empty output the subtitle reader has a message of its own.
  struct {
    std::string out;
    std::string codec;         // or the start of the error
    std::string audio_err;     // empty: an empty list
    std::string subtitle_err;  // empty: an empty list
  } cases[] = {
      {"", "ffprobe parse error: ", "ffprobe JSON parse error: ", "ffprobe returned no output. Is ffmpeg installed?"},
      {"{}", "unknown", "", ""},
      {R"({"streams":[]})", "unknown", "", ""},
      {R"({"streams":{}})", "unknown", "", ""},
      {"[1]", "unknown", "", ""},
      {R"({"streams":[{"codec_type":"audio","codec_name":"hevc"}]})" "\n  ", "hevc", "", ""},
      {R"({"streams":[{"codec_name":5}]})", "unknown", "", ""},
      {R"({} x)", "ffprobe parse error: ", "ffprobe JSON parse error: ", "ffprobe JSON parse error: "},
  };
  for (auto& c : cases) {
    auto codec = read_video_codec(c.out);
    // On failure just the start of the message is compared, cut to the expected length, because
    // the JSON parser's own wording follows it. The "hevc" case is an audio stream: the reader
    // takes the codec name without looking at the type.
    EXPECT_EQ(codec ? *codec : codec.error().substr(0, c.codec.size()), c.codec) << c.out;
    auto audio = read_audio_tracks(c.out);
    if (c.audio_err.empty()) {
      // At most one rather than none, because the "hevc" case does contain an audio stream.
      EXPECT_TRUE(audio && audio->size() <= 1) << c.out;
    } else {
      ASSERT_FALSE(audio) << c.out;
      EXPECT_EQ(audio.error().substr(0, c.audio_err.size()), c.audio_err);
      EXPECT_GT(audio.error().size(), c.audio_err.size()) << "the parser's message follows";
    }
    auto subs = read_subtitle_tracks(c.out);
    if (c.subtitle_err.empty()) {
      EXPECT_TRUE(subs && subs->empty()) << c.out;
    } else {
      ASSERT_FALSE(subs) << c.out;
      EXPECT_EQ(subs.error().substr(0, c.subtitle_err.size()), c.subtitle_err);
    }
  }
}

TEST(SubtitleOutput, Table) {
  // Output on stdout wins and comes back unchanged, CR LF included, whatever stderr says. With
  // none, the trimmed stderr text is put after a fixed message, which keeps its trailing blank
  // when stderr is empty too. In the last case "ab" takes two bytes and the next character three,
  // so the bad byte is at index 5.
  struct {
    std::string out, err, want, error;
  } cases[] = {
      {"1\r\n00:00:00,000 --> 00:00:01,000\r\nhi\r\n", "junk", "1\r\n00:00:00,000 --> 00:00:01,000\r\nhi\r\n", ""},
      {"", "  Stream map '0:s:5' matches no streams.\n", "", "ffmpeg produced no subtitle output. Stream map '0:s:5' matches no streams."},
      {"", "", "", "ffmpeg produced no subtitle output. "},
      {"ab\xe3\x81\x82\xff", "", "", "Subtitle encoding error: invalid utf-8 sequence from index 5"},
  };
  for (auto& c : cases) {
    auto r = read_subtitle_output(c.out, c.err);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(LineSplitter, LinesAcrossReadsLossyAndUnterminated) {
  LineSplitter s;
  std::vector<std::string> lines;
  // The pieces break lines at arbitrary points: "fps=2" and "5" join into "fps=25". The blank line
  // is kept as an empty string, and the invalid byte becomes U+FFFD, three bytes in UTF-8.
  for (std::string_view piece : {"out_time=00:00:0", "1.000000\nfps=2", "5\r\n\nbad\xff byte\nafter\n", "last"})
    for (auto& l : s.feed(piece)) lines.push_back(l);
  auto rest = s.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"out_time=00:00:01.000000", "fps=25", "", "bad\xef\xbf\xbd byte", "after"}));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "last");
  // finish() hands the rest over once; a second call has nothing to give.
  EXPECT_FALSE(s.finish());
  LineSplitter cr;
  // Of the CRs, just the one directly before the LF is taken off; the others are content.
  EXPECT_EQ(cr.feed("a\rb\r\r\n"), (std::vector<std::string>{"a\rb\r"}));
}

// ffmpeg's own statistics end in a carriage return alone: a tool that never writes a line feed
// must not make the reader hold all it wrote.
TEST(LineSplitter, ALineBeyondTheLimitIsDroppedWholeAndTheNextKept) {
  LineSplitter s(8);
  EXPECT_EQ(s.feed("12345678\n"), (std::vector<std::string>{"12345678"})) << "a line at the limit is kept";
  EXPECT_EQ(s.feed("1234567\r\n"), (std::vector<std::string>{"1234567"})) << "its CR does not count";
  std::vector<std::string> lines;
  // "12345" and "6789" make 9 bytes, over the limit of 8, so everything up to the next LF is
  // skipped, the text after the lone CR included. "next" is whole again, and the last 10 bytes
  // never get an LF.
  for (std::string_view piece : {"12345", "6789", "more\rand more", "\nnext\n", "1234567890"})
    for (auto& l : s.feed(piece)) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"next"}));
  EXPECT_FALSE(s.finish()) << "an unterminated rest beyond the limit is dropped too";
  // Counts lines, not bytes or pieces: the long first line and the unterminated last one.
  EXPECT_EQ(s.dropped(), 2u);
  // The splitter can go on after finish(); the overlong rest does not leak into the next line.
  EXPECT_EQ(s.feed("after\n"), (std::vector<std::string>{"after"}));
}

TEST(Whisper, ScriptArguments) {
  WhisperRequest r;
  r.language = "ja";
  r.model = "small";
  r.device = "cpu";
  r.compute_type = "int8";
  Args base{"/s/w.py", "--path", "/a.wav", "--language", "ja", "--model", "small", "--device", "cpu", "--compute-type", "int8"};
  EXPECT_EQ(whisper_script_args("/s/w.py", "/a.wav", r), base);
  // Set but empty is not the same as unset: the flag is passed with an empty value, whereas the
  // first list has no such flag at all.
  r.target_language = "";
  // A bare switch: it adds "--vad" with no value after it.
  r.vad = true;
  Args more = base;
  more.insert(more.end(), {"--target-language", "", "--vad"});
  EXPECT_EQ(whisper_script_args("/s/w.py", "/a.wav", r), more);
}

TEST(Whisper, RunVerdicts) {
  // Separates an interpreter that is not there from a script that failed. A run that could not
  // start is absent, and so are exit codes 9009 and 49, while 1 and 2 are failures. Code 0 is a
  // success even with a warning on stderr. A signal outranks the text: "Python" on stderr goes
  // with absent for code 9, but with failed for SIGSEGV.
  struct {
    std::optional<int> code;  // none: could not be started
    int signal;
    std::string err;
    RunVerdict v;
  } cases[] = {{std::nullopt, 0, "", RunVerdict::absent}, {0, 0, "warning", RunVerdict::success},
               {9009, 0, "", RunVerdict::absent},         {49, 0, "x", RunVerdict::absent},
               {9, 0, "Python", RunVerdict::absent},      {1, 0, "python", RunVerdict::failed},
               {1, 0, "", RunVerdict::failed},            {2, 0, "Traceback", RunVerdict::failed},
               // A signal ended a run that did start: a failure, whatever it printed.
               {-1, SIGKILL, "", RunVerdict::failed},     {-1, SIGSEGV, "Python", RunVerdict::failed}};
  for (auto& c : cases)
    EXPECT_EQ(judge_interpreter_run(c.code, c.signal, c.err), c.v) << c.code.value_or(-99) << " " << c.signal << c.err;
}

TEST(Whisper, SegmentReader) {
  // Whole numbers come back as 0.0 and 1.0, the unknown field "x" is dropped, and an end before
  // its start is accepted as it is. A log line ahead of the JSON makes the whole output an error.
  // So does a repeated field, which a plain nlohmann parse would merge silently.
  struct {
    std::string out;
    std::string want;  // the reply JSON, or the start of the error
    bool ok;
  } cases[] = {
      {" [] \n", "[]", true},
      {R"([{"start":0,"end":1.5,"text":"a","x":1},{"start":2.25,"end":1,"text":""}])",
       R"([{"start":0.0,"end":1.5,"text":"a"},{"start":2.25,"end":1.0,"text":""}])", true},
      {"loading model...\n[]", "Failed to parse Whisper output: [json.exception.parse_error", false},
      {R"([{"start":0,"text":"a"}])", "Failed to parse Whisper output: missing field `end`", false},
      {R"([5])", "Failed to parse Whisper output: invalid type: integer `5`, expected struct WhisperSegment", false},
      {R"([{"start":0,"end":1,"text":2}])", "Failed to parse Whisper output: invalid type: integer `2`", false},
      {R"([{"start":0,"start":1,"end":1,"text":""}])", "Failed to parse Whisper output: duplicate field `start`", false},
      {R"({"start":0})", "Failed to parse Whisper output: invalid type: map", false},
  };
  for (auto& c : cases) {
    auto r = read_whisper_segments(c.out);
    // ASSERT, because the branches below use the value or the error according to this outcome.
    ASSERT_EQ(bool(r), c.ok) << c.out << (r ? "" : r.error());
    if (r)
      EXPECT_EQ(to_json(*r).dump(), c.want);
    else
      EXPECT_EQ(r.error().substr(0, c.want.size()), c.want);
  }
  // A negative time is written as 0 in the header line, and the message gets a line feed at its
  // end.
  EXPECT_EQ(whisper_log_text(-5, "/a.wav", "warn"), "[unix=0] [path=/a.wav]\nwarn\n");
}
