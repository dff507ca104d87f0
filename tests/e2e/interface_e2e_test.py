"""The interface in the real window: the library lists the demo songs by title, and a MIDI file dragged
from another program onto the window is imported and shows up in the library."""

import json
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools import e2e  # noqa: E402


def demo_titles():
    manifest = os.path.join(e2e.build_dir(), "share", "norvane", "library", "manifest.json")
    with open(manifest, encoding="utf-8") as f:
        return [piece["title"] for piece in json.load(f)]


def write_midi(path, pitches):
    """A one-track MIDI file playing `pitches` one after the other, a quarter note each."""
    events = b"\x00\xff\x51\x03\x07\xa1\x20"  # 120 beats a minute
    for pitch in pitches:
        events += bytes([0x00, 0x90, pitch, 80, 0x83, 0x60, 0x80, pitch, 0])  # 480 ticks later: off
    events += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(events)) + events)


TITLES = "return [...document.querySelectorAll('.song-card p')].map(p => p.textContent)"


class Interface(e2e.SessionTestCase):
    # The tests run in name order: the library is listed before a drop adds to it.
    def test_library_lists_the_demo_songs(self):
        d = self.driver
        expected = demo_titles()
        # The library lists each piece under its title (which the core may prefix with the composer).
        def shows_demo_songs():
            shown = d.execute(TITLES)
            return len(shown) == len(expected) and all(s.endswith(t) for s, t in zip(shown, expected))
        try:
            e2e.wait_for(shows_demo_songs, 30, what="the demo songs")
        except TimeoutError:
            self.fail(f"shown {d.execute(TITLES)!r}, expected {expected!r}")

        artefacts = os.path.join(e2e.build_dir(), "artefacts", "ui")
        os.makedirs(artefacts, exist_ok=True)
        with open(os.path.join(artefacts, "window-library.png"), "wb") as f:
            f.write(self.session.display.window_png(self.session.display.find_window("norvane")))

    def test_window_drop_imports_a_midi_file(self):
        d, display = self.driver, self.session.display
        e2e.wait_for(lambda: len(d.execute(TITLES)) == len(demo_titles()), 30, what="the library")
        d.execute_async(
            "const done = arguments[arguments.length - 1]; window.__drops = [];"
            "window.norvane.onFileDrop(e => window.__drops.push(e)).then(() => done(true));")
        dropped = os.path.join(self.session.folders.root, "Dropped Tune.mid")
        write_midi(dropped, [60, 64, 67, 72])

        report = display.drag_files_onto(display.find_window("norvane"), [dropped])
        self.assertIn("drag-end", report)
        self.assertNotIn("drag-failed", report)

        # The page heard the drag come in with the file's path, move over the window, and the drop: no
        # leave, since the drag did not go away.
        drops = e2e.wait_for(lambda: d.execute(
            "const e = window.__drops; return e.length && e[e.length - 1].type !== 'over' ? e : null"), 10,
            what="the drop events")
        kinds = [e["type"] for e in drops]
        self.assertEqual((kinds[0], kinds[-1]), ("enter", "drop"), kinds)
        self.assertLessEqual(set(kinds[1:-1]), {"over"}, kinds)
        self.assertEqual((drops[0]["paths"], drops[-1]["paths"]), ([dropped], [dropped]), drops)
        # The window still answers, and the new song shows in the library, ready, without a reload.
        self.assertTrue(d.execute("return !!window.norvane"))
        try:
            e2e.wait_for(lambda: any(t.endswith("Dropped Tune") for t in d.execute(TITLES)), 30,
                         what="the dropped song in the library")
        except TimeoutError:
            self.fail(f"shown {d.execute(TITLES)!r}; drop events {drops!r}")
        songs = self.session.invoke("list_songs", {})["value"]
        new = [s for s in songs if s["title"].endswith("Dropped Tune")]
        self.assertEqual(len(new), 1, songs)
        e2e.wait_for(lambda: [s["status"] for s in self.session.invoke("list_songs", {})["value"]
                              if s["id"] == new[0]["id"]] == ["ready"], 30, what="the import to finish")
        self.assertEqual(len(self.session.invoke("get_song_notes", {"id": new[0]["id"]})["value"]["notes"]), 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
