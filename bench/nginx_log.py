#!/usr/bin/env python3
"""Reads the access log of the benchmark's nginx (bench/nginx writes its format, one request a
line: "$msec $request_time $connection $status $body_bytes_sent $server_protocol "$request"
"$http_range" "$http_if_range"") from a given line on.
  nginx_log.py stats <log> <from-line>
    "<requests> <body bytes> <connections> <first arrival, µs since the epoch> <peak streams>":
    the peak of requests being answered at once on one connection (from the log's times, which
    nginx keeps to the millisecond: a request is taken as open from its arrival to its last byte,
    so requests shorter than a millisecond may go uncounted)
  nginx_log.py resume <log> <from-line> <path>
    one line per request for <path>: "<status> <body bytes> <range> <if-range>" """
import re
import sys

LINE = re.compile(r'^(\S+) (\S+) (\S+) (\S+) (\S+) (\S+) "([^"]*)" "([^"]*)" "([^"]*)"$')


def lines(log, start):
    with open(log) as f:
        for n, text in enumerate(f):
            if n < start:
                continue
            m = LINE.match(text.rstrip("\n"))
            if m:
                yield m.groups()


def stats(log, start):
    requests = body = 0
    first = None
    per_connection = {}
    for msec, rtime, conn, status, sent, proto, request, rng, if_range in lines(log, start):
        end = float(msec)
        begin = end - float(rtime)
        requests += 1
        body += int(sent)
        first = begin if first is None else min(first, begin)
        per_connection.setdefault(conn, []).append((begin, end))
    peak = 0
    for spans in per_connection.values():
        # At one millisecond an answer that ends is counted out before one that starts: requests
        # that follow each other on an HTTP/1.1 connection within a millisecond never overlap.
        events = sorted([(b, 1) for b, _ in spans] + [(e, -1) for _, e in spans])
        open_now = 0
        for _, delta in events:
            open_now += delta
            peak = max(peak, open_now)
    print(requests, body, len(per_connection), int(first * 1e6) if first is not None else 0, peak)


def resume(log, start, path):
    for msec, rtime, conn, status, sent, proto, request, rng, if_range in lines(log, start):
        parts = request.split()
        if len(parts) >= 2 and parts[1] == path:
            print(status, sent, rng or "-", if_range or "-")


if __name__ == "__main__":
    if sys.argv[1] == "stats":
        stats(sys.argv[2], int(sys.argv[3]))
    else:
        resume(sys.argv[2], int(sys.argv[3]), sys.argv[4])
