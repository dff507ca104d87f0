// The interface's weight and start: the script and style sheet of the production build after gzip and
// Brotli, and the time from navigation start to the library's first render of 200 songs over the
// in-memory core in headless chromium (median and 90th percentile of several loads), next to the four demo
// songs alone so that a loaded machine shows as the same factor on both.
//
// Besides the wall time it prints where the time goes: when the script starts, when the page first commits
// (the empty library) and when the grid is there, and the renderer's main-thread CPU time up to that
// point, which a busy machine stretches far less than the wall time.
//
// Nothing from the benchmark runs in the page while it loads: the page announces its first render on the
// console, and the figures are read only afterwards (an evaluation during the load injects the driver's
// own script into the page's main thread and shows up in the figure).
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
const signal = "norvane-bench:first-render";

/** One fresh load showing `count` songs: milliseconds from navigation start to the script's start, to the
 *  first commit, to the grid of `count` cards, and the main thread's CPU time until then. */
async function firstRender(count) {
  const page = await browser.context.newPage();
  await page.addInitScript(
    ([n, signal]) => {
      // React announces each commit to a developer-tools hook when one is there; this one only notes the time.
      window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
        supportsFiber: true,
        renderers: new Map(),
        inject: () => 1,
        checkDCE() {},
        onScheduleFiberRoot() {},
        onCommitFiberUnmount() {},
        onPostCommitFiberRoot() {},
        onCommitFiberRoot() {
          window.__firstCommit ??= performance.now();
        },
      };
      new MutationObserver((_, observer) => {
        if (document.getElementsByClassName("song-card").length >= n) {
          window.__firstRender = performance.now();
          observer.disconnect();
          console.log(signal);
        }
      }).observe(document, { subtree: true, childList: true });
    },
    [count, signal],
  );
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const rendered = page.waitForEvent("console", { predicate: (m) => m.text() === signal, timeout: 60_000 });
  await page.goto(`${server.url}?songs=${count - demoSongs}`, { waitUntil: "commit" });
  await rendered;
  const { metrics } = await cdp.send("Performance.getMetrics");
  const cpu = metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const [render, script, commit] = await page.evaluate(() => [
    window.__firstRender,
    performance.getEntriesByName("norvane:script-start")[0].startTime,
    window.__firstCommit,
  ]);
  await page.close();
  return { render, script, commit, cpu };
}
const at = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))];
const runs = { [songs]: [], [demoSongs]: [] };
// One load of each first, not counted: the server, the browser and the disk cache warm up.
for (const count of [songs, demoSongs]) await firstRender(count);
for (let i = 0; i < loads; i++) {
  // Alternate the two sizes so that both see the same machine.
  for (const count of [songs, demoSongs]) runs[count].push(await firstRender(count));
}
const ms = (v) => `${v.toFixed(1)} ms`;
for (const count of [songs, demoSongs]) {
  const r = runs[count];
  const median = (key) => at(r.map((x) => x[key]), 0.5);
  console.log(
    `first library render, ${String(count).padStart(3)} songs, ${loads} loads: median ${ms(median("render"))}, ` +
      `90th percentile ${ms(at(r.map((x) => x.render), 0.9))} from navigation start; main-thread CPU ${ms(median("cpu"))}`,
  );
  console.log(
    `    medians: script starts at ${ms(median("script"))}, first commit at ${ms(median("commit"))}, ` +
      `grid ${ms(at(r.map((x) => x.render - x.commit), 0.5))} after the first commit`,
  );
}
const median = at(runs[songs].map((r) => r.render), 0.5);
const ratio = median / at(runs[demoSongs].map((r) => r.render), 0.5);
console.log(`200 songs take ${ratio.toFixed(2)} x the time of 4 (goal: 200 songs under 150 ms); ` +
  `load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores`);
await browser.close();
server.close();
if (!(median < 150)) {
  console.log("goal NOT met: 200 songs under 150 ms");
  process.exitCode = 1;
}
