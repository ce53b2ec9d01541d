#!/usr/bin/env python3
"""What the server saw of one benchmark case, from zelsim's request log.

  zelsim_log_summary.py LOG FROM CASE
      one line about the requests logged from line FROM on: how many of each method, the
      mean body of the ranged GETs and PUTs, the server's own time, and the slowest request
"""

import collections
import json
import sys


def _range_length(record):
    for name, value in record["headers"]:
        if name.lower() == "range" and value.startswith("bytes="):
            first, _, last = value[len("bytes="):].partition("-")
            if first.isdigit() and last.isdigit():
                return int(last) - int(first) + 1
    return None


def main(log, first_line, case):
    with open(log) as f:
        records = [json.loads(line) for number, line in enumerate(f, 1) if number >= int(first_line) and line.strip()]
    if not records:
        print(f"{case}: no requests")
        return
    methods = collections.Counter(r["method"] for r in records)
    parts = [", ".join(f"{n} {m}" for m, n in methods.most_common())]
    ranges = [n for n in map(_range_length, records) if n is not None]
    if ranges:
        parts.append(f"ranged GETs of {sum(ranges) / len(ranges) / 1024:.0f} KiB on average")
    puts = [r["body_length"] for r in records if r["method"] == "PUT" and r["body_length"]]
    if puts:
        parts.append(f"PUT bodies of {sum(puts) / len(puts) / 1024:.0f} KiB on average")
    busy = sum(r["elapsed_ms"] for r in records) / 1000
    span = records[-1]["time"] - records[0]["time"]
    parts.append(f"server time {busy:.2f} s over {span:.2f} s")
    slowest = max(records, key=lambda r: r["elapsed_ms"])
    target = slowest["target"].split("/", 3)[-1][:60]
    parts.append(f"slowest {slowest['method']} /{target} {slowest['elapsed_ms'] / 1000:.2f} s")
    print(f"{case}: " + "; ".join(parts))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
