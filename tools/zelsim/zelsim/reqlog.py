"""The request log: one JSON line per request, for tests to check the wire form.

Secrets stay out of it: the security token, the metadata token and the signature are replaced
by a marker that keeps only their length.
"""

import json
import re
import threading
import time

_SIGNATURE = re.compile(r"(Signature=|^ZEL [^:]+:)(\S+)$")


def _redacted(name, value):
    lowered = name.lower()
    if lowered in ("x-zel-security-token", "x-drovik-hvx-metadata-token"):
        return "<redacted %d>" % len(value)
    if lowered == "authorization":
        return _SIGNATURE.sub(lambda m: "%s<redacted %d>" % (m.group(1), len(m.group(2))), value)
    return value


class RequestLog:
    def __init__(self, path):
        self._out = open(path, "a", buffering=1) if path else None
        self._lock = threading.Lock()

    def write(self, method, target, host, headers, body, status, request_id, started, peer):
        if self._out is None:
            return
        record = {
            "time": started,
            "method": method,
            "target": target,
            "host": host,
            "peer": peer,
            "headers": [[n, _redacted(n, v)] for n, v in headers],
            "body_length": body.length - body.remaining if body.length is not None else 0,
            "body_md5": body.md5.hexdigest(),
            "status": status,
            "request_id": request_id,
            "elapsed_ms": round((time.time() - started) * 1000, 3),
        }
        line = json.dumps(record)
        with self._lock:
            self._out.write(line + "\n")
