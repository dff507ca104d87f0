// Work that can wait until the page has drawn and has nothing else to do.

/** Runs `task` once the page is idle (or after a short delay where the browser cannot say when it is);
 *  the returned function cancels it. */
export function whenIdle(task: () => void): () => void {
  if (typeof window.requestIdleCallback === "function") {
    const id = window.requestIdleCallback(task, { timeout: 2000 });
    return () => window.cancelIdleCallback(id);
  }
  const id = window.setTimeout(task, 200);
  return () => window.clearTimeout(id);
}
