// Script time of one piano-roll frame with 2,000 notes in view (notes, finger badges, editor state), in
// headless chromium with software WebGL over the in-memory core: median and 99th percentile.
// Run from ui/ after `npm ci`: node ../bench/ui/roll_frame.mjs [seconds]
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { cpus, loadavg, tmpdir } from "node:os";
import { launch, serve } from "../../ui/tests/browser/harness.mjs";

const seconds = Number(process.argv[2] ?? 5);
const notes = 2000;
const out = join(mkdtempSync(join(tmpdir(), "norvane-roll-bench-")), "dist");
execFileSync("npx", ["vite", "build", "--mode", "mock", "--outDir", out, "--emptyOutDir", "--logLevel", "warn"], { stdio: "inherit" });
const server = await serve(out);
const browser = await launch();
const page = await browser.context.newPage();
await page.goto(`${server.url}?dense=${notes}`);
await page.getByRole("button", { name: "Open Dense" }).click();
await page.getByLabel("Piano roll").waitFor();
// The clock at the first note, so all of them are in view and drawn.
await page.evaluate(() => window.norvane.invoke("player_seek", { ms: 2000 }));
const at = (times, q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const measure = async (what) => {
  await page.waitForTimeout(500);
  await page.evaluate(() => window.__takeRollFrames());
  await page.waitForTimeout(seconds * 1000);
  const times = (await page.evaluate(() => window.__takeRollFrames())).sort((a, b) => a - b);
  console.log(`roll frame script time, ${notes} notes in view, ${what}, ${times.length} frames: ` +
    `median ${at(times, 0.5).toFixed(2)} ms, 99th percentile ${at(times, 0.99).toFixed(2)} ms (goal: under 2 and 4 ms)`);
  if (!(at(times, 0.5) < 2 && at(times, 0.99) < 4)) missed.push(`${what}: median under 2 ms and 99th percentile under 4 ms`);
};
const missed = [];
await measure("finger numbers off");
await page.getByRole("button", { name: "More" }).click();
await page.getByRole("menuitem", { name: "Finger numbers" }).click();
await page.keyboard.press("Escape");
await measure("finger numbers on");
await browser.close();
server.close();
console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores; software WebGL (SwiftShader)`);
for (const goal of missed) console.log(`goal NOT met: ${goal}`);
if (missed.length > 0) process.exitCode = 1;
