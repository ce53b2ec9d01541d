#!/usr/bin/env python3
"""Turns requests the mount sent (from zelsim's request log) into curl config files, so that
curl can send the same requests to the same server as the anchor of a mount benchmark case.

  zelsim_log_replay.py pages LOG FROM PREFIX PAGE OUT
      the listing pages of PREFIX with PAGE keys a page logged from line FROM on, in order,
      into one config
  zelsim_log_replay.py creates LOG FROM KEY NEW_DIR COUNT WRITERS BODY OUTDIR
      the requests logged from line FROM on that name KEY (one file's create), repeated for
      COUNT keys NEW_DIR/f00000... split over WRITERS configs OUTDIR/config.N, with BODY as
      the body of every PUT

  zelsim_log_replay.py parts LOG FROM KEY NEW_KEY FILE OUTDIR
      the multipart upload of KEY logged from line FROM on, replayed for NEW_KEY: the parts cut
      from FILE as OUTDIR/part.N, spread over as many configs OUTDIR/config.N as the mount had
      parts in flight at most, with UPLOAD_ID standing for the upload's id, and the completion's
      body as OUTDIR/complete.xml; prints that parallelism on stdout

Each config keeps its requests on one keep-alive connection (curl reuses it across --next);
run it with the proxy in http_proxy, since --next drops command-line options.
Prints what it took from the log on stderr.
"""

import json
import sys
import urllib.parse

# Headers that only sign a request; the server runs anonymously for the benchmark.
_SIGNING = {"authorization", "date", "x-zel-date", "x-zel-content-sha256", "x-zel-security-token"}


def _records(log, first_line):
    with open(log) as f:
        for number, line in enumerate(f, 1):
            if number >= first_line and line.strip():
                yield json.loads(line)


def _quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _block(record, body):
    """One request as a curl config block: its method, target and non-signing headers."""
    lines = ["url = " + _quoted(record["target"]), 'output = "/dev/null"', 'header = "Expect:"']
    if record["status"] < 400:  # the existence checks of a create expect their 404
        lines.append("fail")
    method = record["method"]
    if method == "HEAD":
        lines.append("head")
    elif method == "PUT":
        if record["body_length"]:
            lines.append("upload-file = " + _quoted(body))
        else:
            lines += ['data-binary = ""', 'request = "PUT"']
    elif method != "GET":
        lines.append("request = " + _quoted(method))
    for name, value in record["headers"]:
        lowered = name.lower()
        if (lowered.startswith("x-zel-") or lowered == "content-type") and lowered not in _SIGNING:
            lines.append("header = " + _quoted(f"{name}: {value}"))
    return "\n".join(lines) + "\n"


def _write_config(path, blocks):
    with open(path, "w") as f:
        f.write("next\n".join(blocks))


def pages(log, first_line, prefix, page, out):
    wanted = {"prefix=" + prefix, "prefix=" + urllib.parse.quote(prefix, safe="")}
    taken = [r for r in _records(log, int(first_line))
             if r["method"] == "GET" and f"max-keys={page}" in r["target"].split("?", 1)[-1].split("&")
             and any(w in r["target"] for w in wanted)]
    if not taken:
        sys.exit(f"no listing of {prefix} in {log} from line {first_line}")
    _write_config(out, [_block(r, None) for r in taken])
    print(f"  {len(taken)} listing pages, first {taken[0]['target']}", file=sys.stderr)


def _forms(key):
    return [key, urllib.parse.quote(key, safe=""), urllib.parse.quote(key, safe="/")]


def _renamed(record, key, new_key):
    target = record["target"]
    for old, new in zip(_forms(key), _forms(new_key)):
        target = target.replace(old, new)
    return dict(record, target=target)


def creates(log, first_line, key, new_dir, count, writers, body, outdir):
    taken = [r for r in _records(log, int(first_line)) if any(f in r["target"] for f in _forms(key))]
    if not taken:
        sys.exit(f"no request for {key} in {log} from line {first_line}")
    for r in taken:
        print(f"  {r['method']} {r['target']} -> {r['status']}", file=sys.stderr)
    count, writers = int(count), int(writers)
    for w in range(writers):
        blocks = []
        for i in range(w, count, writers):
            new_key = f"{new_dir}/f{i:05d}"
            blocks += [_block(_renamed(r, key, new_key), body) for r in taken]
        _write_config(f"{outdir}/config.{w}", blocks)


def _query(record):
    return urllib.parse.parse_qs(record["target"].split("?", 1)[-1], keep_blank_values=True)


def _most_at_once(records):
    """The most requests in flight at one moment, from their start times and durations."""
    edges = sorted([(r["time"], 1) for r in records] + [(r["time"] + r["elapsed_ms"] / 1000, -1) for r in records])
    most = now = 0
    for _, step in edges:
        now += step
        most = max(most, now)
    return most


def parts(log, first_line, key, new_key, file, outdir):
    taken = [r for r in _records(log, int(first_line)) if any(f in r["target"].split("?")[0] for f in _forms(key))]
    puts = sorted((r for r in taken if r["method"] == "PUT" and "partNumber" in _query(r)),
                  key=lambda r: int(_query(r)["partNumber"][0]))
    if not puts:
        sys.exit(f"no part of {key} in {log} from line {first_line}")
    parallel = _most_at_once(puts)
    configs = [[] for _ in range(parallel)]
    with open(file, "rb") as source:
        for i, r in enumerate(puts):
            number = int(_query(r)["partNumber"][0])
            with open(f"{outdir}/part.{number}", "wb") as part:
                part.write(source.read(r["body_length"]))
            renamed = _renamed(r, key, new_key)
            target = urllib.parse.urlsplit(renamed["target"])._replace(query=f"partNumber={number}&uploadId=UPLOAD_ID")
            block = _block(dict(renamed, target=urllib.parse.urlunsplit(target)), f"{outdir}/part.{number}")
            configs[i % parallel].append(block)
    for n, blocks in enumerate(configs):
        _write_config(f"{outdir}/config.{n}", blocks)
    with open(f"{outdir}/complete.xml", "w") as f:
        f.write("<CompleteMultipartUpload>" + "".join(
            f"<Part><PartNumber>{_query(r)['partNumber'][0]}</PartNumber><ETag>\"{r['body_md5']}\"</ETag></Part>"
            for r in puts) + "</CompleteMultipartUpload>")
    print(f"  {len(puts)} parts of {puts[0]['body_length']} bytes, {parallel} at once", file=sys.stderr)
    print(parallel)


if __name__ == "__main__":
    commands = {"pages": pages, "creates": creates, "parts": parts}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
