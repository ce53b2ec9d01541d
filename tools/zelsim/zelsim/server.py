"""The HTTP/1.1 front of the emulator: virtual hosts, proxy forms, faults, sending.

Besides origin-form requests with a Host header it serves absolute-form
request lines and CONNECT tunnels to hosts under its domain, so that a
client configured with it as its proxy reaches bucket.domain without DNS.
Hosts outside the domain are refused: this is not an open proxy.
"""

import http.server
import socket
import socketserver
import time
import traceback
import urllib.parse

from .faults import canned_response
from .messages import Body, Request, xml_response
from .plainhttp import QuietHandler
from .sending import FaultySender
from .service import dispatch
from .wire import ServiceError, access_denied, bad_request, http_date, new_request_id

DRAIN_LIMIT = 64 << 20


class _SendAll:
    """The write side of a TLS tunnel: every write goes out whole."""

    closed = False

    def __init__(self, sock):
        self._sock = sock

    def write(self, data):
        self._sock.sendall(data)
        return len(data)

    def flush(self):
        pass

    def close(self):
        self.closed = True


class _ResetConnection(Exception):
    """A fault cuts the connection while the request body arrives."""


def _strip_port(host):
    name, colon, port = host.rpartition(":")
    return name if colon and port.isdigit() else host


class EmulatorServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True

    def __init__(self, address, service, verifier, request_log, tls_context):
        self.service = service
        self.verifier = verifier
        self.request_log = request_log
        self.tls_context = tls_context
        super().__init__(address, ZelRequestHandler)


class ZelRequestHandler(FaultySender, QuietHandler):
    # Headers and body go out in separate writes: with Nagle's algorithm the body would wait
    # for the client's delayed acknowledgement of the headers (40 ms on Linux) on every answer.
    disable_nagle_algorithm = True

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, socket.timeout, OSError):
            self.close_connection = True

    def do_CONNECT(self):
        started = time.time()
        request_id = new_request_id()
        host, _, port = self.path.rpartition(":")
        refusal = None
        if not self._in_domain(host):
            refusal = access_denied("AccessDenied", "Tunnels lead only to hosts under %s." % self._domain())
        elif port == "443" and self.server.tls_context is None:
            refusal = ServiceError(501, "NotImplemented", "HTTPS tunnels need certificates: start with --tls-dir.")
        status = 200 if refusal is None else refusal.status
        self._log("CONNECT", host, list(self.headers.items()), Body(None, 0), status, request_id, started)
        if refusal is not None:
            self.close_connection = True
            response = self._error_response(refusal, request_id, host)
            response.set_header("x-zel-request-id", request_id)
            self._send(None, response)
            return
        self.send_response_only(200, "Connection Established")
        self.end_headers()
        self.tunnel_host = host
        # The tunnel carries requests of its own, whatever the CONNECT's HTTP version.
        self.close_connection = False
        if port == "443":
            self.connection = self.server.tls_context.wrap_socket(self.connection, server_side=True)
            self.rfile = self.connection.makefile("rb")
            self.wfile = _SendAll(self.connection)

    def do_GET(self):
        self._serve()

    do_HEAD = do_PUT = do_POST = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    def _domain(self):
        return self.server.service.domain

    def _in_domain(self, host):
        host = host.lower()
        return host == self._domain() or host.endswith("." + self._domain())

    def _target(self):
        """(host, path, query) of the request line and Host header."""
        target = self.path
        if target.startswith("http://") or target.startswith("https://"):
            url = urllib.parse.urlsplit(target)
            return _strip_port(url.netloc), (url.path or "/"), url.query
        host = getattr(self, "tunnel_host", None) or _strip_port(self.headers.get("Host") or "")
        path, _, query = target.partition("?")
        return host, path, query

    def _serve(self):
        started = time.time()
        request_id = new_request_id()
        host, path, query = self._target()
        length = self.headers.get("Content-Length")
        body = Body(self.rfile, int(length) if length and length.isdigit() else None)
        if body.length is None:
            body.remaining = 0
            # Without a length the end of an unread body cannot be found.
            self.close_connection = self.close_connection or length is not None or "Transfer-Encoding" in self.headers
        headers = list(self.headers.items())
        bucket = host[: -len(self._domain()) - 1] if self._in_domain(host) else ""
        req = Request(self.command, bucket, urllib.parse.unquote(path[1:], errors="surrogateescape"), query, headers, body)
        try:
            response = self._respond(req, host, started)
        except ServiceError as err:
            response = self._error_response(err, request_id, host)
        except _ResetConnection:
            self._reset()
            self._log(self.command, host, headers, body, 0, request_id, started)
            return
        except OSError:
            raise
        except Exception:
            traceback.print_exc()
            response = self._error_response(ServiceError(500, "InternalError", "We encountered an internal error."), request_id, host)
        finally:
            self._drain(body)
        response.set_header("x-zel-request-id", request_id)
        faults = self.server.service.faults
        if faults.take("drop_answer", req.method, req.key, req.params) is not None:
            # The request took effect; only its answer is lost with the connection.
            self.close_connection = True
            response.close()
            self._log(self.command, host, headers, body, 0, request_id, started)
            return
        stall = faults.take("stall", req.method, req.key, req.params)
        # Logged before sending, so a client that has its answer finds the
        # line; with status 0 when no answer will come.
        unanswered = stall is not None and "after_bytes" not in stall
        self._log(self.command, host, headers, body, 0 if unanswered else response.status, request_id, started)
        self._send(req, response, stall)

    def _respond(self, req, host, started):
        faults = self.server.service.faults
        if not self._in_domain(host) or "." in req.bucket or not req.bucket:
            if not self._in_domain(host) and self.path.startswith("http"):
                raise access_denied("AccessDenied", "This proxy serves only hosts under %s." % self._domain())
            raise bad_request("InvalidRequest", "The host must name a bucket under %s." % self._domain())
        if req.body.length is None and req.header("Content-Length") is not None:
            raise bad_request("InvalidArgument", "The Content-Length header is not a number.")
        faults.hold(req.method, req.key, req.params)
        latency = faults.take("latency", req.method, req.key, req.params)
        if latency is not None:
            time.sleep(float(latency.get("ms", 0)) / 1000.0)
        canned = faults.take("respond", req.method, req.key, req.params)
        if canned is not None:
            return canned_response(canned)
        injected = faults.take("error", req.method, req.key, req.params)
        if injected is not None:
            raise ServiceError(
                int(injected.get("status", 503)),
                injected.get("code", "ServiceUnavailable"),
                injected.get("message", "Injected fault."),
            )
        reset = faults.take("reset", req.method, req.key, req.params) if req.body.length else None
        if reset is not None:
            req.body.read(int(reset.get("after_bytes", req.body.length // 2)))
            raise _ResetConnection()
        if self.server.verifier is not None:
            self.server.verifier.verify(req, started)
        return dispatch(self.server.service, req)

    def _log(self, method, host, headers, body, status, request_id, started):
        peer = "%s:%d" % self.client_address[:2]
        self.server.request_log.write(method, self.path, host, headers, body, status, request_id, started, peer)

    def _error_response(self, err, request_id, host):
        headers = list(err.headers.items())
        return xml_response(err.status, err.body(request_id, host), headers)

    def _drain(self, body):
        """Reads what the operation left of the body so the connection stays usable."""
        if self.close_connection or body.remaining > DRAIN_LIMIT:
            self.close_connection = True
            return
        try:
            while body.remaining:
                body.read(1 << 20)
        except ConnectionError:
            self.close_connection = True

    def date_time_string(self, timestamp=None):
        return http_date(time.time() if timestamp is None else timestamp)
