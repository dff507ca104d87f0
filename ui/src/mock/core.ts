// An in-memory core behind `window.norvane`, for the browser tests, the benchmarks and working on the page
// in a plain browser: the demo songs, imports that pass through their stages, the player's state, settings.
// `window.__mock` lets a test steer it (events, failures, dialog answers, a larger library).
import type { DragDropPayload, NorvaneShell, ShellEvent, Unlisten } from "../shell";
import type {
  ApiDevice,
  EditOp,
  ApiInfo,
  Domain,
  EditState,
  ImportProgress,
  MicStatus,
  Note,
  PlayerState,
  SongListing,
  SongNotesReply,
  UpdateState,
} from "../types";

export const demoTitles = [
  ["bach-prelude-c", "Prelude in C major, BWV 846 (bars 1-19)"],
  ["fur-elise", "Für Elise, WoO 59 (opening section)"],
  ["minuet-g", "Minuet in G major, BWV Anh. 114"],
  ["gymnopedie-1", "Gymnopédie No. 1 (bars 1-16)"],
] as const;

const allDomains: Domain[] = ["songs", "song-notes", "midi-inputs", "mic", "api", "api-devices", "telemetry"];
const leadInMs = 2000;
const fileDropEvent = "norvane://file-drop";

interface MockSong {
  listing: SongListing;
  /** The notes document, made when first asked for (a large library starts quickly). */
  notes: SongNotesReply | null | (() => SongNotesReply);
}

export interface MockControls {
  /** Every command the page sent, in order, with its arguments. */
  calls: { command: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
  /** The next call of the command fails with the text. */
  failNext(command: string, text: string): void;
  /** Commands that use the core's state fail with "state not managed" for this many calls. */
  notManagedFor(calls: number): void;
  /** What the next open or save dialog answers (null: cancelled). */
  dialogAnswer: string | null;
  /** Milliseconds between two import stages. */
  stageMs: number;
  addSongs(count: number): void;
  /** The MIDI keyboards the core reports as connected. */
  setMidiInputs(names: string[]): void;
  dragDrop(payload: DragDropPayload): void;
  /** A paired device names itself through its handshake (and is seen now). */
  nameDevice(id: string, name: string): void;
  /** Sets what `api_info` reports of the LAN listener. */
  setLan(lan: ApiInfo["lan"]): void;
}

function demoNotes(seed: number): SongNotesReply {
  const notes: Note[] = [];
  for (let i = 0; i < 48; i++) {
    const time = leadInMs + i * 250;
    notes.push({ time, duration: 230, note: 60 + ((i * 7 + seed) % 24), left: false, velocity: 64, finger: 0 });
    if (i % 4 === 0) notes.push({ time, duration: 900, note: 36 + ((i + seed) % 12), left: true, velocity: 56, finger: 0 });
  }
  notes.sort((a, b) => a.time - b.time || a.note - b.note);
  return { notes, pedals: [], offsetMs: leadInMs, chords: chordLists(notes) };
}

function chordLists(notes: Note[]): SongNotesReply["chords"] {
  const group = (hand: Note[]) => {
    const chords: { time: number; notes: Note[] }[] = [];
    for (const n of hand) {
      const last = chords[chords.length - 1];
      if (last && n.time - last.time < 31) last.notes.push({ ...n, time: last.time });
      else chords.push({ time: n.time, notes: [n] });
    }
    return chords;
  };
  return { left: group(notes.filter((n) => n.left)), right: group(notes.filter((n) => !n.left)) };
}

/** One note edit, as the core applies it to a song's notes. */
function applyEdit(notes: Note[], op: EditOp): Note[] {
  const next = notes.map((n) => ({ ...n }));
  const ids = "ids" in op ? new Set(op.ids) : new Set<number>();
  const each = (f: (n: Note) => void) => next.forEach((n, i) => ids.has(i) && f(n));
  switch (op.kind) {
    case "move":
      each((n) => {
        n.time = Math.max(0, n.time + op.deltaMs);
        n.note = Math.min(108, Math.max(21, n.note + op.deltaPitch));
      });
      return next;
    case "resize":
      each((n) => (n.duration = Math.max(10, n.duration + op.deltaMs)));
      return next;
    case "delete":
      return next.filter((_, i) => !ids.has(i));
    case "setHand":
      each((n) => (n.left = op.left));
      return next;
    case "setFinger":
      each((n) => {
        n.finger = op.finger;
        if (op.finger > 0) n.fingerFixed = true;
        else delete n.fingerFixed;
      });
      return next;
    case "align": {
      const first = Math.min(...next.filter((_, i) => ids.has(i)).map((n) => n.time));
      each((n) => (n.time = first));
      return next;
    }
    case "add":
      return [...next, { time: op.time, duration: op.duration, note: op.note, left: op.left, velocity: 80, finger: 0 }];
  }
}

function endOf(notes: SongNotesReply | null): number {
  return notes ? Math.max(0, ...notes.notes.map((n) => n.time + n.duration)) : 0;
}

function listing(fields: Partial<SongListing> & { id: string; title: string }): SongListing {
  return {
    sourceKind: "file",
    source: "",
    audioPath: null,
    thumbnailPath: null,
    durationMs: null,
    status: "ready",
    error: null,
    progress: null,
    sourceLabel: "Upload",
    ...fields,
    // Made only when the caller gives none: a library of hundreds would make each twice at start-up.
    createdAt: fields.createdAt ?? new Date().toISOString(),
  };
}

function sourceLabel(kind: string, source: string): string {
  if (kind === "midi") return "MIDI";
  if (kind === "bundled") return "Bundled";
  if (kind !== "url") return "Upload";
  try {
    return new URL(source).host.replace(/^(www\.)+/, "") || "Link";
  } catch {
    return "Link";
  }
}

export function createMockCore(initialSongs = 0, denseNotes = 0): { shell: NorvaneShell; controls: MockControls } {
  const listeners = new Map<string, Set<(e: ShellEvent<unknown>) => void>>();
  const songs = new Map<string, MockSong>();
  const failures = new Map<string, string>();
  let notManaged = 0;
  let clock = Date.parse("2026-01-01T00:00:00Z");
  let telemetry = true;
  const mic: MicStatus = { on: false, device: null, error: null };
  let updater: UpdateState = { phase: { kind: "idle" }, updatedTo: null };
  let maximized = false;
  let midiInputs: string[] = [];
  const devices: ApiDevice[] = [];
  const api: ApiInfo = {
    baseUrl: "http://127.0.0.1:47129",
    mcpUrl: "http://127.0.0.1:47129/mcp",
    token: "qnv_" + "0123456789abcdef".repeat(4),
    lan: { enabled: false, port: null, host: null, fingerprint: null },
  };
  const player: PlayerState = {
    songId: null,
    positionMs: 0,
    durationMs: 0,
    playing: false,
    speed: 1,
    source: "piano",
    waitLeft: true,
    waitRight: true,
    leftIndex: 0,
    rightIndex: 0,
    waitingLeft: null,
    waitingRight: null,
    pressed: [],
  };
  const edits = new Map<string, { undo: SongNotesReply[]; redo: SongNotesReply[] }>();
  const historyOf = (id: string) => {
    const h = edits.get(id) ?? { undo: [], redo: [] };
    edits.set(id, h);
    return h;
  };
  const editState = (id: string): EditState => ({
    canUndo: (edits.get(id)?.undo.length ?? 0) > 0,
    canRedo: (edits.get(id)?.redo.length ?? 0) > 0,
  });
  const setNotes = (id: string, notes: Note[]) => {
    const song = songs.get(id);
    if (!song) return;
    notes.sort((a, b) => a.time - b.time || a.note - b.note);
    song.notes = { notes, pedals: [], offsetMs: leadInMs, chords: chordLists(notes) };
  };
  const stepHistory = (id: string, way: "undo" | "redo"): EditState => {
    const h = historyOf(id);
    const current = songNotes(id);
    const target = h[way].pop();
    if (target && current) {
      h[way === "undo" ? "redo" : "undo"].push(current);
      songs.get(id)!.notes = target;
    }
    invalidate("song-notes");
    return editState(id);
  };

  const awaiting = { left: new Set<number>(), right: new Set<number>() };
  const loadedChords = () => (player.songId ? songNotes(player.songId)?.chords : undefined);
  const emit = (event: string, payload: unknown) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
  };
  const invalidate = (...domains: Domain[]) => emit("db:invalidated", { domains });
  const publish = () => emit("player:state", { ...player, pressed: [...player.pressed] });
  const nextCreatedAt = () => new Date((clock += 1000)).toISOString();
  const newId = () => crypto.randomUUID();

  const addSong = (song: MockSong) => songs.set(song.listing.id, song);
  // Every demo piece lasts as long; the notes themselves are made when first asked for.
  const demoDurationMs = endOf(demoNotes(0));
  // Oldest first, so the first demo piece is the newest and lists on top.
  [...demoTitles].reverse().forEach(([id, title], i) => {
    addSong({
      listing: listing({
        id: `bundled-${id}`,
        title,
        sourceKind: "bundled",
        source: title,
        sourceLabel: "Bundled",
        durationMs: demoDurationMs,
        createdAt: nextCreatedAt(),
      }),
      notes: () => demoNotes(i),
    });
  });
  const addSongs = (count: number) => {
    const durationMs = demoDurationMs;
    for (let i = 0; i < count; i++) {
      addSong({
        listing: listing({ id: newId(), title: `Practice piece ${i + 1}`, durationMs, createdAt: nextCreatedAt() }),
        notes: () => demoNotes(i),
      });
    }
  };
  addSongs(initialSongs);
  if (denseNotes > 0) {
    // Chords of several notes every few milliseconds: `denseNotes` notes within three seconds of the start.
    const notes: Note[] = [];
    for (let i = 0; i < denseNotes; i++) {
      const time = leadInMs + Math.floor((i * 3000) / denseNotes);
      notes.push({ time, duration: 400, note: 21 + ((i * 13) % 88), left: i % 2 === 0, velocity: 64, finger: 1 + (i % 5) });
    }
    notes.sort((a, b) => a.time - b.time || a.note - b.note);
    addSong({
      listing: listing({ id: "dense", title: "Dense", durationMs: endOf({ notes } as SongNotesReply), createdAt: nextCreatedAt() }),
      notes: { notes, pedals: [], offsetMs: leadInMs, chords: chordLists(notes) },
    });
  }


  const controls: MockControls = {
    calls: [],
    emit,
    failNext: (command, text) => failures.set(command, text),
    notManagedFor: (calls) => {
      notManaged = calls;
    },
    dialogAnswer: "/home/user/Music/Recording.mp3",
    stageMs: 300,
    addSongs: (count) => {
      addSongs(count);
      invalidate("songs");
    },
    setMidiInputs: (names) => {
      midiInputs = [...names];
      invalidate("midi-inputs");
    },
    dragDrop: (payload) => emit(fileDropEvent, payload),
    nameDevice: (id, name) => {
      const device = devices.find((d) => d.id === id);
      if (!device) return;
      device.name = name;
      device.lastSeenAt = new Date().toISOString();
      invalidate("api-devices");
    },
    setLan: (lan) => {
      api.lan = { ...lan };
      invalidate("api");
    },
  };

  /** Walks a new song through its import stages, one every `stageMs`, then makes it ready or failed. */
  const runImport = (id: string, stages: ImportProgress[], outcome: { title?: string; error?: string }) => {
    let step = 0;
    const tick = () => {
      const song = songs.get(id);
      if (!song) return; // deleted while it ran
      if (step < stages.length) {
        song.listing = { ...song.listing, progress: stages[step++]! };
        invalidate("songs");
        window.setTimeout(tick, controls.stageMs);
        return;
      }
      if (outcome.error !== undefined) {
        song.listing = { ...song.listing, status: "failed", error: outcome.error, progress: null };
      } else {
        const notes = demoNotes(songs.size);
        song.notes = notes;
        song.listing = {
          ...song.listing,
          title: outcome.title ?? song.listing.title,
          status: "ready",
          progress: null,
          durationMs: endOf(notes),
        };
      }
      invalidate("songs", "song-notes");
    };
    window.setTimeout(tick, controls.stageMs);
  };

  const transcribing = (total: number): ImportProgress[] =>
    Array.from({ length: total + 1 }, (_, done) => ({ stage: "transcribing", done, total }));

  const startImport = (kind: string, source: string, title: string, stages: ImportProgress[], error?: string) => {
    const id = newId();
    addSong({
      listing: listing({
        id,
        title,
        sourceKind: kind,
        source,
        sourceLabel: sourceLabel(kind, source),
        status: "importing",
        createdAt: nextCreatedAt(),
      }),
      notes: null,
    });
    invalidate("songs");
    runImport(id, stages, error === undefined ? { title: title || "Imported recording" } : { error });
    return id;
  };

  const songNotes = (id: string): SongNotesReply | null => {
    const song = songs.get(id);
    if (typeof song?.notes === "function") song.notes = song.notes();
    return song?.notes ?? null;
  };

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    list_songs: ({ filter }) => {
      const f = String(filter ?? "").toLowerCase();
      return [...songs.values()]
        .map((s) => s.listing)
        .filter((s) => s.title.toLowerCase().includes(f))
        // Newest first; the timestamps are all of one ISO form, so their code units order them (and the
        // first locale comparison of a page would load collation data the core never needs).
        .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
    },
    get_song_notes: ({ id }) => songNotes(String(id)),
    import_file: ({ path }) => {
      const file = String(path).split("/").pop() ?? "";
      const dot = file.lastIndexOf(".");
      const ext = dot > 0 ? file.slice(dot + 1).toLowerCase() : "";
      const title = (dot > 0 ? file.slice(0, dot) : file) || "Untitled";
      if (ext === "mid" || ext === "midi") return startImport("midi", String(path), title, [{ stage: "decoding", done: 0, total: 1 }]);
      const error = ext === "txt" ? `decode ${String(path)}: Invalid data found when processing input` : undefined;
      return startImport("file", String(path), title, [{ stage: "decoding", done: 0, total: 1 }, ...transcribing(3)], error);
    },
    import_url: ({ url }) => {
      let parsed: URL;
      try {
        parsed = new URL(String(url));
      } catch {
        throw "That is not a link";
      }
      if (parsed.protocol !== "http:" && parsed.protocol !== "https:") throw "Only http and https links can be imported";
      const stages = [
        { stage: "fetching", done: 0, total: 1 },
        { stage: "downloading", done: 0, total: 1 },
        { stage: "decoding", done: 0, total: 1 },
        ...transcribing(4),
      ];
      // A host named "fail..." stands for a link the download tool cannot fetch.
      const error = parsed.hostname.startsWith("fail")
        ? `download failed: ERROR: Unable to download webpage: HTTP Error 404: Not Found`
        : undefined;
      return startImport("url", parsed.href, "", error ? stages.slice(0, 2) : stages, error);
    },
    delete_song: ({ id }) => {
      songs.delete(String(id));
      edits.delete(String(id));
      invalidate("songs", "song-notes");
      return null;
    },
    export_midi: ({ id }) => {
      if (!songNotes(String(id))) throw `no notes for song ${String(id)}`;
      return null;
    },
    edit_notes: ({ id, op }) => {
      const song = String(id);
      const before = songNotes(song);
      if (!before) throw `no notes for song ${song}`;
      const history = historyOf(song);
      history.undo.push(before);
      history.redo = [];
      setNotes(song, applyEdit(before.notes, op as EditOp));
      invalidate("song-notes");
      return editState(song);
    },
    undo_edit: ({ id }) => stepHistory(String(id), "undo"),
    redo_edit: ({ id }) => stepHistory(String(id), "redo"),
    edit_state: ({ id }) => editState(String(id)),
    player_load: ({ id }) => {
      const notes = songNotes(String(id));
      if (!notes) throw `no notes for song ${String(id)}`;
      Object.assign(player, {
        songId: String(id),
        positionMs: 0,
        durationMs: endOf(notes),
        playing: false,
        leftIndex: 0,
        rightIndex: 0,
        waitingLeft: null,
        waitingRight: null,
      });
      invalidate("song-notes");
      publish();
      return null;
    },
    player_unload: () => {
      Object.assign(player, { songId: null, positionMs: 0, durationMs: 0, playing: false });
      publish();
      return null;
    },
    player_state: () => ({ ...player }),
    player_toggle: () => {
      if (!player.playing) {
        if (player.waitingLeft !== null) player.leftIndex = player.waitingLeft + 1;
        if (player.waitingRight !== null) player.rightIndex = player.waitingRight + 1;
        player.waitingLeft = player.waitingRight = null;
      }
      player.playing = !player.playing;
      if (player.playing && (player.positionMs ?? 0) >= player.durationMs) player.positionMs = 0;
      publish();
      return null;
    },
    player_pause: () => {
      player.playing = false;
      publish();
      return null;
    },
    player_restart: () => {
      Object.assign(player, { playing: false, positionMs: 0, leftIndex: 0, rightIndex: 0, waitingLeft: null, waitingRight: null });
      publish();
      return null;
    },
    player_seek: ({ ms }) => {
      player.positionMs = Math.max(0, Math.min(Number(ms), player.durationMs));
      const chords = loadedChords();
      const firstFrom = (list: { time: number }[] = []) => {
        const i = list.findIndex((c) => c.time >= (player.positionMs ?? 0));
        return i < 0 ? list.length : i;
      };
      player.leftIndex = firstFrom(chords?.left);
      player.rightIndex = firstFrom(chords?.right);
      player.waitingLeft = player.waitingRight = null;
      publish();
      return null;
    },
    player_set_speed: ({ speed }) => {
      player.speed = Math.max(0.1, Math.min(Number(speed), 2));
      publish();
      return null;
    },
    player_set_source: ({ source }) => {
      if (source !== "piano" && source !== "recording") throw `invalid args \`source\` for command \`player_set_source\``;
      player.source = source;
      publish();
      return null;
    },
    player_set_wait: ({ hand, on }) => {
      if (hand === "left") player.waitLeft = Boolean(on);
      else player.waitRight = Boolean(on);
      if (!on && hand === "left") player.waitingLeft = null;
      if (!on && hand === "right") player.waitingRight = null;
      publish();
      return null;
    },
    player_press: ({ note }) => {
      if (!player.pressed.includes(Number(note))) player.pressed.push(Number(note));
      for (const h of ["left", "right"] as const) {
        const waiting = h === "left" ? player.waitingLeft : player.waitingRight;
        if (waiting === null) continue;
        awaiting[h].delete(Number(note));
        if (awaiting[h].size > 0) continue;
        if (h === "left") {
          player.waitingLeft = null;
          player.leftIndex++;
        } else {
          player.waitingRight = null;
          player.rightIndex++;
        }
      }
      publish();
      return null;
    },
    player_release: ({ note }) => {
      player.pressed = player.pressed.filter((n) => n !== Number(note));
      publish();
      return null;
    },
    player_preview: () => null,
    list_midi_inputs: () => ({ connected: [...midiInputs] }),
    mic_state: () => ({ ...mic }),
    set_mic: ({ on }) => {
      mic.on = Boolean(on);
      invalidate("mic");
      return null;
    },
    telemetry_enabled: () => telemetry,
    telemetry_set_enabled: ({ on }) => {
      telemetry = Boolean(on);
      invalidate("telemetry");
      return null;
    },
    window_minimize: () => null,
    window_toggle_maximize: () => {
      maximized = !maximized;
      emit("window:maximized", maximized);
      return null;
    },
    window_close: () => null,
    window_is_maximized: () => maximized,
    open_logs: () => "/home/user/.local/state/app.norvane.desktop/logs",
    client_error: () => null,
    api_info: () => structuredClone(api),
    api_set_lan: ({ on }) => {
      api.lan = on
        ? { enabled: true, port: 47139, host: "192.168.1.20", fingerprint: "ab".repeat(32) }
        : { enabled: false, port: null, host: null, fingerprint: null };
      invalidate("api");
      return structuredClone(api);
    },
    api_pair_device: () => {
      if (api.lan.port === null) throw "Switch on local network access before pairing";
      const deviceId = newId();
      devices.push({ id: deviceId, name: null, createdAt: new Date().toISOString(), lastSeenAt: null });
      invalidate("api-devices");
      const payload = JSON.stringify({
        fingerprint: api.lan.fingerprint,
        host: api.lan.host,
        name: "studio",
        port: api.lan.port,
        protocolVersion: 1,
        service: "_norvane._tcp.local.",
        token: "qnv_" + deviceId.replace(/-/g, "").padEnd(64, "0"),
        v: 1,
      });
      const svg =
        '<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="243" ' +
        'height="243" viewBox="0 0 243 243" shape-rendering="crispEdges"><rect x="0" y="0" width="243" height="243" ' +
        'fill="#fff"/><path fill="#000" d="M108 108h27v27H108V108"/></svg>';
      return { deviceId, svg, payload };
    },
    api_list_devices: () => structuredClone(devices),
    api_revoke_device: ({ id }) => {
      const i = devices.findIndex((d) => d.id === id);
      if (i >= 0) devices.splice(i, 1);
      invalidate("api-devices");
      return null;
    },
    updater_state: () => structuredClone(updater),
    updater_install: () => null,
  };

  // The real core keeps the update state the events carry; so does the mock.
  const setUpdater = (e: ShellEvent<unknown>) => {
    updater = e.payload as UpdateState;
  };
  listeners.set("updater:state", new Set([setUpdater]));

  // While playing, the position moves and the state is published every 33 ms, as the player does.
  // With wait mode, the transport stops at the next chord of each waited hand until its keys were pressed.
  window.setInterval(() => {
    if (!player.playing || player.waitingLeft !== null || player.waitingRight !== null) return;
    const chords = loadedChords();
    const from = player.positionMs ?? 0;
    let to = Math.min(player.durationMs, from + 33 * player.speed);
    const next = (hand: "left" | "right") => chords?.[hand][hand === "left" ? player.leftIndex : player.rightIndex];
    const waited = (["left", "right"] as const).filter((h) => (h === "left" ? player.waitLeft : player.waitRight));
    const stops = waited.map((h) => next(h)?.time).filter((t): t is number => t !== undefined && t <= to);
    if (stops.length > 0) {
      to = Math.min(...stops);
      for (const h of waited) {
        const chord = next(h);
        if (chord && chord.time - to <= 10) {
          if (h === "left") player.waitingLeft = player.leftIndex;
          else player.waitingRight = player.rightIndex;
          awaiting[h] = new Set(chord.notes.map((n) => n.note));
        }
      }
    }
    // Chords of hands not waited for, and chords passed, move each hand's next index on.
    for (const h of ["left", "right"] as const) {
      const list = chords?.[h] ?? [];
      const key = h === "left" ? "leftIndex" : "rightIndex";
      const waiting = h === "left" ? player.waitingLeft : player.waitingRight;
      while (waiting === null && player[key] < list.length && list[player[key]]!.time < to) player[key]++;
    }
    player.positionMs = to;
    if (to >= player.durationMs) player.playing = false;
    publish();
  }, 33);

  const shell: NorvaneShell = {
    invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      controls.calls.push({ command, args });
      return new Promise<T>((resolve, reject) => {
        window.setTimeout(() => {
          const failure = failures.get(command);
          if (failure !== undefined) {
            failures.delete(command);
            return reject(failure);
          }
          if (notManaged > 0 && command !== "client_error") {
            notManaged--;
            return reject(`state not managed for field \`state\` on command \`${command}\`. You must call \`.manage()\` before using this command`);
          }
          const body = commands[command];
          if (!body) return reject(`Command ${command} not found`);
          try {
            resolve(body(args) as T);
          } catch (err) {
            reject(err);
          }
        }, 0);
      });
    },
    listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const h = handler as (e: ShellEvent<unknown>) => void;
      set.add(h);
      return Promise.resolve(() => set.delete(h));
    },
    onFileDrop(handler: (event: DragDropPayload) => void): Promise<Unlisten> {
      return shell.listen<DragDropPayload>(fileDropEvent, (e) => handler(e.payload));
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    dialog: {
      open: async (options) => {
        controls.calls.push({ command: "dialog.open", args: { ...options } });
        return controls.dialogAnswer;
      },
      save: async (options) => {
        controls.calls.push({ command: "dialog.save", args: { ...options } });
        return controls.dialogAnswer;
      },
    },
    version: async () => "0.1.5",
  };
  return { shell, controls };
}

declare global {
  interface Window {
    __mock?: MockControls;
    __takeRollFrames?: () => number[];
    __takeFrameStats?: () => { roll: number[]; fluid: number[]; total: number[] };
  }
}

/** Puts the mock behind `window.norvane`; "?songs=N" adds N songs to the demo pieces, and "?boot=N" makes
 *  the first N commands fail as they do before the core's setup is done, which then announces every domain. */
export function installMockCore(): void {
  const params = new URLSearchParams(window.location.search);
  const { shell, controls } = createMockCore(Number(params.get("songs") ?? 0), Number(params.get("dense") ?? 0));
  window.norvane = shell;
  window.__mock = controls;
  const boot = Number(params.get("boot") ?? 0);
  if (boot > 0) {
    controls.notManagedFor(boot);
    window.setTimeout(() => controls.emit("db:invalidated", { domains: allDomains }), 1500);
  }
}
