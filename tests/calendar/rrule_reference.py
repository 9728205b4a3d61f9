#!/usr/bin/python3
"""Random recurrence rules over random zoned starts, answered by python3-dateutil's rrule.

Usage: rrule_reference.py COUNT SEED MACHINE_ZONE
Prints one line per case, tab-separated:
  zone  dtstart  rule  exdates  rdates  from  to  occurrences  more
zone is an IANA name, "UTC" for a start written with Z, or "-" for a floating start (the machine's
zone). Times are epoch seconds; exdates and rdates are comma-separated UTC values (or "-").
occurrences lists dateutil's set up to its 101st time that is not skipped in [from, to] as epoch:kind, where kind tells
what the wall-clock time dateutil produced is in the zone: u (unique), a (repeated: dateutil's
fold=0 gives the earlier instant) or g (skipped by the clock: fold=0 moves it forward, as RFC 5545
does). "more" is 1 when more than 101 were left out.
"""
import random
import signal
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr

ZONES = ["America/New_York", "Europe/Berlin", "Australia/Sydney", "Asia/Kolkata", "America/Sao_Paulo",
         "Pacific/Auckland", "Europe/London", "America/St_Johns", "Asia/Tokyo", "UTC", "-"]
FREQS = ["YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY"]
DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]
# How far before the range a start may lie, and how long the range is, in days, per frequency.
SPAN = {"YEARLY": (3000, 800), "MONTHLY": (1500, 200), "WEEKLY": (700, 60), "DAILY": (400, 20),
        "HOURLY": (10, 2), "MINUTELY": (0.5, 0.25), "SECONDLY": (0.02, 0.01)}
# Every BY* part in every frequency: those RFC 5545 lists for it, and the ones it leaves out,
# which limit the set as they do elsewhere.
PARTS = ["BYMONTH", "BYWEEKNO", "BYYEARDAY", "BYMONTHDAY", "BYDAY", "BYHOUR", "BYMINUTE", "BYSECOND", "BYSETPOS"]
UTC = timezone.utc


def kind_of(wall, tz):
    """u, a or g for a naive wall-clock time in tz (a zone of the tz database)."""
    a = wall.replace(tzinfo=tz, fold=0)
    b = wall.replace(tzinfo=tz, fold=1)
    if a.utcoffset() == b.utcoffset():
        return "u"
    # In a gap the round trip through UTC does not give the wall time back.
    back = a.astimezone(UTC).astimezone(tz).replace(tzinfo=None)
    return "a" if back == wall else "g"


def sample(rnd, values, most):
    return ",".join(str(v) for v in rnd.sample(values, rnd.randint(1, most)))


def random_rule(rnd, freq):
    parts = [f"FREQ={freq}"]
    if rnd.random() < 0.35:
        parts.append(f"INTERVAL={rnd.choice([2, 2, 3, 4, 7, 25])}")
    coarse = freq in ("YEARLY", "MONTHLY", "WEEKLY")
    chosen = {p for p in PARTS if rnd.random() < (0.3 if coarse or p in ("BYHOUR", "BYMINUTE", "BYSECOND") else 0.15)}
    # Day parts that seldom meet (a year day in a given month or week) would make most rules
    # empty: a year day goes alone, week numbers without month days.
    if "BYYEARDAY" in chosen:
        chosen -= {"BYMONTH", "BYMONTHDAY", "BYWEEKNO"}
    if "BYWEEKNO" in chosen:
        chosen -= {"BYMONTH", "BYMONTHDAY"}
    # A yearly rule with BYMONTHDAY alone takes its month from DTSTART here, as RFC 5545 derives
    # what a rule leaves out, where dateutil runs it in every month; such rules name their months.
    if freq == "YEARLY" and "BYMONTHDAY" in chosen and not chosen & {"BYWEEKNO", "BYYEARDAY"}:
        chosen.add("BYMONTH")
    if "BYMONTH" in chosen:
        parts.append("BYMONTH=" + sample(rnd, range(1, 13), 3))
    if "BYWEEKNO" in chosen:
        parts.append("BYWEEKNO=" + sample(rnd, [1, 2, 10, 20, 26, 52, 53, -1, -2, -53], 2))
    if "BYYEARDAY" in chosen:
        parts.append("BYYEARDAY=" + sample(rnd, [1, 32, 59, 60, 100, 200, 365, 366, -1, -100, -366], 2))
    if "BYMONTHDAY" in chosen:
        parts.append("BYMONTHDAY=" + sample(rnd, [1, 2, 5, 10, 15, 28, 29, 30, 31, -1, -2, -7], 3))
    if "BYDAY" in chosen or ("BYWEEKNO" in chosen and "BYMONTHDAY" not in chosen and "BYYEARDAY" not in chosen):
        days = rnd.sample(DAYS, rnd.randint(1, 3))
        # RFC 5545 allows numbered days only in monthly and yearly rules without BYWEEKNO.
        if freq in ("MONTHLY", "YEARLY") and not chosen & {"BYWEEKNO", "BYYEARDAY"} and rnd.random() < 0.5:
            # (dateutil fails on an ordinal beyond the month in a yearly rule with BYMONTH.)
            whole_year = freq == "YEARLY" and "BYMONTH" not in chosen
            ordinals = [1, 2, 3, 4, 5, -1, -2, -5] + ([10, 20, 52, -53] if whole_year else [])
            days = [f"{rnd.choice(ordinals)}{d}" for d in days[:2]]
        parts.append("BYDAY=" + ",".join(days))
    if "BYHOUR" in chosen:
        parts.append("BYHOUR=" + sample(rnd, range(24), 3 if freq != "HOURLY" else 8))
    if "BYMINUTE" in chosen:
        parts.append("BYMINUTE=" + sample(rnd, [0, 1, 10, 15, 20, 30, 45, 59], 3))
    if "BYSECOND" in chosen:
        parts.append("BYSECOND=" + sample(rnd, [0, 1, 15, 30, 45, 59], 3))
    if "BYSETPOS" in chosen:
        # Positions past the size of a period never occur; most periods hold a few times at least.
        wide = freq in ("YEARLY", "MONTHLY", "WEEKLY") and rnd.random() < 0.4
        parts.append("BYSETPOS=" + (sample(rnd, [1, 2, 3, -1, -2, -3, 7, -10], 2) if wide
                                    else str(rnd.choice([1, -1]))))
    if rnd.random() < 0.3:
        parts.append(f"WKST={rnd.choice(DAYS)}")
    return parts


# Armed while dateutil works on a case: the alarm ends a search that runs too long.
ARMED = False


def on_alarm(signum, frame):
    if ARMED:
        raise TimeoutError()


def dateutil_occurrences(rule_set, lo, hi):
    """dateutil's set from lo to hi (at most 250), or None when it cannot give it."""
    global ARMED
    found = []
    try:
        # dateutil walks a rule that never occurs again to the year 9999, a period at a time.
        ARMED = True
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            for occ in rule_set.xafter(lo, inc=True):
                if occ > hi or len(found) == 250:
                    break
                found.append(occ)
        finally:
            # An alarm that comes before this line ends up in the handler below; one that comes
            # after it finds the flag down.
            ARMED = False
            signal.setitimer(signal.ITIMER_REAL, 0)
    except (ValueError, IndexError, TimeoutError):
        # An INTERVAL that never reaches the hours or minutes the rule asks for, a numbered
        # weekday beyond dateutil's tables, or a rule that takes dateutil too long to decide.
        return None
    return found


def make_case(rnd, machine):
    while True:
        zone = rnd.choice(ZONES)
        tz = ZoneInfo(machine if zone == "-" else zone)
        freq = rnd.choice(FREQS)
        back, length = SPAN[freq]
        parts = random_rule(rnd, freq)
        # Starts on the hour, the half hour or on odd minutes, often near the small hours where
        # the clocks change.
        wall = datetime(2020, 1, 1) + timedelta(days=rnd.randint(0, 2400),
                                                hours=rnd.choice([0, 1, 2, 2, 3, 9, 12, 23]),
                                                minutes=rnd.choice([0, 0, 30, 17]),
                                                seconds=rnd.choice([0, 0, 0, 15, 59]))
        if kind_of(wall, tz) != "u":
            continue
        start = wall.replace(tzinfo=tz)
        if rnd.random() < 0.25:
            parts.append(f"COUNT={rnd.randint(1, 60)}")
        elif rnd.random() < 0.25:
            until = start + timedelta(days=rnd.uniform(0, back + length), seconds=rnd.choice([0, 0, -1, 1]))
            parts.append("UNTIL=" + until.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ"))
        rule = ";".join(parts)
        try:
            rule_set = rrulestr(rule, dtstart=start)
        except ValueError:
            continue
        lo = (start + timedelta(days=rnd.uniform(-length / 4, back))).replace(microsecond=0)
        hi = (lo + timedelta(days=rnd.uniform(length / 8, length))).replace(microsecond=0)
        found = dateutil_occurrences(rule_set, lo, hi)
        if found is None:
            continue
        exdates = [o for o in rnd.sample(found[:60], min(len(found), rnd.choice([0, 0, 1, 3])))
                   if kind_of(o.replace(tzinfo=None), tz) == "u"]
        rdates = []
        if rnd.random() < 0.3:
            rdates = [(lo + (hi - lo) * rnd.random()).replace(microsecond=0).astimezone(UTC)
                      for _ in range(rnd.randint(1, 2))]
        # The set as rruleset forms it: the rule's and the extra dates, each instant once, without
        # the excluded instants.
        excluded = {o.timestamp() for o in exdates}

        def kind(occ):
            return kind_of(occ.replace(tzinfo=None), tz) if occ.tzinfo is tz else "u"

        # A time the clock skips lands, moved forward, on the instant of the next real hour; the
        # real one is kept.
        merged = {}
        for occ in found + rdates:
            k = occ.timestamp()
            if k not in merged or merged[k][1] == "g":
                merged[k] = (occ, kind(occ))
        ordered = [merged[k] for k in sorted(merged) if k not in excluded]
        occurrences = []
        real = 0
        more = 0
        for occ, k in ordered:
            if real == 101:
                more = 1
                break
            real += k != "g"
            occurrences.append(f"{int(occ.timestamp())}:{k}")
        fmt = lambda ts: ",".join(t.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ") for t in ts) or "-"
        start_text = (start.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ") if zone == "UTC"
                      else wall.strftime("%Y%m%dT%H%M%S"))
        return "\t".join([zone, start_text, rule, fmt(exdates), fmt(rdates), str(int(lo.timestamp())),
                          str(int(hi.timestamp())), ",".join(occurrences) or "-", str(more)])


def main():
    signal.signal(signal.SIGALRM, on_alarm)
    count, seed, machine = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    # A random source per case: a case that dateutil gave up on under load changes only itself.
    out = [make_case(random.Random(f"{seed}/{i}"), machine) for i in range(count)]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
