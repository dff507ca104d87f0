// Script time of the last roll frames, in milliseconds, for the frame benchmark.
const size = 4096;
const times = new Float64Array(size);
let count = 0;

export function recordRollFrame(ms: number): void {
  times[count++ % size] = ms;
}

/** The recorded times, oldest first, and a fresh start. */
export function takeRollFrames(): number[] {
  const n = Math.min(count, size);
  const start = count > size ? count % size : 0;
  const out = Array.from({ length: n }, (_, i) => times[(start + i) % size]!);
  count = 0;
  return out;
}
