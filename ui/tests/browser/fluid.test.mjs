// The fluid layer behind the piano roll, in software WebGL: smoke rises from the keys a playing song sounds,
// particles burst from pressed keys, and a page without WebGL for the layer keeps the roll working.
import { it } from "node:test";
import assert from "node:assert/strict";
import { keyColumn, useBrowser } from "./harness.mjs";

const song = { id: "bundled-fur-elise", title: "Für Elise, WoO 59 (opening section)" };
const env = useBrowser();

// The column centre of a key on a roll `width` wide.
function keyCentre(pitch, width) {
  const { x, width: w } = keyColumn(pitch, width);
  return x + w / 2;
}

/** Per 2-pixel column over the bottom `band` rows of a canvas, as it shows over black: the brightest channel sum,
 *  and in `warm` the largest excess of red over blue of a pixel with red above 120 (gold, not the bluish haze).
 *  Read in an animation frame after the canvas's own loops drew it, before it is handed to the screen. */
function bottomBand(page, selector, band) {
  return page.evaluate(
    ([query, rows]) =>
      new Promise((resolve) =>
        requestAnimationFrame(() => {
          const source = document.querySelector(query);
          const c = document.createElement("canvas");
          c.width = source.width;
          c.height = source.height;
          const ctx = c.getContext("2d");
          ctx.fillStyle = "black";
          ctx.fillRect(0, 0, c.width, c.height);
          ctx.drawImage(source, 0, 0);
          const { data } = ctx.getImageData(0, c.height - rows, c.width, rows);
          const out = [];
          out.warm = [];
          for (let x = 0; x < c.width; x += 2) {
            let best = 0;
            let warm = 0;
            for (let y = 0; y < rows; y++) {
              const o = (y * c.width + x) * 4;
              best = Math.max(best, data[o] + data[o + 1] + data[o + 2]);
              if (data[o] > 120) warm = Math.max(warm, data[o] - data[o + 2]);
            }
            out.push(best);
            out.warm.push(warm);
          }
          resolve({ bright: out, warm: out.warm });
        }),
      ),
    [selector, band],
  );
}

/** Opens the song with waiting off, so the transport runs through it. */
async function openSong(page) {
  await page.goto(env.server.url);
  await page.getByRole("button", { name: `Open ${song.title}` }).click();
  await page.getByLabel("Piano roll").waitFor();
  for (const hand of ["left", "right"]) {
    await page.evaluate((h) => window.norvane.invoke("player_set_wait", { hand: h, on: false }), hand);
  }
}

const fluidCanvas = "canvas[data-layer=fluid]";
const noteCanvas = 'canvas[aria-label="Piano roll"]';
const lit = ({ bright }) => bright.map((v, i) => [2 * i, v]).filter(([, v]) => v > 90);

it("draws changing smoke where the sounding keys are while a song plays, and particles from a pressed key", async () => {
  const page = await env.browser.context.newPage();
  const complaints = [];
  page.on("console", (m) => ["error", "warning"].includes(m.type()) && complaints.push(m.text()));
  page.on("pageerror", (e) => complaints.push(String(e)));
  await openSong(page);
  const width = await page.locator(fluidCanvas).evaluate((c) => c.width);
  const band = Math.round(0.12 * (await page.locator(fluidCanvas).evaluate((c) => c.height)));
  assert.deepEqual(lit(await bottomBand(page, fluidCanvas, band)), [], "nothing before playing");

  await page.getByRole("button", { name: "Play", exact: true }).click();
  let first = { bright: [] };
  for (const end = Date.now() + 15_000; lit(first).length < 3 && Date.now() < end; ) {
    await page.waitForTimeout(100);
    first = await bottomBand(page, fluidCanvas, band);
  }
  const { positionMs } = await page.evaluate(() => window.norvane.invoke("player_state"));
  await page.waitForTimeout(250);
  const second = await bottomBand(page, fluidCanvas, band);

  const { notes } = await page.evaluate((id) => window.norvane.invoke("get_song_notes", { id }), song.id);
  // Keys that sounded in the last two seconds, and a margin for jitter, splat radius and drift.
  const recent = notes.filter((n) => n.time <= positionMs + 600 && n.time + n.duration >= positionMs - 2000);
  const centres = recent.map((n) => keyCentre(n.note, width));
  const margin = 0.06 * width;
  assert.ok(lit(first).length >= 3, `smoke shows at the bottom edge: ${Math.max(...first.bright)}`);
  const stray = lit(first).filter(([x]) => !centres.some((c) => Math.abs(c - x) < margin));
  assert.deepEqual(stray, [], `smoke only near the sounding keys ${centres.map(Math.round)}`);
  const changed = first.bright.filter((v, i) => Math.abs(v - second.bright[i]) > 20).length;
  assert.ok(changed >= 3, `the smoke moves: ${changed} columns changed`);

  // A pressed key bursts warm white-gold particles into the note canvas, here E7, far above every note.
  const height = await page.locator(noteCanvas).evaluate((c) => c.height);
  const x = keyCentre(100, width);
  const near = ({ warm }) => warm.filter((v, i) => Math.abs(2 * i - x) < 0.05 * width && v > 40).length;
  assert.equal(near(await bottomBand(page, noteCanvas, Math.round(0.25 * height))), 0);
  await page.evaluate(() => window.norvane.invoke("player_press", { note: 100 }));
  await page.waitForTimeout(150);
  const burst = near(await bottomBand(page, noteCanvas, Math.round(0.25 * height)));
  assert.ok(burst >= 2, `particles near the key: ${burst}`);
  assert.deepEqual(complaints, []);
  await page.close();
});

it("leaves the layer empty and says why when the page has no WebGL for it, and the roll still draws", async () => {
  const page = await env.browser.context.newPage();
  const warnings = [];
  page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
  // The switch: WebGL 2 refused everywhere, and the WebGL 1 fallback refused to the fluid canvas.
  await page.addInitScript(() => {
    const getContext = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      if (kind === "webgl2" || (kind === "webgl" && this.dataset.layer === "fluid")) return null;
      return getContext.call(this, kind, ...rest);
    };
  });
  await openSong(page);
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.waitForTimeout(800);
  const height = await page.locator(noteCanvas).evaluate((c) => c.height);
  assert.deepEqual(lit(await bottomBand(page, fluidCanvas, height)), [], "the fluid layer is empty");
  assert.ok(warnings.some((w) => w.startsWith("fluid simulation unavailable:") && w.includes("WebGL not supported")), `${warnings}`);
  // The notes still fall: their bright bars somewhere in the roll.
  assert.ok(lit(await bottomBand(page, noteCanvas, height)).length > 10, "the roll draws its notes");
  await page.close();
});
