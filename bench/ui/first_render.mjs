// The interface's weight and start: the script and style sheet of the production build after gzip and
// Brotli, and the time from navigation start to the library's first render of 200 songs over the
// in-memory core in headless chromium (median, 90th and 95th percentile of several loads), next to the
// four demo songs alone so that a loaded machine shows as the same factor on both.
//
// The first render is the first screen of the grid in the page (before its frame's style and layout, for
// every size alike): every song when they all fit, else the tiles down to one that starts below the
// window's bottom edge (a long library draws the rest after that frame, so the time until every tile is
// there is printed too).
//
// Besides the wall time it prints where the time goes: when the script starts, when the page first commits
// and when the grid is there, and the renderer's main-thread CPU time until every tile is there, which a
// busy machine stretches far less than the wall time; and before the script, when the page, the style sheet
// and the last script are in (their compile and the modules' evaluation follow).
//
// The page loads as in the application's window: the browser runs bare (bare_browser.mjs), with no test
// driver's domains in the page, and nothing from the benchmark runs in the page while it loads but an
// observer that notes the times and then reports to the server; the figures are read only afterwards.
// Run from ui/ after `npm ci`: node ../bench/ui/first_render.mjs [loads]
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, mkdtempSync } from "node:fs";
import { join } from "node:path";
import { cpus, loadavg, tmpdir } from "node:os";
import { brotliCompressSync, gzipSync, constants } from "node:zlib";
import { chromiumArgs, chromiumPath, serve } from "../../ui/tests/browser/harness.mjs";
import { Browser } from "./bare_browser.mjs";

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
const signal = "/__bench/first-screen";
const allSignal = "/__bench/every-tile";
let heard = () => {};
const waitFor = (path) => new Promise((resolve) => (heard = (p) => p === path && resolve()));
const server = await serve(mock, { [signal]: () => heard(signal), [allSignal]: () => heard(allSignal) });
const browser = await Browser.start({ path: chromiumPath, args: chromiumArgs });

// Runs in the page before its own scripts. React announces each commit to a developer-tools hook when one is
// there; this one only notes the time. The page reports to the server only after the times are taken.
const observer = (n, signal, allSignal) => {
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
    // Noted before the check: the layout it asks for of a long library is work that a library of four
    // does only later, with its first frame, so it counts for neither.
    const now = performance.now();
    const cards = document.getElementsByClassName("song-card");
    const all = cards.length >= n;
    if (window.__firstRender === undefined && cards.length > 0 &&
        (all || cards[cards.length - 1].getBoundingClientRect().top >= window.innerHeight)) {
      window.__firstRender = now;
      navigator.sendBeacon(signal);
    }
    if (all) {
      window.__allTiles = now;
      observer.disconnect();
      navigator.sendBeacon(allSignal);
    }
  }).observe(document, { subtree: true, childList: true });
};

/** One fresh load showing `count` songs in a new tab: milliseconds from navigation start to the script's
 *  start, to the first commit, to the grid's first screen and to all `count` cards, and the main thread's
 *  CPU time until then. */
async function firstRender(count) {
  const tab = await browser.newTab();
  await tab.send("Page.addScriptToEvaluateOnNewDocument", {
    source: `(${observer})(${count}, ${JSON.stringify(signal)}, ${JSON.stringify(allSignal)});`,
  });
  await tab.send("Performance.enable", { timeDomain: "threadTicks" });
  const rendered = waitFor(allSignal);
  await tab.send("Page.navigate", { url: `${server.url}?songs=${count - demoSongs}` });
  await rendered;
  const { metrics } = await tab.send("Performance.getMetrics");
  const cpu = metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const [render, all, script, commit, load] = await tab.evaluate(() => {
    const script = performance.getEntriesByName("norvane:script-start")[0].startTime;
    // The files the page loads before its script runs (the lazily loaded chunks come later).
    const early = performance.getEntriesByType("resource").filter((r) => r.startTime < script);
    const last = (ext) => Math.max(...early.filter((r) => r.name.endsWith(ext)).map((r) => r.responseEnd));
    const page = performance.getEntriesByType("navigation")[0];
    return [window.__firstRender, window.__allTiles, script, window.__firstCommit, {
      page: page.responseEnd,
      asked: Math.min(...early.map((r) => r.startTime)),
      css: last(".css"),
      js: last(".js"),
      parsed: page.domInteractive,
    }];
  });
  await tab.close();
  return { render, all, script, commit, cpu, ...load };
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
      `90th percentile ${ms(at(r.map((x) => x.render), 0.9))}, 95th ${ms(at(r.map((x) => x.render), 0.95))} from navigation start`,
  );
  console.log(
    `    medians: script starts at ${ms(median("script"))}, first commit at ${ms(median("commit"))}, ` +
      `first screen ${ms(at(r.map((x) => x.render - x.commit), 0.5))} after the first commit, ` +
      `every tile at ${ms(median("all"))}; main-thread CPU until then ${ms(median("cpu"))}`,
  );
  console.log(
    `    before the script (medians): the page is in at ${ms(median("page"))}, its scripts and style sheet are ` +
      `asked for at ${ms(median("asked"))}, the style sheet is in at ${ms(median("css"))}, the last script at ` +
      `${ms(median("js"))}, the document is parsed at ${ms(median("parsed"))}; compiling and running the modules ` +
      `until the script starts takes ${ms(at(r.map((x) => x.script - x.js), 0.5))}`,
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
