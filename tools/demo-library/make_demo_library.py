#!/usr/bin/env python3
"""Writes the demo library (manifest.json and one notes file per piece) from the pieces written in
norvane's piece notation (resources/library/*.piece). Standard library only.

Usage: make_demo_library.py INDEX OUT_DIR
  INDEX    a text file naming the piece files in manifest order, one per line ('%' starts a comment)
  OUT_DIR  the library folder to write (created when missing)

The piece notation
------------------
A piece file holds header lines, then blocks of voice lines separated by blank lines. '%' starts a
comment up to the end of the line.

Header lines ("key value"):
  id        the piece's id (file names: <id>.json)
  title     the piece's title
  composer  the composer's name
  source    where the notes come from
  tempo     beat unit and beats per minute: "4=66" (quarter notes) or "8=126" (eighth notes)
  meter     "3/4"; every bar is checked against it
  pickup    length of an opening short bar, as a duration ("8" = one eighth); default none
  legato    share of the written length that sounds (default 0.92), so repeated keys are heard apart

Voice lines ("LABEL: tokens"): the label's first letter is the hand: R (right) or L (left), or P for
the sustain pedal; "R2:", "L2:" ... are further voices of the same hand. Each voice runs on from where
it stopped in the previous block; a block holds whole bars, every voice in a block must end the
block at the same time, and a voice missing from a block rests through it.

Tokens:
  c4 f#4 bb3 c##5   a note: letter, accidentals (# or b, up to two), octave (c4 = middle C = MIDI 60)
  c4/8  r/4.        a duration after '/': 1, 2, 4, 8, 16, 32 with optional dots; "8.+4" adds lengths.
                    A token without a duration takes the voice's previous one.
  r                 a rest
  <c4 e4 g4>/2      a chord: the notes between '<' and '>' sound together
  ~f#4/2.           a tie: lengthens the voice's sounding f#4 instead of striking it again
  !p !mf !v70       loudness for the voice's following notes: pp p mp mf f ff, or a MIDI velocity
  ( ... )x2         the tokens in parentheses, repeated (no nesting)
  |                 a bar line; each bar must fill the meter (the first may be the pickup, the
                    piece's last bar may be shorter)
  *                 (pedal voices only) the sustain pedal held for the duration; r = pedal up

Notes on a bar's first beat sound slightly louder than the rest.
"""

import json
import os
import re
import sys
from fractions import Fraction

DYNAMICS = {"pp": 40, "p": 52, "mp": 64, "mf": 76, "f": 90, "ff": 104}
DEFAULT_VELOCITY = DYNAMICS["mf"]
DOWNBEAT_ACCENT = 6          # velocity added on a bar's first beat
PEDAL_LIFT_MS = 60           # the pedal comes up this long before its written end
MIN_NOTE_MS = 30
LETTERS = {"c": 0, "d": 2, "e": 4, "f": 5, "g": 7, "a": 9, "b": 11}
NOTE_RE = re.compile(r"^(~?)([a-g])(#{1,2}|b{1,2})?(-?\d)$")
DURATION_RE = re.compile(r"^(1|2|4|8|16|32)(\.*)$")


class PieceError(Exception):
    pass


def round_half_away(x):
    """Rounds a Fraction halves away from zero to an int."""
    n = abs(x)
    r = int(n) + (1 if n - int(n) >= Fraction(1, 2) else 0)
    return r if x >= 0 else -r


def parse_duration(text, where):
    total = Fraction(0)
    for part in text.split("+"):
        m = DURATION_RE.match(part)
        if not m:
            raise PieceError(f"{where}: bad duration '{text}'")
        base = Fraction(1, int(m.group(1)))
        value, add = base, base
        for _ in m.group(2):
            add /= 2
            value += add
        total += value
    return total  # in whole notes


def parse_pitch(text, where):
    m = NOTE_RE.match(text)
    if not m:
        raise PieceError(f"{where}: bad note '{text}'")
    tie, letter, acc, octave = m.groups()
    pitch = 12 * (int(octave) + 1) + LETTERS[letter]
    if acc:
        pitch += len(acc) if acc[0] == "#" else -len(acc)
    if not 21 <= pitch <= 108:
        raise PieceError(f"{where}: '{text}' is outside the piano (MIDI {pitch})")
    return bool(tie), pitch


def tokenize(body, where):
    """Splits a voice line into tokens, expanding ( ... )xN groups."""
    spaced = body.replace("<", " < ").replace(">", " > ").replace("(", " ( ").replace("|", " | ")
    spaced = re.sub(r"\)\s*x\s*(\d+)", r" )x\1 ", spaced)
    raw = spaced.split()
    out, group = [], None
    i = 0
    while i < len(raw):
        t = raw[i]
        if t == "(":
            if group is not None:
                raise PieceError(f"{where}: nested repeat groups")
            group = []
        elif t.startswith(")x"):
            if group is None:
                raise PieceError(f"{where}: ')' without '('")
            out.extend(group * int(t[2:]))
            group = None
        elif t == "<":
            j = raw.index(">", i) if ">" in raw[i:] else -1
            if j < 0:
                raise PieceError(f"{where}: '<' without '>'")
            chord = raw[i + 1 : j]
            tail = raw[j + 1] if j + 1 < len(raw) and raw[j + 1].startswith("/") else ""
            tok = ("chord", chord, tail)
            (group if group is not None else out).append(tok)
            i = j + (2 if tail else 1)
            continue
        else:
            (group if group is not None else out).append(t)
        i += 1
    if group is not None:
        raise PieceError(f"{where}: '(' without ')'")
    return out


class Voice:
    def __init__(self, label):
        self.label = label
        self.kind = label[0]  # R, L or P
        self.time = Fraction(0)  # whole notes from the start
        self.duration = Fraction(1, 4)
        self.velocity = DEFAULT_VELOCITY
        self.events = []  # (start, length, pitch or None for pedal, velocity)
        self.sounding = {}  # pitch -> index of its event, for ties
        self.bars = []  # lengths of the bars, in order
        self.bar_start = Fraction(0)

    def end_bar(self):
        if self.time > self.bar_start:
            self.bars.append(self.time - self.bar_start)
        self.bar_start = self.time

    def rest_to(self, t):
        self.end_bar()
        if t > self.time:
            self.time = t
            self.bars.append(None)  # a block this voice sat out: its length is not checked
            self.sounding = {}
        self.bar_start = self.time


def apply_token(voice, tok, where):
    if tok == "|":
        voice.end_bar()
        return
    if isinstance(tok, tuple):
        _, chord, tail = tok
        if tail:
            voice.duration = parse_duration(tail[1:], where)
        struck = {}
        for t in chord:
            tie, pitch = parse_pitch(t, where)
            add_note(voice, pitch, tie, where, struck)
        voice.sounding = struck
        voice.time += voice.duration
        return
    if tok.startswith("!"):
        level = tok[1:]
        if level in DYNAMICS:
            voice.velocity = DYNAMICS[level]
        elif level.startswith("v") and level[1:].isdigit() and 1 <= int(level[1:]) <= 127:
            voice.velocity = int(level[1:])
        else:
            raise PieceError(f"{where}: bad loudness '{tok}'")
        return
    head, _, dur = tok.partition("/")
    if dur:
        voice.duration = parse_duration(dur, where)
    if head == "r":
        voice.sounding = {}
    elif head == "*":
        if voice.kind != "P":
            raise PieceError(f"{where}: '*' outside a pedal voice")
        voice.events.append((voice.time, voice.duration, None, 127))
    else:
        if voice.kind == "P":
            raise PieceError(f"{where}: a note in a pedal voice")
        tie, pitch = parse_pitch(head, where)
        struck = {}
        add_note(voice, pitch, tie, where, struck)
        voice.sounding = struck
    voice.time += voice.duration


def add_note(voice, pitch, tie, where, struck):
    """Strikes a note, or lengthens the voice's sounding one of that pitch (a tie); `struck` gathers
    the notes of this step, which the next step may tie to."""
    if tie:
        idx = voice.sounding.get(pitch)
        if idx is None:
            raise PieceError(f"{where}: tie to a note that is not sounding")
        start, length, p, vel = voice.events[idx]
        if start + length != voice.time:
            raise PieceError(f"{where}: tie across a gap")
        voice.events[idx] = (start, length + voice.duration, p, vel)
        struck[pitch] = idx
    else:
        voice.events.append((voice.time, voice.duration, pitch, voice.velocity))
        struck[pitch] = len(voice.events) - 1


def read_piece(path):
    header, blocks, block = {}, [], []
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.split("%", 1)[0].rstrip()
            if not line.strip():
                if block:
                    blocks.append(block)
                    block = []
                continue
            m = re.match(r"^\s*([RLP]\d*):(.*)$", line)
            if m:
                block.append((m.group(1), m.group(2), f"{os.path.basename(path)}:{lineno}"))
                continue
            if blocks or block:
                raise PieceError(f"{path}:{lineno}: header line after the first voice line")
            key, _, value = line.strip().partition(" ")
            header[key] = value.strip()
    if block:
        blocks.append(block)
    for key in ("id", "title", "composer", "source", "tempo", "meter"):
        if key not in header:
            raise PieceError(f"{path}: missing header '{key}'")
    return header, blocks


def render(header, blocks, name):
    unit_text, _, bpm_text = header["tempo"].partition("=")
    ms_per_whole = Fraction(60000) / Fraction(bpm_text) / parse_duration(unit_text, name)
    num, _, den = header["meter"].partition("/")
    bar_length = Fraction(int(num), int(den))
    pickup = parse_duration(header["pickup"], name) if "pickup" in header else None
    legato = Fraction(header.get("legato", "0.92"))

    voices = {}
    for block in blocks:
        start = max((v.time for v in voices.values()), default=Fraction(0))
        for label, body, where in block:
            voice = voices.setdefault(label, Voice(label))
            voice.rest_to(start)
            for tok in tokenize(body, where):
                apply_token(voice, tok, where)
            voice.end_bar()
        ends = {label: voices[label].time for label, _, _ in block}
        if len(set(ends.values())) > 1:
            detail = ", ".join(f"{k} at {v}" for k, v in ends.items())
            raise PieceError(f"{block[0][2]}: the block's voices end at different times ({detail})")

    for v in voices.values():
        bars = v.bars
        for i, length in enumerate(bars):
            if length is None:
                continue
            if i == 0 and pickup is not None:
                ok = length == pickup
            elif i == len(bars) - 1:
                ok = length <= bar_length
            else:
                ok = length == bar_length
            if not ok:
                raise PieceError(f"{name}: voice {v.label}, bar {i + 1} lasts {length} of a whole note")

    def bar_position(t):
        offset = (pickup or Fraction(0))
        return (t - offset) % bar_length if t >= offset else None

    notes, pedals = [], []
    for v in voices.values():
        for start, length, pitch, vel in v.events:
            t = round_half_away(start * ms_per_whole)
            if pitch is None:
                d = max(MIN_NOTE_MS, round_half_away(length * ms_per_whole) - PEDAL_LIFT_MS)
                pedals.append({"time": t, "duration": d, "controller": 64, "value": 127})
                continue
            d = max(MIN_NOTE_MS, round_half_away(length * legato * ms_per_whole))
            if bar_position(start) == 0:
                vel = min(127, vel + DOWNBEAT_ACCENT)
            notes.append({"time": t, "duration": d, "note": pitch, "left": v.kind == "L", "velocity": vel})
    notes.sort(key=lambda n: (n["time"], n["note"]))
    pedals.sort(key=lambda p: p["time"])
    return {"notes": notes, "pedals": pedals}


def check(doc, name):
    """The rules every shipped notes file keeps."""
    notes = doc["notes"]
    if not notes:
        raise PieceError(f"{name}: no notes")
    for n in notes:
        if not (21 <= n["note"] <= 108 and 1 <= n["velocity"] <= 127 and n["duration"] > 0 and n["time"] >= 0):
            raise PieceError(f"{name}: note out of range: {n}")
    if {n["left"] for n in notes} != {True, False}:
        raise PieceError(f"{name}: both hands must play")
    keys = [(n["time"], n["note"]) for n in notes]
    if keys != sorted(keys):
        raise PieceError(f"{name}: notes not sorted")


def main(argv):
    if len(argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    index, out_dir = argv[1], argv[2]
    base = os.path.dirname(os.path.abspath(index))
    with open(index, encoding="utf-8") as f:
        files = [l.split("%", 1)[0].strip() for l in f]
    files = [f for f in files if f]
    manifest, seen = [], set()
    os.makedirs(out_dir, exist_ok=True)
    try:
        for file in files:
            header, blocks = read_piece(os.path.join(base, file))
            pid = header["id"]
            if pid in seen or not re.match(r"^[a-z0-9][a-z0-9-]*$", pid):
                raise PieceError(f"{file}: id '{pid}' is repeated or not a plain name")
            seen.add(pid)
            doc = render(header, blocks, file)
            check(doc, file)
            write(os.path.join(out_dir, pid + ".json"), json.dumps(doc, separators=(",", ":")))
            manifest.append({k: header[k] for k in ("id", "title", "composer", "source")})
    except PieceError as e:
        print(f"make_demo_library: {e}", file=sys.stderr)
        return 1
    write(os.path.join(out_dir, "manifest.json"), json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
    return 0


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
