"""Faults that tests switch on at run time through the control endpoint.

A rule names its kind, optionally a method and a key prefix to match, and
optionally a count: it applies to that many matching requests and then
vanishes; without a count it stays until cleared.
"""

import threading

KINDS = {
    "latency": {"ms"},
    "bandwidth": {"bytes_per_sec"},
    "error": {"status", "code", "message"},
    "reset": {"after_bytes"},
    "short_body": {"after_bytes"},
    "drop_header": {"header"},
    "wrong_crc": set(),
    "partial_delete": {"omit"},
    "missing_next_marker": set(),
}
_MATCH_FIELDS = {"kind", "method", "key_prefix", "count"}


class FaultRule:
    def __init__(self, spec):
        kind = spec.get("kind")
        if kind not in KINDS:
            raise ValueError("unknown fault kind %r" % kind)
        unknown = set(spec) - _MATCH_FIELDS - KINDS[kind]
        if unknown:
            raise ValueError("fields %s do not belong to %s" % (sorted(unknown), kind))
        count = spec.get("count")
        if count is not None and (not isinstance(count, int) or count < 1):
            raise ValueError("count must be a positive integer")
        self.kind = kind
        self.method = spec.get("method")
        self.key_prefix = spec.get("key_prefix", "")
        self.count = count
        self.params = {k: v for k, v in spec.items() if k in KINDS[kind]}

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

    def add(self, spec):
        rule = FaultRule(spec)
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
