// The practice view's toolbar over the in-memory core: loading, transport, speed, wait, menus, export, keys.
import { it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { artefacts, keyColumn, screenshotRegions, useBrowser } from "./harness.mjs";

const env = useBrowser({ fluid: false });

/** Polls the page's pixels until they pass the check; answers the last ones read. */
async function pixelsUntil(page, points, check, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const read = await pixels(page, points);
    if (check(read) || Date.now() > end) return read;
    await page.waitForTimeout(100);
  }
}

it("opens a song, plays, changes speed and wait, exports and goes back", async () => {
  const page = await env.browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(env.server.url);
  const calls = (command) =>
    page.evaluate((c) => window.__mock.calls.filter((x) => x.command === c).map((x) => x.args), command);
  await page.getByRole("button", { name: "Open Für Elise, WoO 59 (opening section)" }).click();
  await page.getByRole("button", { name: "Back to library" }).waitFor();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "player_load"));
  assert.deepEqual(await calls("player_load"), [{ id: "bundled-fur-elise" }]);

  await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
  // The page's clock runs between two published states and can be ahead of the core's position, so
  // the pause is pressed once the core itself is past 2% of the song; the bar then shows where it held.
  await until(page, () => window.norvane.invoke("player_state").then((s) => s.positionMs / s.durationMs > 0.02));
  await page.keyboard.press("Space");
  await page.getByRole("button", { name: "Play", exact: true }).waitFor();
  const state = await page.evaluate(() => window.norvane.invoke("player_state"));
  const held = (state.positionMs / state.durationMs) * 100;
  assert.ok(held > 2);
  await page.waitForFunction(
    (h) => Math.abs(parseFloat(document.querySelectorAll("[role=slider] > div")[1].style.width) - h) < 0.001,
    held,
  );

  await page.getByRole("button", { name: "Playback speed" }).click();
  await page.getByRole("menuitemradio", { name: "0.5×" }).click();
  await page.getByRole("button", { name: "Playback speed" }).getByText("0.5×").waitFor();
  assert.deepEqual(await calls("player_set_speed"), [{ speed: 0.5 }]);

  const left = page.getByRole("button", { name: "Wait for left hand" });
  assert.equal(await left.getAttribute("aria-pressed"), "true");
  await left.click();
  await page.waitForFunction(() => document.querySelector("[aria-pressed]")?.getAttribute("aria-pressed") === "false");
  assert.deepEqual(await calls("player_set_wait"), [{ hand: "left", on: false }]);

  assert.equal(await page.getByRole("button", { name: "Assign to left hand" }).isDisabled(), true);
  await page.screenshot({ path: join(artefacts, "practice-view.png") });

  await page.evaluate(() => (window.__mock.dialogAnswer = "/home/user/elise.mid"));
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Export MIDI" }).click();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "export_midi"));
  assert.deepEqual(await calls("export_midi"), [{ id: "bundled-fur-elise", path: "/home/user/elise.mid" }]);
  assert.deepEqual(await calls("dialog.save"), [
    { defaultPath: "Für Elise, WoO 59 (opening section).mid", filters: [{ name: "MIDI", extensions: ["mid"] }] },
  ]);

  await page.keyboard.press("Control+z");
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "undo_edit"));
  await page.keyboard.press("r");
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "player_restart"));

  await page.getByRole("button", { name: "Back to library" }).click();
  await page.getByRole("button", { name: "Import" }).waitFor();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "player_unload"));
  assert.deepEqual(errors, []);
  await page.close();
});

/** Waits until an async check in the page holds. */
async function until(page, check, arg, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  while (!(await page.evaluate(check, arg))) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${check}`);
    await page.waitForTimeout(50);
  }
}

/** The colour of page pixels, read back from a screenshot. */
async function pixels(page, points) {
  const read = await screenshotRegions(page, await page.screenshot(), points.map(([x, y]) => [x, y, 1, 1]));
  return read.map((b) => [b[0], b[1], b[2]]);
}

it("draws the notes where the geometry puts them, and play moves them down", async () => {
  const page = await env.browser.context.newPage();
  await page.goto(env.server.url);
  await page.getByRole("button", { name: "Open Minuet in G major, BWV Anh. 114" }).click();
  const roll = page.getByLabel("Piano roll");
  await roll.waitFor();
  const box = await roll.boundingBox();
  const notes = await page.evaluate(() => window.norvane.invoke("get_song_notes", { id: "bundled-minuet-g" }));
  const first = notes.notes.find((n) => !n.left);
  const col = keyColumn(first.note, box.width);
  const at = (nowMs) => {
    const bottom = box.y + box.height - ((first.time - nowMs) * 200) / 1000;
    return [box.x + col.x + col.width / 2, bottom - ((first.duration * 200) / 1000) / 2];
  };
  const empty = [box.x + keyColumn(first.note + 12 + (first.note % 12 === 4 ? 1 : 0), box.width).x + 3, at(0)[1]];
  // Right-hand notes are a deep pink; the roll's background is near black.
  const pink = ([r, g]) => r >= 60 && r > 2.5 * g;
  const dark = ([r, g, b]) => r < 40 && g < 40 && b < 40;
  const [note, nothing] = await pixelsUntil(page, [at(0), empty], ([a, b]) => pink(a) && dark(b));
  assert.ok(pink(note), `a right-hand note at ${at(0)}: ${note}`);
  assert.ok(dark(nothing), `nothing beside it: ${nothing}`);

  await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.waitForTimeout(700);
  await page.getByRole("button", { name: "Pause", exact: true }).click();
  await page.getByRole("button", { name: "Play", exact: true }).waitFor();
  const { positionMs } = await page.evaluate(() => window.norvane.invoke("player_state"));
  assert.ok(positionMs > 300, `played to ${positionMs} ms`);
  // The bar's swirl darkens parts of it: take the brightest of a few points down its middle.
  const [x, y] = at(positionMs);
  const brightest = (list) => list.reduce((a, b) => (b[0] > a[0] ? b : a));
  const read = await pixelsUntil(page, [at(0), ...[-12, -6, 0, 6, 12].map((d) => [x, y + d])],
    ([first, ...rest]) => dark(first) && pink(brightest(rest)));
  const [left, ...along] = read;
  const moved = brightest(along);
  await page.screenshot({ path: join(artefacts, "practice-view-played.png") });
  assert.ok(pink(moved), `the note moved to ${at(positionMs)}: ${along}`);
  assert.ok(dark(left), `and left ${at(0)}: ${left}`);
  await page.close();
});

it("presses a key of the on-screen keyboard while the pointer holds it", async () => {
  const page = await env.browser.context.newPage();
  await page.goto(env.server.url);
  await page.getByRole("button", { name: "Open Minuet in G major, BWV Anh. 114" }).click();
  const keys = page.getByLabel("Keyboard");
  await keys.waitFor();
  const box = await keys.boundingBox();
  const c4 = keyColumn(60, box.width);
  await page.mouse.move(box.x + c4.x + c4.width / 2, box.y + box.height - 5);
  await page.mouse.down();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "player_press"));
  const [lit] = await pixelsUntil(page, [[box.x + c4.x + c4.width / 2, box.y + box.height - 20]],
    ([p]) => p.join() === "250,204,21");
  assert.deepEqual(lit, [250, 204, 21]);
  await page.mouse.move(box.x + 5, box.y - 100);
  await page.mouse.up();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "player_release"));
  const calls = await page.evaluate(() => window.__mock.calls.filter((c) => /player_(press|release)/.test(c.command)));
  assert.deepEqual(calls, [
    { command: "player_press", args: { note: 60 } },
    { command: "player_release", args: { note: 60 } },
  ]);
  await page.close();
});

it("moves a note with the mouse, undoes it with the shortcut, and sets a finger with the picker", async () => {
  const page = await env.browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(env.server.url);
  await page.getByRole("button", { name: "Open Minuet in G major, BWV Anh. 114" }).click();
  const overlay = page.getByLabel("Note editor");
  await overlay.waitFor();
  const box = await overlay.boundingBox();
  const id = "bundled-minuet-g";
  const notesNow = () => page.evaluate((song) => window.norvane.invoke("get_song_notes", { id: song }), id);
  const { notes } = await notesNow();
  const index = notes.findIndex((n) => !n.left);
  const first = notes[index];
  const centre = (pitch, time, duration) => {
    const col = keyColumn(pitch, box.width);
    return [box.x + col.x + col.width / 2, box.y + box.height - ((time * 200) / 1000) - (duration * 200) / 1000 / 2];
  };
  const pink = ([r, g]) => r >= 60 && r > 2.5 * g;
  const dark = ([r, g, b]) => r < 40 && g < 40 && b < 40;
  const [x0, y0] = centre(first.note, first.time, first.duration);
  const [x1] = centre(first.note + 12, first.time, first.duration);

  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move((x0 + x1) / 2, y0 - 25, { steps: 4 });
  await page.mouse.move(x1, y0 - 50, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "edit_notes"));
  const edits = await page.evaluate(() => window.__mock.calls.filter((c) => c.command === "edit_notes").map((c) => c.args.op));
  assert.deepEqual(edits, [{ kind: "move", ids: [index], deltaMs: 250, deltaPitch: 12 }]);
  const moved = centre(first.note + 12, first.time + 250, first.duration);
  let [atNew, atOld] = await pixelsUntil(page, [moved, [x0, y0]], ([a, b]) => pink(a) && dark(b));
  assert.ok(pink(atNew) && dark(atOld), `moved: ${atNew} at ${moved}, ${atOld} where it was`);

  await page.keyboard.press("Control+z");
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "undo_edit"));
  [atNew, atOld] = await pixelsUntil(page, [moved, [x0, y0]], ([a, b]) => dark(a) && pink(b));
  assert.ok(dark(atNew) && pink(atOld), `back: ${atNew} at ${moved}, ${atOld} where it was`);
  assert.deepEqual((await notesNow()).notes[index], first);

  // A finger typed for the selected note shows as a badge; the badge opens the picker.
  await page.mouse.click(x0, y0);
  await page.keyboard.press("3");
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Finger numbers" }).click();
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 5);
  await until(page, ([song, i]) => window.norvane.invoke("get_song_notes", { id: song }).then((r) => r.notes[i].finger === 3), [id, index]);
  const r = Math.min((0.3 * box.width) / 52, 11);
  const badge = [x0, box.y + box.height - (first.time * 200) / 1000 - r - 3];
  // The white disc is drawn once the page has the new notes; half opaque over the pink note.
  const [disc] = await pixelsUntil(page, [[badge[0] + r * 0.7, badge[1]]], ([p]) => p[1] > 100 && p[2] > 100);
  assert.ok(disc[1] > 100, `a badge at ${badge}: ${disc}`);
  await page.mouse.click(badge[0], badge[1]);
  const picker = page.locator("[data-finger-picker]");
  await picker.getByRole("button", { name: "Finger 5" }).click();
  await picker.waitFor({ state: "detached" });
  await until(page, ([song, i]) => window.norvane.invoke("get_song_notes", { id: song }).then((r) => r.notes[i].finger === 5), [id, index]);
  await page.screenshot({ path: join(artefacts, "practice-view-fingers.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

it("waits at a chord until the on-screen keyboard presses its keys", async () => {
  const page = await env.browser.context.newPage();
  await page.goto(env.server.url);
  await page.getByRole("button", { name: "Open Gymnopédie No. 1 (bars 1-16)" }).click();
  const keys = page.getByLabel("Keyboard");
  await keys.waitFor();
  const state = () => page.evaluate(() => window.norvane.invoke("player_state"));
  const { chords } = await page.evaluate(() => window.norvane.invoke("get_song_notes", { id: "bundled-gymnopedie-1" }));
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await until(page, () => window.norvane.invoke("player_state").then((s) => s.waitingLeft !== null && s.waitingRight !== null));
  const held = await state();
  assert.equal(held.positionMs, chords.right[0].time);
  await page.waitForTimeout(300);
  assert.equal((await state()).positionMs, held.positionMs, "the transport holds");

  const box = await keys.boundingBox();
  const press = async (pitch) => {
    const col = keyColumn(pitch, box.width);
    // Low on a white key, or in the middle of a black key, so the point is on that key alone.
    const black = pitch % 12 in { 1: 1, 3: 1, 6: 1, 8: 1, 10: 1 };
    await page.mouse.move(box.x + col.x + col.width / 2, box.y + (black ? box.height * 0.3 : box.height - 4));
    await page.mouse.down();
    await page.waitForTimeout(100);
    await page.mouse.up();
  };
  // The awaited keys show their hand's colour under the veil before they are pressed.
  const right = chords.right[0].notes[0].note;
  const rightCol = keyColumn(right, box.width);
  const [veiled] = await pixelsUntil(page, [[box.x + rightCol.x + rightCol.width / 2, box.y + box.height * 0.3]],
    ([p]) => p[0] > p[1] + 40);
  assert.ok(veiled[0] > veiled[1] + 40, `the awaited right-hand key is pink: ${veiled}`);

  for (const n of chords.right[0].notes) await press(n.note);
  await until(page, () => window.norvane.invoke("player_state").then((s) => s.waitingRight === null));
  assert.notEqual((await state()).waitingLeft, null, "the left hand still waits");
  for (const n of chords.left[0].notes) await press(n.note);
  await until(page, (t) => window.norvane.invoke("player_state").then((s) => s.positionMs > t), held.positionMs);
  await page.close();
});

it("listens through the microphone until a keyboard is connected, unless the user chose", async () => {
  const page = await env.browser.context.newPage();
  await page.goto(env.server.url);
  await page.getByRole("button", { name: "Open Gymnopédie No. 1 (bars 1-16)" }).click();
  const mic = () => page.evaluate(() => window.__mock.calls.filter((c) => c.command === "set_mic").map((c) => c.args.on));
  await until(page, () => window.__mock.calls.some((c) => c.command === "set_mic"));
  await page.getByRole("button", { name: "Microphone" }).and(page.locator("[aria-pressed=true]")).waitFor();
  await page.evaluate(() => window.__mock.setMidiInputs(["Digital Piano", "Pad"]));
  await page.getByRole("button", { name: "MIDI" }).and(page.locator("[aria-pressed=true]")).waitFor();
  assert.deepEqual(await mic(), [true, false]);
  await page.getByRole("button", { name: "MIDI" }).hover();
  await page.getByRole("tooltip").getByText("MIDI: Digital Piano, Pad").waitFor();
  await page.getByRole("button", { name: "Microphone" }).click();
  await page.evaluate(() => window.__mock.setMidiInputs([]));
  await page.evaluate(() => window.__mock.setMidiInputs(["Digital Piano"]));
  await page.waitForTimeout(300);
  assert.deepEqual(await mic(), [true, false, true]);
  await page.close();
});
