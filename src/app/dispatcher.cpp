/*
 * Runs the program's own commands by name and sends back their replies. command_dispatcher finds
 * the name in kRoutes through an index by length, and the route's mode decides where the body
 * runs: at once on the calling thread, as a runtime task, on the blocking pool, or as a deferred
 * body that passes the reply on. An ordinary body reads its arguments with ArgReader, calls into a
 * feature module and returns JSON or an error, which its wrapper gives to inv.reply. Most wrappers
 * move the invocation away, so a caller must not use it once the dispatcher has returned true.
 */
#include "app/dispatcher.hpp"

#include <array>
#include <future>
#include <string_view>

#include "app/args.hpp"
#include "audio/loopback.hpp"
#include "capture/capture.hpp"
#include "db/cards.hpp"
#include "media/media.hpp"
#include "media/video_tools.hpp"
#include "screen_record/screen_record.hpp"
#include "shell/main_thread.hpp"
#include "translation/translation.hpp"
#include "platform/runtime.hpp"
#include "screen/monitors.hpp"
#include "screen/snapshot.hpp"
#include "screen/window_list.hpp"
#include "screen/ocr.hpp"
#include "sidecar/ocr_client.hpp"
#include "windows/overlay.hpp"

namespace qrv::app {
namespace {

using json = shell::json;
using shell::Invocation;

// Evaluates expr once, returns its error from the enclosing function, or else declares var with
// the value moved out. It expands to several statements, so it cannot be the unbraced body of an
// if, and each var must be a new name in its scope. The enclosing function has to return a type
// that fail converts to, which rules it out in the void deferred bodies.
#define QRV_TRY(var, expr)                   \
  auto var##_r = (expr);                     \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

// Lets a command without a value of its own answer null on success, while an error passes through
// unchanged.
Result<json> done(VoidResult r) {
  if (!r) return fail(r.error());
  return json(nullptr);
}

ArgReader reader(const Invocation& inv) { return ArgReader(inv.args, inv.command); }

// --- overlay -------------------------------------------------------------------------------

Result<json> cmd_show_overlay(const Invocation& inv) {
  auto a = reader(inv);
  // Either coordinate may be missing here and is passed on as such, while move_overlay below
  // demands both.
  QRV_TRY(x, a.opt_f64("x"));
  QRV_TRY(y, a.opt_f64("y"));
  return done(windows::show_overlay(x, y));
}

Result<json> cmd_hide_overlay(const Invocation&) { return done(windows::hide_overlay()); }

Result<json> cmd_move_overlay(const Invocation& inv) {
  auto a = reader(inv);
  QRV_TRY(x, a.f64("x"));
  QRV_TRY(y, a.f64("y"));
  return done(windows::move_overlay(x, y));
}

// --- capture -----------------------------------------------------------------------------------

Result<json> cmd_game_capture_status(const Invocation&) {
  return json(capture::to_json(capture::game_capture_status()));
}

Result<json> cmd_start_game_capture(const Invocation& inv) {
  auto a = reader(inv);
  QRV_TRY(luna_port, a.u16("lunaPort"));
  QRV_TRY(textractor_port, a.u16("textractorPort"));
  // This call reports no result to check, so the null reply only says that it returned without
  // throwing.
  capture::start_game_capture(luna_port, textractor_port);
  return json(nullptr);
}

Result<json> cmd_stop_game_capture(const Invocation&) {
  capture::stop_game_capture();
  return json(nullptr);
}

Result<json> cmd_attach_hooker(const Invocation& inv) {
  auto a = reader(inv);
  capture::AttachRequest req;
  // QRV_TRY declares a new variable and so cannot write straight into a field of req. All
  // arguments are read first, the first bad one ends the call, and only a complete set is moved
  // into the request. The OCR session and whisper commands below work the same way.
  QRV_TRY(pid, a.u32("pid"));
  QRV_TRY(is_x86, a.boolean("isX86"));
  QRV_TRY(title, a.text("title"));
  QRV_TRY(hookcode, a.opt_text("hookcode"));
  req.pid = pid;
  req.is_x86 = is_x86;
  req.title = std::move(title);
  req.hookcode = std::move(hookcode);
  return done(capture::attach_hooker(req));
}

Result<json> cmd_detach_hooker(const Invocation&) {
  capture::detach_hooker();
  return json(nullptr);
}

Result<json> cmd_select_hook_stream(const Invocation& inv) {
  QRV_TRY(stream_id, reader(inv).text("streamId"));
  capture::select_hook_stream(stream_id);
  return json(nullptr);
}

Result<json> cmd_list_game_processes(const Invocation&) {
  QRV_TRY(list, capture::list_game_processes());
  // Starting from json::array() makes an empty list answer []; a default-constructed json would
  // answer null.
  json out = json::array();
  for (const auto& p : list) out.push_back(capture::to_json(p));
  return out;
}

// --- cards, decks, review logs --------------------------------------------------------------

Result<json> cmd_get_card(const Invocation& inv) {
  QRV_TRY(id, reader(inv).text("id"));
  // When there is no card to return the reply is null, not an error, so the page has to test for
  // it.
  auto card = db::get_card(id);
  return card ? *card : json(nullptr);
}

Result<json> cmd_get_cards(const Invocation& inv) {
  QRV_TRY(deck_id, reader(inv).opt_text("deckId"));
  return db::get_cards(deck_id);
}

Result<json> cmd_insert_card(const Invocation& inv) {
  // The card is passed on as raw JSON. Nothing here looks at its fields, so any check of them is
  // up to the db module; decks and review logs are handled alike.
  QRV_TRY(card, reader(inv).value("card"));
  return json(db::insert_card(card));
}

Result<json> cmd_update_card(const Invocation& inv) {
  auto a = reader(inv);
  QRV_TRY(id, a.text("id"));
  QRV_TRY(card, a.value("card"));
  // No result is examined here, so the page sees null unless the call throws. In that case
  // run_body turns the exception into an error reply.
  db::update_card(id, card);
  return json(nullptr);
}

Result<json> cmd_delete_card(const Invocation& inv) {
  QRV_TRY(id, reader(inv).text("id"));
  db::delete_card(id);
  return json(nullptr);
}

Result<json> cmd_get_decks(const Invocation&) { return db::get_decks(); }

Result<json> cmd_insert_deck(const Invocation& inv) {
  QRV_TRY(deck, reader(inv).value("deck"));
  return json(db::insert_deck(deck));
}

Result<json> cmd_delete_deck(const Invocation& inv) {
  QRV_TRY(id, reader(inv).text("id"));
  db::delete_deck(id);
  return json(nullptr);
}

Result<json> cmd_insert_review_log(const Invocation& inv) {
  QRV_TRY(log, reader(inv).value("log"));
  return json(db::insert_review_log(log));
}

Result<json> cmd_get_review_logs(const Invocation& inv) {
  QRV_TRY(card_id, reader(inv).text("cardId"));
  return db::get_review_logs(card_id);
}

// --- screen ----------------------------------------------------------------------------------

Result<json> cmd_list_monitors(const Invocation&) {
  QRV_TRY(monitors, screen::list_monitors());
  json out = json::array();
  for (const auto& m : monitors) out.push_back(screen::to_json(m));
  return out;
}

Result<json> cmd_list_windows(const Invocation&) {
  QRV_TRY(windows, screen::list_windows());
  json out = json::array();
  for (const auto& w : windows) out.push_back(screen::to_json(w));
  return out;
}

Result<json> cmd_snapshot_window(const Invocation& inv) {
  QRV_TRY(window_id, reader(inv).i64("windowId"));
  QRV_TRY(path, screen::snapshot_window(window_id));
  return json(path);
}

Result<json> cmd_save_ocr_frame(const Invocation& inv) {
  QRV_TRY(card_id, reader(inv).text("cardId"));
  // The frame has to be written first, because persist_media takes the path this step yields. If
  // either step fails its error is the reply, and the page receives only the path of the persisted
  // file.
  QRV_TRY(frame_path, screen::write_ocr_frame_file());
  QRV_TRY(path, media::persist_media(frame_path, card_id, "image"));
  return json(path);
}

// --- screen OCR --------------------------------------------------------------------------------

Result<json> cmd_start_ocr_session(const Invocation& inv) {
  auto a = reader(inv);
  screen::OcrSessionArgs args;
  QRV_TRY(window_id, a.i64("windowId"));
  QRV_TRY(region, screen::parse_ocr_region(a));
  QRV_TRY(engine, a.text("engine"));
  QRV_TRY(refine, a.opt_text("refineEngine"));
  QRV_TRY(target, a.opt_text("translateTarget"));
  args.window_id = window_id;
  args.region = region;
  args.engine = std::move(engine);
  args.refine_engine = std::move(refine);
  args.translate_target = std::move(target);
  return done(screen::start_ocr_session(args));
}

Result<json> cmd_stop_ocr_session(const Invocation&) {
  screen::stop_ocr_session();
  return json(nullptr);
}

Result<json> cmd_set_ocr_translate_target(const Invocation& inv) {
  QRV_TRY(target, reader(inv).opt_text("target"));
  screen::set_ocr_translate_target(target);
  return json(nullptr);
}

Result<json> cmd_start_sidecar(const Invocation&) { return done(sidecar::start_sidecar()); }

Result<json> cmd_stop_sidecar(const Invocation&) {
  sidecar::stop_sidecar();
  return json(nullptr);
}

// A deferred body: it returns before the answer exists and must see to it that reply is called. It
// takes the invocation by non-const reference because it moves the reply out of it.
void cmd_send_to_sidecar(Invocation& inv) {
  auto payload = reader(inv).value("payload");
  // On this path the reply has not been moved yet, so the error can still be sent from here. After
  // the next statement inv.reply belongs to the callback and must not be used.
  if (!payload) return inv.reply(fail(payload.error()));
  sidecar::sidecar_request_async(std::move(*payload), [reply = std::move(inv.reply)](Result<nlohmann::ordered_json> r) {
    reply(r ? Result<json>(json(std::move(*r))) : fail(r.error()));
  });
}

// --- translation -------------------------------------------------------------------------------

Result<json> cmd_translate(const Invocation& inv) {
  auto a = reader(inv);
  QRV_TRY(raw, a.raw("req"));
  // The request reader knows nothing of the command, so its error is wrapped by a.error under the
  // argument name "req". An error from the translation itself goes out as it stands.
  auto req = translation::read_translate_request(*raw);
  if (!req) return fail(a.error("req", req.error()));
  QRV_TRY(result, translation::translate_with_fallback(*req));
  return json(translation::to_json(result));
}

Result<json> cmd_set_gemini_api_key(const Invocation& inv) {
  QRV_TRY(key, reader(inv).text("key"));
  return done(translation::set_gemini_api_key(key));
}

// --- media -------------------------------------------------------------------------------------

Result<json> cmd_persist_media(const Invocation& inv) {
  auto a = reader(inv);
  QRV_TRY(src, a.text("srcPath"));
  QRV_TRY(card_id, a.text("cardId"));
  QRV_TRY(kind, a.text("kind"));
  QRV_TRY(path, media::persist_media(src, card_id, kind));
  return json(path);
}

Result<json> cmd_delete_media(const Invocation& inv) {
  QRV_TRY(paths, reader(inv).text_list("paths"));
  return done(media::delete_media(paths));
}

// --- local videos: probes, tracks, transcode, transcription -------------------------------------

template <class T>
json list_json(const std::vector<T>& items) {
  // Keeps the order of the items, and gives [] for an empty vector, so a video without tracks does
  // not answer null.
  json out = json::array();
  for (const auto& t : items) out.push_back(media::to_json(t));
  return out;
}

Result<json> cmd_probe_video_codec(const Invocation& inv) {
  QRV_TRY(path, reader(inv).text("videoPath"));
  QRV_TRY(codec, media::probe_video_codec(path));
  return json(codec);
}

Result<json> cmd_probe_audio_tracks(const Invocation& inv) {
  QRV_TRY(path, reader(inv).text("videoPath"));
  QRV_TRY(tracks, media::probe_audio_tracks(path));
  return list_json(tracks);
}

Result<json> cmd_probe_subtitle_tracks(const Invocation& inv) {
  QRV_TRY(path, reader(inv).text("videoPath"));
  QRV_TRY(tracks, media::probe_subtitle_tracks(path));
  return list_json(tracks);
}

// The two extraction commands take the same {videoPath, trackIndex}.
template <Result<std::string> (*Extract)(const std::string&, uint32_t)>
Result<json> cmd_extract_track(const Invocation& inv) {
  // Extract is a template argument and not a captured value, so each use in kRoutes is a plain
  // function of its own that the table can hold like any other body.
  auto a = reader(inv);
  QRV_TRY(path, a.text("videoPath"));
  QRV_TRY(track, a.u32("trackIndex"));
  QRV_TRY(out, Extract(path, track));
  return json(out);
}

Result<json> cmd_transcode_for_playback(const Invocation& inv) {
  QRV_TRY(path, reader(inv).text("videoPath"));
  // Progress lines go out as "transcode-progress" events while the call is still running. The
  // reply with the output path follows only when it has returned.
  QRV_TRY(out, media::transcode_for_playback(
                   path, [](const std::string& line) { shell::emit("transcode-progress", json(line)); }));
  return json(out);
}

Result<json> cmd_transcribe_whisper(const Invocation& inv) {
  auto a = reader(inv);
  media::WhisperRequest req;
  QRV_TRY(path, a.text("videoPath"));
  QRV_TRY(language, a.text("language"));
  QRV_TRY(model, a.text("model"));
  QRV_TRY(device, a.text("device"));
  QRV_TRY(compute_type, a.text("computeType"));
  // Only audioTrack and targetLanguage may be left out; the other arguments, vad included, must be
  // present.
  QRV_TRY(track, a.opt_u32("audioTrack"));
  QRV_TRY(target, a.opt_text("targetLanguage"));
  QRV_TRY(vad, a.boolean("vad"));
  req.video_path = std::move(path);
  req.language = std::move(language);
  req.model = std::move(model);
  req.device = std::move(device);
  req.compute_type = std::move(compute_type);
  req.audio_track = track;
  req.target_language = std::move(target);
  req.vad = vad;
  QRV_TRY(segments, media::transcribe_whisper(req));
  return media::to_json(segments);
}

// --- rolling screen recording ------------------------------------------------------------------

// The monitor listing needs the main thread; the recording commands run on the blocking pool.
Result<std::vector<screen_record::Region>> monitor_regions() {
  // The promise is shared between this function and the posted closure. The waiting thread may
  // wake and return while the main thread is still inside set_value, and the closure's share keeps
  // the promise alive until that call is over. Within this function the name done hides the helper
  // of the same name.
  auto done = std::make_shared<std::promise<Result<std::vector<screen::MonitorInfo>>>>();
  auto listed = done->get_future();
  // If the closure was not accepted nobody would ever set the value, so the function has to return
  // here and not go on to the wait.
  if (!shell::post_to_main([done] { done->set_value(screen::list_monitors()); }))
    return fail("available_monitors failed: the main loop has ended");
  // Blocks until the main thread has run the closure. Called on the main thread itself, this would
  // wait for work that only that same thread can do, and never return.
  auto monitors = listed.get();
  if (!monitors) return fail(monitors.error());
  std::vector<screen_record::Region> out;
  for (const auto& m : *monitors) out.push_back({m.x, m.y, m.width, m.height});
  return out;
}

Result<json> cmd_start_screen_recording(const Invocation& inv) {
  QRV_TRY(index, reader(inv).opt_u32("monitorIndex"));
  // monitor_regions is handed over as a function, not called here. It waits for the main thread,
  // so this command's route must stay off that thread, as Mode::Blocking provides.
  QRV_TRY(path, screen_record::start_screen_recording(index, monitor_regions));
  return json(path);
}

Result<json> cmd_stop_screen_recording(const Invocation&) { return done(screen_record::stop_screen_recording()); }

Result<json> cmd_screen_recording_status(const Invocation&) { return json(screen_record::screen_recording_status()); }

Result<json> cmd_slice_recording(const Invocation& inv) {
  auto a = reader(inv);
  QRV_TRY(seconds, a.f32("seconds"));
  QRV_TRY(wav, a.text("audioWavPath"));
  QRV_TRY(path, screen_record::slice_recording(seconds, wav));
  return json(path);
}

// --- loopback audio ------------------------------------------------------------------------------

// The sound server may take seconds to answer, or never: the capture's own thread answers.
void cmd_start_loopback(Invocation& inv) {
  // The reply moves into the callback, so inv.reply must not be used after this call. The callback
  // sends either the status as JSON or the error.
  audio::start_loopback([reply = std::move(inv.reply)](Result<audio::LoopbackStatus> st) {
    reply(st ? Result<json>(audio::to_json(*st)) : fail(st.error()));
  });
}

Result<json> cmd_stop_loopback(const Invocation&) { return done(audio::stop_loopback()); }

Result<json> cmd_loopback_status(const Invocation&) {
  QRV_TRY(st, audio::loopback_status());
  return audio::to_json(st);
}

Result<json> cmd_slice_loopback(const Invocation& inv) {
  auto a = reader(inv);
  QRV_TRY(seconds, a.f32("seconds"));
  QRV_TRY(own_file, a.boolean_or("forTranscription", false));
  // The transcription's slice is muxed with the recording: no longer than the recording holds.
  if (own_file && seconds <= 30.0f) seconds = screen_record::clip_seconds(seconds);
  // Lengths above 30 seconds arrive here unclipped even for a transcription: 45 is passed on as
  // 45. The flag also selects which of the two slice files is written.
  QRV_TRY(path, audio::slice_loopback(seconds, own_file ? audio::SliceFile::Transcription : audio::SliceFile::Shared));
  return json(path);
}

// Deferred: the body hands the call's reply on to whoever answers it later, on a thread of
// its own; it must not throw.
enum class Mode { Sync, Async, Blocking, Deferred };

using DeferredBody = void (*)(Invocation&);

// The mode decides which pointer is used: deferred for Mode::Deferred, body for the others. A
// deferred entry therefore gives nullptr as its body and names its function in the fourth place,
// which the remaining entries leave at its default.
struct Route {
  std::string_view name;
  Mode mode;
  CommandBody body;
  DeferredBody deferred = nullptr;
};

// Every command whose body exists. Matching goes by length first, then whole names.
constexpr std::array kRoutes = {
    Route{"show_overlay", Mode::Async, cmd_show_overlay},
    Route{"hide_overlay", Mode::Async, cmd_hide_overlay},
    Route{"move_overlay", Mode::Async, cmd_move_overlay},
    Route{"game_capture_status", Mode::Sync, cmd_game_capture_status},
    Route{"start_game_capture", Mode::Async, cmd_start_game_capture},
    Route{"stop_game_capture", Mode::Async, cmd_stop_game_capture},
    // Waits for an attach already under way, so it runs on the blocking pool.
    Route{"attach_hooker", Mode::Blocking, cmd_attach_hooker},
    // Its stop waits for the host to end, which a host stuck in the kernel can make long: off
    // the main thread, so the windows never wait on it.
    Route{"detach_hooker", Mode::Blocking, cmd_detach_hooker},
    Route{"select_hook_stream", Mode::Sync, cmd_select_hook_stream},
    Route{"list_game_processes", Mode::Sync, cmd_list_game_processes},
    Route{"get_card", Mode::Async, cmd_get_card},
    Route{"get_cards", Mode::Async, cmd_get_cards},
    Route{"insert_card", Mode::Async, cmd_insert_card},
    Route{"update_card", Mode::Async, cmd_update_card},
    Route{"delete_card", Mode::Async, cmd_delete_card},
    Route{"get_decks", Mode::Async, cmd_get_decks},
    Route{"insert_deck", Mode::Async, cmd_insert_deck},
    Route{"delete_deck", Mode::Async, cmd_delete_deck},
    Route{"insert_review_log", Mode::Async, cmd_insert_review_log},
    Route{"get_review_logs", Mode::Async, cmd_get_review_logs},
    Route{"list_monitors", Mode::Sync, cmd_list_monitors},
    Route{"list_windows", Mode::Sync, cmd_list_windows},
    Route{"snapshot_window", Mode::Blocking, cmd_snapshot_window},
    Route{"save_ocr_frame", Mode::Blocking, cmd_save_ocr_frame},
    // The session commands join and start capture threads, and the sidecar's start and stop wait
    // for the process: on the blocking pool. A request waits for its reply (up to 300 s) on a
    // thread of its own.
    Route{"start_ocr_session", Mode::Blocking, cmd_start_ocr_session},
    Route{"stop_ocr_session", Mode::Blocking, cmd_stop_ocr_session},
    Route{"set_ocr_translate_target", Mode::Sync, cmd_set_ocr_translate_target},
    Route{"start_sidecar", Mode::Blocking, cmd_start_sidecar},
    Route{"stop_sidecar", Mode::Blocking, cmd_stop_sidecar},
    Route{"send_to_sidecar", Mode::Deferred, nullptr, cmd_send_to_sidecar},
    Route{"translate", Mode::Blocking, cmd_translate},
    Route{"set_gemini_api_key", Mode::Sync, cmd_set_gemini_api_key},
    Route{"persist_media", Mode::Blocking, cmd_persist_media},
    Route{"delete_media", Mode::Blocking, cmd_delete_media},
    Route{"start_loopback", Mode::Deferred, nullptr, cmd_start_loopback},
    Route{"stop_loopback", Mode::Sync, cmd_stop_loopback},
    Route{"loopback_status", Mode::Sync, cmd_loopback_status},
    Route{"slice_loopback", Mode::Sync, cmd_slice_loopback},
    Route{"probe_video_codec", Mode::Blocking, cmd_probe_video_codec},
    Route{"probe_audio_tracks", Mode::Blocking, cmd_probe_audio_tracks},
    Route{"probe_subtitle_tracks", Mode::Blocking, cmd_probe_subtitle_tracks},
    Route{"extract_subtitle_track", Mode::Blocking, cmd_extract_track<media::extract_subtitle_track>},
    Route{"extract_audio_for_playback", Mode::Blocking, cmd_extract_track<media::extract_audio_for_playback>},
    Route{"transcode_for_playback", Mode::Blocking, cmd_transcode_for_playback},
    Route{"transcribe_whisper", Mode::Blocking, cmd_transcribe_whisper},
    Route{"start_screen_recording", Mode::Blocking, cmd_start_screen_recording},
    Route{"stop_screen_recording", Mode::Blocking, cmd_stop_screen_recording},
    Route{"screen_recording_status", Mode::Sync, cmd_screen_recording_status},
    Route{"slice_recording", Mode::Blocking, cmd_slice_recording},
};

// Upper limit for the names in kRoutes; the longest at present, "extract_audio_for_playback", has
// 26 characters. A longer name than 32 would make make_index write outside its arrays, which is an
// error in a constant expression, so the build would stop until this is raised.
constexpr size_t kMaxNameLength = 32;

// Per length, the routes of that length (indices into kRoutes), built at compile time.
struct LengthIndex {
  // There is one row for each length from 0 to 32, and each row has room for the whole table, so
  // no spread of lengths can overflow it. Positions and counts are kept in uint8_t, which limits
  // kRoutes to 255 entries.
  std::array<std::array<uint8_t, kRoutes.size()>, kMaxNameLength + 1> routes{};
  std::array<uint8_t, kMaxNameLength + 1> count{};
};

constexpr LengthIndex make_index() {
  LengthIndex idx;
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    size_t len = kRoutes[i].name.size();
    // Appends the position of route i to the row for its length. For length 9 the row becomes 11,
    // 15, 30 (get_cards, get_decks, translate) and the count 3. Slots past the count stay 0, which
    // is also the position of a real route, so readers must stop at the count.
    idx.routes[len][idx.count[len]++] = static_cast<uint8_t>(i);
  }
  return idx;
}

// Computed by the compiler, so a new route needs only its line in kRoutes and there is no start-up
// step to call.
constexpr LengthIndex kIndex = make_index();

// Returns the route with exactly this name, or null. The pointer leads into the constant table and
// stays valid throughout the run.
const Route* match(std::string_view name) {
  // Must come before the lookup, because the length is used directly as an array index. An empty
  // name passes this test and ends at the zero count of row 0.
  if (name.size() > kMaxNameLength) return nullptr;
  switch (kIndex.count[name.size()]) {
    case 0:
      return nullptr;
    default:
      // Only names of equal length are compared: "get_decks" is tested against get_cards and then
      // found, without looking at the rest of the table.
      for (size_t k = 0; k < kIndex.count[name.size()]; ++k) {
        const Route& r = kRoutes[kIndex.routes[name.size()][k]];
        if (r.name == name) return &r;
      }
      return nullptr;
  }
}

}  // namespace

// A body that throws answers with the exception's message, like a body that fails.
static Result<json> run_body(const Invocation& inv, CommandBody body) {
  // Every mode except Deferred comes through here, so an ordinary body may throw.
  return platform::run_guarded([&] { return body(inv); });
}

// Runs the body on the calling thread and replies before returning, so a slow body holds that
// thread up for its whole duration.
void sync_command_wrapper(Invocation& inv, CommandBody body) { inv.reply(run_body(inv, body)); }

void command_future(Invocation& inv, CommandBody body) {
  // The invocation moves into the task, which may run after the caller's own object is gone. The
  // lambda is mutable so that it holds the invocation as a non-const object.
  platform::spawn_task([inv = std::move(inv), body]() mutable { inv.reply(run_body(inv, body)); });
}

namespace {
// Asynchronous commands whose bodies block on the network or the disk run on the blocking
// pool, so they cannot hold up the runtime's few worker threads.
void blocking_future(Invocation& inv, CommandBody body) {
  // Differs from command_future only in where the task is queued; the invocation is moved in for
  // the same reason.
  platform::spawn_blocking([inv = std::move(inv), body]() mutable { inv.reply(run_body(inv, body)); });
}
}  // namespace

// Returns false for an unknown name and leaves inv untouched, so the caller can still answer it.
// True means that a route was found, not that the command succeeded; success or failure travels in
// the reply, which may come later.
bool command_dispatcher(Invocation& inv) {
  const Route* r = match(inv.command);
  if (!r) return false;
  switch (r->mode) {
    case Mode::Sync: sync_command_wrapper(inv, r->body); break;
    case Mode::Async: command_future(inv, r->body); break;
    case Mode::Blocking: blocking_future(inv, r->body); break;
    // Called directly on this thread without run_body around it, so an exception would leave the
    // dispatcher with no reply sent.
    case Mode::Deferred: r->deferred(inv); break;
  }
  return true;
}

// Lists the names in table order, copied into strings the caller owns. It reads the same table as
// the lookup, so the list cannot drift from what command_dispatcher accepts.
std::vector<std::string> known_commands() {
  std::vector<std::string> out;
  for (const auto& r : kRoutes) out.emplace_back(r.name);
  return out;
}

}  // namespace qrv::app
