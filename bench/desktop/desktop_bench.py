#!/usr/bin/python3
"""What the desktop program costs while it records and nobody looks: CPU and proportional memory
(PSS) of the program and of every web-view process it started, idle with the window shown and with
it hidden, against the same program without a display (headless) in the same run. Every run records
from a private PulseAudio daemon (silent microphones and speakers), with a day of 2,000 lines.

Goals, as ratios to the headless program's CPU: hidden <= 1.1x, shown <= 1.6x. Memory is reported
against a bare WebKitGTK window (bare_window.py) showing the same built page with the same day
(its backend played by the page's fake backend), plus the headless program. Also: GPU compositing
on against off, and the time from start to the page's first paint, median of five starts.

Run it on a built tree:  bench/desktop/desktop_bench.py   (QUORVEL_BUILD_DIR, default build/; the
bare window needs frontend/dist-test from `npm run build:test` in frontend/)
QUORVEL_BENCH_IDLE_SECS shortens the idle minute for a quick look. No speech model is loaded: the
hub address points nowhere, so speech is found and waits, as before a first download.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/desktop"))

from desktop_session import BUILD, DONE_FIRST_RUN, PYTHON, Session, read_line, wait_for  # noqa: E402
from x11_window import find_window, is_viewable, request_close  # noqa: E402

IDLE = float(os.environ.get("QUORVEL_BENCH_IDLE_SECS", "60"))
TICKS = os.sysconf("SC_CLK_TCK")
HIDDEN_GOAL = 1.1  # x the headless program's CPU
SHOWN_GOAL = 1.6
DAY_LINES = 2000
FRONTEND = os.path.join(HERE, "../../frontend")
SAYINGS = ["Good morning, can everyone hear me?", "Let's start with the numbers from last week.",
           "The release moved to Thursday because of the migration.", "I can take the follow-up with the design team.",
           "We still need sign-off from legal on the wording.", "Does anyone have concerns about the new schedule?"]


def day_lines():
    """Today's 2,000 lines, ten seconds apart, ending a minute ago (from midnight, early in the day)."""
    now = datetime.now().astimezone().replace(microsecond=0)
    start = max(now.replace(hour=0, minute=0, second=1), now - timedelta(seconds=10 * DAY_LINES + 60))
    return [{"t": (start + timedelta(seconds=10 * i)).isoformat(), "d": 2000, "text": f"{i}: {SAYINGS[i % len(SAYINGS)]}"}
            for i in range(DAY_LINES)]


def write_day(session, lines):
    session.write_config(DONE_FIRST_RUN)
    folder = os.path.join(session.home, "Documents", "Quorvel")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, lines[0]["t"][:10] + ".jsonl"), "w") as f:
        f.writelines(json.dumps(line) + "\n" for line in lines)


def processes(root):
    """The process and every process below it, by pid and short name."""
    found = {root: None}
    changed = True
    while changed:
        changed = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in found:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid in found:
                found[int(entry)] = None
                changed = True
    for pid in found:
        try:
            with open(f"/proc/{pid}/comm") as f:
                found[pid] = f.read().strip()
        except OSError:
            found[pid] = "?"
    return found


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def pss_mb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def idle_figures(root):
    procs = processes(root)
    before = {}
    for pid in procs:
        try:
            before[pid] = cpu_ticks(pid)
        except OSError:
            pass
    time.sleep(IDLE)
    rows = []
    for pid, name in procs.items():
        try:
            rows.append((name, (cpu_ticks(pid) - before[pid]) / TICKS / IDLE * 100.0, pss_mb(pid)))
        except (OSError, KeyError):
            pass
    return rows


def report(title, rows):
    print(f"  {title}")
    for name, cpu, pss in sorted(rows, key=lambda r: r[0]):
        print(f"    {name:<22} CPU {cpu:6.3f} % of a core   PSS {pss:7.1f} MB")
    cpu = sum(r[1] for r in rows)
    pss = sum(r[2] for r in rows)
    print(f"    {'whole tree':<22} CPU {cpu:6.3f} % of a core   PSS {pss:7.1f} MB")
    return cpu, pss


def headless_run(lines):
    """The same program without a display: what is not the window's."""
    with Session(tray_host=True, notifications=True, pulse=True) as session:
        write_day(session, lines)
        del session.env["DISPLAY"]
        program = session.start_program()
        wait_for(lambda: "running without a window" in session.log(), 60, "the start")
        time.sleep(5)
        return idle_figures(program.pid)


def window_run(lines, acceleration):
    with Session(tray_host=True, notifications=True, pulse=True) as session:
        write_day(session, lines)
        session.env["QUORVEL_WEBVIEW_ACCELERATION"] = acceleration
        program = session.start_program()
        wait_for(lambda: "the page has painted" in session.log(), 60, "the first paint")
        time.sleep(5)  # let start-up work settle
        shown = idle_figures(program.pid)
        window = find_window(session.env)
        request_close(session.env, window)
        wait_for(lambda: not is_viewable(session.env, window), 10, "the window to hide")
        time.sleep(5)
        hidden = idle_figures(program.pid)
        return shown, hidden


def bare_run(lines):
    page = os.path.join(BUILD, "src/ui/page")
    fake = os.path.join(FRONTEND, "dist-test/fake-backend.js")
    if not os.path.isfile(fake):
        sys.exit(f"the bare window needs {fake}: run `npm run build:test` in frontend/")
    with Session() as session:
        options = os.path.join(session.tmp, "fake.json")
        with open(options, "w") as f:
            json.dump({"days": {lines[0]["t"][:10]: lines}, "config": {"onboarding_done": True, "consent_ack": True}}, f)
        bare = subprocess.Popen([PYTHON, os.path.join(HERE, "bare_window.py"), page, fake, options], env=session.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        session.children.append(bare)
        bare.own_group = True
        if read_line(bare.stdout.fileno(), 30) != "ready":
            sys.exit("the bare window did not start")
        time.sleep(10)  # the page boots and draws the day
        return idle_figures(bare.pid)


def log_time(line):
    stamp = re.match(r"(\S+Z)", line).group(1)
    return datetime.strptime(stamp[:26] + "Z", "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def first_paint():
    with Session() as session:
        started = time.time()
        session.start_program()
        wait_for(lambda: "the page has painted" in session.log(), 60, "the first paint")
        line = next(l for l in session.log().splitlines() if "the page has painted" in l)
        return log_time(line) - started


def main():
    print(f"idle for {IDLE:.0f} s per state; recording silence from a private PulseAudio; a day of {DAY_LINES} lines; "
          "no speech model; Xvfb with Mesa software rendering")
    lines = day_lines()
    print("without a display (what is not the window's):")
    headless = report("headless", headless_run(lines))
    totals = {}
    for acceleration in ["never", "always"]:
        shown, hidden = window_run(lines, acceleration)
        print(f"with the window, GPU compositing {acceleration}:")
        totals[(acceleration, "shown")] = report("window shown", shown)
        totals[(acceleration, "hidden")] = report("window hidden", hidden)
    print("a bare WebKitGTK window with the same page and day (no program):")
    bare = report("bare window", bare_run(lines))

    print("CPU, whole tree, against the headless program in this run:")
    for state, goal in [("hidden", HIDDEN_GOAL), ("shown", SHOWN_GOAL)]:
        cpu = totals[("never", state)][0]
        ratio = cpu / max(headless[0], 1e-9)
        print(f"  window {state:<6} {cpu:6.3f} % / {headless[0]:6.3f} % = {ratio:4.2f} x (goal <= {goal} x: "
              f"{'met' if ratio <= goal else 'NOT met'})")
    print("PSS, whole tree, against a bare window with the same page plus the headless program:")
    baseline = bare[1] + headless[1]
    for state in ["shown", "hidden"]:
        pss = totals[("never", state)][1]
        print(f"  window {state:<6} {pss:7.1f} MB / ({bare[1]:.1f} + {headless[1]:.1f} MB) = {pss / baseline:4.2f} x")
    for state in ["shown", "hidden"]:
        never, always = totals[("never", state)], totals[("always", state)]
        print(f"compositing on / off, window {state}: CPU {always[0] / max(never[0], 1e-9):4.2f} x, "
              f"PSS {always[1] / never[1]:4.2f} x ({always[1] - never[1]:+.1f} MB)")
    paints = [first_paint() for _ in range(5)]
    print(f"start to first paint: median {statistics.median(paints) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{p * 1000:.0f}' for p in paints)} ms)")


if __name__ == "__main__":
    main()
