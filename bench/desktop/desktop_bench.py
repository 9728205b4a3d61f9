#!/usr/bin/python3
"""What the desktop program costs while it waits: CPU and proportional memory (PSS) of the program
and of every web-view process it started, idle for a minute with the window shown and with it
hidden, with the web view's GPU compositing off (the default) and on; and the time from start to
the page's first paint, median of five starts.

Run it on a built tree:  bench/desktop/desktop_bench.py   (QUORVEL_BUILD_DIR, default build/)
QUORVEL_BENCH_IDLE_SECS shortens the idle minute for a quick look. No speech model is loaded: the
hub address points nowhere and the sound server is absent, so what is measured is the shell.

Each figure is printed beside its target and as a ratio to it; the GPU row is a ratio to the
default in the same run.
"""
import os
import re
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/desktop"))

from desktop_session import Session, wait_for  # noqa: E402
from x11_window import find_window, is_viewable, request_close  # noqa: E402

IDLE = float(os.environ.get("QUORVEL_BENCH_IDLE_SECS", "60"))
TICKS = os.sysconf("SC_CLK_TCK")
CPU_TARGET = 0.3  # % of one core, everything together
PSS_TARGET = 200.0  # MB, everything together


def processes(root):
    """The program and every process below it, by pid and short name."""
    found = {root: "quorvel"}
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
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid in found:
                found[int(entry)] = name
                changed = True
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


def idle_figures(program_pid):
    procs = processes(program_pid)
    before = {pid: cpu_ticks(pid) for pid in procs}
    time.sleep(IDLE)
    rows = []
    for pid, name in procs.items():
        try:
            cpu = (cpu_ticks(pid) - before[pid]) / TICKS / IDLE * 100.0
            rows.append((name, cpu, pss_mb(pid)))
        except OSError:
            pass
    return rows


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


def headless_run():
    """The same program without a display: what is not the window's."""
    with Session(tray_host=True, notifications=True) as session:
        del session.env["DISPLAY"]
        program = session.start_program()
        wait_for(lambda: "running without a window" in session.log(), 60, "the start")
        time.sleep(5)
        return idle_figures(program.pid)


def idle_run(acceleration):
    with Session(tray_host=True, notifications=True) as session:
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


def report(title, rows):
    print(f"  {title}")
    for name, cpu, pss in sorted(rows, key=lambda r: r[0]):
        print(f"    {name:<22} CPU {cpu:6.3f} % of a core   PSS {pss:7.1f} MB")
    cpu = sum(r[1] for r in rows)
    pss = sum(r[2] for r in rows)
    print(f"    {'total':<22} CPU {cpu:6.3f} % ({cpu / CPU_TARGET:4.2f} x the {CPU_TARGET} % target)   "
          f"PSS {pss:7.1f} MB ({pss / PSS_TARGET:4.2f} x the {PSS_TARGET:.0f} MB target)")
    return cpu, pss


def main():
    print(f"idle for {IDLE:.0f} s per state; no speech model; Xvfb with Mesa software rendering")
    totals = {}
    print("without a display (the part that is not the window's):")
    baseline = report("headless", headless_run())
    for acceleration in ["never", "always"]:
        shown, hidden = idle_run(acceleration)
        print(f"GPU compositing {acceleration}:")
        totals[(acceleration, "shown")] = report("window shown", shown)
        totals[(acceleration, "hidden")] = report("window hidden", hidden)
    for state in ["shown", "hidden"]:
        never, always = totals[("never", state)], totals[("always", state)]
        print(f"window and web view, {state}, compositing off: CPU {never[0] - baseline[0]:+.3f} % of a core, "
              f"PSS {never[1] - baseline[1]:+.1f} MB over the headless program")
        print(f"compositing on / off, window {state}: CPU {always[0] / max(never[0], 1e-9):4.2f} x, "
              f"PSS {always[1] / never[1]:4.2f} x ({always[1] - never[1]:+.1f} MB)")
    paints = [first_paint() for _ in range(5)]
    print(f"start to first paint: median {statistics.median(paints) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{p * 1000:.0f}' for p in paints)} ms)")


if __name__ == "__main__":
    main()
