// Serves a built page on 127.0.0.1 and drives it in Debian's headless chromium through playwright-core.
import { createServer } from "node:http";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";
import { tmpdir } from "node:os";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const dist = resolve(process.env.UI_DIST ?? "dist-mock");
export const artefacts = resolve(process.env.UI_ARTEFACTS ?? "test-artefacts");

const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** Serves the files of `root`; a path that is not a file gets the page, as the shell does. A path named in
 *  `routes` is answered by its handler instead (with no content), which hears of the request that way. */
export async function serve(root, routes = {}) {
  const server = createServer(async (req, res) => {
    const pathname = new URL(req.url, "http://x").pathname;
    if (Object.hasOwn(routes, pathname)) {
      routes[pathname]();
      res.writeHead(204);
      return res.end();
    }
    const path = normalize(decodeURIComponent(pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(root, path);
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(root, "index.html");
      body = await readFile(file);
    }
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

export const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

/** The switches every run of the browser gets. */
export const chromiumArgs = [
  "--no-sandbox",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  // Software WebGL for the piano roll.
  "--use-angle=swiftshader",
  "--enable-unsafe-swiftshader",
];

/** Debian's chromium, headless, with a fresh profile; never a downloaded browser. */
export async function launch(extraArgs = []) {
  const profile = await mkdtemp(join(tmpdir(), "norvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [...chromiumArgs, ...extraArgs],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Serves the built page and starts the browser before a file's tests, and stops both after them. Software
 * WebGL makes the fluid background costly, so files that do not test it can switch it off for every page.
 */
export function useBrowser({ fluid = true } = {}) {
  const env = { server: null, browser: null };
  before(async () => {
    await mkdir(artefacts, { recursive: true });
    env.server = await serve(dist);
    env.browser = await launch();
    if (!fluid) await env.browser.context.addInitScript(() => window.localStorage.setItem("norvane.fluid", "off"));
  });
  after(async () => {
    await env.browser?.close();
    env.server?.close();
  });
  return env;
}

/** The RGBA bytes of rectangles [x, y, width, height] of a PNG screenshot, decoded by the page. */
export async function screenshotRegions(page, png, regions) {
  const encoded = await page.evaluate(
    async ([data, rects]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext("2d");
      ctx.drawImage(img, 0, 0);
      return rects.map(([x, y, w, h]) => {
        const bytes = ctx.getImageData(Math.round(x), Math.round(y), w, h).data;
        let text = "";
        for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(text);
      });
    },
    [png.toString("base64"), regions],
  );
  return encoded.map((b) => Buffer.from(b, "base64"));
}

/** The column of a key on a roll `width` wide, as the roll lays keys out: `{x, width}`. */
export function keyColumn(pitch, width) {
  const T = [0, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 7];
  const i = pitch - 21;
  const index = 7 * Math.floor(i / 12) + T[i % 12];
  const w = width / 52;
  const offsets = { 1: 0.6, 3: 0.8, 6: 0.65, 8: 0.68, 10: 0.8 };
  return pitch % 12 in offsets ? { x: (index - 1 + offsets[pitch % 12]) * w, width: 0.6 * w } : { x: index * w, width: w - 2 };
}
