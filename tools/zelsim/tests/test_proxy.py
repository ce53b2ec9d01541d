import concurrent.futures
import http.client
import os
import socket
import ssl
import subprocess
import tempfile
import time

from zelreq import KEY_ID, SECRET, EmulatorTestCase, ZelClient, sign_v1, sign_v4


class ProxyTest(EmulatorTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tls_dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tls_dir.cleanup)
        # Objects on disk: plain connections send them with sendfile, tunnels through TLS.
        cls.extra_args = ["--tls-dir", cls.tls_dir.name, "--data-dir", os.path.join(cls.tls_dir.name, "data")]
        super().setUpClass()


    def proxy(self):
        return "http://127.0.0.1:%d" % self.emulator.port

    def curl(self, url, headers, *extra):
        command = ["curl", "-s", "-S", "--proxy", self.proxy(), "-w", "\\n%{http_code}", *extra]
        for name, value in headers.items():
            command += ["-H", "%s: %s" % (name, value)]
        done = subprocess.run(command + [url], capture_output=True, text=True, timeout=30)
        body, _, status = done.stdout.rpartition("\n")
        return status, body, done.stderr

    def test_absolute_form_request_lines(self):
        client = ZelClient(self.emulator.port, bucket=self.bucket, absolute_form=True)
        self.addCleanup(client.close)
        self.assertEqual(client.put("p/k", b"via proxy").status, 200)
        self.assertEqual(client.get("p/k").body, b"via proxy")
        headers = {}
        sign_v1("GET", self.bucket, "p/k", [], headers, KEY_ID, SECRET, time.time())
        status, body, _ = self.curl("http://%s.zel.test/p/k" % self.bucket, headers)
        self.assertEqual((status, body), ("200", "via proxy"))

    def test_https_through_connect(self):
        big = os.urandom(3 << 20)
        self.client.put("tls/big", big)
        self.client.put("tls/k", b"secret bytes")
        headers = {}
        sign_v4("GET", self.bucket, "tls/k", [], headers, KEY_ID, SECRET, "r1", time.time())
        ca = os.path.join(self.tls_dir.name, "ca.pem")
        status, body, err = self.curl("https://%s.zel.test/tls/k" % self.bucket, headers, "--cacert", ca)
        self.assertEqual((status, body), ("200", "secret bytes"), err)

        context = ssl.create_default_context(cafile=ca)
        conn = http.client.HTTPSConnection("127.0.0.1", self.emulator.port, context=context, timeout=30)
        conn.set_tunnel("%s.zel.test" % self.bucket, 443)
        self.addCleanup(conn.close)
        for _ in range(3):
            headers = {}
            sign_v1("GET", self.bucket, "tls/k", [], headers, KEY_ID, SECRET, time.time())
            conn.request("GET", "/tls/k", headers=headers)
            response = conn.getresponse()
            self.assertEqual((response.status, response.read()), (200, b"secret bytes"))
        headers = {"Range": "bytes=1000-2099999", "x-zel-range-behavior": "standard"}
        sign_v1("GET", self.bucket, "tls/big", [], headers, KEY_ID, SECRET, time.time())
        conn.request("GET", "/tls%2Fbig", headers=headers)
        response = conn.getresponse()
        self.assertEqual((response.status, response.read()), (206, big[1000:2100000]))
        self.assertEqual(self.client.get("tls/big", (5, (3 << 20) + 10)).body, big[5:])

        status, _, err = self.curl("https://%s.zel.test/tls/k" % self.bucket, {})
        self.assertNotEqual(status, "200", "an unknown CA must not be trusted")

    def test_foreign_hosts_are_refused(self):
        status, _, _ = self.curl("http://example.com/x", {})
        self.assertEqual(status, "403")
        with socket.create_connection(("127.0.0.1", self.emulator.port), timeout=10) as sock:
            sock.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
            self.assertIn(b" 403 ", sock.recv(4096))

    def test_many_connections_at_once(self):
        def worker(index):
            client = ZelClient(self.emulator.port, bucket=self.bucket)
            try:
                for round_ in range(5):
                    data = ("%d-%d" % (index, round_)).encode() * 1000
                    key = "many/%d" % index
                    if client.put(key, data).status != 200 or client.get(key).body != data:
                        return False
                return True
            finally:
                client.close()

        with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
            self.assertTrue(all(pool.map(worker, range(24))))

    def test_unreadable_content_length_is_refused_and_closes(self):
        with socket.create_connection(("127.0.0.1", self.emulator.port), timeout=10) as sock:
            sock.sendall(b"PUT /k HTTP/1.1\r\nHost: %s.zel.test\r\nContent-Length: 12x\r\n\r\nbody" % self.bucket.encode())
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
        self.assertIn(b" 400 ", answer.split(b"\r\n")[0])
        self.assertIn(b"Connection: close", answer)

    def test_keep_alive_serves_pipelined_requests_on_one_connection(self):
        self.client.put("ka", b"12345")
        requests = b""
        for _ in range(2):
            headers = {}
            sign_v1("GET", self.bucket, "ka", [], headers, KEY_ID, SECRET, time.time())
            lines = ["GET /ka HTTP/1.1", "Host: %s.zel.test" % self.bucket] + ["%s: %s" % kv for kv in headers.items()]
            requests += ("\r\n".join(lines) + "\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.emulator.port), timeout=10) as sock:
            sock.sendall(requests)
            received = b""
            while received.count(b"12345") < 2:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "the server closed the connection")
                received += chunk
        self.assertEqual(received.count(b"HTTP/1.1 200 OK"), 2)
        self.assertEqual(received.count(b"Content-Length: 5\r\n"), 2)
