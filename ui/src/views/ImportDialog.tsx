// Adding songs: files dropped on the window, a file chosen in the open dialog, or a pasted link.
import { useEffect, useRef, useState } from "react";
import { AudioLines, CornerDownLeft, FileMusic, Link, Plus } from "lucide-react";
import { libraryApi } from "../api/commands";
import { onDragDrop } from "../api/events";
import { CloseButton, Modal } from "../components/Modal";
import { releaseWhenResolved } from "../lib/subscription";
import { shell } from "../shell";

export const audioExtensions = ["mp3", "m4a", "aac", "wav", "flac", "ogg", "mp4"];
export const midiExtensions = ["mid", "midi"];

export const importFilters = [
  { name: "Audio or MIDI", extensions: [...audioExtensions, ...midiExtensions] },
  { name: "Audio", extensions: audioExtensions },
  { name: "MIDI", extensions: midiExtensions },
];

/** The header's import button. While mounted it imports every file dropped on the window. */
export function ImportButton() {
  const [open, setOpen] = useState(false);
  // Each failed drop is a new value, so the dialog shows it even when its text repeats an earlier one.
  const [error, setError] = useState<{ text: string } | null>(null);
  useEffect(
    () =>
      releaseWhenResolved(
        onDragDrop((e) => {
          if (e.type !== "drop") return;
          for (const path of e.paths ?? []) {
            libraryApi.importFile(path).catch((err: unknown) => {
              setError({ text: String(err) });
              setOpen(true);
            });
          }
        }),
      ),
    [],
  );
  return (
    <>
      <button
        type="button"
        className="flex h-8 items-center gap-[7px] rounded-lg bg-brand px-3 text-[13px] font-medium text-bg"
        onClick={() => {
          setError(null);
          setOpen(true);
        }}
      >
        <Plus size={14} />
        Import
      </button>
      {open && <ImportDialog initialError={error} onClose={() => setOpen(false)} />}
    </>
  );
}

export function ImportDialog(props: { initialError?: { text: string } | null; onClose: () => void }) {
  const { onClose } = props;
  const [link, setLink] = useState("");
  const [error, setError] = useState<string | null>(props.initialError?.text ?? null);
  const [dragging, setDragging] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  // A failure of a later drop replaces what the dialog shows.
  useEffect(() => {
    if (props.initialError) setError(props.initialError.text);
  }, [props.initialError]);

  useEffect(() => input.current?.focus(), []);
  useEffect(
    () => releaseWhenResolved(onDragDrop((e) => setDragging(e.type === "enter" || e.type === "over"))),
    [],
  );

  const browse = async () => {
    const path = await shell().dialog.open({ multiple: false, filters: importFilters });
    if (typeof path !== "string") return;
    setError(null);
    try {
      await libraryApi.importFile(path);
      onClose();
    } catch (err) {
      setError(String(err));
    }
  };

  const submit = async () => {
    const url = link.trim();
    if (!url) return;
    setError(null);
    try {
      await libraryApi.importUrl(url);
      onClose();
    } catch (err) {
      setError(String(err));
    }
  };

  return (
    <Modal label="Add to your library" className="w-[520px]" onClose={onClose}>
      <div className="flex items-start gap-3 px-5 pt-[18px]">
        <div className="flex-1">
          <h2 className="text-[15px] font-semibold tracking-[-0.01em]">Add to your library</h2>
          <p className="mt-[3px] text-[13px] text-ink-muted">A recording or a link; norvane transcribes the piano.</p>
        </div>
        <CloseButton onClick={onClose} />
      </div>
      <div className="flex flex-col gap-3.5 px-5 pt-[18px] pb-5">
        <button
          type="button"
          data-press="subtle"
          aria-label="Choose a file"
          className={`flex h-[168px] flex-col items-center justify-center gap-2.5 rounded-[10px] border border-dashed bg-[oklch(0.16_0.01_285)] ${
            dragging ? "border-left-hand" : "border-[oklch(0.38_0.016_285)] hover:border-ink-faint"
          }`}
          onClick={() => void browse()}
        >
          <span className="flex gap-1.5">
            <FileMusic size={26} strokeWidth={1.5} className="text-left-hand" />
            <AudioLines size={26} strokeWidth={1.5} className="text-right-hand" />
          </span>
          <span className="text-sm font-medium">Drop an audio or MIDI file</span>
          <span className="text-[13px] text-ink-muted">
            or <span className="text-ink-faint underline underline-offset-[3px]">browse</span> ·{" "}
            {[...audioExtensions, "mid"].join(" ")}
          </span>
        </button>
        <div className="flex items-center gap-2.5 text-xs text-ink-faint">
          <div className="h-px flex-1 bg-line" />
          or paste a link
          <div className="h-px flex-1 bg-line" />
        </div>
        <div className="flex h-11 items-center gap-2.5 rounded-[10px] border border-line bg-bg-overlay pr-1.5 pl-3 focus-within:border-brand/60 focus-within:ring-3 focus-within:ring-[oklch(0.7_0.19_300/0.15)]">
          <Link size={15} className="shrink-0 text-ink-faint" />
          <input
            ref={input}
            type="text"
            spellCheck={false}
            aria-label="Link"
            placeholder="https://www.youtube.com/watch?v=…"
            value={link}
            onChange={(e) => setLink(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void submit();
            }}
            className="min-w-0 flex-1 bg-transparent text-sm outline-none placeholder:text-ink-faint"
          />
          <button
            type="button"
            disabled={link.trim() === ""}
            className="flex h-8 items-center gap-1.5 rounded-[7px] bg-brand px-3 text-[13px] font-medium text-bg disabled:opacity-40"
            onClick={() => void submit()}
          >
            Transcribe
            <CornerDownLeft size={13} />
          </button>
        </div>
        {error !== null && <p className="text-xs text-right-hand">{error}</p>}
      </div>
    </Modal>
  );
}
