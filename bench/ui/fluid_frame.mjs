// Script time and GPU command time per frame of the piano roll together with the fluid layer (simulation,
// emitter and particles) while a song plays, at 1280 × 800 in headless chromium with software WebGL over the
// in-memory core: medians and 99th percentiles.
// GPU command time is how long a one-pixel readPixels waits on every WebGL context after each animation-frame
// callback (chromium's gl.finish() does not wait), so the commands a frame issued are done before the next
// callback runs and are not counted as script time. The timer-query extension is no help here: software WebGL
// answers it with noise.
// Run from ui/ after `npm ci`: node ../bench/ui/fluid_frame.mjs [seconds]
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { cpus, loadavg, tmpdir } from "node:os";
import { launch, serve } from "../../ui/tests/browser/harness.mjs";

const seconds = Number(process.argv[2] ?? 5);
const out = join(mkdtempSync(join(tmpdir(), "norvane-fluid-bench-")), "dist");
execFileSync("npx", ["vite", "build", "--mode", "mock", "--outDir", out, "--emptyOutDir", "--logLevel", "warn"], { stdio: "inherit" });
const server = await serve(out);
const browser = await launch();
const page = await browser.context.newPage();
await page.addInitScript(() => {
  const contexts = [];
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    const context = getContext.call(this, kind, ...rest);
    if (context && kind.startsWith("webgl") && !contexts.includes(context)) contexts.push(context);
    return context;
  };
  const raf = window.requestAnimationFrame.bind(window);
  let frames = [];
  let frameTime = -1;
  let waited = 0;
  const pixel = new Uint8Array(4);
  window.requestAnimationFrame = (callback) =>
    raf((t) => {
      callback(t);
      const started = performance.now();
      for (const c of contexts) c.readPixels(0, 0, 1, 1, c.RGBA, c.UNSIGNED_BYTE, pixel);
      if (t !== frameTime) {
        if (frameTime >= 0) frames.push(waited);
        frameTime = t;
        waited = 0;
      }
      waited += performance.now() - started;
    });
  window.__takeGpuFrames = () => {
    const taken = frames;
    frames = [];
    frameTime = -1;
    waited = 0;
    return taken;
  };
});
await page.goto(server.url);
const title = "Für Elise, WoO 59 (opening section)";
await page.getByRole("button", { name: `Open ${title}` }).click();
await page.getByLabel("Piano roll").waitFor();
for (const hand of ["left", "right"]) await page.evaluate((h) => window.norvane.invoke("player_set_wait", { hand: h, on: false }), hand);
const size = await page.locator("canvas[data-layer=fluid]").evaluate((c) => `${c.width} × ${c.height}`);
await page.getByRole("button", { name: "Play", exact: true }).click();

const at = (times, q) => times[Math.min(times.length - 1, Math.floor(q * times.length))] ?? NaN;
const line = (what, times) => {
  const sorted = [...times].sort((a, b) => a - b);
  return `${what}: median ${at(sorted, 0.5).toFixed(2)} ms, 99th percentile ${at(sorted, 0.99).toFixed(2)} ms`;
};
const measure = async (what) => {
  await page.evaluate(() => (window.__takeFrameStats(), window.__takeGpuFrames()));
  await page.waitForTimeout(seconds * 1000);
  const stats = await page.evaluate(() => window.__takeFrameStats());
  const gpu = await page.evaluate(() => window.__takeGpuFrames());
  const playing = await page.evaluate(() => window.norvane.invoke("player_state").then((s) => s.playing));
  console.log(`${what}: "${title}" ${playing ? "playing" : "(it ended during the run)"}, window 1280 × 800, ` +
    `fluid canvas ${size}, ${stats.total.length} frames in ${seconds} s`);
  console.log(line("  script time, piano roll and fluid layer together (goal: median under 4 ms)", stats.total));
  console.log(line("  script time, piano roll with particles", stats.roll));
  console.log(line("  script time, fluid layer (emitter and simulation loop)", stats.fluid));
  console.log(line("  GPU command time, both canvases", gpu));
  if (!(at([...stats.total].sort((a, b) => a - b), 0.5) < 4)) missed.push(`${what}: median script time under 4 ms`);
};
const missed = [];
// Software WebGL compiles each shader on first use: leave it time before measuring.
await page.waitForTimeout(3000);
await measure("fluid effect on");
await page.getByRole("button", { name: "More" }).click();
await page.getByRole("menuitem", { name: "Fluid effect" }).click();
await page.keyboard.press("Escape");
await page.waitForTimeout(500);
await measure("fluid effect off (the roll alone)");
await browser.close();
server.close();
console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores; software WebGL (SwiftShader)`);
for (const goal of missed) console.log(`goal NOT met: ${goal}`);
if (missed.length > 0) process.exitCode = 1;
