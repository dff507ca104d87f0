/// <reference types="vitest/config" />
// Builds the page the shell embeds: its module scripts, one style sheet and the font files, all local.
// `vite build --mode mock` builds the same page over the in-memory core, for the browser tests and benchmarks.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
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
