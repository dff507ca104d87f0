/// <reference types="vitest/config" />
// Builds the page the shell embeds: one module script, one style sheet and the font files, all local.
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
  },
  server: { port: 1430, strictPort: true },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
  },
});
