// The one cache of command results. Results never go stale by time; they are refetched only when
// "db:invalidated" names their domain (or a component using them mounts anew).
import { QueryClient, useQuery, type QueryKey } from "@tanstack/react-query";
import { apiCommands, editApi, libraryApi, micApi, midiApi, telemetryApi } from "./commands";
import { backendEvents } from "./events";
import type { Domain } from "../types";

export const queryKeys = {
  songs: (filter: string) => ["songs", filter] as const,
  songNotes: (id: string) => ["song-notes", id] as const,
  editState: (id: string) => ["edit-state", id] as const,
  midiInputs: ["midi-inputs"] as const,
  mic: ["mic"] as const,
  api: ["api"] as const,
  apiDevices: ["api-devices"] as const,
  telemetry: ["telemetry"] as const,
};

/** Until its setup hands over the state, the core answers with this text; such a query is retried. */
const stateNotManaged = "state not managed";
export const maxStateRetries = 20;
export const stateRetryDelayMs = 500;

export function isStateNotManaged(failureCount: number, error: unknown): boolean {
  return String(error).includes(stateNotManaged) && failureCount < maxStateRetries;
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: Infinity,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        retry: isStateNotManaged,
        retryDelay: stateRetryDelayMs,
        // Answers come from this machine; never wait for a network to appear.
        networkMode: "always",
      },
      mutations: { networkMode: "always" },
    },
  });
}

/** Marks out of date every query whose key begins with a named domain; "song-notes" also reaches the edit
 *  states, since every edit, undo and redo changes the notes. Mounted users refetch at once. */
export function invalidateDomains(client: QueryClient, domains: readonly Domain[] | readonly string[]): void {
  for (const domain of domains) {
    void client.invalidateQueries({ queryKey: [domain] as QueryKey });
    if (domain === "song-notes") void client.invalidateQueries({ queryKey: ["edit-state"] });
  }
}

export function installInvalidation(client: QueryClient): Promise<() => void> {
  return backendEvents.onInvalidated((domains) => invalidateDomains(client, domains));
}

const songsQuery = (filter: string) => ({ queryKey: queryKeys.songs(filter), queryFn: () => libraryApi.list(filter) });

/** Asks for the unfiltered library at start-up, so the core answers while the page renders its first
 *  (empty) frame instead of after it; the library view's query then finds the answer under way or there. */
export function prefetchLibrary(client: QueryClient): Promise<void> {
  return client.prefetchQuery(songsQuery(""));
}

export const useSongs = (filter: string) => useQuery(songsQuery(filter)).data;
export const useSongNotes = (id: string) =>
  useQuery({ queryKey: queryKeys.songNotes(id), queryFn: () => libraryApi.notes(id) }).data;
export const useEditState = (id: string) =>
  useQuery({ queryKey: queryKeys.editState(id), queryFn: () => editApi.state(id) }).data;
export const useMidiInputs = () => useQuery({ queryKey: queryKeys.midiInputs, queryFn: midiApi.inputs }).data;
export const useMic = () => useQuery({ queryKey: queryKeys.mic, queryFn: micApi.state }).data;
export const useApiInfo = () => useQuery({ queryKey: queryKeys.api, queryFn: apiCommands.info }).data;
export const useApiDevices = () =>
  useQuery({ queryKey: queryKeys.apiDevices, queryFn: apiCommands.devices }).data;
export const useTelemetryEnabled = () =>
  useQuery({ queryKey: queryKeys.telemetry, queryFn: telemetryApi.enabled }).data;
