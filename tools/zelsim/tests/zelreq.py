"""A small signing client for the emulator's tests, written apart from the server.

It signs the way the mount program does (version 1 without a region,
version 4 with one) so that the tests check the server against a second,
independent reading of the signing rules.
"""

import base64
import calendar
import hashlib
import hmac
import http.client
import time
import unittest
import urllib.parse

from zelsim.client import Emulator

KEY_ID = "test-key"
SECRET = "test-secret/with+odd=chars"
BUCKET = "bkt"
SUBRESOURCES = ["append", "continuation-token", "delete", "objectMeta", "partNumber", "position",
                "symlink", "uploadId", "uploads", "x-zel-batchGet"]


def escape(text, keep_slash=False):
    return urllib.parse.quote(text, safe="-._~" + ("/" if keep_slash else ""))


def crc64(data):
    """CRC-64/XZ, bit by bit: slow, but obviously the reflected ECMA polynomial."""
    crc = 0xFFFFFFFFFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xC96C5795D7870F42 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFFFFFFFFFF


def md5_b64(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


def signed_header_lines(headers, with_content):
    names = [n for n in headers if (len(n) > 4 and n.startswith("x-zel")) or (with_content and n in ("content-md5", "content-type"))]
    return "".join("%s:%s\n" % (n, headers[n]) for n in sorted(names, key=str.lower))


def find(headers, name):
    return next((v for n, v in headers.items() if n.lower() == name), "")


def sign_v1(method, bucket, key, query, headers, key_id, secret, when):
    headers["Date"] = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(when))
    text = "%s\n%s\n%s\n%s\n" % (method, find(headers, "content-md5"), find(headers, "content-type"), headers["Date"])
    text += signed_header_lines(headers, False) + "/" + bucket + "/" + key
    present = dict(query)
    subs = [s + ("=" + present[s] if present[s] else "") for s in SUBRESOURCES if s in present]
    if subs:
        text += "?" + "&".join(subs)
    mac = hmac.new(secret.encode(), text.encode(), hashlib.sha1).digest()
    headers["Authorization"] = "ZEL %s:%s" % (key_id, base64.b64encode(mac).decode())


def sign_v4(method, bucket, key, query, headers, key_id, secret, region, when):
    iso = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(when))
    headers["x-zel-content-sha256"] = "UNSIGNED-PAYLOAD"
    headers["x-zel-date"] = iso
    canonical_query = "&".join(k + ("=" + v if v else "") for k, v in sorted(query, key=lambda kv: kv[0]))
    canonical = "\n".join([method, "/%s/%s" % (bucket, escape(key, True)), canonical_query, signed_header_lines(headers, True), "", "UNSIGNED-PAYLOAD"])
    scope = "%s/%s/zel/drovik_v4_request" % (iso[:8], region)
    to_sign = "ZEL4-HMAC-SHA256\n%s\n%s\n%s" % (iso, scope, hashlib.sha256(canonical.encode()).hexdigest())
    k = ("drovik_v4" + secret).encode()
    for part in (iso[:8], region, "zel", "drovik_v4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = "ZEL4-HMAC-SHA256 Credential=%s/%s,Signature=%s" % (key_id, scope, signature)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = {k.lower(): v for k, v in headers}
        self.body = body

    def error_code(self):
        start = self.body.find(b"<Code>")
        return self.body[start + 6 : self.body.find(b"</Code>")].decode() if start >= 0 else None


class ZelClient:
    """One keep-alive connection to the emulator, as a proxy-less client with a Host header."""

    def __init__(self, port, bucket=BUCKET, key_id=KEY_ID, secret=SECRET, token="", region=None, absolute_form=False):
        self.port = port
        self.bucket = bucket
        self.key_id, self.secret, self.token, self.region = key_id, secret, token, region
        self.absolute_form = absolute_form
        self.clock_offset = 0
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def close(self):
        self.conn.close()

    def request(self, method, key="", query=(), headers=None, body=b"", sign=True):
        """query: (name, value) pairs already escaped as they go on the wire."""
        headers = dict(headers or {})
        query = list(query)
        if body or method in ("PUT", "POST"):
            headers.setdefault("Content-Length", str(len(body)))
        if sign:
            if self.token:
                headers["x-zel-security-token"] = self.token
            when = time.time() + self.clock_offset
            if self.region:
                sign_v4(method, self.bucket, key, query, headers, self.key_id, self.secret, self.region, when)
            else:
                sign_v1(method, self.bucket, key, query, headers, self.key_id, self.secret, when)
        path = "/" + escape(key)
        if query:
            path += "?" + "&".join(k + ("=" + v if v else "") for k, v in query)
        host = "%s.zel.test" % self.bucket
        if self.absolute_form:
            path = "http://" + host + path
        self.conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        self.conn.putheader("Host", host)
        for name, value in headers.items():
            self.conn.putheader(name, value)
        self.conn.endheaders(body)
        response = self.conn.getresponse()
        return Reply(response.status, response.getheaders(), response.read())

    def put(self, key, data, headers=None):
        return self.request("PUT", key, headers=headers, body=data)

    def get(self, key, range_=None, standard=True):
        headers = {}
        if range_ is not None:
            headers["Range"] = "bytes=%d-%d" % range_
            if standard:
                headers["x-zel-range-behavior"] = "standard"
        return self.request("GET", key, headers=headers)


def http_time(text):
    return calendar.timegm(time.strptime(text, "%a, %d %b %Y %H:%M:%S GMT"))


class EmulatorTestCase(unittest.TestCase):
    """Starts one in-memory emulator per test class; each test gets a fresh bucket."""

    extra_args = []

    @classmethod
    def setUpClass(cls):
        cls.emulator = Emulator(["--key", "%s:%s" % (KEY_ID, SECRET), "--min-part-size", "5"] + cls.extra_args)
        cls.control = cls.emulator.control
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        errors = cls.emulator.stop()
        if errors:
            raise AssertionError("the emulator reported internal errors:\n" + errors)

    def setUp(self):
        type(self).counter += 1
        self.bucket = "b%03d-%s" % (self.counter, type(self).__name__.lower()[:40])
        self.client = self.make_client()
        self.assertEqual(self.client.request("PUT").status, 200)
        self.addCleanup(self.client.close)
        self.addCleanup(self.control.clear_faults)

    def make_client(self, **kwargs):
        kwargs.setdefault("bucket", self.bucket)
        return ZelClient(self.emulator.port, **kwargs)
