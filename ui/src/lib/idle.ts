// Work that can wait until the page has drawn, or until it has nothing else to do.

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

/** A hidden page draws no frames; work waiting for one runs after this long all the same. */
export const paintWaitLimitMs = 250;

/** Runs `task` in a task of its own after the next frame is drawn, so that frame does not wait for it (or
 *  after `paintWaitLimitMs` when no frame comes); the returned function cancels it. */
export function afterNextPaint(task: () => void): () => void {
  let timer: number | undefined;
  const cancel = () => {
    window.cancelAnimationFrame(frame);
    window.clearTimeout(timer);
    window.clearTimeout(limit);
  };
  const run = () => {
    cancel();
    task();
  };
  const frame = window.requestAnimationFrame(() => {
    window.clearTimeout(limit);
    timer = window.setTimeout(run, 0);
  });
  const limit = window.setTimeout(run, paintWaitLimitMs);
  return cancel;
}
