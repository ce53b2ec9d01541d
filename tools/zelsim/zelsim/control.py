"""The control endpoint through which tests switch faults and rotate credentials."""

import json

from .plainhttp import SideHandler


class ControlHandler(SideHandler):
    """server.faults and server.credentials are set by the caller."""

    def do_GET(self):
        if self.path == "/faults":
            return self.reply_json(200, self.server.faults.describe())
        self.reply_json(404, {"error": "unknown path"})

    def do_POST(self):
        body = self.read_body()
        if self.path == "/faults":
            try:
                rule = json.loads(body or b"{}")
                if not isinstance(rule, dict):
                    raise ValueError("a fault is a JSON object")
                return self.reply_json(200, self.server.faults.add(rule))
            except ValueError as err:
                return self.reply_json(400, {"error": str(err)})
        if self.path == "/credentials/rotate":
            role = self.server.credentials.rotate()
            return self.reply_json(200, {"AccessKeyId": role.key_id, "Expiration": role.expires_at})
        self.reply_json(404, {"error": "unknown path"})

    def do_DELETE(self):
        if self.path == "/faults":
            self.server.faults.clear()
            return self.reply_json(200, [])
        self.reply_json(404, {"error": "unknown path"})
