// Script time per animation frame of the piano roll and of the fluid layer, in milliseconds, for the frame
// benchmarks. Every loop of one frame gets the same timestamp, so a frame's entries add up by timestamp.
const size = 4096;

class Ring {
  private readonly times = new Float64Array(size);
  private count = 0;

  push(ms: number): void {
    this.times[this.count++ % size] = ms;
  }

  /** The recorded times, oldest first, and a fresh start. */
  take(): number[] {
    const n = Math.min(this.count, size);
    const start = this.count > size ? this.count % size : 0;
    const out = Array.from({ length: n }, (_, i) => this.times[(start + i) % size]!);
    this.count = 0;
    return out;
  }
}

export type FrameLayer = "roll" | "fluid";
const rings = { roll: new Ring(), fluid: new Ring(), total: new Ring() };
let frameTime = -1;
const open = { roll: 0, fluid: 0 };

function closeFrame(): void {
  if (frameTime < 0) return;
  rings.roll.push(open.roll);
  rings.fluid.push(open.fluid);
  rings.total.push(open.roll + open.fluid);
  open.roll = open.fluid = 0;
}

export function recordFrame(layer: FrameLayer, timestamp: number, ms: number): void {
  if (timestamp !== frameTime) {
    closeFrame();
    frameTime = timestamp;
  }
  open[layer] += ms;
}

/** The roll's script time of every frame since the last take. */
export function takeRollFrames(): number[] {
  return takeFrameStats().roll;
}

/** Per frame since the last take: the roll's, the fluid layer's and their summed script time. */
export function takeFrameStats(): { roll: number[]; fluid: number[]; total: number[] } {
  frameTime = -1;
  open.roll = open.fluid = 0;
  return { roll: rings.roll.take(), fluid: rings.fluid.take(), total: rings.total.take() };
}
