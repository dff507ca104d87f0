"""Python code that several of norvane's scripts share: the tools, the benchmarks and the tests.

  pieces         generated piano-like pieces, their MIDI files and reference notes
  evaluation     a transcription scored against reference notes; the sustain pedal rule
  transcription  the offline transcription models' front end, shapes, note heads and aux file writer
  e2e            a norvane session in a private X server for end-to-end tests, with webdriver, its client

Every script that uses the package lives two folders below the repository's root (tools/X/, bench/X/,
tests/X/) and starts with the same line, which puts tools/ first on the import path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
    from norvane_tools import pieces  # noqa: E402

Modules that only such a script imports (beside it in its folder) import norvane_tools without the line.
A script never imports another script's folder; code two scripts need moves here.
"""
