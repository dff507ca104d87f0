#!/usr/bin/env python3
"""Start-up of the window: the time from the program's process start to the page's first contentful
paint, and the memory of the program together with its web processes, with the demo library.

    bench/shell/first_paint_bench.py [--build build/bench] [--runs 5]

Each run starts norvane in a private X server through WebKitWebDriver (tools/norvane_tools/e2e.py).
The start is the process's start time from /proc (10 ms steps, taken from the boot clock, not from
the whole second /proc/stat gives the boot); the paint is the page's own first-contentful-paint
entry on the same wall clock. Where the time goes: the program's own log lines (logging up, the shell's
setup begun, the window and its web view made, the setup done, the page loaded and the window shown,
the page's paint reported to the shell, the piano's sound bank loaded), the web process's start and the
page's navigation start, each after the process start. Memory, resident (RSS) and proportional (PSS,
shared pages split between the processes) sums over the program and every process it started, is read
twice: at the first paint, which is what the goal is about, and again once the sound bank (about
200 MB, decoded only after the first paint) is in memory. The machine's load average is printed with
the figures. Goals: first paint under 1.0 s, under 300 MB together at the first paint.

Two series are measured. First starts: each run in fresh folders on a fresh X server, as on the day the
program is installed. Later starts: the same runs again, one after another in one set of folders on one
X server, as a user starts the program every day after that (the first of them, a first start, is not
counted). They differ in what a first start leaves behind: the library, and, where the page's layers are
composited (with a GPU), the compositor's compiled shaders in the cache folder.
"""

import argparse
import datetime
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from norvane_tools import e2e  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# Log lines that mark the start-up's steps, in their order, and the name each phase gets.
MILESTONES = [
    ("logging", "norvane 0.1.5 starting"),
    ("setup begins", "shell started; running the setup"),
    ("window made", "main window created"),
    ("setup done", "setup done"),
    ("page loaded", "page loaded; showing the window"),
    ("paint reported", "page painted"),
    ("sound bank loaded", "samples loaded in"),
]


def process_start_epoch(pid):
    """The wall-clock time a process started: its start in ticks since boot, on the boot clock."""
    with open(f"/proc/{pid}/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - start_ticks / CLOCK_TICKS)


def log_milestones(log_text, started):
    """Seconds after the process start of each milestone line's first appearance in the log."""
    out = {}
    for line in log_text.splitlines():
        for name, text in MILESTONES:
            if name not in out and text in line:
                stamp = datetime.datetime.fromisoformat(line.split()[0].rstrip("Z")).replace(tzinfo=datetime.timezone.utc)
                out[name] = stamp.timestamp() - started
    return out


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(e2e.children_of(p))
    return out


def memory_kib(pids):
    """RSS and PSS sums in KiB, and "name PSS" of each process."""
    rss = pss = 0
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                fields = {line.split(":")[0]: int(line.split()[1]) for line in f if line.split()[-1] == "kB"}
            with open(f"/proc/{pid}/comm") as f:
                names.append(f"{f.read().strip()} {fields.get('Pss', 0) / 1024:.0f} MB")
        except OSError:
            continue
        rss += fields.get("Rss", 0)
        pss += fields.get("Pss", 0)
    return rss, pss, names


class KeptFolders(e2e.Folders):
    """Folders that outlive the sessions run in them: `discard` removes them at the end of a series."""

    def remove(self):
        pass

    def discard(self):
        super().remove()


def one_run(display=None, folders=None):
    """One start: the milestones, RSS and PSS at the first paint, the processes' PSS, and PSS and the
    processes' PSS once the sound bank is in. Kept folders hold the logs of earlier starts, which are
    skipped."""
    earlier_log = len(folders.log_text()) if folders else 0
    with e2e.Session(display=display, folders=folders) as s:
        log_text = lambda: s.folders.log_text()[earlier_log:]
        pid = s.program_pid()
        started = process_start_epoch(pid)
        paint = e2e.wait_for(lambda: s.driver.execute(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "return p ? performance.timeOrigin + p.startTime : 0;"), 30, interval=0.05, what="the first paint")
        steps = log_milestones(log_text(), started)
        steps["navigation"] = s.driver.execute("return performance.timeOrigin") / 1000.0 - started
        web = [p for p in descendants(pid) if _comm(p).startswith("WebKitWebProces")]
        if web:
            steps["web process"] = process_start_epoch(web[0]) - started
        steps["first paint"] = paint / 1000.0 - started
        rss, pss, names = memory_kib(descendants(pid))
        # Then the memory with the sound bank in it: once its line is in the log, and a moment for
        # the decoder's scratch memory to go.
        e2e.wait_for(lambda: "samples loaded in" in log_text(), 120, interval=0.2,
                     what="the sound bank")
        time.sleep(1)
        steps.update({k: v for k, v in log_milestones(log_text(), started).items() if k not in steps})
        _, loaded_pss, loaded_names = memory_kib(descendants(pid))
        return steps, rss / 1024.0, pss / 1024.0, names, loaded_pss / 1024.0, loaded_names


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build", "bench"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    os.environ["NORVANE_BUILD_DIR"] = os.path.abspath(args.build)
    if not os.path.exists(e2e.norvane_binary()):
        sys.exit(f"no program at {e2e.norvane_binary()}: build it first (cmake --build {args.build} --target norvane)")
    print(f"program: {e2e.norvane_binary()}")
    load_before = os.getloadavg()
    first = [one_run() for _ in range(args.runs)]
    display, folders = e2e.Display(), KeptFolders()
    try:
        later = [one_run(display, folders) for _ in range(args.runs + 1)][1:]
    finally:
        display.close()
        folders.discard()
    missed = report("first starts (fresh folders, fresh X server)", first)
    missed += report("later starts (one set of folders and one X server, after a first start)", later)
    print(f"load average (1, 5, 15 min) before: {' '.join(f'{x:.1f}' for x in load_before)}, after: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    for goal in missed:
        print(f"goal NOT met: {goal}")
    if missed:
        sys.exit(1)


def report(series, results):
    """Prints one series' figures; returns the goals it misses, each naming the series."""
    paints = [r[0]["first paint"] for r in results]
    rss = [r[1] for r in results]
    pss = [r[2] for r in results]
    print(f"{series}, {len(results)} runs:")
    print(f"  processes at the first paint (PSS, last run): {', '.join(results[-1][3])}")
    print(f"  processes with the sound bank loaded (PSS, last run): {', '.join(results[-1][5])}")
    print(f"  first paint after process start: median {statistics.median(paints):.3f} s "
          f"(min {min(paints):.3f}, max {max(paints):.3f}; goal < 1.0 s)")
    print("  where the time goes (median seconds after the process start):")
    names = [n for n, _ in MILESTONES] + ["web process", "navigation", "first paint"]
    medians = {n: statistics.median([r[0][n] for r in results if n in r[0]]) for n in names
               if any(n in r[0] for r in results)}
    for name, at in sorted(medians.items(), key=lambda item: item[1]):
        print(f"    {at:6.3f}  {name}")
    print(f"  memory at the first paint, program + web processes: PSS median {statistics.median(pss):.0f} MB, "
          f"RSS median {statistics.median(rss):.0f} MB (goal < 300 MB)")
    print(f"  memory with the sound bank loaded: PSS median {statistics.median([r[4] for r in results]):.0f} MB "
          f"(not part of the goal)")
    return [f"{goal}, {series.split(' (')[0]}" for met, goal in [
        (statistics.median(paints) < 1.0, "first paint under 1.0 s"),
        (statistics.median(pss) < 300, "under 300 MB together")] if not met]


if __name__ == "__main__":
    main()
