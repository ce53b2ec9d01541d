"""Faults that tests switch on at run time through the control endpoint.

A rule names its kind, optionally a method, a key prefix and a query
parameter to match, and optionally a count: it applies to that many matching
requests and then vanishes; without a count it stays until cleared.
"""

import base64
import binascii
import threading

from .messages import Response

def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0


def _count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _text(value):
    return isinstance(value, str) and value != ""


def _any_text(value):
    return isinstance(value, str)


def _positive(value):
    return _number(value) and value > 0


def _status(value):
    return isinstance(value, int) and 100 <= value <= 599


def _header_map(value):
    return isinstance(value, dict) and all(isinstance(n, str) and n and isinstance(v, str) for n, v in value.items())


def _base64(value):
    try:
        base64.b64decode(value, validate=True)
        return isinstance(value, str)
    except (binascii.Error, TypeError, ValueError):
        return False


def _length(value):
    return _count(value) or value == "none"


# Each kind with its parameters and what a valid value of each looks like.
KINDS = {
    "latency": {"ms": _number},
    "hold": {},
    "bandwidth": {"bytes_per_sec": _positive},
    "error": {"status": _status, "code": _text, "message": _text},
    "reset": {"after_bytes": _count},
    "short_body": {"after_bytes": _count},
    "drop_header": {"header": _text},
    "wrong_crc": {"suffix": _text},
    "partial_delete": {"omit": _count},
    "missing_next_marker": {},
    "drop_answer": {},
    "stall": {"after_bytes": _count},
    "respond": {"status": _status, "headers": _header_map, "body": _any_text, "body_base64": _base64, "content_length": _length},
}
_MATCH_FIELDS = {"kind", "method", "key_prefix", "param", "count"}


class FaultRule:
    def __init__(self, fields):
        kind = fields.get("kind")
        if kind not in KINDS:
            raise ValueError("unknown fault kind %r" % kind)
        unknown = set(fields) - _MATCH_FIELDS - set(KINDS[kind])
        if unknown:
            raise ValueError("fields %s do not belong to %s" % (sorted(unknown), kind))
        for name, valid in KINDS[kind].items():
            if name in fields and not valid(fields[name]):
                raise ValueError("%s of %s cannot be %r" % (name, kind, fields[name]))
        if kind == "bandwidth" and "bytes_per_sec" not in fields:
            raise ValueError("bandwidth needs bytes_per_sec")
        if "body" in fields and "body_base64" in fields:
            raise ValueError("respond takes body or body_base64, not both")
        if not all(isinstance(fields.get(name, ""), str) for name in ("method", "key_prefix", "param")):
            raise ValueError("method, key_prefix and param are texts")
        count = fields.get("count")
        if count is not None and (not _count(count) or count < 1):
            raise ValueError("count must be a positive integer")
        self.kind = kind
        self.method = fields.get("method")
        self.key_prefix = fields.get("key_prefix", "")
        self.param = fields.get("param")
        self.count = count
        self.params = {k: v for k, v in fields.items() if k in KINDS[kind]}

    def matches(self, kind, method, key, params):
        return (
            self.kind == kind
            and (self.method is None or self.method == method)
            and key.startswith(self.key_prefix)
            and (self.param is None or self.param in params)
        )

    def describe(self):
        out = {"kind": self.kind, "key_prefix": self.key_prefix, "count": self.count}
        if self.method is not None:
            out["method"] = self.method
        if self.param is not None:
            out["param"] = self.param
        out.update(self.params)
        return out


class Faults:
    def __init__(self):
        self._rules = []
        self._lock = threading.Lock()
        # Held requests wait for the next clear, which counts up here.
        self._cleared = threading.Condition(self._lock)
        self._clears = 0

    def add(self, rule):
        rule = FaultRule(rule)
        with self._lock:
            self._rules.append(rule)
        return rule.describe()

    def clear(self):
        with self._lock:
            self._rules = []
            self._clears += 1
            self._cleared.notify_all()

    def hold(self, method, key, params=()):
        """Waits, when a hold rule matches, until the faults are next cleared."""
        with self._lock:
            clears = self._clears
        if self.take("hold", method, key, params) is None:
            return
        with self._lock:
            self._cleared.wait_for(lambda: self._clears != clears)

    def describe(self):
        with self._lock:
            return [r.describe() for r in self._rules]

    def take(self, kind, method, key, params=()):
        """The parameters of the first rule of this kind that matches, used up once.

        `params` are the names of the request's query parameters."""
        taken = self._take(kind, method, key, params, first_only=True)
        return taken[0] if taken else None

    def take_all(self, kind, method, key, params=()):
        """The parameters of every rule of this kind that matches, each used up once."""
        return self._take(kind, method, key, params, first_only=False)

    def _take(self, kind, method, key, params, first_only):
        taken = []
        with self._lock:
            for rule in list(self._rules):
                if rule.matches(kind, method, key, params):
                    if rule.count is not None:
                        rule.count -= 1
                        if rule.count == 0:
                            self._rules.remove(rule)
                    taken.append(rule.params)
                    if first_only:
                        break
        return taken


def canned_response(params):
    """The answer of a respond rule: its status, headers and body as given.

    content_length announces another length than the body's (the body is cut
    to it, and a shorter body ends with the connection), or "none": no
    Content-Length, the body ends with the connection.
    """
    if "body_base64" in params:
        body = base64.b64decode(params["body_base64"])
    else:
        body = params.get("body", "").encode("utf-8", "surrogateescape")
    response = Response(params.get("status", 200), list(params.get("headers", {}).items()), body)
    response.announced_length = params.get("content_length")
    return response
