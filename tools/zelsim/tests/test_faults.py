import base64
import http.client
import socket
import threading
import time
import urllib.error
import xml.etree.ElementTree as ET

from zelreq import EmulatorTestCase, crc64, md5_b64


class FaultTest(EmulatorTestCase):
    def setUp(self):
        super().setUp()
        self.data = bytes(range(256)) * 400
        self.client.put("f/obj", self.data)

    def fresh_client(self):
        client = self.make_client()
        self.addCleanup(client.close)
        return client

    def test_error_for_next_n_matching_requests(self):
        cases = [
            (503, "ServiceUnavailable", 2),
            (503, "QpsLimitExceeded", 1),
            (403, "AccessDenied", 1),
            (429, "TotalQpsLimitExceeded", 1),
        ]
        for status, code, count in cases:
            with self.subTest(code=code):
                self.control.add_fault("error", method="GET", key_prefix="f/", count=count, status=status, code=code)
                self.assertEqual(self.client.put("f/other", b"x").status, 200, "PUT does not match")
                self.assertEqual(self.client.get("g").status, 404, "the key prefix does not match")
                for _ in range(count):
                    reply = self.client.get("f/obj")
                    self.assertEqual((reply.status, reply.error_code()), (status, code))
                    self.assertTrue(reply.headers["x-zel-request-id"])
                self.assertEqual(self.client.get("f/obj").status, 200)
                self.assertEqual(self.control.faults(), [])

    def test_error_fault_leaves_the_connection_usable_after_a_body(self):
        self.control.add_fault("error", method="PUT", count=1, status=503, code="ServiceUnavailable")
        self.assertEqual(self.client.put("f/new", b"z" * 100000).status, 503)
        self.assertEqual(self.client.put("f/new", b"z").status, 200)

    def test_latency_and_bandwidth_slow_requests_down(self):
        self.control.add_fault("latency", method="GET", count=1, ms=300)
        started = time.monotonic()
        self.assertEqual(self.client.get("f/obj").status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.control.add_fault("bandwidth", count=1, bytes_per_sec=200000)
        started = time.monotonic()
        self.assertEqual(self.client.get("f/obj").body, self.data)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)

    def test_reset_and_short_body(self):
        for kind in ("reset", "short_body"):
            with self.subTest(kind=kind):
                self.control.add_fault(kind, method="GET", count=1, after_bytes=1000)
                client = self.fresh_client()
                with self.assertRaises((http.client.IncompleteRead, ConnectionError)):
                    client.get("f/obj")
                again = self.fresh_client()
                self.assertEqual(again.get("f/obj").body, self.data)

    def test_drop_answer_applies_the_request_and_loses_its_answer(self):
        self.control.add_fault("drop_answer", method="PUT", key_prefix="f/lost", count=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.fresh_client().put("f/lost", b"landed")
        self.assertEqual(self.fresh_client().get("f/lost").body, b"landed")
        self.assertEqual(self.control.faults(), [])

    def test_reset_while_the_request_body_arrives(self):
        self.control.add_fault("reset", method="PUT", key_prefix="f/up", count=1, after_bytes=1000)
        client = self.fresh_client()
        with self.assertRaises(ConnectionError):
            client.put("f/up", b"u" * 500000)
        self.assertEqual(self.fresh_client().get("f/up").status, 404)
        self.assertEqual(self.fresh_client().put("f/up", b"u").status, 200)

    def test_header_faults(self):
        self.control.add_fault("drop_header", method="HEAD", count=1, header="ETag")
        self.assertNotIn("etag", self.client.request("HEAD", "f/obj").headers)
        self.control.add_fault("drop_header", method="PUT", count=1, header="x-zel-hash-crc64ecma")
        put = self.client.put("f/p", b"abc")
        self.assertNotIn("x-zel-hash-crc64ecma", put.headers)
        self.assertIn("etag", put.headers)
        self.control.add_fault("wrong_crc", method="PUT", count=1)
        self.assertNotEqual(int(self.client.put("f/p", b"abc").headers["x-zel-hash-crc64ecma"]), crc64(b"abc"))
        self.assertEqual(int(self.client.put("f/p", b"abc").headers["x-zel-hash-crc64ecma"]), crc64(b"abc"))
        self.control.add_fault("wrong_crc", method="HEAD", count=1, suffix="abc")
        self.assertEqual(self.client.request("HEAD", "f/p").headers["x-zel-hash-crc64ecma"], "%dabc" % crc64(b"abc"))

    def test_drop_header_rules_without_count_apply_to_every_request(self):
        self.client.put("f/keep", b"abc")
        self.control.add_fault("drop_header", method="HEAD", header="ETag")
        self.control.add_fault("drop_header", method="HEAD", header="x-zel-hash-crc64ecma")
        for _ in range(2):
            head = self.client.request("HEAD", "f/keep")
            self.assertEqual(head.status, 200)
            self.assertNotIn("etag", head.headers)
            self.assertNotIn("x-zel-hash-crc64ecma", head.headers)
            self.assertIn("x-zel-object-type", head.headers)

    def test_partial_batch_delete(self):
        keys = ["f/d%d" % i for i in range(5)]
        for key in keys:
            self.client.put(key, b"x")
        self.control.add_fault("partial_delete", count=1, omit=2)
        body = ("<Delete><Quiet>false</Quiet>%s</Delete>" % "".join("<Object><Key>%s</Key></Object>" % k for k in keys)).encode()
        reply = self.client.request("POST", query=[("delete", "")], headers={"content-md5": md5_b64(body)}, body=body)
        self.assertEqual(reply.body.count(b"<Deleted>"), 3)
        self.assertEqual([self.client.get(k).status for k in keys], [404, 404, 404, 200, 200])

    def test_missing_next_marker(self):
        for i in range(3):
            self.client.put("f/m%d" % i, b"x")
        for query, name in (([], "NextMarker"), ([("list-type", "2")], "NextContinuationToken")):
            with self.subTest(name=name):
                self.control.add_fault("missing_next_marker", count=1)
                faulty = ET.fromstring(self.client.request("GET", query=query + [("max-keys", "1")]).body)
                self.assertEqual((faulty.findtext("IsTruncated"), faulty.find(name)), ("true", None))
                normal = ET.fromstring(self.client.request("GET", query=query + [("max-keys", "1")]).body)
                self.assertTrue(normal.findtext(name))

    def raw_exchange(self, request_line, extra=b""):
        """One request on a fresh connection; the whole answer up to the server's close or a pause."""
        with socket.create_connection(("127.0.0.1", self.emulator.port), timeout=10) as sock:
            sock.sendall(request_line + b"\r\nHost: %s.zel.test\r\nConnection: keep-alive\r\n\r\n" % self.bucket.encode() + extra)
            sock.settimeout(2)
            data = b""
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return data, True
                    data += chunk
            except socket.timeout:
                return data, False

    def test_respond_answers_with_the_given_status_headers_and_body(self):
        cases = [
            ({"status": 404, "body": ""}, 404, b""),
            ({"status": 503, "headers": {"x-zel-test": "v", "Last-Modified": "Tue, 15 Nov 1994 08:12:31 GM"}, "body": "<Error/>"}, 503, b"<Error/>"),
            ({"body_base64": base64.b64encode(b"\x00\xffbin").decode()}, 200, b"\x00\xffbin"),
            ({"status": 200, "headers": {"x-zel-hash-crc64ecma": "123abc"}}, 200, b""),
        ]
        for rule, status, body in cases:
            with self.subTest(rule=rule):
                self.control.add_fault("respond", method="GET", key_prefix="f/", count=1, **rule)
                reply = self.client.get("f/obj")
                self.assertEqual((reply.status, reply.body), (status, body))
                self.assertEqual(int(reply.headers["content-length"]), len(body))
                self.assertTrue(reply.headers["x-zel-request-id"])
                for name, value in rule.get("headers", {}).items():
                    self.assertEqual(reply.headers[name.lower()], value)
                self.assertEqual(self.client.get("f/obj").body, self.data, "used up after one answer")

    def test_respond_announces_another_length_or_none(self):
        cases = [
            # (content_length, announced, body on the wire, the server closes)
            (16777217, b"Content-Length: 16777217", b"<Error>", True),
            (3, b"Content-Length: 3", b"<Er", False),
            (0, b"Content-Length: 0", b"", False),
            ("none", None, b"<Error>", True),
        ]
        for length, announced, sent, closes in cases:
            with self.subTest(content_length=length):
                self.control.add_fault("respond", method="GET", count=1, status=500, body="<Error>", content_length=length)
                data, closed = self.raw_exchange(b"GET /f/obj HTTP/1.1")
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 500 "))
                if announced is None:
                    self.assertNotIn(b"content-length", head.lower())
                else:
                    self.assertIn(announced, head.split(b"\r\n"))
                self.assertEqual((body, closed), (sent, closes))

    def test_stall_sends_part_of_an_answer_then_nothing_while_the_connection_stays_open(self):
        # Raw requests are unsigned: the answer held back is the refusal, whose
        # document is long enough for every cut here.
        cases = [
            # (request line, rule's after_bytes; None: not even the head is sent)
            (b"GET /f/obj HTTP/1.1", 3),
            (b"GET /f/obj HTTP/1.1", 0),
            (b"GET /f/obj HTTP/1.1", None),
            (b"HEAD /f/obj HTTP/1.1", None),
            (b"GET /?prefix=f/ HTTP/1.1", 10),
        ]
        for request_line, after_bytes in cases:
            with self.subTest(request=request_line, after_bytes=after_bytes):
                rule = {} if after_bytes is None else {"after_bytes": after_bytes}
                self.control.add_fault("stall", method=request_line.split()[0].decode(), count=1, **rule)
                data, closed = self.raw_exchange(request_line)
                self.assertFalse(closed)
                if after_bytes is None:
                    self.assertEqual(data, b"")
                else:
                    head, _, sent = data.partition(b"\r\n\r\n")
                    announced = [line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
                    self.assertGreater(int(announced[0].split(b":")[1]), after_bytes)
                    self.assertEqual(len(sent), after_bytes)
                self.assertEqual(self.fresh_client().get("f/obj").body, self.data, "used up after one answer")

    def test_hold_keeps_a_request_unanswered_until_the_faults_are_cleared(self):
        self.control.add_fault("hold", method="GET", key_prefix="f/", count=1)
        answers = []
        held = threading.Thread(target=lambda: answers.append(self.fresh_client().get("f/obj")))
        held.start()
        # The rule is used up once the request has reached it; the request then
        # waits however long this test takes, until the clear.
        while self.control.faults():
            time.sleep(0.01)
        self.assertEqual(self.client.get("g").status, 404, "other requests are answered meanwhile")
        self.assertTrue(held.is_alive())
        self.assertEqual(answers, [])
        self.control.clear_faults()
        held.join()
        self.assertEqual((answers[0].status, answers[0].body), (200, self.data))

    def test_param_limits_a_rule_to_requests_that_carry_that_query_parameter(self):
        self.control.add_fault("error", method="GET", param="marker", status=503, code="ServiceUnavailable")
        self.assertEqual(self.client.request("GET", query=[("prefix", "f/")]).status, 200)
        self.assertEqual(self.client.request("GET", query=[("prefix", "f/"), ("marker", "f/a")]).status, 503)
        self.assertEqual(self.client.get("f/obj").status, 200)

    def test_control_refuses_bad_rules(self):
        bad_rules = (
            {"kind": "nonsense"},
            {"kind": "error", "count": 0},
            {"kind": "latency", "colour": 1},
            {"kind": "error", "status": "503"},
            {"kind": "bandwidth", "bytes_per_sec": 0},
            {"kind": "bandwidth"},
            {"kind": "reset", "after_bytes": -1},
            {"kind": "stall", "after_bytes": "3"},
            {"kind": "error", "param": 3},
            {"kind": "respond", "status": 99},
            {"kind": "respond", "headers": [["a", "b"]]},
            {"kind": "respond", "body": "x", "body_base64": "eA=="},
            {"kind": "respond", "body_base64": "not base64!"},
            {"kind": "respond", "content_length": -1},
            {"kind": "respond", "content_length": "some"},
        )
        for rule in bad_rules:
            with self.subTest(rule=rule):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    self.control.add_fault(**rule)
                self.assertEqual(caught.exception.code, 400)
