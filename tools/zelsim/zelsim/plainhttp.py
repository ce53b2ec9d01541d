"""A small base for the emulator's side endpoints (control, instance metadata)."""

import http.server
import json
import socketserver


class SideServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive; requests go to the JSON request log, not stderr."""

    protocol_version = "HTTP/1.1"
    server_version = "zelsim"

    def log_message(self, format, *args):
        pass

    def version_string(self):
        return self.server_version


class SideHandler(QuietHandler):
    def read_body(self):
        length = self.headers.get("Content-Length")
        return self.rfile.read(int(length)) if length and length.isdigit() else b""

    def reply(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value).encode(), "application/json")
