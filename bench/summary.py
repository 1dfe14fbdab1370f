#!/usr/bin/env python3
"""Prints the benchmark's table, floors, ratios and targets from bench/run's results, and writes
the figures the chart draws.
  summary.py main  <results> <out.tsv> <delay-ms> <Mbit/s>
  summary.py scale <results> <out.tsv> <delay-ms> <packs>
<results>: one line per measured command,
"label seconds maxrss_kb requests body_bytes connections first_request_ms [cpu_seconds]";
<packs>: "level files bytes" of the installed mods directory per scaling level."""
import statistics
import sys

IN_FLIGHT = 16
mode, results, out, delay = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]) / 1000

runs = {}
for line in open(results):
    label, secs, kb, req, body, *more = line.split()
    conns, first = (int(more[0]), int(more[1])) if len(more) >= 2 else (0, -1)
    cpu = float(more[2]) if len(more) >= 3 else -1.0
    runs.setdefault(label, []).append((float(secs), int(kb), int(req), int(body), conns, first, cpu))


def med(label, field=0):
    return statistics.median(r[field] for r in runs[label])


def rss_mb(*labels):
    return max(r[1] for label in labels for r in runs.get(label, [])) / 1024


def cpu_per_request(label):
    """Median CPU (user + system) milliseconds per request, or None when not recorded."""
    if label not in runs or med(label, 6) < 0 or med(label, 2) == 0:
        return None
    return 1000 * med(label, 6) / med(label, 2)


def verdict(ok):
    return "met" if ok else "NOT met"


def request_floor(label):
    return med(label, 2) * delay / IN_FLIGHT


if mode == "main":
    mbit = float(sys.argv[5])
    link = mbit * 1e6 / 8
    print(f"request delay {delay * 1000:.0f} ms, {IN_FLIGHT} in flight; medians over {len(runs['fresh'])} runs "
          f"(one at a time: {len(runs.get('serial', []))}, {mbit:g} Mbit/s link: {len(runs.get('limited', []))})")
    names = {
        "fresh": "fresh install, unlimited link",
        "curl": "curl --parallel, unlimited link",
        "serial": "one at a time, unlimited link",
        "first": "first check after install",
        "noop": "daily check (no-op)",
        "hash": "sha1sum of the pack + stat",
        "limited": f"fresh install, {mbit:g} Mbit/s link",
        "fresh50": "fresh install, 50 ms per request",
        "curl50": "curl --parallel, 50 ms per request",
        "slowlib": "fresh install, one library slow",
        "curlslowlib": "curl --parallel, one library slow",
        "docs300": "daily check, 300 ms per request",
        "sparse": "16 of 400 missing, 300 ms",
        "slowfirst": "161 missing, first 3 s, 300 ms",
        "faulty": "fresh install, 1 % failing once",
    }
    names["curlstart"] = "curl, one file"
    print(f"  {'':36s} {'median':>8s} {'peak RSS':>10s} {'requests':>9s} {'MB served':>10s} {'conns':>6s} "
          f"{'1st request':>12s}")
    for k, name in names.items():
        if k in runs:
            first = f"{med(k, 5):9.0f} ms" if med(k, 5) >= 0 else ""
            print(f"  {name:36s} {med(k):7.2f}s {rss_mb(k):7.1f} MB {med(k, 2):9.0f} {med(k, 3) / 1e6:10.1f} "
                  f"{med(k, 4):6.0f} {first:>12s}")

    floor_free = request_floor("fresh")
    print(f"floor, unlimited link: {floor_free:.2f} s (requests x delay / {IN_FLIGHT}); "
          f"fresh / floor {med('fresh') / floor_free:.2f}")
    floor_limited = None
    if "limited" in runs:
        bytes_time = med("limited", 3) / link
        floor_limited = max(bytes_time, request_floor("limited"))
        print(f"floor, {mbit:g} Mbit/s link: {floor_limited:.2f} s = max(bytes / bandwidth {bytes_time:.2f} s, "
              f"requests x delay / {IN_FLIGHT} {request_floor('limited'):.2f} s); "
              f"fresh / floor {med('limited') / floor_limited:.2f}")
    r_curl = med("fresh") / med("curl")
    rss = rss_mb("fresh", "limited")
    r_noop = med("noop") / med("hash")
    conns = max(r[4] for k in ("fresh", "fresh50") for r in runs.get(k, []))
    print("targets:")
    if floor_limited:
        r_limited = med("limited") / floor_limited
        print(f"  fresh / floor ({mbit:g} Mbit/s)       {r_limited:6.2f}   <= 1.10   {verdict(r_limited <= 1.10)}")
    print(f"  fresh / curl (unlimited)          {r_curl:6.2f}   <= 1.05   {verdict(r_curl <= 1.05)}")
    if "fresh50" in runs and "curl50" in runs:
        r_curl50 = med("fresh50") / med("curl50")
        print(f"  fresh / curl (50 ms per request)  {r_curl50:6.2f}   <= 1.05   {verdict(r_curl50 <= 1.05)}")
    if "slowlib" in runs and "curlslowlib" in runs:
        r_slowlib = med("slowlib") / med("curlslowlib")
        print(f"  fresh / curl (one library slow)   {r_slowlib:6.2f}   <= 1.10   {verdict(r_slowlib <= 1.10)}")
    if "faulty" in runs:
        r_faulty = med("faulty") / med("fresh")
        extra = med("faulty", 2) - med("fresh", 2)
        print(f"  fresh, 1 % failing once / fresh   {r_faulty:6.2f}   <= 1.15   {verdict(r_faulty <= 1.15)}"
              f"   ({extra:.0f} more requests)")
    if "serial" in runs:
        r_serial = med("serial") / med("fresh")
        print(f"  one at a time / fresh             {r_serial:6.2f}   >= 8      {verdict(r_serial >= 8)}")
    print(f"  fresh peak RSS (200 MB mod)       {rss:6.1f}   <= 64 MB {verdict(rss <= 64)}")
    print(f"  daily check / (sha1sum + stat)    {r_noop:6.2f}   <= 0.30   {verdict(r_noop <= 0.30)}")
    print(f"  connections of a fresh install    {conns:6.0f}   <= {IN_FLIGHT + 2:<5d} {verdict(conns <= IN_FLIGHT + 2)}")
    if "curlstart" in runs:
        start, curl_start = med("fresh", 5), med("curlstart", 5)
        r_start = start / max(curl_start, 1)
        print(f"  spawn to first request / curl's   {r_start:6.2f}   <= 2      {verdict(r_start <= 2)}"
              f"   ({start:.0f} ms against {curl_start:.0f} ms)")
    if "sparse" in runs and "docs300" in runs:
        # What the update adds to the documents every run asks, against one transfer (0.3 s).
        r_sparse = (med("sparse") - med("docs300")) / 0.3
        r_slow = (med("slowfirst") - med("docs300")) / 3.0
        print(f"  sparse update (16 of 400) / 0.3 s {r_sparse:6.2f}   <= 1.5    {verdict(r_sparse <= 1.5)}")
        print(f"  3 s file first + 160 / 3 s        {r_slow:6.2f}   <= 1.2    {verdict(r_slow <= 1.2)}")
    print(f"  (first check after install / (sha1sum + stat): {med('first') / med('hash'):.2f}, reads the pack once)")
    for ours, theirs in (("fresh", "curl"), ("fresh50", "curl50")):
        a, b = cpu_per_request(ours), cpu_per_request(theirs)
        if a is not None and b is not None:
            print(f"  (CPU per request, {ours}: {a:.2f} ms, {theirs}: {b:.2f} ms)")
    with open(out, "w") as f:
        figures = [("fresh", med("fresh")), ("curl", med("curl")), ("floor", floor_free),
                   ("daily-check", med("noop")), ("sha1sum+stat", med("hash"))]
        if "serial" in runs:
            figures.insert(3, ("one-at-a-time", med("serial")))
        if floor_limited:
            figures += [(f"fresh, {mbit:g} Mbit/s", med("limited")), (f"floor, {mbit:g} Mbit/s", floor_limited)]
        for label, value in figures:
            f.write(f'"{label}" {value:.3f}\n')
else:
    packs = {}
    for line in open(sys.argv[5]):
        level, files, size = line.split()
        packs[level] = (int(files), int(size))
    levels = [k.split(":")[0] for k in runs if k.endswith(":fresh")]
    print(f"request delay {delay * 1000:.0f} ms, {IN_FLIGHT} in flight, unlimited link; assets of 1-16 KB; "
          f"medians over {len(runs[levels[0] + ':fresh'])} runs")
    print(f"  {'level':8s} {'files':>6s} {'MB':>6s} {'fresh':>8s} {'floor':>7s} {'ratio':>6s} {'ms/file':>8s} "
          f"{'peak RSS':>9s} {'pack':>14s} {'daily check':>12s} {'sha1sum+stat':>13s}")
    row = {}
    for level in levels:
        f = f"{level}:fresh"
        files, t, floor = med(f, 2), med(f), request_floor(f)
        row[level] = (files, t, rss_mb(f))
        pack_files, pack_bytes = packs[level]
        print(f"  {level:8s} {files:6.0f} {med(f, 3) / 1e6:6.0f} {t:7.2f}s {floor:6.2f}s {t / floor:6.2f} "
              f"{1000 * t / files:8.2f} {rss_mb(f):6.1f} MB {pack_files:4d} / {pack_bytes / 1e6:4.0f} MB "
              f"{med(level + ':noop'):11.2f}s {med(level + ':hash'):12.2f}s")
    print("targets:")
    if "1x" in row and "16x" in row:  # LEVELS may leave either out
        (n1, t1, m1), (n16, t16, m16) = row["1x"], row["16x"]
        growth = (t16 / t1) / (n16 / n1)
        print(f"  16x: {n16 / n1:.1f} x the files in {t16 / t1:.1f} x the time; per file {growth:.2f} x   "
              f"<= 17/16 = 1.06   {verdict(growth <= 17 / 16)}")
        print(f"  peak RSS 1x -> 16x: {m1:.1f} -> {m16:.1f} MB ({m16 / m1:.2f} x)   flat: <= 1.25 x and <= 32 MB   "
              f"{verdict(m16 <= 1.25 * m1 and m16 <= 32)}")
    if "1500" in row:
        m1500 = row["1500"][2]
        print(f"  peak RSS with 1,500 assets: {m1500:.1f} MB   <= 24 MB   {verdict(m1500 <= 24)}")
    if "300mods" in row and "1x" in row:
        d1, d300 = med("1x:noop"), med("300mods:noop")
        print(f"  daily check, 30 -> 300 mods: {d1:.2f} -> {d300:.2f} s; sha1sum + stat: "
              f"{med('1x:hash'):.2f} -> {med('300mods:hash'):.2f} s")
    with open(out, "w") as f:
        f.write("# level files fresh_seconds floor_seconds peak_rss_mb\n")
        for level in levels:
            files, t, m = row[level]
            line = f'"{level}" {files:.0f} {t:.3f} {request_floor(level + ":fresh"):.3f} {m:.1f}\n'
            f.write(line if level.endswith("x") else "# " + line)
    for level in levels:
        c = cpu_per_request(level + ":fresh")
        if c is not None:
            print(f"  ({level}: CPU per request of the fresh install {c:.2f} ms)")
    print("  peak RSS of a fresh install: " + ", ".join(f"{row[l][0]:.0f} files {row[l][2]:.1f} MB" for l in levels))
