// First root of the interface: the name, the version and the library's songs.
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";

type Song = { id: string; title: string; sourceLabel: string };

// The page-side interface the desktop shell injects before this script runs.
const shell = (window as unknown as { norvane: any }).norvane;

async function listSongs(): Promise<Song[]> {
  // The core answers "state not managed" until its start-up has handed the state over.
  for (let attempt = 0; ; attempt++) {
    try {
      return (await shell.invoke("list_songs", { filter: "" })) as Song[];
    } catch (e) {
      if (attempt >= 20 || !String(e).includes("state not managed")) throw e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

function App() {
  const [version, setVersion] = useState("");
  const [songs, setSongs] = useState<Song[]>([]);
  useEffect(() => {
    shell.version().then(setVersion);
    const load = () => listSongs().then(setSongs).catch((e) => console.error(e));
    load();
    const unlisten = shell.listen("db:invalidated", load);
    return () => {
      unlisten.then((f: () => void) => f());
    };
  }, []);
  return (
    <main className="min-h-screen p-8 font-sans">
      <h1 className="text-3xl font-semibold" data-testid="name">norvane</h1>
      <p className="text-ink-muted" data-testid="version">{version}</p>
      <ul className="mt-6 space-y-2" data-testid="songs">
        {songs.map((s) => (
          <li key={s.id} className="text-lg">
            {s.title} <span className="text-ink-muted">{s.sourceLabel}</span>
          </li>
        ))}
      </ul>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
