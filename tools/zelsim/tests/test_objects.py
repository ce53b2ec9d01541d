import hashlib
import threading
import time
import xml.etree.ElementTree as ET

from zelreq import EmulatorTestCase, escape, http_time, md5_b64

CRC64_OF_123456789 = 0x995DC9BBDF1939FA


class ObjectRequestsTest(EmulatorTestCase):
    def test_put_then_get_head_and_object_meta(self):
        put = self.client.put("dir/a b.txt", b"123456789", {"content-type": "text/plain"})
        self.assertEqual(put.status, 200)
        self.assertEqual(put.headers["etag"], '"%s"' % hashlib.md5(b"123456789").hexdigest())
        self.assertEqual(int(put.headers["x-zel-hash-crc64ecma"]), CRC64_OF_123456789)
        self.assertTrue(put.headers["x-zel-request-id"])

        get = self.client.get("dir/a b.txt")
        self.assertEqual((get.status, get.body), (200, b"123456789"))
        self.assertEqual(get.headers["content-type"], "text/plain")

        head = self.client.request("HEAD", "dir/a b.txt")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.headers["content-length"], "9")
        self.assertEqual(head.headers["x-zel-object-type"], "Normal")
        self.assertEqual(int(head.headers["x-zel-hash-crc64ecma"]), CRC64_OF_123456789)
        self.assertEqual(len(head.headers["last-modified"]), 29)
        self.assertLessEqual(abs(http_time(head.headers["last-modified"]) - time.time()), 5)

        meta = self.client.request("HEAD", "dir/a b.txt", query=[("objectMeta", "")])
        self.assertEqual(meta.status, 200)
        self.assertEqual(meta.headers["content-length"], "9")
        self.assertEqual(meta.headers["etag"], put.headers["etag"])
        self.assertEqual(meta.headers["x-zel-object-type"], "Normal")

    def test_missing_key_and_bucket(self):
        missing = self.client.get("nope")
        self.assertEqual((missing.status, missing.error_code()), (404, "NoSuchKey"))
        self.assertIn(b"<RequestId>%s</RequestId>" % missing.headers["x-zel-request-id"].encode(), missing.body)
        head = self.client.request("HEAD", "nope")
        self.assertEqual((head.status, head.body, head.headers["content-length"]), (404, b"", "0"))
        other = self.make_client(bucket="no-such-bucket")
        self.addCleanup(other.close)
        self.assertEqual(other.get("k").error_code(), "NoSuchBucket")

    def test_ranged_reads(self):
        self.client.put("r", bytes(range(100)))
        cases = [
            # (range, standard, status, body, content-range)
            ((10, 19), True, 206, bytes(range(10, 20)), "bytes 10-19/100"),
            ((90, 150), True, 206, bytes(range(90, 100)), "bytes 90-99/100"),
            ((90, 150), False, 200, bytes(range(100)), None),
            ((100, 120), True, 416, None, "bytes */100"),
            ((99, 99), True, 206, bytes([99]), "bytes 99-99/100"),
        ]
        for span, standard, status, body, content_range in cases:
            with self.subTest(span=span, standard=standard):
                reply = self.client.get("r", span, standard)
                self.assertEqual(reply.status, status)
                if body is not None:
                    self.assertEqual(reply.body, body)
                    self.assertEqual(reply.headers["content-length"], str(len(body)))
                self.assertEqual(reply.headers.get("content-range"), content_range)
        self.assertEqual(self.client.get("r", (100, 120)).error_code(), "InvalidRange")

    def test_reads_racing_overwrites_see_whole_versions(self):
        versions = [bytes([65 + i]) * 300000 for i in range(3)]
        self.client.put("race", versions[0])

        def overwrite():
            writer = self.make_client()
            try:
                for round_ in range(15):
                    writer.put("race", versions[round_ % 3])
                    writer.request("POST", "race-app", [("append", ""), ("position", str(round_))], body=b"x")
            finally:
                writer.close()

        thread = threading.Thread(target=overwrite)
        thread.start()
        try:
            for _ in range(15):
                self.assertIn(self.client.get("race").body, versions)
                copied = self.client.request("PUT", "race-copy", headers={"x-zel-copy-source": "/%s/race" % self.bucket})
                self.assertEqual(copied.status, 200)
                self.assertIn(self.client.get("race-copy").body, versions)
                appended = self.client.get("race-app")
                if appended.status != 404:
                    self.assertEqual((appended.status, appended.body), (200, b"x" * len(appended.body)))
        finally:
            thread.join()

    def test_overwrite_and_forbid_overwrite(self):
        self.client.put("k", b"one")
        refused = self.client.put("k", b"two", {"x-zel-forbid-overwrite": "true"})
        self.assertEqual((refused.status, refused.error_code()), (409, "FileAlreadyExists"))
        self.assertEqual(self.client.put("k", b"three").status, 200)
        self.assertEqual(self.client.get("k").body, b"three")

    def test_put_keeps_its_storage_class(self):
        cases = [
            # (header sent with the put, class HEAD and listings report)
            ("Archive", "Archive"),
            ("IA", "IA"),
            (None, "Standard"),
        ]
        for sent, kept in cases:
            with self.subTest(sent=sent):
                headers = {"x-zel-storage-class": sent} if sent else {}
                self.assertEqual(self.client.put("sc/k", b"data", headers).status, 200)
                head = self.client.request("HEAD", "sc/k")
                self.assertEqual(head.headers["x-zel-storage-class"], kept)
                for query in ([("prefix", "sc/")], [("list-type", "2"), ("prefix", "sc/")]):
                    listed = ET.fromstring(self.client.request("GET", query=query).body)
                    self.assertEqual(listed.findtext("Contents/StorageClass"), kept)

    def test_content_md5_is_checked(self):
        good = self.client.put("m", b"data", {"content-md5": md5_b64(b"data")})
        self.assertEqual(good.status, 200)
        bad = self.client.put("m2", b"data", {"content-md5": md5_b64(b"other")})
        self.assertEqual((bad.status, bad.error_code()), (400, "BadDigest"))
        self.assertEqual(self.client.get("m2").status, 404)

    def test_append_positions(self):
        def append(data, position):
            return self.client.request("POST", "ap", [("append", ""), ("position", str(position))], body=data)

        first = append(b"1234", 0)
        self.assertEqual(first.status, 200)
        self.assertEqual(first.headers["x-zel-next-append-position"], "4")
        second = append(b"56789", 4)
        self.assertEqual(int(second.headers["x-zel-hash-crc64ecma"]), CRC64_OF_123456789)
        wrong = append(b"x", 3)
        self.assertEqual((wrong.status, wrong.error_code()), (409, "PositionNotEqualToLength"))
        self.assertEqual(wrong.headers["x-zel-next-append-position"], "9")
        head = self.client.request("HEAD", "ap")
        self.assertEqual((head.headers["x-zel-object-type"], head.headers["content-length"]), ("Appendable", "9"))
        self.assertEqual(self.client.get("ap").body, b"123456789")

        self.client.put("normal", b"n")
        refused = self.client.request("POST", "normal", [("append", ""), ("position", "1")], body=b"x")
        self.assertEqual((refused.status, refused.error_code()), (409, "ObjectNotAppendable"))
        fresh = self.client.request("POST", "fresh", [("append", ""), ("position", "5")], body=b"x")
        self.assertEqual(fresh.status, 409)

    def test_copy(self):
        self.client.put("src.txt", b"payload", {"content-type": "text/plain"})
        source = "/%s/%s" % (self.bucket, escape("src.txt"))
        copied = self.client.request("PUT", "dst.html", headers={"x-zel-copy-source": source, "Content-Length": "0"})
        self.assertEqual(copied.status, 200)
        self.assertIn(b"<CopyObjectResult>", copied.body)
        self.assertEqual(self.client.get("dst.html").headers["content-type"], "text/plain")

        replace = {"x-zel-copy-source": source, "x-zel-metadata-directive": "REPLACE", "content-type": "text/html"}
        self.assertEqual(self.client.request("PUT", "dst2.html", headers=replace).status, 200)
        self.assertEqual(self.client.get("dst2.html").headers["content-type"], "text/html")

        forbid = {"x-zel-copy-source": source, "x-zel-forbid-overwrite": "true"}
        refused = self.client.request("PUT", "dst.html", headers=forbid)
        self.assertEqual((refused.status, refused.error_code()), (409, "FileAlreadyExists"))
        missing = self.client.request("PUT", "x", headers={"x-zel-copy-source": "/%s/none" % self.bucket})
        self.assertEqual(missing.error_code(), "NoSuchKey")

    def test_symlinks(self):
        target = "dir/x y"
        put = self.client.request("PUT", "a/l", [("symlink", "")], {"x-zel-symlink-target": escape(target)})
        self.assertEqual(put.status, 200)
        got = self.client.request("GET", "a/l", [("symlink", "")])
        self.assertEqual(got.headers["x-zel-symlink-target"], "dir%2Fx%20y")
        head = self.client.request("HEAD", "a/l", [("objectMeta", "")])
        self.assertEqual((head.headers["x-zel-object-type"], head.headers["content-length"]), ("Symlink", str(len(target))))

        source = "/%s/%s" % (self.bucket, escape("a/l"))
        self.client.request("PUT", "a/l2", headers={"x-zel-copy-source": source})
        copied = self.client.request("GET", "a/l2", [("symlink", "")])
        self.assertEqual((copied.status, copied.headers["x-zel-symlink-target"]), (200, "dir%2Fx%20y"))

        self.client.put("plain", b"p")
        self.assertEqual(self.client.request("GET", "plain", [("symlink", "")]).status, 400)
        self.assertEqual(self.client.request("PUT", "bad", [("symlink", "")]).status, 400)

    def test_unknown_combinations_are_refused(self):
        self.client.put("k", b"x")
        for method, key, query in (("POST", "k", []), ("POST", "", []), ("PATCH", "k", [])):
            with self.subTest(method=method, key=key):
                reply = self.client.request(method, key, query)
                self.assertEqual((reply.status, reply.error_code()), (405, "MethodNotAllowed"))

    def test_delete(self):
        self.client.put("gone", b"x")
        self.assertEqual(self.client.request("DELETE", "gone").status, 204)
        self.assertEqual(self.client.get("gone").status, 404)
        self.assertEqual(self.client.request("DELETE", "gone").status, 204)

    def test_buckets(self):
        again = self.client.request("PUT")
        self.assertEqual((again.status, again.error_code()), (409, "BucketAlreadyExists"))
        self.client.put("k", b"x")
        self.assertEqual(self.client.request("DELETE").error_code(), "BucketNotEmpty")
        self.client.request("DELETE", "k")
        self.assertEqual(self.client.request("DELETE").status, 204)
        self.assertEqual(self.client.request("GET").error_code(), "NoSuchBucket")
        agentic = self.client.request("PUT", headers={"x-zel-agentic-bucket": "true"})
        self.assertEqual(agentic.status, 200)
        bad = self.make_client(bucket="Bad_Name")
        self.addCleanup(bad.close)
        self.assertEqual(bad.request("PUT").error_code(), "InvalidBucketName")

    def test_keys_with_odd_bytes_round_trip(self):
        for key in ["with space", "plus+and%25", "ünïcode/ключ", "a&b<c>'\"", "//double"]:
            with self.subTest(key=key):
                self.assertEqual(self.client.put(key, key.encode()).status, 200)
                self.assertEqual(self.client.get(key).body, key.encode())
        too_long = self.client.put("k" * 1024, b"x")
        self.assertEqual(too_long.error_code(), "KeyTooLongError")
