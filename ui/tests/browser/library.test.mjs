// The library, the import dialog, the settings dialog and the update notice in headless chromium, over the
// in-memory core. Screenshots of the library and the import dialog at 1280 x 800 go to UI_ARTEFACTS.
import { beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { artefacts, useBrowser } from "./harness.mjs";

const demoTitles = [
  "Prelude in C major, BWV 846 (bars 1-19)",
  "Für Elise, WoO 59 (opening section)",
  "Minuet in G major, BWV Anh. 114",
  "Gymnopédie No. 1 (bars 1-16)",
];

let page;
const pageErrors = [];

const env = useBrowser();

async function open(query = "") {
  page = await env.browser.context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(env.server.url + query);
  await page.getByText(demoTitles[0]).waitFor();
}

const titles = () => page.locator(".song-card p.line-clamp-2.h-10").allTextContents();
const calls = (command) => page.evaluate((c) => window.__mock.calls.filter((x) => x.command === c).map((x) => x.args), command);
const emit = (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
const failNext = (command, text) => page.evaluate(([c, t]) => window.__mock.failNext(c, t), [command, text]);

describe("library", () => {
  beforeEach(async () => {
    await page?.close();
    pageErrors.length = 0;
  });

  it("lists the demo songs newest first, and filters them", async () => {
    await open();
    assert.deepEqual(await titles(), demoTitles);
    await page.screenshot({ path: join(artefacts, "library.png") });
    await page.getByLabel("Filter").fill("MINUET");
    await page.waitForFunction(() => document.querySelectorAll(".song-card").length === 1);
    assert.deepEqual(await titles(), [demoTitles[2]]);
    await page.getByLabel("Filter").fill("nothing like it");
    await page.waitForFunction(() => document.querySelectorAll(".song-card").length === 0);
    assert.equal(await page.getByText("Nothing here yet.", { exact: false }).count(), 0);
    assert.deepEqual(pageErrors, []);
  });

  it("lists every song of a library longer than a screen, in order, and opens the last one", async () => {
    // The grid draws its first screen first and the rest after that frame: every tile must follow.
    const extra = 96;
    page = await env.browser.context.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(`${env.server.url}?songs=${extra}`);
    await page.waitForFunction((n) => document.querySelectorAll(".song-card").length === n, extra + 4);
    const practice = Array.from({ length: extra }, (_, i) => `Practice piece ${extra - i}`);
    assert.deepEqual(await titles(), [...practice, ...demoTitles]);
    await page.getByRole("button", { name: `Open ${demoTitles[3]}` }).click();
    await page.getByRole("button", { name: "Back to library" }).waitFor();
    assert.deepEqual(pageErrors, []);
  });

  it("shows the songs once the core's setup is done", async () => {
    page = await env.browser.context.newPage();
    await page.goto(env.server.url + "?boot=6");
    await page.getByText("Nothing here yet. Paste a link or drop a recording to get started.").waitFor();
    await page.getByText(demoTitles[3]).waitFor({ timeout: 10_000 });
    assert.deepEqual(await titles(), demoTitles);
  });

  it("imports a link through its stages to a ready song", async () => {
    await open();
    await page.getByRole("button", { name: "Import" }).click();
    const dialog = page.getByRole("dialog", { name: "Add to your library" });
    await dialog.waitFor();
    await page.screenshot({ path: join(artefacts, "import-dialog.png") });
    assert.equal(await dialog.getByRole("button", { name: "Transcribe" }).isDisabled(), true);
    await dialog.getByLabel("Link").fill("   ");
    assert.equal(await dialog.getByRole("button", { name: "Transcribe" }).isDisabled(), true);

    // Record every text the new tile shows while it imports.
    await page.evaluate(() => {
      window.__seen = [];
      new MutationObserver(() => {
        const label = document.querySelector(".song-card span.text-xs.text-ink");
        const text = label?.textContent;
        if (text && window.__seen[window.__seen.length - 1] !== text) window.__seen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await dialog.getByLabel("Link").fill("  https://www.example.com/watch?v=abc  ");
    await dialog.getByLabel("Link").press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await calls("import_url"), [{ url: "https://www.example.com/watch?v=abc" }]);
    const tile = page.locator(".song-card").first();
    await tile.getByRole("button", { name: "Open Imported recording" }).waitFor({ timeout: 10_000 });
    assert.equal(await tile.getByRole("button", { name: "Open Imported recording" }).isEnabled(), true);
    // Every stage shows, in order; on a busy machine two quick steps of the bar may share one render.
    const stages = [
      "Starting",
      "Fetching details",
      "Downloading",
      "Decoding",
      "Transcribing 0%",
      "Transcribing 25%",
      "Transcribing 50%",
      "Transcribing 75%",
      "Transcribing 100%",
    ];
    const seen = await page.evaluate(() => window.__seen);
    assert.deepEqual(seen.filter((s) => !s.startsWith("Transcribing")), stages.slice(0, 4));
    assert.deepEqual(seen.filter((s) => s.startsWith("Transcribing")), stages.slice(4).filter((s) => seen.includes(s)));
    assert.ok(seen.filter((s) => s.startsWith("Transcribing")).length >= 2, seen.join(", "));
    assert.equal((await titles()).length, 5);
  });

  it("shows the core's text when an import fails", async () => {
    await open();
    await page.getByRole("button", { name: "Import" }).click();
    const dialog = page.getByRole("dialog", { name: "Add to your library" });
    const link = dialog.getByLabel("Link");
    for (const [text, error] of [
      ["not a link at all", "That is not a link"],
      ["ftp://example.com/a.mp3", "Only http and https links can be imported"],
    ]) {
      await link.fill(text);
      await dialog.getByRole("button", { name: "Transcribe" }).click();
      await dialog.getByText(error, { exact: true }).waitFor();
    }
    // Cancelling the file dialog keeps the error shown.
    await page.evaluate(() => (window.__mock.dialogAnswer = null));
    await dialog.getByRole("button", { name: "Choose a file" }).click();
    await page.waitForTimeout(50);
    await dialog.getByText("Only http and https links can be imported").waitFor();

    // A link that fails in its job leaves a failed tile with the job's text; it cannot be opened.
    await link.fill("https://fail.example.com/watch?v=1");
    await link.press("Enter");
    await dialog.waitFor({ state: "detached" });
    const failed = "download failed: ERROR: Unable to download webpage: HTTP Error 404: Not Found";
    await page.getByText(failed).waitFor({ timeout: 10_000 });
    assert.equal(await page.locator(".song-card").first().getByRole("button", { name: /^Open/ }).isDisabled(), true);

    // A drop the core refuses opens the dialog with the refusal.
    await failNext("import_file", "could not read the file: permission denied");
    await page.evaluate(() => window.__mock.dragDrop({ type: "drop", paths: ["/tmp/a.mp3", "/tmp/b.mid"] }));
    await page.getByRole("dialog").getByText("could not read the file: permission denied").waitFor();
    assert.deepEqual(await calls("import_file"), [{ path: "/tmp/a.mp3" }, { path: "/tmp/b.mid" }]);
    // While the dialog shows another failure, the same refusal of a later drop replaces it.
    await page.getByRole("dialog").getByLabel("Link").fill("nope");
    await page.getByRole("dialog").getByLabel("Link").press("Enter");
    await page.getByRole("dialog").getByText("That is not a link").waitFor();
    await failNext("import_file", "could not read the file: permission denied");
    await page.evaluate(() => window.__mock.dragDrop({ type: "drop", paths: ["/tmp/a.mp3"] }));
    await page.getByRole("dialog").getByText("could not read the file: permission denied").waitFor();
  });

  it("imports a chosen file with the three filters", async () => {
    await open();
    await page.evaluate(() => (window.__mock.dialogAnswer = "/home/user/Music/Chopin Nocturne.mid"));
    await page.getByRole("button", { name: "Import" }).click();
    await page.getByRole("button", { name: "Choose a file" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Open Chopin Nocturne" }).waitFor({ timeout: 10_000 });
    assert.deepEqual(await calls("import_file"), [{ path: "/home/user/Music/Chopin Nocturne.mid" }]);
    assert.deepEqual((await calls("dialog.open"))[0].filters.map((f) => f.name), ["Audio or MIDI", "Audio", "MIDI"]);
  });

  it("asks before deleting, and removes the song", async () => {
    await open();
    const card = page.locator(".song-card", { hasText: demoTitles[1] });
    await card.hover();
    await card.getByRole("button", { name: "Delete" }).click();
    const question = card.getByText("Delete this song and its audio? This can't be undone.");
    await question.waitFor();
    await page.keyboard.press("Escape");
    await question.waitFor({ state: "detached" });
    await card.hover();
    await card.getByRole("button", { name: "Delete" }).click();
    await page.mouse.click(5, 790); // a press outside the card cancels too
    await question.waitFor({ state: "detached" });
    await card.hover();
    await card.getByRole("button", { name: "Delete" }).click();
    await card.getByRole("button", { name: "Cancel" }).waitFor();
    await card.getByRole("button", { name: "Delete" }).click();
    await card.waitFor({ state: "detached" });
    assert.deepEqual(await titles(), [demoTitles[0], demoTitles[2], demoTitles[3]]);
    assert.deepEqual(await calls("delete_song"), [{ id: "bundled-fur-elise" }]);
  });

  it("switches analytics in the settings and shows a refusal", async () => {
    await open();
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByText("Base URL").waitFor();
    await dialog.getByText("norvane 0.1.5").waitFor();
    await dialog.getByRole("button", { name: "Privacy" }).click();
    const toggle = dialog.getByRole("switch", { name: "Send anonymous usage events" });
    assert.equal(await toggle.getAttribute("aria-checked"), "true");
    await toggle.click();
    await page.waitForFunction(() => document.querySelector("[role=switch]")?.getAttribute("aria-checked") === "false");
    assert.deepEqual(await calls("telemetry_set_enabled"), [{ on: false }]);
    await failNext("telemetry_set_enabled", "analytics settings are locked");
    await toggle.click();
    await dialog.getByText("analytics settings are locked").waitFor();
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    await toggle.click();
    await page.waitForFunction(() => document.querySelector("[role=switch]")?.getAttribute("aria-checked") === "true");
    assert.equal(await dialog.getByText("analytics settings are locked").count(), 0);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  it("masks the token until it is shown", async () => {
    await open();
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByText("qnv_01" + "•".repeat(24)).waitFor();
    await dialog.getByText("claude mcp add --transport http norvane http://127.0.0.1:47129/mcp --header \"Authorization: Bearer qnv_01…\"").waitFor();
    await dialog.getByRole("button", { name: "Show token" }).click();
    await dialog.getByText("qnv_" + "0123456789abcdef".repeat(4), { exact: true }).waitFor();
  });

  it("follows updater:state in the header", async () => {
    await open();
    const header = page.locator("header");
    await emit("updater:state", { phase: { kind: "checking" }, updatedTo: null });
    await header.getByText("Checking for updates").waitFor();
    await emit("updater:state", { phase: { kind: "downloading", version: "0.2.0" }, updatedTo: null });
    await header.getByText("Downloading v0.2.0").waitFor();
    await emit("updater:state", { phase: { kind: "ready", version: "0.2.0", canInstallSilently: true }, updatedTo: null });
    const install = header.getByRole("button", { name: "Update to v0.2.0" });
    await install.hover();
    await page.getByRole("tooltip").getByText("Restarts norvane", { exact: true }).waitFor();
    await install.click();
    assert.equal((await calls("updater_install")).length, 1);
    await emit("updater:state", { phase: { kind: "failed", message: "feed unreachable" }, updatedTo: null });
    await page.mouse.move(640, 400);
    await header.getByText("Update check failed").hover();
    await page.getByRole("tooltip").getByText("feed unreachable").waitFor();
    await emit("updater:state", { phase: { kind: "idle" }, updatedTo: null });
    await header.getByText("Update check failed").waitFor({ state: "detached" });
  });

  it("hides a transient update result after six seconds", async () => {
    page = await env.browser.context.newPage();
    await page.clock.install();
    await page.goto(env.server.url);
    await page.getByText(demoTitles[0]).waitFor();
    await emit("updater:state", { phase: { kind: "upToDate" }, updatedTo: null });
    await page.getByText("Up to date").waitFor();
    await page.clock.runFor(3000);
    await emit("updater:state", { phase: { kind: "failed", message: "offline" }, updatedTo: null });
    await page.getByText("Update check failed").waitFor();
    await page.clock.runFor(3100);
    await page.getByText("Update check failed").waitFor({ state: "detached" });
    await emit("updater:state", { phase: { kind: "idle" }, updatedTo: "0.1.5" });
    await page.getByText("Updated to v0.1.5").waitFor();
    await page.clock.runFor(6100);
    await page.getByText("Updated to v0.1.5").waitFor({ state: "detached" });
  });
});
