"""Sends answers, with the faults that tests switched on for them.

Bodies of objects under the data directory go out with sendfile unless the
connection is a TLS tunnel or a bandwidth cap applies.
"""

import os
import socket
import ssl
import struct
import time

from .messages import FileRange

SENDFILE_CHUNK = 8 << 20


class FaultySender:
    """Mixed into the request handler: needs server.service.faults, connection, wfile."""

    def _send(self, req, response, stall=None):
        """Sends the response with the faults that match it; a stall rule taken
        for it holds back all of it, or what follows its head and first
        after_bytes bytes."""
        faults = self.server.service.faults
        method, key, params = (req.method, req.key, req.params) if req is not None else ("CONNECT", "", {})
        if stall is not None and "after_bytes" not in stall:
            response.close()
            self._hold()
            return
        for name in self._dropped_headers(method, key, params):
            response.headers = [(n, v) for n, v in response.headers if n.lower() != name.lower()]
        wrong_crc = faults.take("wrong_crc", method, key, params)
        if wrong_crc is not None:
            suffix = wrong_crc.get("suffix")
            response.headers = [
                (n, (v + suffix if suffix else str(int(v) ^ 1)) if n.lower() == "x-zel-hash-crc64ecma" else v)
                for n, v in response.headers
            ]
        length = response.body_length()
        if method == "HEAD":
            # A HEAD answer has no body; an error announces none either, so
            # that no client waits for error text that never comes.
            length = response.head_length or 0
        announced = response.announced_length
        if announced is not None:
            length = announced
            if method != "HEAD" and (announced == "none" or announced > response.body_length()):
                # The client can only find the end of this body at the end of the connection.
                self.close_connection = True
        self.send_response(response.status)
        for name, value in response.headers:
            self.send_header(name, value)
        if length != "none":
            self.send_header("Content-Length", str(length))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            if stall is not None:
                total = response.body_length() if length == "none" else min(length, response.body_length())
                self._write_body(response.body, 0 if method == "HEAD" else min(stall["after_bytes"], total), None)
                self._hold()
            elif method != "HEAD":
                self._send_body(method, key, params, response, None if length == "none" else length)
        finally:
            response.close()

    def _hold(self):
        """Sends nothing more on this connection and keeps it open until the client ends it."""
        self.close_connection = True
        self.wfile.flush()
        try:
            while self.connection.recv(1 << 16):
                pass
        except OSError:
            pass

    def _dropped_headers(self, method, key, params):
        faults = self.server.service.faults
        return [rule.get("header", "ETag") for rule in faults.take_all("drop_header", method, key, params)]

    def _send_body(self, method, key, params, response, announced):
        faults = self.server.service.faults
        total = response.body_length() if announced is None else min(announced, response.body_length())
        cut = None
        for kind in ("reset", "short_body"):
            rule = faults.take(kind, method, key, params) if total else None
            if rule is not None:
                cut = (kind, min(int(rule.get("after_bytes", total // 2)), total))
                break
        rate = faults.take("bandwidth", method, key, params)
        limit = cut[1] if cut else total
        self._write_body(response.body, limit, float(rate["bytes_per_sec"]) if rate else None)
        if cut is not None:
            self.close_connection = True
            if cut[0] == "reset":
                self._reset()

    def _reset(self):
        """Makes the close of this connection a reset (RST) instead of an orderly end."""
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def _write_body(self, body, limit, rate):
        if not isinstance(body, FileRange):
            self._paced(lambda off, n: body[off : off + n], limit, rate)
            return
        if rate is None and not isinstance(self.connection, ssl.SSLSocket):
            sent = 0
            while sent < limit:
                n = os.sendfile(self.connection.fileno(), body.fd, body.offset + sent, min(SENDFILE_CHUNK, limit - sent))
                if n == 0:
                    raise ConnectionError("blob ended early")
                sent += n
            return
        self._paced(lambda off, n: os.pread(body.fd, n, body.offset + off), limit, rate)

    def _paced(self, read, limit, rate):
        """Writes `limit` bytes in chunks, at most `rate` bytes per second when set."""
        chunk = 1 << 20 if rate is None else max(1, min(1 << 16, int(rate / 20)))
        started = time.monotonic()
        sent = 0
        while sent < limit:
            data = read(sent, min(chunk, limit - sent))
            self.wfile.write(data)
            sent += len(data)
            if rate is not None:
                delay = started + sent / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)

