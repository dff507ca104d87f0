// Script time of one piano-roll frame with 2,000 notes in view (notes, finger badges, editor state), in
// headless chromium with software WebGL over the in-memory core: median, 95th and 99th percentile, with
// finger numbers off and on (goal: median under 2 ms, 99th percentile under 4 ms).
//
// The fluid layer is off. The song plays at a quarter speed, so every frame moves the roll, and the clock is put back to the first
// note whenever it passes the stretch in which all 2,000 notes are on screen (the notes lie within three
// seconds; the roll shows a little more). The roll times its own frame callback. Each case first runs a
// warm-up that is thrown away (shaders, badge pictures, the optimising compiler), then several rounds, each
// until it has enough frames or its time is up; it prints every round and all rounds together, so an
// unsteady figure shows as rounds that disagree. Software WebGL on a busy machine may draw only a few
// frames a second: the frame rate is printed, a 99th percentile that rests on fewer than 100 frames says
// so, and a round without a single frame ends the benchmark with an error.
// A device pixel ratio below 1 (the fourth argument) shrinks the canvases, and with them the software GPU's
// work per frame, but not the script's: a busy machine then still draws enough frames to measure.
// Run from ui/ after `npm ci`: node ../bench/ui/roll_frame.mjs [rounds] [frames per round] [seconds per round] [ratio]
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { cpus, loadavg, tmpdir } from "node:os";
import { launch, serve } from "../../ui/tests/browser/harness.mjs";

const rounds = Number(process.argv[2] ?? 3);
const framesPerRound = Number(process.argv[3] ?? 300);
const secondsPerRound = Number(process.argv[4] ?? 20);
const ratio = Number(process.argv[5] ?? 1);
const warmUpFrames = 5;
const warmUpSeconds = 60;
const notes = 2000;
const out = join(mkdtempSync(join(tmpdir(), "norvane-roll-bench-")), "dist");
execFileSync("npx", ["vite", "build", "--mode", "mock", "--outDir", out, "--emptyOutDir", "--logLevel", "warn"], { stdio: "inherit" });
const server = await serve(out);
const browser = await launch();
const page = await browser.context.newPage();
// The fluid layer behind the roll has a benchmark of its own (fluid_frame.mjs, which times the roll with it);
// here it is off, so the software GPU spends its time on the roll's frames.
await page.addInitScript(() => window.localStorage.setItem("norvane.fluid", "off"));
if (ratio !== 1) {
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Emulation.setDeviceMetricsOverride", { width: 1280, height: 800, deviceScaleFactor: ratio, mobile: false });
}
await page.goto(`${server.url}?dense=${notes}`);
await page.getByRole("button", { name: "Open Dense" }).click();
await page.getByLabel("Piano roll").waitFor();
// The roll shows 3.08 s of song time at 1280 × 800: from just before the first note (2 s) until the first
// notes end (2.4 s) every note is in view. The core stops at chords only while waiting is on.
const firstNoteMs = 1950;
const lastAllInViewMs = 2350;
await page.evaluate(async (from) => {
  const core = window.norvane;
  await core.invoke("player_set_wait", { hand: "left", on: false });
  await core.invoke("player_set_wait", { hand: "right", on: false });
  await core.invoke("player_set_speed", { speed: 0.25 });
  await core.invoke("player_seek", { ms: from });
  await core.invoke("player_toggle");
}, firstNoteMs);
const playing = await page.evaluate(() => window.norvane.invoke("player_state"));
if (!playing.playing) {
  console.error("roll frame benchmark: the song does not play");
  process.exit(1);
}
/** Puts the clock back to the first note once it passed the stretch with every note in view. */
const keepInView = () =>
  page.evaluate(
    async ([from, until]) => {
      const { positionMs } = await window.norvane.invoke("player_state");
      if (positionMs > until) await window.norvane.invoke("player_seek", { ms: from });
    },
    [firstNoteMs, lastAllInViewMs],
  );

const at = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
const figures = (times) => {
  const s = [...times].sort((a, b) => a - b);
  return { median: at(s, 0.5), p95: at(s, 0.95), p99: at(s, 0.99), max: s[s.length - 1] };
};
const line = (f) =>
  `median ${f.median.toFixed(2)} ms, 95th ${f.p95.toFixed(2)} ms, 99th ${f.p99.toFixed(2)} ms, max ${f.max.toFixed(2)} ms`;

/** Frames recorded until `count` are there or `seconds` have passed, with the seconds it took. */
async function collect(count, seconds) {
  await page.evaluate(() => window.__takeRollFrames());
  const started = Date.now();
  let times = [];
  while (times.length < count && Date.now() - started < seconds * 1000) {
    await page.waitForTimeout(250);
    await keepInView();
    times = times.concat(await page.evaluate(() => window.__takeRollFrames()));
  }
  return { times: times.slice(0, count), seconds: (Date.now() - started) / 1000 };
}

const results = [];
async function measure(what) {
  // Two seconds, and at least a few frames however slowly they come: the first frame with finger numbers
  // paints their texture.
  await collect(Infinity, 2);
  await collect(warmUpFrames, warmUpSeconds);
  const all = [];
  for (let r = 1; r <= rounds; r++) {
    const { times, seconds } = await collect(framesPerRound, secondsPerRound);
    if (times.length === 0) {
      console.error(`roll frame benchmark, ${what}, round ${r}: no frame drawn in ${seconds.toFixed(1)} s ` +
        `(load average ${loadavg()[0].toFixed(1)}); nothing to measure`);
      await browser.close();
      server.close();
      process.exit(1);
    }
    all.push(...times);
    console.log(`  ${what}, round ${r}: ${times.length} frames, ${(times.length / seconds).toFixed(1)} frames/s: ${line(figures(times))}`);
  }
  const f = figures(all);
  results.push({ what, frames: all.length, ...f });
}
await measure("finger numbers off");
await page.getByRole("button", { name: "More" }).click();
await page.getByRole("menuitem", { name: "Finger numbers" }).click();
await page.keyboard.press("Escape");
await measure("finger numbers on");
await browser.close();
server.close();

for (const r of results) {
  const met = r.median < 2 && r.p99 < 4 ? "goal met" : "goal not met";
  const few = r.frames < 100 ? "; the 99th percentile rests on fewer than 100 frames" : "";
  console.log(`roll frame script time, ${notes} notes in view, ${r.what}, ${r.frames} frames: ${line(r)} ` +
    `(goal: median under 2 ms, 99th under 4 ms: ${met}${few})`);
}
if (results.some((r) => !(r.median < 2 && r.p99 < 4))) process.exitCode = 1;
console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores; software WebGL (SwiftShader); ` +
  `device pixel ratio ${ratio}; playing at a quarter speed`);
