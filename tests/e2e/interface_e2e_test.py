"""The interface in the real window: the library lists the demo songs by title."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import norvane_e2e as e2e  # noqa: E402


def demo_titles():
    manifest = os.path.join(e2e.build_dir(), "share", "norvane", "library", "manifest.json")
    with open(manifest, encoding="utf-8") as f:
        return [piece["title"] for piece in json.load(f)]


TITLES = "return [...document.querySelectorAll('.song-card p')].map(p => p.textContent)"


class Interface(unittest.TestCase):
    def test_library_lists_the_demo_songs(self):
        with e2e.Session() as session:
            d = session.driver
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
                f.write(d.screenshot())


if __name__ == "__main__":
    unittest.main()
