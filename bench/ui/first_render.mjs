// The interface's weight and start: the script and style sheet of the production build after gzip and
// Brotli, and the time from navigation start to the library's first render of 200 songs over the
// in-memory core in headless chromium (median and 90th percentile of several loads).
// Run from ui/ after `npm ci`: node ../bench/ui/first_render.mjs [loads]
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, mkdtempSync } from "node:fs";
import { join } from "node:path";
import { cpus, loadavg, tmpdir } from "node:os";
import { brotliCompressSync, gzipSync, constants } from "node:zlib";
import { launch, serve } from "../../ui/tests/browser/harness.mjs";

const loads = Number(process.argv[2] ?? 20);
const songs = 200;
const demoSongs = 4;
const work = mkdtempSync(join(tmpdir(), "norvane-ui-bench-"));
const build = (mode, out) =>
  execFileSync("npx", ["vite", "build", "--mode", mode, "--outDir", out, "--emptyOutDir", "--logLevel", "warn"], {
    stdio: "inherit",
  });

const prod = join(work, "dist");
build("production", prod);
const kb = (n) => (n / 1024).toFixed(1).padStart(7);
console.log("file                               plain KiB   gzip KiB  brotli KiB");
for (const name of readdirSync(join(prod, "assets")).filter((f) => /\.(js|css)$/.test(f))) {
  const bytes = readFileSync(join(prod, "assets", name));
  const gz = gzipSync(bytes, { level: 9 }).length;
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`${name.padEnd(34)} ${kb(bytes.length)}    ${kb(gz)}     ${kb(br)}`);
}

const mock = join(work, "dist-mock");
build("mock", mock);
const server = await serve(mock);
const browser = await launch();
/** Milliseconds from navigation start, and from the script's start, to the first render of `count` songs. */
async function firstRender(count) {
  const page = await browser.context.newPage();
  await page.addInitScript((n) => {
    new MutationObserver((_, observer) => {
      if (document.querySelectorAll(".song-card").length >= n) {
        window.__firstRender = performance.now();
        observer.disconnect();
      }
    }).observe(document, { subtree: true, childList: true });
  }, count);
  await page.goto(`${server.url}?songs=${count - demoSongs}`);
  await page.waitForFunction(() => window.__firstRender !== undefined);
  const times = await page.evaluate(() => [
    window.__firstRender,
    window.__firstRender - performance.getEntriesByName("norvane:script-start")[0].startTime,
  ]);
  await page.close();
  return times;
}
const at = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))];
const runs = { [songs]: [], [demoSongs]: [] };
for (let i = 0; i < loads; i++) {
  // Alternate the two sizes so that both see the same machine.
  for (const count of [songs, demoSongs]) runs[count].push(await firstRender(count));
}
for (const count of [songs, demoSongs]) {
  const nav = runs[count].map((r) => r[0]);
  const script = runs[count].map((r) => r[1]);
  console.log(`first library render, ${String(count).padStart(3)} songs, ${loads} loads: median ${at(nav, 0.5).toFixed(1)} ms, ` +
    `90th percentile ${at(nav, 0.9).toFixed(1)} ms from navigation start; from the script's start ${at(script, 0.5).toFixed(1)} ms`);
}
const median = at(runs[songs].map((r) => r[0]), 0.5);
const ratio = median / at(runs[demoSongs].map((r) => r[0]), 0.5);
console.log(`200 songs take ${ratio.toFixed(2)} x the time of 4 (goal: 200 songs under 150 ms); ` +
  `load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores`);
await browser.close();
server.close();
if (median >= 150) {
  console.log("goal NOT met: 200 songs under 150 ms");
  process.exitCode = 1;
}
