/// <reference types="vitest/config" />
// Builds the page the shell embeds: its module scripts, one style sheet and the font files, all local.
// `vite build --mode mock` builds the same page over the in-memory core, for the browser tests and benchmarks.
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

/** Asks for the Latin subset of the interface's font with the page's own files (after them), so the first
 *  layout already has it: in the window, text laid out in a fallback font first costs the first paint a
 *  font lookup and a second layout. */
function preloadLatinFont(): Plugin {
  return {
    name: "norvane-preload-latin-font",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const font = Object.keys(ctx.bundle ?? {}).find((f) => /inter-latin-wght-normal-[^/]*\.woff2$/.test(f));
        if (!font) return [];
        const attrs = { rel: "preload", as: "font", type: "font/woff2", crossorigin: true, href: `/${font}` };
        return [{ tag: "link", attrs, injectTo: "head" }];
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), preloadLatinFont()],
  base: "/",
  build: {
    target: "es2022",
    // Fonts stay separate files so the webview fetches a subset only when text needs it.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // React's renderer is most of the first screen's script: as a chunk of its own (preloaded by the
        // page) the browser compiles it beside the rest instead of after it.
        codeSplitting: { groups: [{ name: "react-dom", test: /node_modules[\\/]react-dom[\\/]/ }] },
      },
    },
  },
  server: { port: 1430, strictPort: true },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
  },
});
