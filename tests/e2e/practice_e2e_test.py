"""The practice view in the real window, with sound: a demo song opens from the library, its notes (drawn
with WebGL) reach the screen, the wait toggles turn off, Play starts the player (the position it publishes
grows and the seek bar follows), the fluid behind the notes (WebGL 2 in half-float targets) reaches the
screen once notes sound, Pause holds the player, and the view goes back to the library."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools import e2e  # noqa: E402

# Shows or hides one of the roll's canvases by a selector; answers the canvas's place in the page.
SET_LAYER = ("const c = document.querySelector(arguments[0]); c.style.visibility = arguments[1] ? '' : 'hidden';"
             "const r = c.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];")
NOTES, FLUID = "canvas[aria-label='Piano roll']", "canvas[data-layer=fluid]"


def changed_pixels(a, b):
    """How many pixels of two equal RGB pictures differ by more than a little in some channel."""
    return sum(1 for i in range(0, len(a), 3) if max(abs(a[i + k] - b[i + k]) for k in range(3)) > 24)


def roll_layer_pixels(session, selector, others):
    """Pixels of the screen that change when the WebGL layer `selector` of the roll is hidden, the layers
    `others` hidden throughout (the fluid moves on its own)."""
    d = session.driver
    for other in others:
        d.execute(SET_LAYER, other, False)
    wx, wy, _, _ = session.display.geometry(session.display.find_window("norvane"))
    x, y, w, h = (int(v) for v in d.execute(SET_LAYER, selector, True))
    grab = lambda: session.display.screen_rgb(wx + x, wy + y, w, h)  # noqa: E731
    time.sleep(0.5)
    shown = grab()
    d.execute(SET_LAYER, selector, False)
    time.sleep(0.5)
    hidden = grab()
    for layer in (selector, *others):
        d.execute(SET_LAYER, layer, True)
    return changed_pixels(shown, hidden)


# Keeps the page's console warnings and errors in window.__complaints (the fluid says there why it cannot run).
KEEP_COMPLAINTS = ("window.__complaints = []; for (const kind of ['warn', 'error']) { const say = console[kind];"
                   " console[kind] = (...args) => { window.__complaints.push(args.map(String).join(' '));"
                   " say.apply(console, args); }; }")
FLUID_PREFIXES = ("fluid simulation unavailable:", "fluid shader:", "Program link error:", "Material ")

# The seek bar's fill, as the page's script finds it.
FILL = "document.querySelector('[role=slider][aria-label=Seek] > div:last-child')"
SEEK_FILL = f"return {FILL}.getBoundingClientRect().width"
# Whether the seek bar's fill stands at a position (ms) of a song's length (ms): the style the page sets,
# read to a thousandth of a percent, well under the pixel a frame of playing moves it.
SEEK_AT = (f"const w = parseFloat({FILL}.style.width);"
           "return Math.abs(w - arguments[0] / arguments[1] * 100) < 0.001;")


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
            d.execute(KEEP_COMPLAINTS)
            song = d.execute("return document.querySelector('.song-card').dataset.songId")
            d.click(d.find(".song-card button[aria-label^='Open ']"))
            e2e.wait_for(lambda: d.execute("return !!document.querySelector('canvas[aria-label=\"Piano roll\"]')"
                                           " && !!document.querySelector('button[aria-label=Play]')"), 30,
                         what="the practice view")
            e2e.wait_for(lambda: session.invoke("player_state")["value"]["songId"] == song, 10,
                         what="the song in the player")
            # The notes at the start of the song reach the screen (drawn with WebGL) once the roll has
            # its first frame.
            e2e.wait_for(lambda: roll_layer_pixels(session, NOTES, [FLUID]) > 500, 30,
                         interval=0.2, what="the roll's notes on the screen")

            # The demo's first chord comes after a two-second lead-in; in wait mode the transport would stop
            # there, and a busy machine can reach it before the Pause below. Both hands play through.
            # The learner turns both off with the toggles over the roll.
            for toggle in d.execute("return [...document.querySelectorAll('button[aria-pressed=true]')]"
                                    ".filter(b => b.textContent.startsWith('Wait for'))"):
                d.click(toggle)
            e2e.wait_for(lambda: not any(session.invoke("player_state")["value"][k] for k in ("waitLeft", "waitRight")),
                         10, what="waiting to be off for both hands")
            d.click(d.find("button[aria-label=Play]"))
            positions = lambda: [s["position"] or 0 for s in d.execute("return window.__states")  # noqa: E731
                                 if s["playing"] and s["song"] == song]
            e2e.wait_for(lambda: len(positions()) >= 2 and positions()[-1] - positions()[0] >= 500, 20,
                         what="the published position to grow while playing")
            fill = d.execute(SEEK_FILL)
            e2e.wait_for(lambda: d.execute(SEEK_FILL) > fill, 10, what="the seek bar to follow")

            # Smoke rises from the keys once the first note sounds (the fluid only emits for sounding notes,
            # so the lead-in shows none); it moves on its own, so the notes stay hidden while it is measured.
            first = min(n["time"] for n in session.invoke("get_song_notes", {"id": song})["value"]["notes"])
            e2e.wait_for(lambda: positions()[-1] > first + 200, 20, what="the first note to sound")
            try:
                e2e.wait_for(lambda: roll_layer_pixels(session, FLUID, [NOTES]) > 2000, 30, interval=0.2,
                             what="the fluid on the screen")
            except TimeoutError:
                self.fail(f"no fluid on the screen; the page said {d.execute('return window.__complaints')}")
            fluid_said = [c for c in d.execute("return window.__complaints") if c.startswith(FLUID_PREFIXES)]
            self.assertEqual(fluid_said, [])

            # The toolbar renders the Pause button on the next frame; a busy machine can leave it behind the clock.
            d.click(e2e.wait_for(lambda: d.execute("return document.querySelector('button[aria-label=Pause]')"), 10,
                                 what="the Pause button"))
            e2e.wait_for(lambda: not session.invoke("player_state")["value"]["playing"], 10,
                         what="the player to stop")
            # The page has heard the pause once its button offers Play again; the seek bar shows the held
            # place at its next frame, which a busy machine draws late, and stays there.
            play_offered = "return !!document.querySelector('button[aria-label=Play]')"
            e2e.wait_for(lambda: d.execute(play_offered), 10, what="the Play button")
            state = session.invoke("player_state")["value"]
            held = state["positionMs"]
            self.assertGreater(held, 0)
            e2e.wait_for(lambda: d.execute(SEEK_AT, held, state["durationMs"]), 10,
                         what="the seek bar at the held place")
            fill = d.execute(SEEK_FILL)
            time.sleep(0.6)
            self.assertEqual(session.invoke("player_state")["value"]["positionMs"], held)
            self.assertTrue(d.execute(play_offered))
            self.assertEqual(d.execute(SEEK_FILL), fill)

            d.click(d.find("button[aria-label='Back to library']"))
            e2e.wait_for(lambda: d.execute("return document.querySelectorAll('.song-card').length") >= 4, 10,
                         what="the library again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
