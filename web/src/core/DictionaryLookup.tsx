import { useEffect, useState } from "react";
import { useDictionaryLookup, type DictionaryEntry } from "./dictionary";
import { pitchArrows } from "./pitch";

function definitionLines(definitions: unknown): string[] {
  if (!Array.isArray(definitions)) return [];
  return definitions.slice(0, 3).map((d) => (typeof d === "string" ? d : JSON.stringify(d) ?? ""));
}

export function DictionaryLookup({ word }: { word: string }) {
  const { lookup } = useDictionaryLookup();
  const [entry, setEntry] = useState<DictionaryEntry | null>(null);

  useEffect(() => {
    let live = true;
    lookup(word).then((e) => {
      if (live) setEntry(e);
    });
    return () => {
      live = false;
    };
  }, [word, lookup]);

  if (!entry) return null;
  const reading = typeof entry.reading === "string" ? entry.reading : String(entry.reading ?? "");
  const shown = entry.pitchNum ? pitchArrows(reading, parseInt(String(entry.pitchNum), 10)) : reading;
  return (
    <div data-testid="dictionary-lookup" style={{ marginTop: 8 }}>
      <div style={{ fontSize: 20, fontFamily: "Yu Gothic, sans-serif" }}>{shown}</div>
      <div style={{ fontSize: 12, color: "#a0a0b0" }}>{reading}</div>
      <div style={{ marginTop: 4, fontSize: 13 }}>
        {definitionLines(entry.definitions).map((d, i) => (
          <div key={i} style={{ color: "#eaeaea" }}>
            {i + 1}. {d}
          </div>
        ))}
      </div>
    </div>
  );
}
