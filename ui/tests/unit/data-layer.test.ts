// The data layer: query keys, invalidation by domain, the retry rule while the core starts, the update store.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QueryObserver, type QueryClient } from "@tanstack/react-query";
import {
  createQueryClient,
  installInvalidation,
  invalidateDomains,
  isStateNotManaged,
  prefetchLibrary,
  queryKeys,
} from "../../src/api/queries";
import { createMockCore } from "../../src/mock/core";
import {
  applyUpdateState,
  clearUpdatedTo,
  dismissUpdateStatus,
  initialUpdateState,
  initUpdateStore,
  useUpdateStore,
} from "../../src/stores/update";
import type { NorvaneShell, ShellEvent } from "../../src/shell";
import type { UpdateState } from "../../src/types";

describe("queryKeys", () => {
  it.each([
    [queryKeys.songs(""), ["songs", ""]],
    [queryKeys.songs(" Bach"), ["songs", " Bach"]],
    [queryKeys.songNotes("a"), ["song-notes", "a"]],
    [queryKeys.editState("a"), ["edit-state", "a"]],
    [queryKeys.midiInputs, ["midi-inputs"]],
    [queryKeys.mic, ["mic"]],
    [queryKeys.api, ["api"]],
    [queryKeys.apiDevices, ["api-devices"]],
    [queryKeys.telemetry, ["telemetry"]],
  ])("%j", (key, expected) => expect(key).toEqual(expected));
});

describe("invalidation by domain", () => {
  const keys = [
    queryKeys.songs(""),
    queryKeys.songs("bach"),
    queryKeys.songNotes("s1"),
    queryKeys.songNotes("s2"),
    queryKeys.editState("s1"),
    queryKeys.mic,
    queryKeys.api,
    queryKeys.apiDevices,
    queryKeys.telemetry,
  ];
  const filled = () => {
    const client = createQueryClient();
    for (const key of keys) client.setQueryData(key, 1);
    return client;
  };
  const invalidated = (client: QueryClient) =>
    keys.filter((key) => client.getQueryState(key)?.isInvalidated).map((key) => key.join("/"));

  it.each([
    [["songs"], ["songs/", "songs/bach"]],
    [["song-notes"], ["song-notes/s1", "song-notes/s2", "edit-state/s1"]],
    [["api"], ["api"]],
    [["api-devices"], ["api-devices"]],
    [["telemetry", "mic"], ["mic", "telemetry"]],
    [["unknown"], []],
    [["edit"], []],
    [[], []],
  ])("%j marks %j", (domains, expected) => {
    const client = filled();
    invalidateDomains(client, domains);
    expect(invalidated(client)).toEqual(expected);
  });

  it("follows db:invalidated and refetches what is observed", async () => {
    const { shell, controls } = createMockCore();
    window.norvane = shell;
    const client = createQueryClient();
    await installInvalidation(client);
    const observer = new QueryObserver(client, {
      queryKey: queryKeys.telemetry,
      queryFn: () => shell.invoke<boolean>("telemetry_enabled"),
    });
    const seen: unknown[] = [];
    const unsubscribe = observer.subscribe((r) => {
      if (r.data !== undefined && r.data !== seen[seen.length - 1]) seen.push(r.data);
    });
    await vi.waitFor(() => expect(seen).toEqual([true]));
    await shell.invoke("telemetry_set_enabled", { on: false });
    await vi.waitFor(() => expect(seen).toEqual([true, false]));
    const sent = controls.calls.filter((c) => c.command === "telemetry_enabled").length;
    controls.emit("db:invalidated", { domains: ["songs"] });
    await new Promise((r) => setTimeout(r, 20));
    expect(controls.calls.filter((c) => c.command === "telemetry_enabled").length).toBe(sent);
    unsubscribe();
  });
});

describe("the library list asked for at start-up", () => {
  it("is sent once and is the answer the library's query shows", async () => {
    const { shell, controls } = createMockCore(2);
    window.norvane = shell;
    const client = createQueryClient();
    const prefetched = prefetchLibrary(client);
    // The view mounts while the answer is still on its way.
    const observer = new QueryObserver<unknown[]>(client, {
      queryKey: queryKeys.songs(""),
      queryFn: () => Promise.reject(new Error("the view must not ask again")),
    });
    const seen: unknown[][] = [];
    const unsubscribe = observer.subscribe((r) => {
      if (r.data) seen.push(r.data);
    });
    await prefetched;
    await vi.waitFor(() => expect(seen.map((list) => list.length)).toEqual([6]));
    expect(controls.calls.filter((c) => c.command === "list_songs")).toEqual([{ command: "list_songs", args: { filter: "" } }]);
    unsubscribe();
  });
});

describe("retry while the core's state is not managed", () => {
  it.each([
    [0, "state not managed for field `state` on command `list_songs`", true],
    [19, "state not managed for field `hub` on command `mic_state`", true],
    [20, "state not managed for field `state` on command `list_songs`", false],
    [0, "database is locked", false],
    [0, "That is not a link", false],
  ])("after %i failures, %j retries: %s", (failures, error, expected) =>
    expect(isStateNotManaged(failures, error)).toBe(expected));

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["state not managed for field `state` on command `list_songs`", 21, 20 * 500],
    ["no notes for song x", 1, 0],
  ])("a query failing with %j is sent %i times over %i ms", async (error, attempts, spanMs) => {
    const client = createQueryClient();
    const times: number[] = [];
    const fetched = client
      .fetchQuery({
        queryKey: queryKeys.songs(""),
        queryFn: () => {
          times.push(Date.now());
          return Promise.reject(error);
        },
      })
      .catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(await fetched).toBe(error);
    expect(times.length).toBe(attempts);
    expect(times[times.length - 1]! - times[0]!).toBe(spanMs);
    expect(client.getQueryData(queryKeys.songs(""))).toBeUndefined();
  });

  it("a query that starts before the core is ready ends with its answer", async () => {
    const { shell, controls } = createMockCore();
    controls.notManagedFor(3);
    const client = createQueryClient();
    const songs = client.fetchQuery({ queryKey: queryKeys.songs(""), queryFn: () => shell.invoke<unknown[]>("list_songs", { filter: "" }) });
    await vi.advanceTimersByTimeAsync(2000);
    expect((await songs).length).toBe(4);
    expect(controls.calls.length).toBe(4);
  });
});

describe("UpdateStore", () => {
  beforeEach(() => useUpdateStore.setState({ ...initialUpdateState }));
  const ready: UpdateState = { phase: { kind: "ready", version: "0.2.0", canInstallSilently: true }, updatedTo: null };

  it.each<[string, UpdateState, boolean]>([
    ["the same state keeps dismissed", ready, true],
    ["a phase with other fields clears it", { ...ready, phase: { ...ready.phase, canInstallSilently: false } as UpdateState["phase"] }, false],
    ["another phase clears it", { phase: { kind: "failed", message: "offline" }, updatedTo: null }, false],
    ["another updatedTo clears it", { ...ready, updatedTo: "0.1.5" }, false],
  ])("%s", (_, next, dismissed) => {
    applyUpdateState(ready);
    dismissUpdateStatus();
    applyUpdateState(next);
    expect(useUpdateStore.getState()).toEqual({ phase: next.phase, updatedTo: next.updatedTo, dismissed });
  });

  it("clearUpdatedTo keeps the phase", () => {
    applyUpdateState({ phase: { kind: "idle" }, updatedTo: "0.1.5" });
    clearUpdatedTo();
    expect(useUpdateStore.getState()).toEqual({ phase: { kind: "idle" }, updatedTo: null, dismissed: false });
  });

  it("subscribes before it reads, and a late answer is applied over an earlier event", async () => {
    const order: string[] = [];
    let handler: ((e: ShellEvent<UpdateState>) => void) | undefined;
    let answer: ((s: UpdateState) => void) | undefined;
    window.norvane = {
      listen: (event: string, h: (e: ShellEvent<UpdateState>) => void) => {
        order.push(`listen ${event}`);
        handler = h;
        return Promise.resolve(() => undefined);
      },
      invoke: (command: string) => {
        order.push(command);
        return new Promise((resolve) => (answer = resolve as (s: UpdateState) => void));
      },
    } as unknown as NorvaneShell;
    const done = initUpdateStore();
    await vi.waitFor(() => expect(order).toEqual(["listen updater:state", "updater_state"]));
    handler!({ event: "updater:state", payload: { phase: { kind: "downloading", version: "0.2.0" }, updatedTo: null } });
    expect(useUpdateStore.getState().phase.kind).toBe("downloading");
    answer!(ready);
    await done;
    expect(useUpdateStore.getState().phase).toEqual(ready.phase);
  });
});
