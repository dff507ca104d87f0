// The "Local network" section of the settings in headless chromium, over the in-memory core: the LAN
// switch with its refusal, the pairing code and its instructions, and the paired devices.
import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join, resolve } from "node:path";
import { launch, serve } from "./harness.mjs";

const dist = resolve(process.env.UI_DIST ?? "dist-mock");
const artefacts = resolve(process.env.UI_ARTEFACTS ?? "test-artefacts");

let server;
let browser;
let page;
let dialog;
const pageErrors = [];

before(async () => {
  await mkdir(artefacts, { recursive: true });
  server = await serve(dist);
  browser = await launch(["--enable-features=ClipboardAPI"]);
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"]);
});
after(async () => {
  await browser?.close();
  server?.close();
});

const calls = (command) => page.evaluate((c) => window.__mock.calls.filter((x) => x.command === c).map((x) => x.args), command);
const failNext = (command, text) => page.evaluate(([c, t]) => window.__mock.failNext(c, t), [command, text]);
const mock = (fn, arg) => page.evaluate(([f, a]) => window.__mock[f](...a), [fn, arg]);

async function openLanSection() {
  page = await browser.context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(server.url);
  await page.getByRole("button", { name: "Settings" }).click();
  dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("button", { name: "Local network" }).click();
  return dialog.getByRole("switch", { name: "Serve on the local network" });
}

describe("local network settings", () => {
  beforeEach(async () => {
    await page?.close();
    pageErrors.length = 0;
  });

  it("switches serving on, shows a refusal, and waits for the listener before pairing", async () => {
    const toggle = await openLanSection();
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    assert.equal(await dialog.getByRole("button", { name: "Pair a device" }).count(), 0);

    await failNext("api_set_lan", "lan port taken: Address in use");
    await toggle.click();
    await dialog.getByText("lan port taken: Address in use").waitFor();
    assert.equal(await toggle.getAttribute("aria-checked"), "false");

    await toggle.click();
    await page.waitForFunction(() => document.querySelector("[role=switch]")?.getAttribute("aria-checked") === "true");
    assert.equal(await dialog.getByText("lan port taken: Address in use").count(), 0);
    assert.deepEqual(await calls("api_set_lan"), [{ on: true }, { on: true }]);
    await dialog.getByText("Serving at https://192.168.1.20:47139").waitFor();

    // Saved on, but the listener is not there (yet).
    await mock("setLan", [{ enabled: true, port: null, host: "192.168.1.20", fingerprint: "ab".repeat(32) }]);
    await dialog.getByText("Starting the network listener").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Pair a device" }).isDisabled(), true);
    assert.deepEqual(pageErrors, []);
  });

  it("pairs a device, names it once it has scanned, and removes it", async () => {
    const toggle = await openLanSection();
    await toggle.click();
    const pair = dialog.getByRole("button", { name: "Pair a device" });
    await failNext("api_pair_device", "Switch on local network access before pairing");
    await pair.click();
    await dialog.getByText("Switch on local network access before pairing").waitFor();

    await pair.click();
    const code = dialog.getByRole("img", { name: "Pairing code" });
    await code.waitFor();
    assert.equal(await dialog.getByText("Switch on local network access before pairing").count(), 0);
    const src = await code.getAttribute("src");
    assert.ok(src.startsWith("data:image/svg+xml;utf8,%3C%3Fxml"), src);
    await page.waitForFunction(() => document.querySelector("img[alt='Pairing code']")?.naturalWidth > 0);
    await dialog.getByText("Scan this in the norvane app on your device.", { exact: false }).waitFor();
    await dialog.getByText("Certificate abababababababab…").waitFor();
    const device = dialog.getByRole("listitem");
    await device.getByText("Waiting for a device to scan").waitFor();
    await device.getByText("Not yet used").waitFor();
    await page.screenshot({ path: join(artefacts, "pairing.png") });

    await dialog.getByRole("button", { name: "Copy pairing code" }).click();
    await dialog.getByRole("button", { name: "Copied" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(JSON.parse(copied).service, "_norvane._tcp.local.");

    const devices = await page.evaluate(() => window.norvane.invoke("api_list_devices"));
    await mock("nameDevice", [devices[0].id, "Anna's phone"]);
    await dialog.getByText("Paired with").waitFor();
    await device.getByText("Anna's phone").waitFor();
    await device.getByText("Seen just now").waitFor();

    await dialog.getByRole("button", { name: "Done" }).click();
    await code.waitFor({ state: "detached" });
    await dialog.getByRole("button", { name: "Remove Anna's phone" }).click();
    await device.waitFor({ state: "detached" });
    assert.deepEqual(await calls("api_revoke_device"), [{ id: devices[0].id }]);

    // Switching off drops the panel and its code.
    await pair.click();
    await code.waitFor();
    await toggle.click();
    await code.waitFor({ state: "detached" });
    await toggle.click();
    await pair.waitFor();
    assert.equal(await code.count(), 0);
    await dialog.getByRole("button", { name: "Remove pending device" }).waitFor();
    assert.deepEqual(pageErrors, []);
  });
});
