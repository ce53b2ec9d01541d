import subprocess
import tempfile
import time

from zelreq import KEY_ID, SECRET, EmulatorTestCase, sign_v1, sign_v4

STATIC_TOKEN_KEY = ("token-key", "token-secret", "the-token")


class SignatureTest(EmulatorTestCase):
    extra_args = ["--key", ":".join(STATIC_TOKEN_KEY), "--skew", "300"]

    def test_good_signatures_of_both_versions(self):
        for region in (None, "cn-test-1"):
            with self.subTest(region=region):
                client = self.make_client(region=region)
                self.addCleanup(client.close)
                key = "v/%s/a b+c" % region
                self.assertEqual(client.put(key, b"data", {"content-type": "text/plain", "x-zel-meta-x": "1"}).status, 200)
                listing = client.request("GET", query=[("list-type", "2"), ("max-keys", "1"), ("prefix", "v%2F")])
                self.assertEqual(listing.status, 200)
                self.assertEqual(client.request("HEAD", key, [("objectMeta", "")]).status, 200)

    def test_refusals(self):
        cases = [
            ("wrong secret", dict(secret="nope"), "SignatureDoesNotMatch"),
            ("unknown key", dict(key_id="who"), "InvalidAccessKeyId"),
            ("missing token", dict(key_id=STATIC_TOKEN_KEY[0], secret=STATIC_TOKEN_KEY[1]), "InvalidSecurityToken"),
            ("wrong token", dict(key_id=STATIC_TOKEN_KEY[0], secret=STATIC_TOKEN_KEY[1], token="x"), "InvalidSecurityToken"),
        ]
        for region in (None, "r1"):
            for name, kwargs, code in cases:
                with self.subTest(name=name, region=region):
                    client = self.make_client(region=region, **kwargs)
                    self.addCleanup(client.close)
                    reply = client.get("k")
                    self.assertEqual((reply.status, reply.error_code()), (403, code))
                    self.assertIn(b"<RequestId>", reply.body)

    def test_token_is_signed_and_checked(self):
        for region in (None, "r1"):
            key_id, secret, token = STATIC_TOKEN_KEY
            client = self.make_client(region=region, key_id=key_id, secret=secret, token=token)
            self.addCleanup(client.close)
            self.assertEqual(client.put("t", b"x").status, 200)

    def test_clock_skew(self):
        for region in (None, "r1"):
            for offset, status in ((-250, 200), (400, 403), (-400, 403)):
                with self.subTest(region=region, offset=offset):
                    client = self.make_client(region=region)
                    self.addCleanup(client.close)
                    client.clock_offset = offset
                    reply = client.put("skew", b"x")
                    self.assertEqual(reply.status, status)
                    if status == 403:
                        self.assertEqual(reply.error_code(), "RequestTimeTooSkewed")

    def test_changed_request_after_signing_is_refused(self):
        client = self.make_client(region="r1")
        self.addCleanup(client.close)
        headers = {}
        sign_v4("GET", self.bucket, "a", [], headers, KEY_ID, SECRET, "r1", time.time())
        headers["x-zel-range-behavior"] = "standard"
        self.assertEqual(client.request("GET", "a", headers=headers, sign=False).error_code(), "SignatureDoesNotMatch")
        unsigned = client.request("GET", "a", sign=False)
        self.assertEqual((unsigned.status, unsigned.error_code()), (403, "AccessDenied"))

    def curl(self, method, key, headers, data=None):
        command = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
                   "--resolve", "%s.zel.test:%d:127.0.0.1" % (self.bucket, self.emulator.port)]
        for name, value in headers.items():
            command += ["-H", "%s: %s" % (name, value)]
        if data is not None:
            command += ["--data-binary", data]
        command.append("http://%s.zel.test:%d/%s" % (self.bucket, self.emulator.port, key))
        return subprocess.run(command, capture_output=True, text=True, timeout=30).stdout

    def test_curl_with_hand_made_signatures(self):
        v1 = {"content-type": "text/plain"}
        sign_v1("PUT", self.bucket, "curl.txt", [], v1, KEY_ID, SECRET, time.time())
        self.assertEqual(self.curl("PUT", "curl.txt", v1, "from curl"), "200")
        big = {"Expect": "100-continue", "content-type": "application/octet-stream"}
        sign_v1("PUT", self.bucket, "big.bin", [], big, KEY_ID, SECRET, time.time())
        with tempfile.NamedTemporaryFile() as body:
            body.write(b"b" * (2 << 20))
            body.flush()
            self.assertEqual(self.curl("PUT", "big.bin", big, "@" + body.name), "200")
        self.assertEqual(self.client.request("HEAD", "big.bin").headers["content-length"], str(2 << 20))
        v4 = {"x-zel-range-behavior": "standard", "Range": "bytes=0-3"}
        sign_v4("GET", self.bucket, "curl.txt", [], v4, KEY_ID, SECRET, "r1", time.time())
        self.assertEqual(self.curl("GET", "curl.txt", v4), "206")
        v4["Authorization"] = v4["Authorization"][:-1] + ("0" if v4["Authorization"][-1] != "0" else "1")
        self.assertEqual(self.curl("GET", "curl.txt", v4), "403")


class RegionTest(EmulatorTestCase):
    extra_args = ["--region", "home"]

    def test_other_regions_are_refused(self):
        for region, status in (("home", 200), ("away", 403)):
            client = self.make_client(region=region)
            self.addCleanup(client.close)
            self.assertEqual(client.request("GET").status, status)


class KeysFileTest(EmulatorTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.NamedTemporaryFile("w", suffix=".keys")
        cls.addClassCleanup(cls.keys.close)
        cls.keys.write("# throwaway keys\nfile-key:file-secret\n\nfile-tk:file-tk-secret:file-token\n")
        cls.keys.flush()
        cls.extra_args = ["--keys-file", cls.keys.name]
        super().setUpClass()


    def test_keys_of_the_file_are_accepted(self):
        for kwargs in (dict(key_id="file-key", secret="file-secret"), dict(key_id="file-tk", secret="file-tk-secret", token="file-token")):
            client = self.make_client(**kwargs)
            self.addCleanup(client.close)
            self.assertEqual(client.request("GET").status, 200)


class AnonymousTest(EmulatorTestCase):
    extra_args = ["--anonymous"]

    def test_unsigned_requests_are_served(self):
        self.assertEqual(self.client.request("PUT", "k", body=b"x", sign=False).status, 200)
        self.assertEqual(self.client.request("GET", "k", sign=False).body, b"x")
