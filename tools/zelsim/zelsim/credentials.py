"""Access keys the service accepts: configured pairs and temporary role sets.

Temporary sets come from the instance-metadata endpoint; each expires after
its lifetime, is replaced by a new set some time before that, and is still
accepted for a grace period after it has expired.
"""

import os
import threading
import time

from .wire import access_denied


class _Key:
    def __init__(self, secret, token, expires_at):
        self.secret = secret
        self.token = token
        self.expires_at = expires_at


class RoleSet:
    """One issued temporary credential set, as the role document shows it."""

    def __init__(self, key_id, secret, token, expires_at):
        self.key_id = key_id
        self.secret = secret
        self.token = token
        self.expires_at = expires_at


class Credentials:
    def __init__(self, ttl, rotate_before, grace):
        self._keys = {}
        self._lock = threading.Lock()
        self.ttl = ttl
        self.rotate_before = min(rotate_before, ttl // 2)
        self.grace = grace
        self._current = None

    def add(self, key_id, secret, token=""):
        with self._lock:
            self._keys[key_id] = _Key(secret, token, None)

    def secret_for(self, key_id, token, now):
        with self._lock:
            key = self._keys.get(key_id)
        if key is None:
            raise access_denied("InvalidAccessKeyId", "The access key id you provided does not exist in our records.")
        if key.token != token:
            raise access_denied("InvalidSecurityToken", "The security token included in the request is invalid.")
        if key.expires_at is not None and now >= key.expires_at + self.grace:
            raise access_denied("SecurityTokenExpired", "The security token included in the request has expired.")
        return key.secret

    def role_set(self, now=None):
        """The current temporary set, replaced once little of its life is left."""
        now = time.time() if now is None else now
        with self._lock:
            current = self._current
            if current is None or now >= current.expires_at - self.rotate_before:
                current = self._issue(now)
            return current

    def rotate(self):
        """Ends the current set now (it keeps its grace) and issues the next one."""
        now = time.time()
        with self._lock:
            if self._current is not None:
                self._current.expires_at = now
                self._keys[self._current.key_id].expires_at = now
            return self._issue(now)

    def _issue(self, now):
        key_id = "STS." + os.urandom(8).hex().upper()
        role = RoleSet(key_id, os.urandom(20).hex(), os.urandom(32).hex(), int(now) + self.ttl)
        self._keys[key_id] = _Key(role.secret, role.token, role.expires_at)
        self._current = role
        return role
