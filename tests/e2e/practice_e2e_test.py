"""The practice view in the real window, with sound: a demo song opens from the library, Play starts the
player (the position it publishes grows and the seek bar follows), Pause holds it, and the view goes
back to the library."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools import e2e  # noqa: E402

SEEK_FILL = "return document.querySelector('[role=slider][aria-label=Seek] > div:last-child').getBoundingClientRect().width"


class PracticeView(unittest.TestCase):
    def test_open_play_pause_and_back(self):
        with e2e.Session(sound=True) as session:
            d = session.driver
            e2e.wait_for(lambda: d.execute("return document.querySelectorAll('.song-card').length") >= 4, 30,
                         what="the library")
            # Every "player:state" the core publishes, as the page receives it.
            d.execute_async(
                "const done = arguments[arguments.length - 1]; window.__states = [];"
                "window.norvane.listen('player:state', e => window.__states.push({playing: e.payload.playing,"
                " position: e.payload.positionMs, song: e.payload.songId})).then(() => done(true));")
            song = d.execute("return document.querySelector('.song-card').dataset.songId")
            d.click(d.find(".song-card button[aria-label^='Open ']"))
            e2e.wait_for(lambda: d.execute("return !!document.querySelector('canvas[aria-label=\"Piano roll\"]')"
                                           " && !!document.querySelector('button[aria-label=Play]')"), 30,
                         what="the practice view")
            e2e.wait_for(lambda: session.invoke("player_state")["value"]["songId"] == song, 10,
                         what="the song in the player")

            d.click(d.find("button[aria-label=Play]"))
            positions = lambda: [s["position"] or 0 for s in d.execute("return window.__states")  # noqa: E731
                                 if s["playing"] and s["song"] == song]
            e2e.wait_for(lambda: len(positions()) >= 2 and positions()[-1] - positions()[0] >= 500, 20,
                         what="the published position to grow while playing")
            fill = d.execute(SEEK_FILL)
            e2e.wait_for(lambda: d.execute(SEEK_FILL) > fill, 10, what="the seek bar to follow")

            d.click(d.find("button[aria-label=Pause]"))
            e2e.wait_for(lambda: not session.invoke("player_state")["value"]["playing"], 10,
                         what="the player to stop")
            # The page has heard the pause once its button offers Play again; the frame after that shows
            # the held place.
            e2e.wait_for(lambda: d.execute("return !!document.querySelector('button[aria-label=Play]')"), 10,
                         what="the Play button")
            time.sleep(0.2)
            held, fill = session.invoke("player_state")["value"]["positionMs"], d.execute(SEEK_FILL)
            self.assertGreater(held, 0)
            time.sleep(0.6)
            self.assertEqual(session.invoke("player_state")["value"]["positionMs"], held)
            self.assertEqual(d.execute(SEEK_FILL), fill)

            d.click(d.find("button[aria-label='Back to library']"))
            e2e.wait_for(lambda: d.execute("return document.querySelectorAll('.song-card').length") >= 4, 10,
                         what="the library again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
