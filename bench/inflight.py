#!/usr/bin/env python3
"""How many requests a client kept in flight, from the mirror's trace of one run (one line per
request: "<arrival µs> <answered µs> <client port>", see bench/mirror_server.cpp).
  inflight.py <trace>…   one line per trace, then the medians over them
Printed per run: the requests; the steady part, from the moment 16 requests are first in flight
to the last arrival; the time-weighted mean in flight over it and the share of it with fewer than
16; and the idle time of a connection between one answer and the next request on it (median,
90th percentile, and the sum over all connections divided by 16: the time the gaps cost)."""
import statistics
import sys

SLOTS = 16


def analyse(path):
    reqs = []
    for line in open(path):
        parts = line.split()
        if len(parts) == 3:
            reqs.append((int(parts[0]), int(parts[1]), parts[2]))
    if not reqs:
        return None
    events = sorted([(a, 1) for a, _, _ in reqs] + [(e, -1) for _, e, _ in reqs], key=lambda x: (x[0], x[1]))
    last_arrival = max(a for a, _, _ in reqs)
    level, start, prev = 0, None, None
    weighted = below = 0.0
    for t, delta in events:
        if start is not None and prev is not None and t > prev:
            span = min(t, last_arrival) - prev
            if span > 0:
                weighted += level * span
                if level < SLOTS:
                    below += span
        level += delta
        prev = t
        if start is None and level >= SLOTS:
            start = t
        if t >= last_arrival and start is not None:
            break
    steady = (last_arrival - start) if start is not None else 0
    gaps = []
    by_port = {}
    for a, e, port in reqs:
        by_port.setdefault(port, []).append((a, e))
    for spans in by_port.values():
        spans.sort()
        for (a0, e0), (a1, _) in zip(spans, spans[1:]):
            gaps.append(max(0, a1 - e0))
    gaps.sort()
    return {
        "requests": len(reqs),
        "connections": len(by_port),
        "steady_ms": steady / 1000,
        "mean": weighted / steady if steady > 0 else 0.0,
        "below": below / steady if steady > 0 else 1.0,
        "gap_median_ms": gaps[len(gaps) // 2] / 1000 if gaps else 0.0,
        "gap_p90_ms": gaps[int(len(gaps) * 0.9)] / 1000 if gaps else 0.0,
        "gap_cost_ms": sum(gaps) / SLOTS / 1000,
        "service_ms": statistics.median((e - a) / 1000 for a, e, _ in reqs),
    }


def row(name, r):
    return (f"  {name:24s} {r['requests']:6.0f} {r['connections']:5.0f} {r['steady_ms']:9.0f} {r['mean']:7.1f} "
            f"{100 * r['below']:6.0f}% {r['service_ms']:8.1f} {r['gap_median_ms']:8.2f} {r['gap_p90_ms']:8.2f} "
            f"{r['gap_cost_ms']:8.0f}")


if __name__ == "__main__":
    results = [r for r in (analyse(p) for p in sys.argv[1:]) if r]
    print(f"  {'':24s} {'reqs':>6s} {'conns':>5s} {'steady ms':>9s} {'mean':>7s} {'<16':>7s} {'serve ms':>8s} "
          f"{'gap med':>8s} {'gap p90':>8s} {'gap cost':>8s}")
    for path, r in zip(sys.argv[1:], results):
        print(row(path.rsplit("/", 1)[-1], r))
    if len(results) > 1:
        print(row("median", {k: statistics.median(r[k] for r in results) for k in results[0]}))
