"""The instance-metadata endpoint: session tokens and the role's credential document."""

import json
import os
import threading
import time

from .plainhttp import SideHandler

TOKEN_PATH = "/latest/api/token"
ROLE_PATH = "/latest/meta-data/vro/security-credentials/"
TTL_HEADER = "X-drovik-hvx-metadata-token-ttl-seconds"
TOKEN_HEADER = "X-drovik-hvx-metadata-token"
MAX_TOKEN_TTL = 21600


def _iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class Tokens:
    def __init__(self):
        self._expiry = {}
        self._lock = threading.Lock()

    def issue(self, ttl):
        token = os.urandom(24).hex()
        with self._lock:
            self._expiry[token] = time.time() + ttl
        return token

    def valid(self, token):
        with self._lock:
            return self._expiry.get(token, 0) > time.time()


class MetadataHandler(SideHandler):
    """server.credentials, server.tokens, server.role and server.require_token are set by the caller."""

    def do_PUT(self):
        self.read_body()
        if self.path != TOKEN_PATH:
            return self.reply(404, b"Not Found")
        ttl = self.headers.get(TTL_HEADER, "")
        if not ttl.isdigit() or not 1 <= int(ttl) <= MAX_TOKEN_TTL:
            return self.reply(400, b"Bad Request: token TTL must be 1 to 21600 seconds")
        self.reply(200, self.server.tokens.issue(int(ttl)).encode())

    def do_GET(self):
        token = self.headers.get(TOKEN_HEADER)
        if token is not None and not self.server.tokens.valid(token):
            return self.reply(401, b"Unauthorized")
        if token is None and self.server.require_token:
            return self.reply(401, b"Unauthorized")
        if self.path == ROLE_PATH:
            return self.reply(200, (self.server.role + "\n").encode())
        if self.path != ROLE_PATH + self.server.role:
            return self.reply(404, b"Not Found")
        role = self.server.credentials.role_set()
        document = {
            "Code": "Success",
            "LastUpdated": _iso(time.time()),
            "AccessKeyId": role.key_id,
            "AccessKeySecret": role.secret,
            "SecurityToken": role.token,
            "Expiration": _iso(role.expires_at),
        }
        self.reply(200, json.dumps(document).encode(), "application/json")
