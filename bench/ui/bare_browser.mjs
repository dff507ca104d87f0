// Debian's headless chromium driven over its debugging pipe with only the commands a benchmark sends. A
// test driver enables the runtime domain in every page, and with it each Error the page creates (React
// makes several as its module loads) captures a stack with source positions, which re-parses the script:
// a cost the application's window never pays. Nothing here enables that domain.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export class Browser {
  #child;
  #profile;
  #nextId = 1;
  #pending = new Map();

  /** Starts the browser with a fresh profile. */
  static async start({ path, args }) {
    const browser = new Browser();
    browser.#profile = mkdtempSync(join(tmpdir(), "norvane-chromium-"));
    browser.#child = spawn(
      path,
      [...args, "--headless", "--remote-debugging-pipe", `--user-data-dir=${browser.#profile}`, "about:blank"],
      { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
    );
    let buffered = "";
    browser.#child.stdio[4].setEncoding("utf8").on("data", (chunk) => {
      const messages = (buffered + chunk).split("\0");
      buffered = messages.pop();
      for (const text of messages) browser.#answer(JSON.parse(text));
    });
    await browser.#send("Browser.getVersion");
    return browser;
  }

  #answer(message) {
    const call = this.#pending.get(message.id);
    if (!call) return; // an event: none is asked for
    this.#pending.delete(message.id);
    if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
    else call.resolve(message.result);
  }

  #send(method, params = {}, sessionId = undefined) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, method });
      this.#child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  }

  /** A new blank tab with a viewport of `width` × `height` pixels: `send` a command to it, `evaluate` a
   *  function in it, `close` it. Its page domain is on, so scripts added for new documents run. */
  async newTab({ width = 1280, height = 800 } = {}) {
    const { targetId } = await this.#send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.#send("Target.attachToTarget", { targetId, flatten: true });
    const send = (method, params) => this.#send(method, params, sessionId);
    await send("Page.enable");
    await send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
    return {
      send,
      evaluate: async (fn) => {
        const { result, exceptionDetails } = await send("Runtime.evaluate", { expression: `(${fn})()`, returnByValue: true });
        if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
        return result.value;
      },
      close: () => this.#send("Target.closeTarget", { targetId }),
    };
  }

  async close() {
    const exited = new Promise((resolve) => this.#child.once("exit", resolve));
    await this.#send("Browser.close").catch(() => undefined);
    await exited;
    rmSync(this.#profile, { recursive: true, force: true });
  }
}
