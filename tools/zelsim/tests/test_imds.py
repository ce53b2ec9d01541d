import calendar
import http.client
import json
import os
import tempfile
import time
import urllib.error
import urllib.request

from zelreq import EmulatorTestCase

ROLE_URL = "/latest/meta-data/vro/security-credentials/"


class MetadataTest(EmulatorTestCase):
    extra_args = ["--role", "demo-role", "--cred-ttl", "3600", "--cred-grace", "3"]

    def imds(self, method, path, headers=None):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.emulator.imds_port, path), method=method, headers=headers or {})
        with urllib.request.urlopen(request, timeout=10) as response:
            self.assertEqual(response.headers["Content-Length"], str(len(body := response.read())))
            return body

    def role_document(self):
        token = self.imds("PUT", "/latest/api/token", {"X-drovik-hvx-metadata-token-ttl-seconds": "180"}).decode()
        self.assertTrue(token)
        return json.loads(self.imds("GET", ROLE_URL + "demo-role", {"X-drovik-hvx-metadata-token": token}))

    def client_for(self, document, region=None):
        client = self.make_client(key_id=document["AccessKeyId"], secret=document["AccessKeySecret"], token=document["SecurityToken"], region=region)
        self.addCleanup(client.close)
        return client

    def test_token_and_role_document(self):
        document = self.role_document()
        expires = calendar.timegm(time.strptime(document["Expiration"], "%Y-%m-%dT%H:%M:%SZ"))
        self.assertAlmostEqual(expires - time.time(), 3600, delta=10)
        self.assertEqual(self.role_document()["AccessKeyId"], document["AccessKeyId"], "no rotation while fresh")
        self.assertEqual(self.imds("GET", ROLE_URL), b"demo-role\n")
        self.assertEqual(json.loads(self.imds("GET", ROLE_URL + "demo-role"))["AccessKeyId"], document["AccessKeyId"])
        for region in (None, "r1"):
            self.assertEqual(self.client_for(document, region).put("imds", b"x").status, 200)

    def test_refusals(self):
        cases = [
            ("PUT", "/latest/api/token", {}, 400),
            ("PUT", "/latest/api/token", {"X-drovik-hvx-metadata-token-ttl-seconds": "0"}, 400),
            ("GET", ROLE_URL + "demo-role", {"X-drovik-hvx-metadata-token": "forged"}, 401),
            ("GET", ROLE_URL + "other-role", {}, 404),
        ]
        for method, path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    self.imds(method, path, headers)
                self.assertEqual(caught.exception.code, status)

    def test_rotation_keeps_old_credentials_for_the_grace_period(self):
        old = self.role_document()
        self.control.rotate_credentials()
        new = self.role_document()
        self.assertNotEqual(new["AccessKeyId"], old["AccessKeyId"])
        self.assertEqual(self.client_for(old).put("grace", b"x").status, 200)
        time.sleep(3.1)
        refused = self.client_for(old).put("grace", b"x")
        self.assertEqual((refused.status, refused.error_code()), (403, "SecurityTokenExpired"))
        self.assertEqual(self.client_for(new).put("grace", b"x").status, 200)


class ShortLivedCredentialsTest(EmulatorTestCase):
    extra_args = ["--cred-ttl", "4", "--cred-rotate-before", "100", "--imds-require-token"]

    def test_credentials_rotate_before_they_expire(self):
        url = "http://127.0.0.1:%d" % self.emulator.imds_port
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(url + ROLE_URL + "zelsim-role", timeout=10)
        self.assertEqual(caught.exception.code, 401)
        request = urllib.request.Request(url + "/latest/api/token", method="PUT", headers={"X-drovik-hvx-metadata-token-ttl-seconds": "60"})
        token = urllib.request.urlopen(request, timeout=10).read().decode()

        def document():
            request = urllib.request.Request(url + ROLE_URL + "zelsim-role", headers={"X-drovik-hvx-metadata-token": token})
            return json.loads(urllib.request.urlopen(request, timeout=10).read())

        first = document()
        time.sleep(2.1)
        self.assertNotEqual(document()["AccessKeyId"], first["AccessKeyId"], "half the lifetime has passed")


class MetadataFaultsAndLogTest(EmulatorTestCase):
    @classmethod
    def setUpClass(cls):
        cls.log_dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.log_dir.cleanup)
        cls.log_path = os.path.join(cls.log_dir.name, "requests.jsonl")
        cls.extra_args = ["--request-log", cls.log_path, "--imds-require-token"]
        super().setUpClass()

    def send(self, method, path, headers=None):
        """(status, headers, body) of one request on a connection of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.emulator.imds_port, timeout=10)
        self.addCleanup(connection.close)
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        try:
            body = response.read()
        except http.client.IncompleteRead as short:
            body = short.partial
        return response.status, dict(response.getheaders()), body

    def token_request(self):
        return self.send("PUT", "/latest/api/token", {"X-drovik-hvx-metadata-token-ttl-seconds": "180"})

    def records(self, path):
        with open(self.log_path) as src:
            return [r for r in map(json.loads, src) if r["target"] == path]

    def test_requests_are_logged_with_the_token_redacted(self):
        status, _, token = self.token_request()
        self.assertEqual(status, 200)
        status, _, _ = self.send("GET", ROLE_URL + "zelsim-role", {"X-drovik-hvx-metadata-token": token.decode()})
        self.assertEqual(status, 200)
        put = self.records("/latest/api/token")[-1]
        self.assertEqual((put["method"], put["status"]), ("PUT", 200))
        self.assertIn(["X-drovik-hvx-metadata-token-ttl-seconds", "180"], put["headers"])
        get = self.records(ROLE_URL + "zelsim-role")[-1]
        self.assertEqual((get["method"], get["status"]), ("GET", 200))
        self.assertIn(["X-drovik-hvx-metadata-token", "<redacted %d>" % len(token)], get["headers"])
        with open(self.log_path) as src:
            self.assertNotIn(token.decode(), src.read())

    def test_fault_rules_match_method_and_path(self):
        document = json.dumps({"AccessKeyId": "a"})
        cases = [
            # rule, request, expected status, expected headers, expected body
            (dict(kind="error", method="PUT", key_prefix="/latest/api/token", status=403, message="no"),
             "PUT", 403, {"Content-Length": "2"}, b"no"),
            (dict(kind="respond", method="PUT", key_prefix="/latest/api/token", body="tok", content_length="none"),
             "PUT", 200, {}, b"tok"),
            (dict(kind="respond", method="GET", key_prefix=ROLE_URL, body=document), "GET", 200,
             {"Content-Length": str(len(document))}, document.encode()),
            (dict(kind="short_body", method="PUT", key_prefix="/latest/api/token", after_bytes=5), "PUT", 200, {}, None),
        ]
        for rule, method, status, headers, body in cases:
            with self.subTest(rule=rule):
                self.control.add_fault(count=1, **rule)
                # A rule for another method or path is not used up.
                self.control.add_fault(kind="error", method="DELETE", key_prefix="/latest", status=500, count=1)
                if method == "PUT":
                    got = self.token_request()
                else:
                    got = self.send("GET", ROLE_URL + "zelsim-role")
                self.assertEqual(got[0], status)
                for name, value in headers.items():
                    self.assertEqual(got[1].get(name), value)
                if body is None:
                    self.assertEqual(len(got[2]), 5)
                    self.assertEqual(got[1]["Content-Length"], "48")
                else:
                    self.assertEqual(got[2], body)
                if rule["kind"] == "respond" and rule.get("content_length") == "none":
                    self.assertNotIn("Content-Length", got[1])
                self.assertEqual(len(self.control.faults()), 1)
                self.assertEqual(self.token_request()[0], 200, "the rule was used up")
                self.control.clear_faults()
