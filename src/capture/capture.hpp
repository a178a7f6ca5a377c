#pragma once
// Text capture: every captured line (WebSocket sources, clipboard, OCR, the text-hooker host)
// leaves the back-end through emit_text_captured as one `text-captured` event; the connection
// state of the sources is published as `capture-status`, the hooker's streams as
// `hooker-streams`.
//
// Threads: everything here may be called from any thread unless its line says otherwise.
// Nothing blocks for long: the WebSocket loops, the clipboard poll and the hooker's output
// reader run as tasks on the async runtime. Locks: the capture state, the hooker's process slot
// and its stream state each have their own mutex; none is held while another is taken, and
// only the stream list is emitted with its lock held.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qrv::capture {

using json = nlohmann::ordered_json;

enum class SourceKind : uint8_t { luna = 0, textractor = 1, clipboard = 2, ocr = 3, hooker = 4 };
enum class SourceState : uint8_t { disconnected = 0, connecting = 1, connected = 2 };

const char* source_name(SourceKind kind);
const char* state_name(SourceState state);

struct CaptureStatus {
  bool running = false;
  SourceState luna = SourceState::disconnected;
  SourceState textractor = SourceState::disconnected;
  SourceState hooker = SourceState::disconnected;
  bool clipboard_active = false;
  std::optional<SourceKind> active_source;  // hooker, luna, textractor or clipboard
};
json to_json(const CaptureStatus& s);

// --- Capture state and the emitter ----------------------------------------------------------

// Trims, applies the source priority and the two-whole-seconds repeat rule, and emits
// `text-captured` {text, source, windowTitle}. The caller never learns whether it was emitted.
void emit_text_captured(std::string_view text, SourceKind kind,
                        std::optional<std::string> window_title = std::nullopt);
void emit_capture_status();
// Kinds luna, textractor and hooker only; always emits the status (also when unchanged).
void set_source_state(SourceKind kind, SourceState state);
// Emits the status only when the flag changed.
void set_clipboard_active(bool active);
// 4 hooker, 3 luna, 2 textractor (whichever connected ranks highest), else 0.
int active_source_rank();
CaptureStatus game_capture_status();

// The trimmed title of the focused window, through the X11 layer; none without a focused
// window, a window manager that names it, or a title that is not blank.
std::optional<std::string> foreground_window_title();

// --- Game process list -----------------------------------------------------------------------

struct GameProcess {
  uint32_t pid = 0;
  std::string exe;    // the executable's file name, "unknown" when it cannot be read
  std::string title;  // its first suitable window's title, as read
  bool is_x86 = false;
  bool operator==(const GameProcess&) const = default;
};
json to_json(const GameProcess& p);

// One entry per other process owning a shown, non-tool top-level window with a title that is
// not blank, named after its first such window, sorted by lower-cased title. Runs on any one
// thread with that thread's own X connection.
Result<std::vector<GameProcess>> list_game_processes();
// The file name of /proc/{pid}/exe, "unknown" when it cannot be read.
std::string process_exe_name(pid_t pid);
// Whether the ELF file at `path` is of class 32 (false when it cannot be read or is no ELF).
bool is_elf32(const std::filesystem::path& path);
// Whether the Windows image at `path` is PE32 (true) or PE32+ (false); none when it cannot be
// read or is neither.
std::optional<bool> is_pe32(const std::filesystem::path& path);

// A Windows game runs under Wine, whose loader is the process's executable: wine, wine64,
// wine-preloader or wine64-preloader (by file name).
bool is_wine_loader(std::string_view exe_name);
// The Windows image a Wine process runs: the first command-line entry naming a .exe (letter
// case aside), cut after its ".exe" when a whole command line stands in one entry.
std::optional<std::string> wine_image_path(const std::vector<std::string>& args);

struct ProcessImage {
  std::string exe;  // as GameProcess::exe
  bool is_x86 = false;
};
// A process's executable name and bitness, from /proc/{pid}/exe. For a Wine loader: the file
// name of the Windows image it runs, and 32-bit by that image's PE header when the file can be
// read (through the prefix's dosdevices for a drive path), else by the loader's ELF class.
ProcessImage process_image(pid_t pid);
// Stable, by the titles' full Unicode lower-case forms compared as UTF-8 bytes.
void sort_game_processes(std::vector<GameProcess>& list);

// 2 to 500 Unicode scalar values, at least one kana, CJK unified ideograph or half-width kana.
bool is_cjk_text(std::string_view text);

// --- Game capture: the WebSocket sources and the clipboard watcher ---------------------------

// Starts a run: luna on ws://127.0.0.1:{lunaPort}/api/ws/text/origin, Textractor on
// ws://127.0.0.1:{textractorPort}/ and the clipboard watcher. Tasks of an earlier run end at
// their next check and never write a source's state once a newer run has started.
void start_game_capture(uint16_t luna_port, uint16_t textractor_port);
// Ends the run's tasks and the hooker host.
void stop_game_capture();

// The text a LunaTranslator frame carries: a JSON object's string `text`, a JSON string's
// value, or the frame unchanged.
std::string extract_ws_text(std::string_view frame);

// --- The text-hooker host and its streams ------------------------------------------------------

struct AttachRequest {
  uint32_t pid = 0;
  bool is_x86 = false;
  std::string title;
  std::optional<std::string> hookcode;
};

// Ends any host, starts LunaHostCLI64.exe (or LunaHostCLI32.exe for a 32-bit game) from the
// hooker directory and tells it to attach to the game. Attaches are serialised: a second one
// waits for the first to finish, so no host is ever left running outside the slot.
// Blocks briefly (process start, two pipe writes): not on the main thread.
VoidResult attach_hooker(const AttachRequest& req);
// Both wait for the host to end (a moment, or a bounded wait for one stuck in the kernel):
// not on the main thread.
void detach_hooker();
// The one routine that ends the host; emits the hooker's "disconnected" state.
void stop_hooker();
// The first of ./hooker, {exe dir}/hooker and {exe dir}/../share/quorvilanth/hooker (the
// resource directory) that holds LunaHostCLI64.exe and that no other user could have placed or
// changed (one that fails is skipped with a line on standard error).
Result<std::filesystem::path> find_hooker_dir();
void select_hook_stream(const std::string& stream_id);

// The host's stdin commands, UTF-16LE with CR LF: "attach -P{pid}" and "{hookcode} -P{pid}".
std::string attach_command_bytes(uint32_t pid);
// Fails (with the cause) for a code holding a CR or LF, which would let one code smuggle
// further commands onto the host's input; any other character goes to the host as it is.
Result<std::string> hook_command_bytes(std::string_view hookcode, uint32_t pid);

struct HookerLine {
  std::string id, name, hookcode, text;
  bool operator==(const HookerLine&) const = default;
};
// "[id:f1:f2:f3:f4:name:hookcode...] text" -> the parts; nothing for other lines.
std::optional<HookerLine> parse_hooker_line(std::string_view line);

// Splits the host's UTF-16LE output into decoded lines: LF ends a line, CR is dropped and
// unpaired surrogates become U+FFFD. A line of more than kMaxHookerLineUnits code units (16 MiB
// of output) is dropped whole, with a line on standard error, and nothing of it is kept up to
// its LF, so a host that never sends LF cannot grow memory without bound.
class HookerLineSplitter {
 public:
  static constexpr size_t kMaxHookerLineUnits = 8 * 1024 * 1024;
  // Feeds bytes; calls on_line for every completed line.
  void feed(std::string_view bytes, const std::function<void(const std::string&)>& on_line);
  // Feeds one code unit; returns whether it completed a line (then `line` holds it).
  bool push(uint16_t unit, std::string& line);

 private:
  std::u16string buf_;
  bool overlong_ = false;
  bool have_low_byte_ = false;
  uint8_t low_byte_ = 0;
};

struct HookStreamStats {
  std::string name, hookcode, last_text;
  uint64_t cjk_chars = 0;
  uint32_t line_count = 0;
  uint32_t cjk_lines = 0;
};

// The stream whose lines become captured text: the selected one; else, with a saved hook code,
// the best stream carrying it that has a Japanese line; else the best stream with a Japanese
// line and at least three lines. Best: most Japanese lines, then characters, then larger id.
std::optional<std::string> choose_hook_stream(
    const std::optional<std::string>& selected, const std::optional<std::string>& saved_hookcode,
    const std::vector<std::pair<std::string, HookStreamStats>>& streams);

// Feeds one decoded host line as the output reader does (tests and the reader itself).
void handle_hooker_output_line(const std::string& line,
                               std::chrono::steady_clock::time_point& last_list_emit);

// --- Seams for tests ---------------------------------------------------------------------------

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using EventSink = std::function<void(const std::string& event, const json& payload)>;
using ClipboardReader = std::function<Result<std::string>()>;
using TitleSource = std::function<std::optional<std::string>()>;

// Each replaces the real part (the monotonic clock, the shell's emit, the shell's clipboard,
// the X11 focused window); an empty function restores it.
void set_clock(Clock clock);
void set_event_sink(EventSink sink);
void set_clipboard_reader(ClipboardReader reader);
void set_title_source(TitleSource source);

struct Timings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds retry_delay{2000};
  std::chrono::milliseconds luna_check{1000};
  std::chrono::milliseconds textractor_pending{300};
  std::chrono::milliseconds textractor_idle{1000};
  std::chrono::milliseconds clipboard_poll{200};
};
// Applies to runs started afterwards.
void set_timings(const Timings& t);
Timings timings();

uint64_t capture_generation();
uint64_t hooker_generation();

}  // namespace qrv::capture
