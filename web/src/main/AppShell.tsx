import { useEffect, useState, type ReactNode } from "react";
import { invoke } from "../core/bridge";
import { useCaptureEvents } from "../core/capture";
import { useGlobalHotkeys } from "../core/hotkeys";
import { HotkeyToast } from "../core/HotkeyToast";
import { SettingsStore, useSettingsSync } from "../core/settings";
import { GameScreen } from "./GameScreen";
import { LibraryScreen } from "./library/LibraryScreen";
import { ReviewScreen } from "./review/ReviewScreen";
import { ScreenBoundary } from "./ScreenBoundary";
import { SettingsScreen } from "./SettingsScreen";
import { StatsScreen } from "./StatsScreen";
import { VideoScreen } from "./video/VideoScreen";

export type TabId = "review" | "library" | "video" | "game" | "stats" | "settings";

export const shellTabs: ReadonlyArray<{ id: TabId; label: string }> = [
  { id: "review", label: "Review" },
  { id: "library", label: "Library" },
  { id: "video", label: "Video" },
  { id: "game", label: "Game" },
  { id: "stats", label: "Stats" },
  { id: "settings", label: "Settings" },
];

export const keptTabs: ReadonlyArray<TabId> = ["video", "game"];

function Kept({ shown, children }: { shown: boolean; children: ReactNode }) {
  return <div style={{ display: shown ? "contents" : "none" }}>{children}</div>;
}

export function AppShell() {
  const [active, setActive] = useState<TabId>("review");
  const [visited, setVisited] = useState<TabId[]>([]);

  useCaptureEvents();
  useGlobalHotkeys();
  useSettingsSync();
  const geminiApiKey = SettingsStore((s) => s.settings.geminiApiKey);

  useEffect(() => {
    if (typeof geminiApiKey === "string" && geminiApiKey !== "") {
      invoke("set_gemini_api_key", { key: geminiApiKey }).catch(() => {});
    }
  }, [geminiApiKey]);

  const select = (id: TabId) => {
    if (keptTabs.includes(id)) setVisited((v) => (v.includes(id) ? v : [...v, id]));
    setActive(id);
  };

  return (
    <div style={{ display: "flex", flexDirection: "row", height: "100vh", overflow: "hidden" }}>
      <nav
        style={{
          width: 160,
          flexShrink: 0,
          background: "#16213e",
          borderRight: "1px solid #2a2a4a",
          display: "flex",
          flexDirection: "column",
          gap: 2,
          paddingTop: 24,
        }}
      >
        <div style={{ padding: "0 16px 20px", fontSize: 16, fontWeight: 700, color: "#e94560" }}>Quorvilanth</div>
        {shellTabs.map((t) => {
          const on = t.id === active;
          return (
            <button
              key={t.id}
              type="button"
              data-testid={`tab-${t.id}`}
              data-active={on ? "true" : undefined}
              onClick={() => select(t.id)}
              style={{
                padding: "10px 16px",
                textAlign: "left",
                border: "none",
                borderLeft: on ? "3px solid #e94560" : "3px solid transparent",
                cursor: "pointer",
                fontSize: 14,
                background: on ? "#0f3460" : "transparent",
                color: on ? "#eaeaea" : "#a0a0b0",
                fontWeight: on ? 600 : 400,
              }}
            >
              {t.label}
            </button>
          );
        })}
      </nav>
      <main style={{ flex: 1, overflow: "auto" }}>
        {active === "review" && (
          <ScreenBoundary name="Review">
            <ReviewScreen />
          </ScreenBoundary>
        )}
        {active === "library" && (
          <ScreenBoundary name="Library">
            <LibraryScreen />
          </ScreenBoundary>
        )}
        {visited.includes("video") && (
          <Kept shown={active === "video"}>
            <ScreenBoundary name="Video">
              <VideoScreen />
            </ScreenBoundary>
          </Kept>
        )}
        {visited.includes("game") && (
          <Kept shown={active === "game"}>
            <ScreenBoundary name="Game">
              <GameScreen />
            </ScreenBoundary>
          </Kept>
        )}
        {active === "stats" && (
          <ScreenBoundary name="Stats">
            <StatsScreen />
          </ScreenBoundary>
        )}
        {active === "settings" && (
          <ScreenBoundary name="Settings">
            <SettingsScreen />
          </ScreenBoundary>
        )}
      </main>
      <HotkeyToast />
    </div>
  );
}
