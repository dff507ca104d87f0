// Work put off until the page has drawn: it runs once, after the frame, or after the limit when the page
// draws no frames (a hidden window), and never once cancelled.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { afterNextPaint, paintWaitLimitMs } from "../../src/lib/idle";

describe("afterNextPaint", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] }));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it.each([
    { name: "a frame is drawn", frames: true, cancel: false, notBefore: 16, by: 17 },
    { name: "no frame comes", frames: false, cancel: false, notBefore: paintWaitLimitMs - 1, by: paintWaitLimitMs },
    { name: "it was cancelled", frames: true, cancel: true, notBefore: 10 * paintWaitLimitMs, by: null },
  ])("when $name", ({ frames, cancel, notBefore, by }) => {
    if (!frames) vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    const task = vi.fn();
    const stop = afterNextPaint(task);
    if (cancel) stop();
    vi.advanceTimersByTime(notBefore);
    // Only a task of its own after the frame: never inside the frame's callbacks.
    if (frames && !cancel) expect(task).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    if (by === null) {
      expect(task).not.toHaveBeenCalled();
      return;
    }
    expect(task).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(10 * paintWaitLimitMs);
    expect(task).toHaveBeenCalledTimes(1);
  });
});
