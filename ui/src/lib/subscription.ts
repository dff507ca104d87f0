// Event registrations resolve later than a component may unmount: remove each once it has resolved.
import { useEffect } from "react";
import type { Unlisten } from "../shell";

export function releaseWhenResolved(registration: Promise<Unlisten>): () => void {
  let released = false;
  let unlisten: Unlisten | null = null;
  registration.then((fn) => {
    if (released) fn();
    else unlisten = fn;
  });
  return () => {
    released = true;
    unlisten?.();
  };
}

/** Keeps a subscription for as long as the component is mounted. */
export function useSubscription(subscribe: () => Promise<Unlisten>): void {
  useEffect(() => releaseWhenResolved(subscribe()), []); // eslint-disable-line react-hooks/exhaustive-deps
}
