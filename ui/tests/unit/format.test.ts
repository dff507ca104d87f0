// Pure helpers of the library view, the tooltip's placement and the export file name.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { coverClass, coverHue, coverHues, formatDuration, relativeTime, stageLabel, safeFileName } from "../../src/lib/format";
import { placeTooltip, type Placement } from "../../src/components/Tooltip";
import { isWindows } from "../../src/lib/platform";

describe("cover placeholder", () => {
  it.each([
    ["abc", 95],
    ["", 15],
    ["bundled-fur-elise", null],
  ])("%j", (id, hue) => {
    const h = coverHue(id);
    if (hue !== null) expect(h).toBe(hue);
    expect(coverHues).toContain(h);
    expect(coverClass(id)).toBe(`cover-hue-${h}`);
  });

  it("keeps the hash a signed 32-bit integer for long ids", () => {
    const id = "f47ac10b-58cc-4372-a567-0e02b2c3d479".repeat(8);
    let h = 0;
    for (const c of id) h = (Math.imul(h, 31) + c.charCodeAt(0)) | 0;
    expect(coverHue(id)).toBe([15, 45, 95, 145, 195, 240, 285, 330][Math.abs(h) % 8]);
  });

  it("has a style rule with both colours for every hue", () => {
    const css = readFileSync(resolve(__dirname, "../../src/index.css"), "utf8");
    for (const hue of coverHues) {
      expect(css).toContain(`.cover-hue-${hue} { background: oklch(0.34 0.07 ${hue}); color: oklch(0.78 0.09 ${hue}); }`);
    }
  });
});

describe("formatDuration", () => {
  it.each<[number | null, string]>([
    [null, ""],
    [0, "0:00"],
    [499, "0:00"],
    [500, "0:01"],
    [59500, "1:00"],
    [61500, "1:02"],
    [3600000, "60:00"],
  ])("%j gives %j", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("stageLabel", () => {
  it.each([
    [null, "Starting"],
    [{ stage: "fetching", done: 0, total: 1 }, "Fetching details"],
    [{ stage: "downloading", done: 0, total: 1 }, "Downloading"],
    [{ stage: "decoding", done: 0, total: 1 }, "Decoding"],
    [{ stage: "transcribing", done: 3, total: 6 }, "Transcribing 50%"],
    [{ stage: "transcribing", done: 2, total: 3 }, "Transcribing 67%"],
    [{ stage: "transcribing", done: 0, total: 0 }, "Transcribing 0%"],
    [{ stage: "uploading", done: 0, total: 1 }, ""],
  ])("%j gives %j", (progress, text) => expect(stageLabel(progress)).toBe(text));
});

describe("safeFileName", () => {
  it.each([
    ["Für Elise", "Für Elise.mid"],
    ["AC/DC: Back in Black", "AC DC Back in Black.mid"],
    ["a\\b*c?d\"e<f>g|h", "a b c d e f g h.mid"],
    ["line\nbreak\ttab\u0000nul\u007f", "line break tab nul.mid"],
    ["", "song.mid"],
    ["   ", "song.mid"],
    [".", "song.mid"],
    ["..", "song.mid"],
    ["../../etc/passwd", "etc passwd.mid"],
    ["...hidden...", "hidden.mid"],
    ["CON", "CON song.mid"],
    ["x".repeat(300), `${"x".repeat(120)}.mid`],
  ])("%j gives %j", (title, name) => expect(safeFileName(title, "mid")).toBe(name));
});

describe("placeTooltip", () => {
  const viewport = { width: 1000, height: 800 };
  const bubble = { width: 100, height: 20 };
  const box = (left: number, top: number) => ({ left, top, width: 40, height: 30 });
  it.each<[string, ReturnType<typeof box>, Placement, { x: number; y: number }]>([
    ["top", box(500, 400), "top", { x: 470, y: 374 }],
    ["bottom", box(500, 400), "bottom", { x: 470, y: 436 }],
    ["left", box(500, 400), "left", { x: 394, y: 405 }],
    ["right", box(500, 400), "right", { x: 546, y: 405 }],
    ["top at the top edge flips to the bottom", box(500, 2), "top", { x: 470, y: 38 }],
    ["bottom at the bottom edge flips to the top", box(500, 768), "bottom", { x: 470, y: 742 }],
    ["left at the left edge flips to the right", box(2, 400), "left", { x: 48, y: 405 }],
    ["clamped at the right edge", box(980, 400), "top", { x: 894, y: 374 }],
  ])("%s", (_, anchor, placement, pos) => expect(placeTooltip(anchor, bubble, placement, viewport)).toEqual(pos));

  it("keeps the first side and clamps when neither fits", () => {
    const tall = { width: 100, height: 790 };
    expect(placeTooltip(box(500, 400), tall, "top", viewport)).toEqual({ x: 470, y: 6 });
  });
});

describe("isWindows", () => {
  it.each([
    ["Win32", true],
    ["Linux x86_64", true],
    ["MacIntel", false],
  ])("%j: %s", (platform, drawn) => expect(isWindows(platform)).toBe(drawn));
});

describe("relativeTime", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [30_000, "just now"],
    [29_999, "just now"],
    [31_000, "1 min ago"],
    [90_000, "2 min ago"],
    [59 * 60_000, "59 min ago"],
    [59 * 60_000 + 40_000, "1 h ago"],
    [23 * 3600_000, "23 h ago"],
    [36 * 3600_000, "2 d ago"],
    [-5 * 60_000, "just now"],
  ])("%d ms ago reads %s", (ms, text) => {
    expect(relativeTime(ago(ms), now)).toBe(text);
  });
  it("reads a numeric offset", () => {
    expect(relativeTime("2026-03-01T13:00:00+02:00", now)).toBe("1 h ago");
  });
});
