// Builds the page over the in-memory core and runs the browser tests against it.
import { execFileSync } from "node:child_process";
import { run } from "node:test";
import { spec } from "node:test/reporters";
import { resolve } from "node:path";

const dist = resolve(process.env.UI_DIST ?? "dist-mock");
if (!process.env.UI_SKIP_BUILD) {
  execFileSync("npx", ["vite", "build", "--mode", "mock", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"], {
    stdio: "inherit",
  });
}
process.env.UI_DIST = dist;
const files = process.argv.slice(2).length ? process.argv.slice(2) : ["tests/browser/library.test.mjs", "tests/browser/player.test.mjs", "tests/browser/fluid.test.mjs"];
const stream = run({ files: files.map((f) => resolve(f)), concurrency: 1, timeout: 120_000 });
stream.on("test:fail", () => (process.exitCode = 1));
stream.compose(spec).pipe(process.stdout);
