// The interface's copy of the core's update state, plus whether a transient result was hidden.
import { create } from "zustand";
import { updaterApi } from "../api/commands";
import { backendEvents } from "../api/events";
import type { UpdatePhase, UpdateState } from "../types";

interface UpdateStoreState {
  phase: UpdatePhase;
  updatedTo: string | null;
  dismissed: boolean;
}

export const initialUpdateState: UpdateStoreState = { phase: { kind: "idle" }, updatedTo: null, dismissed: false };

export const useUpdateStore = create<UpdateStoreState>(() => ({ ...initialUpdateState }));

export function applyUpdateState(next: UpdateState): void {
  useUpdateStore.setState((s) => {
    const updatedTo = next.updatedTo ?? null;
    const changed = JSON.stringify(next.phase) !== JSON.stringify(s.phase) || updatedTo !== s.updatedTo;
    return { phase: next.phase, updatedTo, dismissed: changed ? false : s.dismissed };
  });
}

export function dismissUpdateStatus(): void {
  useUpdateStore.setState({ dismissed: true });
}

export function clearUpdatedTo(): void {
  useUpdateStore.setState({ updatedTo: null });
}

/** Subscribes before it reads, so no phase change between the two is lost. The read is not awaited by
 *  start-up; its failure reaches the core through the page's rejection hook. */
export async function initUpdateStore(): Promise<void> {
  await backendEvents.onUpdaterState(applyUpdateState);
  applyUpdateState(await updaterApi.state());
}
