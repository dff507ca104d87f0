// The practice view's toolbar over the in-memory core: loading, transport, speed, wait, menus, export, keys.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { join, resolve } from "node:path";
import { mkdir } from "node:fs/promises";
import { launch, serve } from "./harness.mjs";

const dist = resolve(process.env.UI_DIST ?? "dist-mock");
const artefacts = resolve(process.env.UI_ARTEFACTS ?? "test-artefacts");
let server;
let browser;
before(async () => {
  await mkdir(artefacts, { recursive: true });
  server = await serve(dist);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

it("opens a song, plays, changes speed and wait, exports and goes back", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url);
  const calls = (command) =>
    page.evaluate((c) => window.__mock.calls.filter((x) => x.command === c).map((x) => x.args), command);
  await page.getByRole("button", { name: "Open Für Elise, WoO 59 (opening section)" }).click();
  await page.getByRole("button", { name: "Back to library" }).waitFor();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === "player_load"));
  assert.deepEqual(await calls("player_load"), [{ id: "bundled-fur-elise" }]);

  await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
  const fill = page.locator("[role=slider] > div").nth(1);
  await page.waitForFunction(() => parseFloat(document.querySelectorAll("[role=slider] > div")[1].style.width) > 2);
  await page.keyboard.press("Space");
  await page.getByRole("button", { name: "Play", exact: true }).waitFor();
  assert.ok(parseFloat(await fill.evaluate((e) => e.style.width)) > 2);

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
