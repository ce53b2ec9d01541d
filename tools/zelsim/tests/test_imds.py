import calendar
import json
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
