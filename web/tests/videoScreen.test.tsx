import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CaptureStore } from "../src/core/capture";
import type { Token, TokenizerReply } from "../src/core/tokenTypes";
import { deferred } from "./deferred";
import { installIpcMock, type IpcMock } from "./ipcMock";

// The screen's tokenizer is a worker double whose answers the test sends, in any order.
const fake = vi.hoisted(() => ({
  posted: [] as Array<{ id: string; text: string }>,
  onmessage: null as null | ((ev: { data: unknown }) => void),
  client: null as unknown,
}));

vi.mock("../src/core/tokenizer", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/core/tokenizer")>();
  const worker = {
    set onmessage(f: (ev: { data: unknown }) => void) {
      fake.onmessage = f;
    },
    set onerror(_f: unknown) {},
    set onmessageerror(_f: unknown) {},
    postMessage: (m: { id: string; text: string }) => fake.posted.push(m),
  };
  fake.client = real.createTokenizerClient(() => worker as unknown as Worker);
  return {
    ...real,
    useTokenizer: () => real.useTokenizerOf(fake.client as ReturnType<typeof real.createTokenizerClient>),
  };
});

import { VideoScreen } from "../src/main/video/VideoScreen";

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
const reply = (r: TokenizerReply) =>
  act(async () => {
    fake.onmessage?.({ data: r });
  });
const tokens = (...s: string[]) => s.map((surface_form) => ({ surface_form }) as Token);
const byId = (id: string) => screen.getByTestId(id);
const banner = () => screen.queryByTestId("video-banner-text")?.textContent ?? null;

let ipc: IpcMock;
let picks: Array<string | null>;


beforeEach(() => {
  ipc = installIpcMock("main");
  picks = [];
  fake.posted = [];
  CaptureStore.setState({ history: [], current: null, selectedWord: null });
  ipc.handle("plugin:dialog|open", () => picks.shift() ?? null);
  ipc.handle("list_monitors", () => [
    { index: 0, name: "a", x: 0, y: 0, width: 1280, height: 720, scale_factor: 1, is_primary: false },
    { index: 1, name: "b", x: 1280, y: 0, width: 1920, height: 1080, scale_factor: 1, is_primary: true },
  ]);
  ipc.handle("probe_video_codec", () => "h264");
  ipc.handle("probe_subtitle_tracks", () => []);
  ipc.handle("probe_audio_tracks", () => []);
  ipc.handle("plugin:sql|load", (a) => a.db);
  ipc.handle("plugin:sql|select", () => []);
});
afterEach(() => vi.restoreAllMocks());

async function openVideo(path = "/v/movie.mp4") {
  picks.push(path);
  fireEvent.click(byId("video-open"));
  await settle();
  await settle();
}

function playAt(seconds: number) {
  const video = byId("video-element") as HTMLVideoElement;
  Object.defineProperty(video, "currentTime", { configurable: true, value: seconds, writable: true });
  fireEvent.timeUpdate(video);
}

describe("VideoScreen subtitles", () => {
  it("pairs words only with the line they were made for, even when cue numbers repeat", async () => {
    render(<VideoScreen />);
    await settle();
    await reply({ type: "ready" });
    await openVideo();
    expect((byId("video-element") as HTMLVideoElement).getAttribute("src")).toBe(
      "localvideo://localhost/%2Fv%2Fmovie.mp4",
    );
    picks.push("/v/movie.srt");
    ipc.handle("plugin:fs|read_text_file", () =>
      "1\n00:00:01,000 --> 00:00:02,000\n猫です\n\n1\n00:00:03,000 --> 00:00:04,000\n犬です\n",
    );
    fireEvent.click(byId("video-load-subtitle"));
    await settle();

    playAt(1.5);
    const first = fake.posted.at(-1)!;
    expect(first.text).toBe("猫です");
    expect(byId("subtitle-text").textContent).toBe("猫です");
    playAt(3.5);
    const second = fake.posted.at(-1)!;
    expect(second.text).toBe("犬です");
    // The older line's answer arrives late and is dropped.
    await reply({ type: "tokens", id: first.id, tokens: tokens("猫", "です") });
    expect(screen.queryAllByTestId("subtitle-word")).toEqual([]);
    expect(byId("subtitle-text").textContent).toBe("犬です");
    await reply({ type: "tokens", id: second.id, tokens: tokens("犬", "です") });
    const words = screen.getAllByTestId("subtitle-word");
    expect(words.map((w) => w.textContent)).toEqual(["犬", "です"]);

    fireEvent.click(words[0]);
    const s = CaptureStore.getState();
    expect(s.current).toMatchObject({ text: "犬です", source: "video" });
    expect(s.history[0]).toBe(s.current);
    expect(s.selectedWord).toBe("犬");
    expect(screen.getAllByTestId("subtitle-word").map((w) => w.dataset.selected ?? "")).toEqual(["true", ""]);
    expect(byId("video-dictionary-panel")).toBeTruthy();

    // Between cues the selection is cleared and the panel closes.
    playAt(2.5);
    expect(CaptureStore.getState().selectedWord).toBeNull();
    expect(screen.queryByTestId("video-dictionary-panel")).toBeNull();
    expect(screen.queryByTestId("subtitle-text")).toBeNull();
  });

  it("shows both ends of a cue, the earlier of two overlapping ones, and only kana lines when filtered", async () => {
    render(<VideoScreen />);
    await openVideo();
    picks.push("/v/movie.srt");
    ipc.handle("plugin:fs|read_text_file", () =>
      "1\n00:00:01,000 --> 00:00:02,000\n你好世界\n\n2\n00:00:01,500 --> 00:00:03,000\nこんにちは\n\n3\n00:00:05,000 --> 00:00:06,000\n日本語\n",
    );
    fireEvent.click(byId("video-load-subtitle"));
    await settle();
    const shown = (t: number) => {
      playAt(t);
      return screen.queryByTestId("subtitle-text")?.textContent ?? null;
    };
    expect([shown(1), shown(1.7), shown(2), shown(2.001), shown(5.5)]).toEqual([
      "你好世界", "你好世界", "你好世界", "こんにちは", "日本語",
    ]);
    fireEvent.click(byId("video-jp-only"));
    expect([shown(1), shown(1.7), shown(5.5)]).toEqual([null, "こんにちは", null]);
  });
});

describe("VideoScreen full screen of the video itself", () => {
  afterEach(() => {
    delete (document as { fullscreenElement?: unknown }).fullscreenElement;
  });

  // The video in full screen takes every press, so the screen finds the word by its place.
  it("hands a press over a word of the line to the word, and any other press to the player", async () => {
    render(<VideoScreen />);
    await settle();
    await reply({ type: "ready" });
    await openVideo();
    picks.push("/v/movie.srt");
    ipc.handle("plugin:fs|read_text_file", () => "1\n00:00:01,000 --> 00:00:02,000\n猫です\n");
    fireEvent.click(byId("video-load-subtitle"));
    await settle();
    playAt(1.5);
    await reply({ type: "tokens", id: fake.posted.at(-1)!.id, tokens: tokens("猫", "です") });
    const video = byId("video-element") as HTMLVideoElement;
    const toPlayer: string[] = [];
    for (const t of ["pointerdown", "mousedown", "mouseup", "click"]) video.addEventListener(t, () => toPlayer.push(t));
    let full: Element | null = video;
    Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => full });
    act(() => {
      document.dispatchEvent(new Event("fullscreenchange"));
    });
    const words = screen.getAllByTestId("subtitle-popover-line-word");
    expect(words.map((w) => w.textContent)).toEqual(["猫", "です"]);
    words.forEach((w, i) => {
      w.getBoundingClientRect = () => ({ left: 100 + 50 * i, right: 140 + 50 * i, top: 600, bottom: 630 }) as DOMRect;
    });
    const press = (x: number, y: number) => {
      for (const e of [fireEvent.pointerDown, fireEvent.mouseDown, fireEvent.mouseUp, fireEvent.click]) e(video, { clientX: x, clientY: y });
    };

    press(170, 615);
    expect(CaptureStore.getState().selectedWord).toBe("です");
    expect(CaptureStore.getState().current).toMatchObject({ text: "猫です", source: "video" });
    expect(toPlayer).toEqual([]);
    // Between the words, and once the player area is the one in full screen, the player has it.
    press(145, 615);
    expect(toPlayer).toEqual(["pointerdown", "mousedown", "mouseup", "click"]);
    full = byId("video-player-area");
    press(120, 615);
    expect(toPlayer).toHaveLength(8);
    expect(CaptureStore.getState().selectedWord).toBe("です");
  });
});

describe("VideoScreen flows", () => {
  it("converts an H.265 video with progress and plays the conversion under a fresh URL", async () => {
    ipc.handle("probe_video_codec", () => "hevc");
    const done = deferred<string>();
    ipc.handle("transcode_for_playback", () => done.promise);
    render(<VideoScreen />);
    await openVideo("/v/hevc.mkv");
    expect(byId("video-status").textContent).toBe("H.265 video — Starting H.265 → H.264 conversion...");
    act(() => ipc.deliver("transcode-progress", "out_time=00:00:12.345678"));
    expect(byId("video-status").textContent).toBe("H.265 video — Converting... 00:00:12");
    act(() => ipc.deliver("transcode-progress", "frame=10"));
    expect(byId("video-status").textContent).toBe("H.265 video — Converting... 00:00:12");
    expect((byId("video-open") as HTMLButtonElement).disabled).toBe(true);
    expect((byId("video-jp-only") as HTMLButtonElement).disabled).toBe(false);
    await act(async () => done.resolve("/run/quorvilanth_h264_transcode.mp4"));
    await settle();
    expect(screen.queryByTestId("video-status")).toBeNull();
    expect(ipc.listenerCount("transcode-progress")).toBe(0);
    expect(byId("video-element").getAttribute("src")).toMatch(
      /^localvideo:\/\/localhost\/%2Frun%2Fquorvilanth_h264_transcode\.mp4\?v=\d+$/,
    );
    // Extraction and Whisper still read the chosen file.
    ipc.handle("transcribe_whisper", () => []);
    fireEvent.click(byId("video-transcribe"));
    await settle();
    expect(ipc.callsOf("transcribe_whisper")[0].videoPath).toBe("/v/hevc.mkv");
  });

  it("plays another audio track from a fresh URL, muted picture, and falls back on failure", async () => {
    ipc.handle("probe_audio_tracks", () => [
      { index: 0, codec_name: "aac", language: "jpn", title: null, channels: 2 },
      { index: 1, codec_name: "aac", language: null, title: "Commentary", channels: 0 },
      { index: 2, codec_name: "ac3", language: "eng", title: "Dub", channels: 6 },
    ]);
    let fail = false;
    ipc.handle("extract_audio_for_playback", () => {
      if (fail) throw "ffmpeg audio extraction failed: boom";
      return "/run/quorvilanth_audio.m4a";
    });
    render(<VideoScreen />);
    await openVideo();
    const choice = byId("video-audio-track") as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).toEqual([
      "Audio: default", "JPN (2ch)", "Track 1 — Commentary", "ENG — Dub (6ch)",
    ]);
    expect(choice.value).toBe("0");
    expect(ipc.callsOf("extract_audio_for_playback")).toEqual([]);

    fireEvent.change(choice, { target: { value: "2" } });
    await settle();
    expect(ipc.callsOf("extract_audio_for_playback")).toEqual([{ videoPath: "/v/movie.mp4", trackIndex: 2 }]);
    const video = byId("video-element") as HTMLVideoElement;
    const firstSrc = byId("video-audio").getAttribute("src");
    expect(firstSrc).toMatch(/^localvideo:\/\/localhost\/%2Frun%2Fquorvilanth_audio\.m4a\?v=\d+$/);
    expect(video.muted).toBe(true);
    fireEvent.change(choice, { target: { value: "1" } });
    await settle();
    // The same fixed file name, yet a URL the player has not cached.
    expect(byId("video-audio").getAttribute("src")).not.toBe(firstSrc);

    fireEvent.change(choice, { target: { value: "" } });
    await settle();
    expect(video.muted).toBe(false);
    expect(byId("video-audio").getAttribute("src")).toBeNull();

    fail = true;
    fireEvent.change(choice, { target: { value: "2" } });
    await settle();
    expect(banner()).toBe("Audio track switch failed: ffmpeg audio extraction failed: boom");
    expect((byId("video-audio-track") as HTMLSelectElement).value).toBe("");
    expect(video.muted).toBe(false);
  });

  it.each([
    // A play() cut short by a pause or a seek: the chosen track stays.
    ["AbortError", false],
    // A refusal: the muted picture would play on in silence.
    ["NotSupportedError", true],
    ["NotAllowedError", true],
  ])("a second track's audio that rejects play() with %s falls back: %s", async (name, fallsBack) => {
    ipc.handle("probe_audio_tracks", () => [
      { index: 0, codec_name: "aac", language: "jpn", title: null, channels: 2 },
      { index: 1, codec_name: "aac", language: "eng", title: null, channels: 2 },
    ]);
    ipc.handle("extract_audio_for_playback", () => "/run/quorvilanth_audio.m4a");
    const refusal = new DOMException("the element refused", name);
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => Promise.reject(refusal));
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    render(<VideoScreen />);
    await openVideo();
    fireEvent.change(byId("video-audio-track"), { target: { value: "1" } });
    await settle();
    const video = byId("video-element") as HTMLVideoElement;
    expect(video.muted).toBe(true);
    // The picture plays, and the sound is started once its time moves.
    Object.defineProperty(video, "paused", { configurable: true, value: false });
    Object.defineProperty(video, "readyState", { configurable: true, value: 4 });
    fireEvent(video, new Event("playing"));
    Object.defineProperty(video, "currentTime", { configurable: true, value: 0.5, writable: true });
    await act(() => new Promise((r) => setTimeout(r, 200)));
    expect(banner()).toBe(fallsBack ? "Audio track switch failed: the element refused" : null);
    expect((byId("video-audio-track") as HTMLSelectElement).value).toBe(fallsBack ? "" : "1");
    expect(byId("video-audio").getAttribute("src") === null).toBe(fallsBack);
    expect(video.muted).toBe(!fallsBack);
  });

  describe("with media elements that tell of a change of their mute or volume, as a browser's do", () => {
    // The test DOM's elements tell of none, so a listener still linked to the picture when its
    // own sound comes back would go unseen.
    let restore = () => {};
    beforeEach(() => {
      const proto = HTMLMediaElement.prototype;
      const saved = (["muted", "volume"] as const).map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)!] as const);
      for (const [k, d] of saved) {
        Object.defineProperty(proto, k, {
          configurable: true,
          get: d.get,
          set(this: HTMLMediaElement, v: unknown) {
            const before = d.get!.call(this);
            d.set!.call(this, v);
            if (d.get!.call(this) !== before) this.dispatchEvent(new Event("volumechange"));
          },
        });
      }
      restore = () => saved.forEach(([k, d]) => Object.defineProperty(proto, k, d));
    });
    afterEach(() => restore());

    it.each([
      ["choosing \"Audio: default\"", async () => {
        fireEvent.change(byId("video-audio-track"), { target: { value: "" } });
        await settle();
      }],
      ["opening another video", () => openVideo("/v/other.mp4")],
    ])("after a track, %s gives the picture its own sound back, and it stays", async (_name, wayBack) => {
      ipc.handle("probe_audio_tracks", () => [
        { index: 0, codec_name: "aac", language: "jpn", title: null, channels: 2 },
        { index: 1, codec_name: "aac", language: "eng", title: null, channels: 2 },
      ]);
      ipc.handle("extract_audio_for_playback", () => "/run/quorvilanth_audio.m4a");
      render(<VideoScreen />);
      await openVideo();
      fireEvent.change(byId("video-audio-track"), { target: { value: "1" } });
      await settle();
      expect((byId("video-element") as HTMLVideoElement).muted).toBe(true);
      await wayBack();
      await settle();
      const video = byId("video-element") as HTMLVideoElement;
      expect({ muted: video.muted, sound: byId("video-audio").getAttribute("src") }).toEqual({ muted: false, sound: null });
    });
  });

  it("sends the Whisper options, with a target only when the output language differs", async () => {
    ipc.handle("transcribe_whisper", () => [{ start: 0.5, end: 1.25, text: "안녕" }]);
    render(<VideoScreen />);
    await openVideo();
    fireEvent.change(byId("video-audio-language"), { target: { value: "ko" } });
    fireEvent.change(byId("video-device"), { target: { value: "cuda" } });
    fireEvent.click(byId("video-transcribe"));
    await settle();
    fireEvent.change(byId("video-output-language"), { target: { value: "en" } });
    fireEvent.click(byId("video-vad"));
    fireEvent.click(byId("video-transcribe"));
    await settle();
    const calls = ipc.callsOf("transcribe_whisper");
    expect(calls[0]).toEqual({
      videoPath: "/v/movie.mp4", language: "ko", model: "small", device: "cuda", computeType: "float16",
      targetLanguage: null, vad: false, audioTrack: null,
    });
    expect(calls[1]).toMatchObject({ language: "ko", targetLanguage: "en", vad: true });
    playAt(1);
    expect(byId("subtitle-text").textContent).toBe("안녕");
  });

  it("the capture toggle stops the recording before the sound and keeps its state on failure", async () => {
    ipc.handle("start_loopback", () => ({ running: true, buffered_seconds: null }));
    ipc.handle("start_screen_recording", () => "/run/quorvilanth_screen.mp4");
    ipc.handle("stop_screen_recording", () => {
      throw "stop failed";
    });
    ipc.handle("stop_loopback", () => null);
    render(<VideoScreen />);
    await settle();
    const monitor = byId("video-monitor") as HTMLSelectElement;
    expect(monitor.value).toBe("1");
    fireEvent.click(byId("video-loopback"));
    await settle();
    expect(ipc.callsOf("start_screen_recording")).toEqual([{ monitorIndex: 1 }]);
    expect(byId("video-loopback").textContent).toBe("🎙 Loopback ON (0s)");
    expect(monitor.disabled).toBe(true);
    expect(monitor.title).toBe("Stop Loopback to change the captured monitor");
    fireEvent.click(byId("video-loopback"));
    await settle();
    expect(banner()).toBe("Loopback toggle failed: stop failed");
    expect(ipc.callsOf("stop_loopback")).toEqual([]);
    expect(byId("video-loopback").textContent).toBe("🎙 Loopback ON (0s)");
  });
});

describe("Transcribe last 30s", () => {
  beforeEach(() => {
    ipc.handle("start_loopback", () => ({ running: true, buffered_seconds: 0 }));
    ipc.handle("start_screen_recording", () => {
      throw "no display";
    });
    ipc.handle("screen_recording_status", () => false);
    ipc.handle("transcribe_whisper", () => [{ start: 1, end: 2, text: "クリップ" }]);
    ipc.handle("slice_loopback", () => "/run/quorvilanth_loopback_transcription.wav");
  });

  it("starts the capture first, then asks to wait while under 3 s are buffered", async () => {
    let status = { running: false, buffered_seconds: null as number | null };
    ipc.handle("loopback_status", () => status);
    render(<VideoScreen />);
    await settle();
    fireEvent.click(byId("video-transcribe-last"));
    await settle();
    expect(ipc.callsOf("start_loopback")).toHaveLength(1);
    expect(ipc.callsOf("start_screen_recording")).toEqual([{ monitorIndex: 1 }]);
    expect(banner()).toBe("Capture started. Play 5+ seconds of audio, then click again.");
    expect(byId("video-loopback").textContent).toBe("🎙 Loopback ON (0s)");
    status = { running: true, buffered_seconds: 2.4 };
    fireEvent.click(byId("video-transcribe-last"));
    await settle();
    expect(banner()).toBe("Only 2.4s buffered — wait a moment and try again.");
    expect(ipc.callsOf("slice_loopback")).toEqual([]);
  });

  it("transcribes a slice of its own and plays each new clip under a new URL", async () => {
    ipc.handle("loopback_status", () => ({ running: true, buffered_seconds: 12.5 }));
    ipc.handle("screen_recording_status", () => true);
    let recording = true;
    ipc.handle("slice_recording", () => {
      if (!recording) throw "ffmpeg mux failed";
      return "/run/quorvilanth_capture.mp4";
    });
    render(<VideoScreen />);
    await settle();
    fireEvent.click(byId("video-transcribe-last"));
    await settle();
    expect(ipc.callsOf("slice_loopback")).toEqual([{ seconds: 12.5, forTranscription: true }]);
    expect(ipc.callsOf("transcribe_whisper")[0]).toMatchObject({
      videoPath: "/run/quorvilanth_loopback_transcription.wav", audioTrack: null, targetLanguage: null,
    });
    expect(ipc.callsOf("slice_recording")).toEqual([
      { seconds: 12.5, audioWavPath: "/run/quorvilanth_loopback_transcription.wav" },
    ]);
    const first = byId("video-element").getAttribute("src");
    expect(first).toMatch(/^localvideo:\/\/localhost\/%2Frun%2Fquorvilanth_capture\.mp4\?v=\d+$/);
    playAt(1.5);
    expect(byId("subtitle-text").textContent).toBe("クリップ");

    fireEvent.click(byId("video-transcribe-last"));
    await settle();
    expect(byId("video-element").getAttribute("src")).not.toBe(first);

    // A clip that cannot be cut leaves the WAV as the clip.
    recording = false;
    fireEvent.click(byId("video-transcribe-last"));
    await settle();
    expect(byId("video-element").getAttribute("src")).toMatch(/%2Fquorvilanth_loopback_transcription\.wav\?v=\d+$/);
    expect(banner()).toBeNull();
    // Later commands work on the clip.
    fireEvent.click(byId("video-transcribe"));
    await settle();
    expect(ipc.callsOf("transcribe_whisper").at(-1)!.videoPath).toBe("/run/quorvilanth_loopback_transcription.wav");
  });

  it("cuts the picture right after the sound, before a slow Whisper has answered", async () => {
    ipc.handle("loopback_status", () => ({ running: true, buffered_seconds: 8 }));
    ipc.handle("screen_recording_status", () => true);
    ipc.handle("slice_recording", () => "/run/quorvilanth_capture.mp4");
    const whisper = deferred<unknown>();
    ipc.handle("transcribe_whisper", () => whisper.promise);
    render(<VideoScreen />);
    await settle();
    fireEvent.click(byId("video-transcribe-last"));
    await settle();
    const cuts = ["slice_loopback", "slice_recording", "transcribe_whisper"];
    expect(ipc.calls.filter((c) => cuts.includes(c.cmd))).toEqual([
      { cmd: "slice_loopback", args: { seconds: 8, forTranscription: true } },
      { cmd: "slice_recording", args: { seconds: 8, audioWavPath: "/run/quorvilanth_loopback_transcription.wav" } },
      expect.objectContaining({ cmd: "transcribe_whisper" }),
    ]);
    // The clip is shown with its cues, once they are there.
    expect(byId("video-transcribe-last").textContent).toBe("Transcribing…");
    expect(screen.queryByTestId("video-element")).toBeNull();
    await act(async () => whisper.resolve([{ start: 0, end: 1, text: "遅い" }]));
    await settle();
    expect(byId("video-element").getAttribute("src")).toMatch(/%2Fquorvilanth_capture\.mp4\?v=\d+$/);
    playAt(0.5);
    expect(byId("subtitle-text").textContent).toBe("遅い");
  });

  it("reports a failed transcription and returns to idle", async () => {
    ipc.handle("loopback_status", () => ({ running: true, buffered_seconds: 40 }));
    ipc.handle("transcribe_whisper", () => {
      throw "Whisper transcription failed:\nboom";
    });
    render(<VideoScreen />);
    await settle();
    fireEvent.click(byId("video-transcribe-last"));
    await settle();
    expect(ipc.callsOf("slice_loopback")).toEqual([{ seconds: 30, forTranscription: true }]);
    expect(banner()).toBe("System audio transcription failed: Whisper transcription failed:\nboom");
    expect(byId("video-transcribe-last").textContent).toBe("Transcribe last 30s");
    expect((byId("video-transcribe-last") as HTMLButtonElement).disabled).toBe(false);
  });
});
