import hashlib
import json
import os
import socket
import tempfile

from zelreq import EmulatorTestCase, SECRET

TOKEN_KEY = ("tk", "tk-secret", "tk-token-value")


class RequestLogTest(EmulatorTestCase):
    @classmethod
    def setUpClass(cls):
        cls.log_dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.log_dir.cleanup)
        cls.log_path = os.path.join(cls.log_dir.name, "requests.jsonl")
        cls.extra_args = ["--request-log", cls.log_path, "--key", ":".join(TOKEN_KEY)]
        super().setUpClass()


    def records(self):
        with open(self.log_path) as src:
            return [json.loads(line) for line in src]

    def test_one_line_per_request_without_secrets(self):
        client = self.make_client(key_id=TOKEN_KEY[0], secret=TOKEN_KEY[1], token=TOKEN_KEY[2], region="r1")
        self.addCleanup(client.close)
        reply = client.request("PUT", "logged key", headers={"content-type": "text/plain"}, body=b"body bytes")
        self.assertEqual(reply.status, 200)
        record = [r for r in self.records() if r["request_id"] == reply.headers["x-zel-request-id"]][0]
        self.assertEqual((record["method"], record["target"], record["status"]), ("PUT", "/logged%20key", 200))
        self.assertEqual(record["host"], "%s.zel.test" % self.bucket)
        self.assertEqual((record["body_length"], record["body_md5"]), (10, hashlib.md5(b"body bytes").hexdigest()))
        headers = dict(record["headers"])
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertRegex(headers["Authorization"], r"^ZEL4-HMAC-SHA256 Credential=tk/\d{8}/r1/zel/drovik_v4_request,Signature=<redacted 64>$")
        self.assertEqual(headers["x-zel-security-token"], "<redacted %d>" % len(TOKEN_KEY[2]))
        with open(self.log_path) as src:
            text = src.read()
        for secret in (TOKEN_KEY[1], TOKEN_KEY[2], SECRET):
            self.assertNotIn(secret, text)

    def test_the_peer_address_shows_the_bind_address(self):
        for source in ("127.0.0.2", "127.0.0.3"):
            with self.subTest(source=source):
                client = self.make_client()
                client.conn.source_address = (source, 0)
                self.addCleanup(client.close)
                reply = client.get("peer key")
                record = [r for r in self.records() if r["request_id"] == reply.headers["x-zel-request-id"]][0]
                address, _, port = record["peer"].rpartition(":")
                self.assertEqual(address, source)
                self.assertEqual(int(port), client.conn.sock.getsockname()[1])

    def test_tunnels_are_logged(self):
        with socket.create_connection(("127.0.0.1", self.emulator.port), timeout=10) as sock:
            sock.sendall(b"CONNECT %s.zel.test:443 HTTP/1.1\r\nHost: x\r\n\r\n" % self.bucket.encode())
            self.assertIn(b" 501 ", sock.recv(4096), "this emulator has no certificates")
        with socket.create_connection(("127.0.0.1", self.emulator.port), timeout=10) as sock:
            sock.sendall(b"CONNECT elsewhere.example:443 HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b" 403 ", sock.recv(4096))
        tunnels = [(r["target"], r["status"]) for r in self.records() if r["method"] == "CONNECT"]
        self.assertTrue(all(r["peer"].startswith("127.0.0.1:") for r in self.records() if r["method"] == "CONNECT"))
        self.assertEqual(tunnels, [("%s.zel.test:443" % self.bucket, 501), ("elsewhere.example:443", 403)])


    def test_a_request_left_without_an_answer_is_logged_with_status_0(self):
        for after_bytes, status in ((None, 0), (2, 200)):
            with self.subTest(after_bytes=after_bytes):
                rule = {} if after_bytes is None else {"after_bytes": after_bytes}
                self.control.add_fault("stall", method="GET", key_prefix="held", count=1, **rule)
                client = self.make_client()
                client.conn.timeout = 1
                self.addCleanup(client.close)
                client.put("held", b"held bytes")
                with self.assertRaises(OSError):
                    client.get("held")
                self.assertEqual([r["status"] for r in self.records() if r["target"] == "/held"][-1], status)
