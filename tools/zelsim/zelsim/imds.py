"""The instance-metadata endpoint: session tokens and the role's credential document."""

import hashlib
import json
import os
import threading
import time

from .faults import canned_response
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


class _ReadBody:
    """What the request log needs of a request body that was read whole."""

    def __init__(self, data):
        self.length, self.remaining, self.md5 = len(data), 0, hashlib.md5(data)


class MetadataHandler(SideHandler):
    """server.credentials, server.tokens, server.role, server.require_token,
    server.faults and server.request_log are set by the caller. Fault rules
    match the method and the request path (key_prefix against the path)."""

    def do_PUT(self):
        self._serve(self._token)

    def do_GET(self):
        self._serve(self._document)

    def _token(self):
        if self.path != TOKEN_PATH:
            return 404, b"Not Found", "text/plain"
        ttl = self.headers.get(TTL_HEADER, "")
        if not ttl.isdigit() or not 1 <= int(ttl) <= MAX_TOKEN_TTL:
            return 400, b"Bad Request: token TTL must be 1 to 21600 seconds", "text/plain"
        return 200, self.server.tokens.issue(int(ttl)).encode(), "text/plain"

    def _document(self):
        token = self.headers.get(TOKEN_HEADER)
        if token is not None and not self.server.tokens.valid(token):
            return 401, b"Unauthorized", "text/plain"
        if token is None and self.server.require_token:
            return 401, b"Unauthorized", "text/plain"
        if self.path == ROLE_PATH:
            return 200, (self.server.role + "\n").encode(), "text/plain"
        if self.path != ROLE_PATH + self.server.role:
            return 404, b"Not Found", "text/plain"
        role = self.server.credentials.role_set()
        document = {
            "Code": "Success",
            "LastUpdated": _iso(time.time()),
            "AccessKeyId": role.key_id,
            "AccessKeySecret": role.secret,
            "SecurityToken": role.token,
            "Expiration": _iso(role.expires_at),
        }
        return 200, json.dumps(document).encode(), "application/json"

    def _serve(self, answer):
        started = time.time()
        request_body = _ReadBody(self.read_body())
        faults, method = self.server.faults, self.command
        canned = faults.take("respond", method, self.path)
        injected = faults.take("error", method, self.path) if canned is None else None
        if canned is not None:
            response = canned_response(canned)
            status, headers, body, length = response.status, response.headers, response.body, response.announced_length
        elif injected is not None:
            status, body = int(injected.get("status", 503)), injected.get("message", "Injected fault.").encode()
            headers, length = [("Content-Type", "text/plain")], None
        else:
            status, body, content_type = answer()
            headers, length = [("Content-Type", content_type)], None
        if length is None:
            length = len(body)
        sent = body if length == "none" else body[:length]
        cut = faults.take("short_body", method, self.path) if sent else None
        if cut is not None:
            sent = sent[: min(int(cut.get("after_bytes", len(sent) // 2)), len(sent))]
        if length == "none" or len(sent) < length:
            # The client can only find the end of this body at the end of the connection.
            self.close_connection = True
        # Logged before sending, so a client that has its answer finds the line.
        peer = "%s:%d" % self.client_address[:2]
        self.server.request_log.write(method, self.path, self.headers.get("Host", ""), list(self.headers.items()),
                                      request_body, status, "", started, peer)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length != "none":
            self.send_header("Content-Length", str(length))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(sent)
