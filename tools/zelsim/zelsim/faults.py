"""Faults that tests switch on at run time through the control endpoint.

A rule names its kind, optionally a method and a key prefix to match, and
optionally a count: it applies to that many matching requests and then
vanishes; without a count it stays until cleared.
"""

import threading

def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0


def _count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _text(value):
    return isinstance(value, str) and value != ""


def _positive(value):
    return _number(value) and value > 0


def _status(value):
    return isinstance(value, int) and 100 <= value <= 599


# Each kind with its parameters and what a valid value of each looks like.
KINDS = {
    "latency": {"ms": _number},
    "bandwidth": {"bytes_per_sec": _positive},
    "error": {"status": _status, "code": _text, "message": _text},
    "reset": {"after_bytes": _count},
    "short_body": {"after_bytes": _count},
    "drop_header": {"header": _text},
    "wrong_crc": {},
    "partial_delete": {"omit": _count},
    "missing_next_marker": {},
}
_MATCH_FIELDS = {"kind", "method", "key_prefix", "count"}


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
        if not isinstance(fields.get("key_prefix", ""), str) or not isinstance(fields.get("method", ""), str):
            raise ValueError("method and key_prefix are texts")
        count = fields.get("count")
        if count is not None and (not _count(count) or count < 1):
            raise ValueError("count must be a positive integer")
        self.kind = kind
        self.method = fields.get("method")
        self.key_prefix = fields.get("key_prefix", "")
        self.count = count
        self.params = {k: v for k, v in fields.items() if k in KINDS[kind]}

    def matches(self, kind, method, key):
        return (
            self.kind == kind
            and (self.method is None or self.method == method)
            and key.startswith(self.key_prefix)
        )

    def describe(self):
        out = {"kind": self.kind, "key_prefix": self.key_prefix, "count": self.count}
        if self.method is not None:
            out["method"] = self.method
        out.update(self.params)
        return out


class Faults:
    def __init__(self):
        self._rules = []
        self._lock = threading.Lock()

    def add(self, rule):
        rule = FaultRule(rule)
        with self._lock:
            self._rules.append(rule)
        return rule.describe()

    def clear(self):
        with self._lock:
            self._rules = []

    def describe(self):
        with self._lock:
            return [r.describe() for r in self._rules]

    def take(self, kind, method, key):
        """The parameters of the first rule of this kind that matches, used up once."""
        with self._lock:
            for rule in self._rules:
                if rule.matches(kind, method, key):
                    if rule.count is not None:
                        rule.count -= 1
                        if rule.count == 0:
                            self._rules.remove(rule)
                    return rule.params
        return None
