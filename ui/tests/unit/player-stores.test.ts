// The playback store's clock and settings, the editor store, and the edit keys.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { createMockCore, type MockControls } from "../../src/mock/core";
import {
  advancePlaybackClock,
  fingeringKey,
  fluidKey,
  readViewSetting,
  seekTo,
  setFingerNumbers,
  setPlaybackTime,
  syncPlaybackClock,
  unloadSongFromPlayer,
  usePlaybackStore,
} from "../../src/stores/playback";
import { deleteSelection, editSelection, selectNotes, undoSongEdit, useEditorStore } from "../../src/stores/editor";
import { editKeyAction } from "../../src/views/shortcuts";
import { micTooltip, midiTooltip } from "../../src/views/InputSelector";
import type { PlayerState } from "../../src/types";

let controls: MockControls;
const initial = usePlaybackStore.getState();
beforeEach(() => {
  const core = createMockCore();
  window.norvane = core.shell;
  controls = core.controls;
  usePlaybackStore.setState({ ...initial, pressed: new Set() }, true);
  useEditorStore.setState({ selected: new Set(), hoverPitch: null, hoverAt: 0, preview: null, fingerPicker: null });
});

const state = (fields: Partial<PlayerState>): PlayerState => ({
  songId: "s",
  positionMs: 0,
  durationMs: 10_000,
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
  ...fields,
});
const store = () => usePlaybackStore.getState();

describe("playback clock", () => {
  it("a paused state sets the time at once and stops the clock", () => {
    syncPlaybackClock(state({ positionMs: 2500 }), 1000);
    expect(store()).toMatchObject({ currentTime: 2.5, duration: 10, isPlaying: false, clockOffset: null });
    advancePlaybackClock(5000);
    expect(store().currentTime).toBe(2.5);
  });

  it.each([
    ["a near state at the same speed nudges the offset", { positionMs: 1020 }, 1, 0 + 20 * 0.04],
    ["a state 100 ms off replaces it", { positionMs: 1100 }, 1, 100],
    ["a state at another speed replaces it", { positionMs: 510, speed: 0.5 }, 1, 510 - 1000 * 0.5],
  ])("%s", (_, next, __, offset) => {
    syncPlaybackClock(state({ playing: true, positionMs: 1000 }), 1000); // offset 0
    expect(store().clockOffset).toBe(0);
    syncPlaybackClock(state({ playing: true, ...next }), 1000);
    expect(store().clockOffset).toBeCloseTo(offset, 9);
  });

  it("a transport waiting at a chord holds the time where the player stands", () => {
    syncPlaybackClock(state({ playing: true, positionMs: 1000 }), 0);
    advancePlaybackClock(600);
    expect(store().currentTime).toBeCloseTo(1.6, 9);
    syncPlaybackClock(state({ playing: true, positionMs: 1200, waitingLeft: 3 }), 700);
    advancePlaybackClock(2000);
    expect(store()).toMatchObject({ currentTime: 1.2, clockOffset: null, isPlaying: true });
  });

  it("the first playing state after a paused one takes its offset outright", () => {
    syncPlaybackClock(state({ positionMs: 1000 }), 0);
    syncPlaybackClock(state({ playing: true, positionMs: 1000 }), 500);
    expect(store().clockOffset).toBe(500);
    expect(store().currentTime).toBe(1); // the frame loop moves it, not the state
  });

  it("frames move the time, never beyond the end, and write only changes", () => {
    syncPlaybackClock(state({ playing: true, positionMs: 9000, speed: 2 }), 1000); // offset 7000
    advancePlaybackClock(1250);
    expect(store().currentTime).toBe(9.5);
    advancePlaybackClock(2000);
    expect(store().currentTime).toBe(10);
    const writes = vi.fn();
    const unsubscribe = usePlaybackStore.subscribe(writes);
    advancePlaybackClock(3000);
    expect(writes).not.toHaveBeenCalled();
    unsubscribe();
  });

  it("keeps the pressed set while its keys stay", () => {
    syncPlaybackClock(state({ pressed: [60, 64] }));
    const held = store().pressed;
    syncPlaybackClock(state({ pressed: [64, 60] }));
    expect(store().pressed).toBe(held);
    syncPlaybackClock(state({ pressed: [60] }));
    expect(store().pressed).not.toBe(held);
    expect([...store().pressed]).toEqual([60]);
  });

  it.each([
    [-3, 10, 0],
    [4.5, 10, 4.5],
    [12, 10, 10],
    [3, 0, 0],
  ])("seekTo(%f) with duration %f seeks to %f", async (target, durationS, expected) => {
    usePlaybackStore.setState({ duration: durationS });
    await seekTo(target);
    expect(store().currentTime).toBe(expected);
    expect(controls.calls).toEqual([{ command: "player_seek", args: { ms: expected * 1000 } }]);
  });

  it("setPlaybackTime restarts the clock while playing", () => {
    usePlaybackStore.setState({ isPlaying: true, speed: 0.5 });
    setPlaybackTime(3, 2000);
    expect(store()).toMatchObject({ currentTime: 3, clockOffset: 3000 - 1000 });
  });

  it("unloading keeps speed, source, wait flags and settings", async () => {
    syncPlaybackClock(state({ playing: true, speed: 0.5, source: "recording", waitLeft: false, pressed: [60] }));
    usePlaybackStore.setState({ fingering: true, leftChords: [{ time: 0, notes: [] }] });
    await unloadSongFromPlayer();
    expect(store()).toMatchObject({
      songId: null,
      isPlaying: false,
      speed: 0.5,
      source: "recording",
      waitLeft: false,
      fingering: true,
      leftChords: [],
    });
    expect(store().pressed.size).toBe(0);
  });
});

describe("view settings", () => {
  it.each([
    [fluidKey, null, true, true],
    [fingeringKey, null, false, false],
    [fluidKey, "off", true, false],
    [fingeringKey, "on", false, true],
    [fluidKey, "yes", true, false],
  ])("%s stored as %j (default %s) reads %s", (key, stored, fallback, value) => {
    window.localStorage.clear();
    if (stored !== null) window.localStorage.setItem(key, stored);
    expect(readViewSetting(key, fallback)).toBe(value);
  });

  it("writes on and off", () => {
    setFingerNumbers(true);
    expect(window.localStorage.getItem(fingeringKey)).toBe("on");
    expect(store().fingering).toBe(true);
    setFingerNumbers(false);
    expect(window.localStorage.getItem(fingeringKey)).toBe("off");
  });
});

describe("editor store", () => {
  const selected = () => [...useEditorStore.getState().selected];
  it("selects, toggles and edits in selection order", async () => {
    selectNotes([3, 1]);
    selectNotes([1, 7], true);
    expect(selected()).toEqual([3, 7]);
    editSelection("s", (ids) => ({ kind: "align", ids }));
    deleteSelection("s");
    expect(selected()).toEqual([]);
    editSelection("s", (ids) => ({ kind: "align", ids })); // nothing selected: nothing sent
    selectNotes([2]);
    undoSongEdit("s");
    expect(selected()).toEqual([]);
    expect(controls.calls).toEqual([
      { command: "edit_notes", args: { id: "s", op: { kind: "align", ids: [3, 7] } } },
      { command: "edit_notes", args: { id: "s", op: { kind: "delete", ids: [3, 7] } } },
      { command: "undo_edit", args: { id: "s" } },
    ]);
  });

  it("logs a failed edit to the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    controls.failNext("edit_notes", "no notes for song s");
    selectNotes([0]);
    editSelection("s", (ids) => ({ kind: "delete", ids }));
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("edit failed:", "no notes for song s"));
    error.mockRestore();
  });
});

describe("edit keys", () => {
  const press = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }> = {}) => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    ...mods,
  });
  const describeAction = (key: ReturnType<typeof press>, selected: number) => {
    const a = editKeyAction(key, selected);
    if (!a) return null;
    const what = a.action === "edit" ? a.op([4, 2]) : a.action;
    return { what, preventDefault: a.preventDefault, stop: a.stop };
  };
  it.each([
    [press("z", { ctrlKey: true }), 2, { what: "undo", preventDefault: true, stop: false }],
    [press("z", { metaKey: true }), 0, { what: "undo", preventDefault: true, stop: false }],
    [press("Z", { ctrlKey: true, shiftKey: true }), 1, { what: "redo", preventDefault: true, stop: false }],
    [press("Escape"), 0, { what: "clear", preventDefault: false, stop: false }],
    [press("Backspace"), 1, { what: "delete", preventDefault: true, stop: false }],
    [press("Delete"), 1, { what: "delete", preventDefault: true, stop: false }],
    [press("l"), 2, { what: { kind: "setHand", ids: [4, 2], left: true }, preventDefault: false, stop: false }],
    [press("R"), 2, { what: { kind: "setHand", ids: [4, 2], left: false }, preventDefault: false, stop: true }],
    [press("r"), 0, null],
    [press("a"), 1, null],
    [press("A"), 2, { what: { kind: "align", ids: [4, 2] }, preventDefault: false, stop: false }],
    [press("0"), 1, { what: { kind: "setFinger", ids: [4, 2], finger: 0 }, preventDefault: false, stop: false }],
    [press("5"), 1, { what: { kind: "setFinger", ids: [4, 2], finger: 5 }, preventDefault: false, stop: false }],
    [press("6"), 1, null],
    [press("3", { metaKey: true }), 1, null],
    [press("3", { ctrlKey: true }), 1, null],
    [press("ArrowUp"), 1, { what: { kind: "move", ids: [4, 2], deltaMs: 10, deltaPitch: 0 }, preventDefault: true, stop: false }],
    [press("ArrowUp", { shiftKey: true }), 1, { what: { kind: "move", ids: [4, 2], deltaMs: 100, deltaPitch: 0 }, preventDefault: true, stop: false }],
    [press("ArrowDown"), 1, { what: { kind: "move", ids: [4, 2], deltaMs: -10, deltaPitch: 0 }, preventDefault: true, stop: false }],
    [press("ArrowLeft", { shiftKey: true }), 1, { what: { kind: "move", ids: [4, 2], deltaMs: 0, deltaPitch: -10 }, preventDefault: true, stop: false }],
    [press("ArrowRight"), 1, { what: { kind: "move", ids: [4, 2], deltaMs: 0, deltaPitch: 1 }, preventDefault: true, stop: false }],
    [press("ArrowRight"), 0, null],
    [press("1"), 0, null],
    [press(" "), 3, null],
  ])("%j with %i selected", (key, selected, expected) => expect(describeAction(key, selected)).toEqual(expected));
});

describe("input tooltips", () => {
  it.each([
    [[], "No MIDI keyboard connected"],
    [["Digital Piano"], "MIDI: Digital Piano"],
    [["A", "B"], "MIDI: A, B"],
  ])("%j", (names, text) => expect(midiTooltip(names)).toBe(text));
  it.each([
    [undefined, "Listen to the piano through the microphone"],
    [{ on: false, device: null, error: null }, "Listen to the piano through the microphone"],
    [{ on: true, device: null, error: null }, "Microphone: default input"],
    [{ on: true, device: "USB Mic", error: null }, "Microphone: USB Mic"],
    [{ on: false, device: null, error: "no input device" }, "Microphone: no input device"],
  ])("%j", (status, text) => expect(micTooltip(status)).toBe(text));
});
