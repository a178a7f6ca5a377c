/*
 * Turns requests into argument lists for ffprobe, ffmpeg and the Whisper script, and turns the
 * text those tools print into tracks, subtitle text, segments or a failure. The two track readers
 * share one template that filters ffprobe's streams by kind, while the codec reader looks at the
 * first stream alone. The readers differ in strictness: odd ffprobe fields fall back to "unknown"
 * or stay empty, but one bad Whisper field fails the whole reply. Track numbers given out by the
 * readers are the ones the ffmpeg argument builders expect back.
 */
#include "media/tool_lines.hpp"

#include <cstring>
#include <set>
#include <sys/stat.h>

#include "common/args.hpp"
#include "common/strings.hpp"
#include "platform/process.hpp"

namespace qrv::media {
namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// An empty optional becomes an explicit null, so the key stays in the reply instead of vanishing.
template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// A non-object, a missing key and a value of another type all give nullopt, so callers can add a
// default and get() never throws a type error.
std::optional<std::string> string_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The streams of ffprobe's document; an empty list when it has none in the expected form.
const json& streams_of(const json& doc) {
  // Static because a reference to it is returned. In the other case the reference points into
  // `doc`, which must outlive it.
  static const json empty = json::array();
  if (!doc.is_object()) return empty;
  auto it = doc.find("streams");
  if (it == doc.end() || !it->is_array()) return empty;
  return *it;
}

// `fill` adds what only one kind of track has, after the shared fields are set.
template <class Track, class Fill>
Result<std::vector<Track>> read_tracks(std::string_view out, std::string_view kind, Fill fill) {
  json doc;
  std::vector<Track> tracks;
  try {
    doc = json::parse(out);
  } catch (const json::exception& e) {
    return fail(std::string("ffprobe JSON parse error: ") + e.what());
  }
  uint32_t counter = 0;
  for (const auto& s : streams_of(doc)) {
    auto type = string_member(s, "codec_type");
    // A stream that is no object has no codec_type either and is skipped here, so the code below
    // can rely on `s` being an object.
    if (!type || *type != kind) continue;
    Track t;
    // Counts tracks of this kind only, not ffprobe's own stream numbers. With streams video,
    // audio, audio, subtitle the audio tracks get 0 and 1 and the subtitle gets 0, which is how
    // ffmpeg counts in "0:a:1" or "0:s:0".
    t.index = counter++;
    t.codec_name = string_member(s, "codec_name").value_or("unknown");
    if (auto tags = s.find("tags"); tags != s.end()) {
      t.language = string_member(*tags, "language");
      t.title = string_member(*tags, "title");
    }
    fill(t, s);
    tracks.push_back(std::move(t));
  }
  return tracks;
}

std::string decimal(uint32_t v) { return std::to_string(v); }

// Where the valid UTF-8 of `s` ends: sequences are stepped over one by one, each the shortest
// piece (1 to 4 bytes) that is valid on its own.
size_t valid_utf8_prefix(std::string_view s) {
  // For the bytes 'a', 'b', 0xFF, 'c' the first two steps take one byte each; at 2 no length from
  // 1 to 4 is valid, `len` reaches 5 and the result is 2. A character cut off by the end of the
  // text stops the walk in the same way.
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    while (len <= 4 && !(i + len <= s.size() && is_valid_utf8(s.substr(i, len)))) ++len;
    if (len > 4) break;
    i += len;
  }
  return i;
}

}  // namespace

VoidResult check_media_input(std::string_view path) {
  std::string p(path);
  auto refuse = [&] { return fail("not an absolute path to an existing file: " + clip_text(to_valid_utf8(p))); };
  // A NUL must be refused before stat(), which would see only the part in front of it and so check
  // a different path.
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) return refuse();
  struct stat st {};
  // stat() follows symlinks, so the file type tested is the target's.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
  return {};
}

VoidResult check_no_nul(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return fail("an argument holds a NUL byte: " + clip_text(to_valid_utf8(a)));
  return {};
}

namespace {
template <class Track>
ojson common_track_json(const Track& t) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // reply.
  ojson o = ojson::object();
  o["index"] = t.index;
  o["codec_name"] = t.codec_name;
  o["language"] = opt(t.language);
  o["title"] = opt(t.title);
  return o;
}
}  // namespace

ojson to_json(const AudioTrack& t) {
  ojson o = common_track_json(t);
  o["channels"] = opt(t.channels);
  return o;
}

ojson to_json(const SubtitleTrack& t) { return common_track_json(t); }

// "v:0" limits the answer to the first video stream, which is why read_video_codec needs only the
// front of the list.
std::vector<std::string> probe_video_codec_args(std::string_view path) {
  return {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams", "v:0",
          std::string(path)};
}

// No stream is selected, so one command serves both the audio and the subtitle reader; each
// filters by codec_type.
std::vector<std::string> probe_streams_args(std::string_view path) {
  return {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", std::string(path)};
}

Result<std::string> read_video_codec(std::string_view out) {
  json doc;
  try {
    doc = json::parse(out);
  } catch (const json::exception& e) {
    return fail(std::string("ffprobe parse error: ") + e.what());
  }
  const json& streams = streams_of(doc);
  // A document without streams is a success with "unknown"; only text that does not parse is a
  // failure.
  if (streams.empty()) return std::string("unknown");
  return string_member(streams.front(), "codec_name").value_or("unknown");
}

Result<std::vector<AudioTrack>> read_audio_tracks(std::string_view out) {
  return read_tracks<AudioTrack>(out, "audio", [](AudioTrack& t, const json& s) {
    auto it = s.find("channels");
    if (it == s.end()) return;
    // The parser stores non-negative integers as unsigned, so -1, 2.5 or "2" leave `channels`
    // empty. So does 4294967296, which the cast would otherwise wrap to 0.
    if (it->is_number_unsigned() && it->get<uint64_t>() <= UINT32_MAX)
      t.channels = static_cast<uint32_t>(it->get<uint64_t>());
  });
}

Result<std::vector<SubtitleTrack>> read_subtitle_tracks(std::string_view out) {
  // Tested before parsing, so that empty output gives this hint and not a JSON syntax error.
  if (out.empty()) return fail("ffprobe returned no output. Is ffmpeg installed?");
  return read_tracks<SubtitleTrack>(out, "subtitle", [](SubtitleTrack&, const json&) {});
}

// The text goes to standard output, so the caller has to capture it. "-f srt" is needed because a
// pipe has no file extension from which ffmpeg could choose the format.
std::vector<std::string> subtitle_extract_args(std::string_view path, uint32_t track) {
  return {"ffmpeg", "-nostdin", "-y", "-i", std::string(path), "-map", "0:s:" + decimal(track), "-f", "srt", "pipe:1"};
}

// Takes the encoded audio over unchanged. "-y" matters beside "-nostdin": ffmpeg cannot ask about
// overwriting, and would give up on an output file that exists.
std::vector<std::string> audio_copy_args(std::string_view path, uint32_t track, std::string_view out) {
  return {"ffmpeg", "-nostdin", "-y", "-i", std::string(path), "-map", "0:a:" + decimal(track), "-c:a", "copy",
          std::string(out)};
}

std::vector<std::string> audio_reencode_args(std::string_view path, uint32_t track, std::string_view out) {
  return {"ffmpeg", "-nostdin", "-y", "-i", std::string(path), "-map", "0:a:" + decimal(track),
          "-c:a",   "aac",      "-b:a", "96k", std::string(out)};
}

// "-progress pipe:2" sends the progress to standard error, and "-loglevel error" keeps ordinary
// log lines out, so the caller reads progress and error messages from one stream. "+faststart"
// moves the index to the front of the file, so playback can begin before all of it is read.
std::vector<std::string> transcode_args(std::string_view path, std::string_view out) {
  return {"ffmpeg", "-nostdin", "-y", "-i", std::string(path), "-c:v", "libx264", "-preset", "ultrafast",
          "-crf", "23", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-progress", "pipe:2",
          "-loglevel", "error", std::string(out)};
}

// "-y" is required here: the caller has already created the output file to reserve its name.
std::vector<std::string> whisper_extract_args(std::string_view path, uint32_t track, std::string_view out) {
  return {"ffmpeg", "-nostdin", "-y", "-i", std::string(path), "-map", "0:a:" + decimal(track),
          "-ar", "16000", "-ac", "1", "-f", "wav", std::string(out)};
}

Result<std::string> read_subtitle_output(std::string_view out, std::string_view err) {
  // The exit status is not known here; empty output counts as failure whatever it was.
  if (out.empty()) return fail("ffmpeg produced no subtitle output. " + platform::trimmed_stderr(err));
  if (!is_valid_utf8(out))
    return fail("Subtitle encoding error: invalid utf-8 sequence from index " + std::to_string(valid_utf8_prefix(out)));
  return std::string(out);
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  auto lines = raw_.feed(bytes);
  // Repairs whole lines, not the incoming pieces: a two-byte character split between two calls is
  // joined again before its UTF-8 is checked.
  for (auto& l : lines) l = to_valid_utf8(l);
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  auto rest = raw_.finish();
  if (rest) *rest = to_valid_utf8(*rest);
  return rest;
}

std::vector<std::string> whisper_script_args(std::string_view script, std::string_view audio_path,
                                             const WhisperRequest& req) {
  // The script must come first, since the interpreter takes what follows it as the script's own
  // arguments. Each value is a separate element, so spaces need no quoting.
  std::vector<std::string> a{std::string(script), "--path",  std::string(audio_path), "--language",
                             req.language,        "--model", req.model,               "--device",
                             req.device,          "--compute-type", req.compute_type};
  if (req.target_language) {
    a.push_back("--target-language");
    a.push_back(*req.target_language);
  }
  if (req.vad) a.push_back("--vad");
  return a;
}

RunVerdict judge_interpreter_run(std::optional<int> exit_code, int signal, std::string_view trimmed_err) {
  if (!exit_code) return RunVerdict::absent;
  // Must precede the exit code tests, so that no code can turn a run ended by a signal into a
  // success or an absent interpreter.
  if (signal != 0) return RunVerdict::failed;
  if (*exit_code == 0) return RunVerdict::success;
  // 9009 and 49 (9009 as an 8-bit status) are how a missing interpreter's launcher ends; a
  // bare "Python" on standard error is the store stub's message.
  if (*exit_code == 9009 || *exit_code == 49 || trimmed_err == "Python") return RunVerdict::absent;
  return RunVerdict::failed;
}

namespace {
// Thrown out of the parse callback to stop the parser. It is not a json::exception, so it reaches
// its own handler and message.
struct DuplicateKey {
  std::string key;
};
}  // namespace

Result<std::vector<WhisperSegment>> read_whisper_segments(std::string_view out) {
  // The reader refuses a key given twice in one object instead of keeping the last.
  std::vector<std::set<std::string>> open_objects;
  json doc;
  try {
    doc = json::parse(out, [&](int, json::parse_event_t ev, json& parsed) {
      // The sets form a stack, one for each object still open, so a key is compared only within
      // its own object: {"a":{"a":1}} passes, {"a":1,"a":2} throws.
      if (ev == json::parse_event_t::object_start) {
        open_objects.emplace_back();
      } else if (ev == json::parse_event_t::object_end) {
        open_objects.pop_back();
      } else if (ev == json::parse_event_t::key) {
        if (!open_objects.back().insert(parsed.get<std::string>()).second)
          throw DuplicateKey{parsed.get<std::string>()};
      }
      // True keeps the parsed value; false would drop it from the document.
      return true;
    });
  } catch (const DuplicateKey& d) {
    return fail("Failed to parse Whisper output: duplicate field `" + clip_text(d.key) + "`");
  } catch (const json::exception& e) {
    return fail(std::string("Failed to parse Whisper output: ") + e.what());
  }
  auto bad = [](std::string why) { return fail("Failed to parse Whisper output: " + why); };
  if (!doc.is_array()) return bad(invalid_type(doc, "a sequence"));
  std::vector<WhisperSegment> segs;
  for (size_t i = 0; i < doc.size(); ++i) {
    const json& e = doc[i];
    std::string where = " in segment " + std::to_string(i);
    if (!e.is_object()) return bad(invalid_type(e, "struct WhisperSegment") + where);
    WhisperSegment s;
    // The order decides which problem is reported: {"start":0} in first place gives "missing field
    // `end` in segment 0". Other keys are ignored.
    for (const char* key : {"start", "end", "text"}) {
      auto it = e.find(key);
      if (it == e.end()) return bad(std::string("missing field `") + key + "`" + where);
      if (std::string_view(key) == "text") {
        if (!it->is_string()) return bad(invalid_type(*it, "a string") + where);
        s.text = it->get<std::string>();
      } else {
        // Integers pass too, so 3 is read as 3.0.
        if (!it->is_number()) return bad(invalid_type(*it, "f64") + where);
        (std::string_view(key) == "start" ? s.start : s.end) = it->get<double>();
      }
    }
    segs.push_back(std::move(s));
  }
  return segs;
}

ojson to_json(const std::vector<WhisperSegment>& segs) {
  ojson arr = ojson::array();
  for (const auto& s : segs) {
    ojson o = ojson::object();
    o["start"] = s.start;
    o["end"] = s.end;
    o["text"] = s.text;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string whisper_log_text(int64_t unix_seconds, std::string_view audio_path, std::string_view err) {
  // A clock set before 1970 is logged as 0.
  return "[unix=" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] [path=" + to_valid_utf8(audio_path) +
         "]\n" + std::string(err) + "\n";
}

}  // namespace qrv::media
