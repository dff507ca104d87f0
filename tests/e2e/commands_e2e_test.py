"""The command table through the real window: the library, a demo song's notes with their chords, note
edits with undo and redo announced to the page, the player, and a MIDI export that the MIDI import
reads back with the same notes."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools import e2e  # noqa: E402


class CommandsThroughTheWindow(e2e.SessionTestCase):
    def invoke(self, command, args=None):
        answer = self.session.invoke(command, args)
        self.assertTrue(answer["ok"], f"{command}: {answer}")
        return answer["value"]

    def demo_song(self):
        songs = self.invoke("list_songs", {})
        self.assertEqual(len(songs), 4)
        return songs[0]["id"]

    def test_notes_edits_and_events(self):
        # A demo piece with chords: a chord's notes carry its time.
        song, notes = None, None
        for listed in self.invoke("list_songs", {}):
            candidate = self.invoke("get_song_notes", {"id": listed["id"]})
            chords = candidate["chords"]["left"] + candidate["chords"]["right"]
            self.assertTrue(all(n["time"] == c["time"] for c in chords for n in c["notes"]))
            if any(len(c["notes"]) > 1 for c in chords):
                song, notes = listed["id"], candidate
        self.assertIsNotNone(song, "no demo piece has chords")

        self.driver.execute_async(
            "const done = arguments[arguments.length - 1]; window.__invalidated = [];"
            "window.norvane.listen('db:invalidated', e => window.__invalidated.push("
            "typeof e.payload === 'string' ? e.payload : JSON.stringify(e.payload))).then(() => done(true));")
        count = len(notes["notes"])
        state = self.invoke("edit_notes", {"id": song, "op": {"kind": "delete", "ids": [0]}})
        self.assertEqual(state, {"canUndo": True, "canRedo": False})
        self.assertEqual(len(self.invoke("get_song_notes", {"id": song})["notes"]), count - 1)
        self.assertEqual(self.invoke("undo_edit", {"id": song}), {"canUndo": False, "canRedo": True})
        self.assertEqual(self.invoke("get_song_notes", {"id": song})["notes"], notes["notes"])
        self.assertEqual(self.invoke("redo_edit", {"id": song}), {"canUndo": True, "canRedo": False})
        self.assertEqual(self.invoke("edit_state", {"id": song}), {"canUndo": True, "canRedo": False})
        seen = e2e.wait_for(lambda: self.driver.execute(
            "return window.__invalidated.filter(p => JSON.parse(p).domains.includes('song-notes'))"), 10,
            what="db:invalidated")
        e2e.wait_for(lambda: len(self.driver.execute("return window.__invalidated")) >= 3, 10,
                     what="three announcements")
        self.assertEqual(json.loads(seen[0]), {"domains": ["song-notes"]})
        self.invoke("undo_edit", {"id": song})

    def test_player_load_then_state(self):
        song = self.demo_song()
        self.assertIsNone(self.invoke("player_load", {"id": song}))
        state = self.invoke("player_state")
        self.assertEqual(state["songId"], song)
        self.assertGreater(state["durationMs"], 0)
        self.assertFalse(state["playing"])

    def test_export_reads_back_with_the_same_notes(self):
        song = self.demo_song()
        notes = self.invoke("get_song_notes", {"id": song})["notes"]
        out = os.path.join(self.session.folders.root, "exported.mid")
        self.assertIsNone(self.invoke("export_midi", {"id": song, "path": out}))
        back_path = os.path.join(self.session.folders.root, "back.json")
        tool = os.path.join(e2e.build_dir(), "bin", "nv-midi")
        subprocess.run([tool, "import", out, back_path], check=True, timeout=120)
        with open(back_path) as f:
            back = json.load(f)["notes"]
        # The import's analysis may move a time or an end by a few milliseconds; pitches and hands stay.
        key = lambda n: (n["note"], n["left"], n["time"])  # noqa: E731
        self.assertEqual(len(back), len(notes))
        for b, n in zip(sorted(back, key=key), sorted(notes, key=key)):
            self.assertEqual((b["note"], b["left"]), (n["note"], n["left"]))
            self.assertLessEqual(abs(b["time"] - n["time"]), 5, (b, n))
            self.assertLessEqual(abs(b["duration"] - n["duration"]), 5, (b, n))
        # The library's own files are refused.
        answer = self.session.invoke("export_midi", {
            "id": song, "path": os.path.join(self.session.folders.data_dir, "norvane.sqlite")})
        self.assertFalse(answer["ok"])
        self.assertIn("Cannot export over the library database", answer["error"])


if __name__ == "__main__":
    unittest.main()
