// The Library tab: decks with their counts, one deck's cards, and cards made by hand.
import { useEffect, useRef, useState, type CSSProperties, type FormEvent, type ReactNode } from "react";
import { convertFileSrc, listen, type UnlistenFn } from "../../core/bridge";
import {
  CardsStore,
  countDeckCards,
  createDeck,
  deleteCard,
  deleteDeck,
  insertCard,
  listCards,
  listDecks,
  NO_ID_NOTICE,
  type CardRow,
  type DeckRow,
} from "../../core/cardDatabase";
import { cardStateJson, newCardState } from "../../core/cardState";
import { textOf } from "../../core/rowText";
import { messageDialog } from "../../core/shellApi";
import { errorLineStyle } from "../errorLine";
import { playClip } from "../review/playClip";
import {
  applyWindowDrop,
  canSave,
  deleteDeckQuestion,
  emptyForm,
  enterHighlights,
  errorText,
  firstChars,
  manualCard,
  noHighlights,
  textFields,
  type DropHighlights,
  type MediaField,
  type NewCardForm,
  type TextField,
} from "./libraryForm";
import { FieldLabel, MediaZone } from "./MediaZone";

const input: CSSProperties = {
  padding: "8px 12px",
  background: "#16213e",
  border: "1px solid #2a2a4a",
  borderRadius: 6,
  color: "#eaeaea",
  fontSize: 14,
  outline: "none",
};

const primary: CSSProperties = {
  padding: "8px 16px",
  background: "#e94560",
  color: "#fff",
  fontSize: 14,
  fontWeight: 600,
  border: "none",
  borderRadius: 6,
  cursor: "pointer",
};

const rowBase: CSSProperties = {
  display: "flex",
  alignItems: "center",
  background: "#16213e",
  border: "1px solid #2a2a4a",
  borderRadius: 8,
  padding: "12px 16px",
  gap: 12,
};

const iconButton: CSSProperties = {
  background: "transparent",
  border: "none",
  color: "#666",
  fontSize: 14,
  padding: 4,
  cursor: "pointer",
};

const JP_FONT = '"Yu Gothic", sans-serif';

function ErrorLine({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <div
      data-testid="library-error"
      style={{ ...errorLineStyle, marginBottom: 12 }}
    >
      {text}
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div style={{ border: "1px solid #2a2a4a", borderRadius: 6, padding: "12px 14px", display: "flex", flexDirection: "column", gap: 10 }}>
      <span style={{ fontSize: 11, fontWeight: 700, textTransform: "uppercase", color: "#e94560", letterSpacing: "0.08em" }}>
        {title}
      </span>
      {children}
    </div>
  );
}

const pair: CSSProperties = { display: "flex", gap: 12 };

export function LibraryScreen() {
  const [view, setView] = useState<"decks" | "cards">("decks");
  const [decks, setDecks] = useState<DeckRow[]>([]);
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [openDeck, setOpenDeck] = useState<DeckRow | null>(null);
  const [cards, setCards] = useState<CardRow[]>([]);
  const [newDeckName, setNewDeckName] = useState("");
  const [creating, setCreating] = useState(false);
  const [loading, setLoading] = useState(true);
  const [cardsLoading, setCardsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState<NewCardForm>(emptyForm);
  const [saving, setSaving] = useState(false);
  const [highlights, setHighlights] = useState<DropHighlights>(noHighlights);
  const [enlarged, setEnlarged] = useState<string | null>(null);
  // Each listing of a deck's cards takes a number; a reply is shown only while its number is
  // the newest, so the cards of a deck opened before can never appear under another's name.
  const cardsRequest = useRef(0);
  // The same for the deck list: a listing taken before a deck was made or deleted may answer
  // after the one taken since, and would bring back a deleted deck or hide a new one.
  const decksRequest = useRef(0);

  const loadDecks = async () => {
    const request = ++decksRequest.current;
    const newest = () => request === decksRequest.current;
    setLoading(true);
    setError(null);
    try {
      const list = await listDecks();
      if (!newest()) return;
      setDecks(list);
      const numbers = await Promise.all(list.map((d) => countDeckCards(d.id)));
      if (newest()) setCounts(Object.fromEntries(list.map((d, i) => [d.id, numbers[i]])));
    } catch (e) {
      if (newest()) setError(errorText(e));
    } finally {
      if (newest()) setLoading(false);
    }
  };

  useEffect(() => {
    void loadDecks();
  }, []);

  // Files dragged over the window while the form is open fill its media fields.
  useEffect(() => {
    if (!formOpen) return;
    let stopped = false;
    const stops: UnlistenFn[] = [];
    const on = <T,>(event: string, handler: (payload: T) => void) => {
      listen<T>(event, (m) => handler(m.payload))
        .then((stop) => (stopped ? stop() : stops.push(stop)))
        .catch((e) => console.error(`Listening to ${event} failed:`, e));
    };
    on<{ paths?: string[] }>("drag-enter", (p) => setHighlights(enterHighlights(p?.paths ?? [])));
    on<{ paths?: string[] }>("drag-drop", (p) => {
      setForm((f) => applyWindowDrop(f, p?.paths ?? []));
      setHighlights(noHighlights);
    });
    on<null>("drag-leave", () => setHighlights(noHighlights));
    return () => {
      stopped = true;
      for (const stop of stops) stop();
      setHighlights(noHighlights);
    };
  }, [formOpen]);

  const submitDeck = async (e: FormEvent) => {
    e.preventDefault();
    const name = newDeckName.trim();
    if (name === "" || creating) return;
    setCreating(true);
    setError(null);
    try {
      await createDeck(name);
      setNewDeckName("");
      await loadDecks();
    } catch (err) {
      setError(`Failed to create deck: ${errorText(err)}`);
    } finally {
      setCreating(false);
    }
  };

  const removeDeck = async (deck: DeckRow) => {
    const n = counts[deck.id] ?? 0;
    let answer: string;
    try {
      answer = await messageDialog(deleteDeckQuestion(deck.name, n), {
        title: "Delete deck",
        kind: "warning",
        okLabel: "OK",
        cancelLabel: "Cancel",
      });
    } catch (err) {
      setError(`Failed to delete deck: ${errorText(err)}`);
      return;
    }
    if (answer !== "Ok") return;
    setError(null);
    try {
      await deleteDeck(deck.id);
      await loadDecks();
    } catch (err) {
      setError(`Failed to delete deck: ${errorText(err)}`);
    }
  };

  const openCards = async (deck: DeckRow) => {
    const request = ++cardsRequest.current;
    setView("cards");
    setOpenDeck(deck);
    // The cards still held are another deck's: shown under this deck's name, a delete press
    // would remove a card the learner never meant.
    setCards([]);
    setCardsLoading(true);
    // The error line stays: a failure shown before the deck was opened is still unresolved.
    try {
      const list = await listCards(deck.id);
      if (request === cardsRequest.current) setCards(list);
    } catch (err) {
      if (request === cardsRequest.current) setError(errorText(err));
    } finally {
      if (request === cardsRequest.current) setCardsLoading(false);
    }
  };

  const backToDecks = () => {
    cardsRequest.current++;
    setCardsLoading(false);
    setView("decks");
    setOpenDeck(null);
  };

  const removeCard = async (card: CardRow) => {
    if (card.id === null) return;
    const id = card.id;
    try {
      await deleteCard(id);
      CardsStore.getState().removeCard(id);
      setCards((list) => list.filter((c) => c.id !== id));
    } catch (err) {
      console.error("Failed to delete card:", err);
    }
  };

  const toggleForm = () => {
    setFormOpen((o) => !o);
    setError(null);
  };

  const submitCard = async (e: FormEvent) => {
    e.preventDefault();
    if (!openDeck || !canSave(form, true) || saving) return;
    // The save belongs to the deck open now: once the learner has gone to another deck (or
    // back to the list), its outcome is not shown there, and the form there is not touched.
    const request = cardsRequest.current;
    const stillOpen = () => request === cardsRequest.current;
    const deckId = openDeck.id;
    setSaving(true);
    setError(null);
    try {
      await insertCard(manualCard(form, deckId, crypto.randomUUID(), cardStateJson(newCardState())));
      if (!stillOpen()) return;
      setForm(emptyForm);
      setFormOpen(false);
      const list = await listCards(deckId);
      if (stillOpen()) setCards(list);
    } catch (err) {
      if (stillOpen()) setError(`Failed to add card: ${errorText(err)}`);
    } finally {
      setSaving(false);
    }
  };

  const setField = (field: keyof NewCardForm) => (value: string) => setForm((f) => ({ ...f, [field]: value }));

  const textField = (field: TextField) => (
    <label style={{ flex: 1, display: "flex", flexDirection: "column", gap: 4 }}>
      <FieldLabel text={textFields[field].label} />
      <input
        data-testid={`field-${field}`}
        style={input}
        value={form[field]}
        placeholder={textFields[field].placeholder}
        onChange={(e) => setField(field)(e.target.value)}
      />
    </label>
  );

  const mediaZone = (field: MediaField, testId: string, kind: "audio" | "image", label: string | undefined, placeholder: string, hint: string, lit: boolean) => (
    <MediaZone
      testId={testId}
      kind={kind}
      label={label}
      value={form[field]}
      placeholder={placeholder}
      hint={hint}
      highlighted={lit}
      onChange={setField(field)}
    />
  );

  const cardForm = (
    <form
      data-testid="new-card-form"
      onSubmit={submitCard}
      style={{
        background: "#16213e",
        border: "1px solid #2a2a4a",
        borderRadius: 8,
        padding: 16,
        display: "flex",
        flexDirection: "column",
        gap: 14,
        marginBottom: 16,
      }}
    >
      <span style={{ fontSize: 13, fontWeight: 600, color: "#a0a0b0" }}>New Card</span>
      <div style={pair}>
        {textField("vocab_kanji")}
        {textField("vocab_furigana")}
      </div>
      {textField("vocab_def")}
      <div style={pair}>
        {textField("sent_kanji")}
        {textField("sent_eng")}
      </div>
      <Section title="Pitch Accent">
        <div style={pair}>
          {textField("vocab_pitch_num")}
          {textField("vocab_pitch_pattern")}
        </div>
      </Section>
      <Section title="Audio">
        <div style={pair}>
          {mediaZone("vocab_audio", "zone-word-audio", "audio", "Word audio", "Paste path or drag file here…", "or drop an audio file anywhere on the form", highlights.vocabAudio)}
          {mediaZone("sent_audio", "zone-sentence-audio", "audio", "Sentence audio", "Paste path or drag file here…", "drop 2nd audio file to fill sentence audio", highlights.sentAudio)}
        </div>
      </Section>
      <Section title="Image">
        {mediaZone("image_path", "zone-image", "image", undefined, "Paste path or drag image here…", "or drop an image file anywhere on the form", highlights.image)}
      </Section>
      <div style={{ display: "flex", justifyContent: "flex-end" }}>
        <button
          type="submit"
          data-testid="save-card"
          disabled={!canSave(form, true) || saving}
          style={{ ...primary, opacity: !canSave(form, true) || saving ? 0.5 : 1 }}
        >
          {saving ? "Saving…" : "Save Card"}
        </button>
      </div>
    </form>
  );

  if (view === "cards" && openDeck) {
    return (
      <div data-testid="library-cards" style={{ padding: 24 }}>
        <div style={{ display: "flex", alignItems: "center", gap: 12, marginBottom: 16 }}>
          <button
            type="button"
            data-testid="back-to-decks"
            onClick={backToDecks}
            style={{
              background: "transparent",
              border: "1px solid #2a2a4a",
              color: "#a0a0b0",
              fontSize: 13,
              padding: "6px 12px",
              borderRadius: 6,
              cursor: "pointer",
            }}
          >
            ← Decks
          </button>
          <h2 style={{ flex: 1, margin: 0 }}>{openDeck.name}</h2>
          <button type="button" data-testid="toggle-card-form" onClick={toggleForm} style={primary}>
            {formOpen ? "Cancel" : "+ Add Card"}
          </button>
        </div>
        <ErrorLine text={error} />
        {formOpen && cardForm}
        {cardsLoading ? (
          <div style={{ color: "#a0a0b0" }}>Loading…</div>
        ) : cards.length === 0 ? (
          <div style={{ color: "#a0a0b0" }}>No cards in this deck yet.</div>
        ) : (
          <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
            {cards.map((card, i) => (
              <div key={card.id ?? `no-id-${i}`} data-testid="card-row" style={{ ...rowBase, alignItems: "flex-start", padding: "10px 14px" }}>
                {card.image_path && (
                  <img
                    src={convertFileSrc(card.image_path)}
                    alt=""
                    title={enlarged === card.id ? "Click to shrink" : "Click to enlarge"}
                    onClick={() => setEnlarged((id) => (id === card.id ? null : card.id))}
                    style={
                      enlarged === card.id
                        ? { maxWidth: 480, maxHeight: 300, borderRadius: 6, cursor: "zoom-out" }
                        : { width: 96, height: 60, objectFit: "cover", borderRadius: 6, cursor: "zoom-in", flexShrink: 0 }
                    }
                  />
                )}
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div style={{ fontSize: 18, fontFamily: JP_FONT }}>{textOf(card.vocab_kanji) || "—"}</div>
                  <div style={{ fontSize: 12, color: "#a0a0b0" }}>
                    {card.vocab_furigana ? `${card.vocab_furigana} · ` : ""}
                    {firstChars(card.vocab_def, 60)}
                  </div>
                  <div style={{ fontSize: 12, color: "#666", fontFamily: JP_FONT, marginTop: 4 }}>
                    {firstChars(card.sent_kanji, 60)}
                  </div>
                  {card.id === null && (
                    <div data-testid="card-no-id" style={{ fontSize: 12, color: "#ff8a9e", marginTop: 4 }}>
                      {NO_ID_NOTICE}
                    </div>
                  )}
                </div>
                {card.sent_audio && (
                  <button
                    type="button"
                    title="Play sentence audio"
                    style={{ ...iconButton, color: "#27ae60" }}
                    onClick={() => playClip(card.sent_audio!)}
                  >
                    ▶
                  </button>
                )}
                {card.id !== null && (
                  <button type="button" title="Delete card" data-testid="delete-card" style={iconButton} onClick={() => void removeCard(card)}>
                    ✕
                  </button>
                )}
              </div>
            ))}
          </div>
        )}
      </div>
    );
  }

  return (
    <div data-testid="library-decks" style={{ padding: 24 }}>
      <h2>Decks</h2>
      <ErrorLine text={error} />
      <form onSubmit={submitDeck} style={{ display: "flex", gap: 8, marginBottom: 16 }}>
        <input
          data-testid="new-deck-name"
          style={{ ...input, flex: 1 }}
          value={newDeckName}
          placeholder="New deck name…"
          onChange={(e) => setNewDeckName(e.target.value)}
        />
        <button
          type="submit"
          data-testid="create-deck"
          disabled={newDeckName.trim() === "" || creating}
          style={{ ...primary, opacity: newDeckName.trim() === "" || creating ? 0.5 : 1 }}
        >
          {creating ? "Creating…" : "+ Create Deck"}
        </button>
      </form>
      {loading ? (
        <div style={{ color: "#a0a0b0" }}>Loading…</div>
      ) : decks.length === 0 ? (
        <div style={{ color: "#a0a0b0" }}>No decks yet. Create one above.</div>
      ) : (
        <div style={{ display: "flex", flexDirection: "column", gap: 10 }}>
          {decks.map((deck) => (
            <div key={deck.id} data-testid="deck-row" style={rowBase}>
              <div data-testid="open-deck" style={{ flex: 1, cursor: "pointer" }} onClick={() => void openCards(deck)}>
                <div style={{ fontSize: 15, fontWeight: 600 }}>{deck.name}</div>
                <div data-testid="deck-count" style={{ fontSize: 12, color: "#a0a0b0" }}>
                  {`${counts[deck.id] ?? 0} cards`}
                  {deck.description ? ` · ${deck.description}` : ""}
                </div>
              </div>
              <button type="button" title="Delete deck" data-testid="delete-deck" style={iconButton} onClick={() => void removeDeck(deck)}>
                ✕
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
