import hashlib
import xml.etree.ElementTree as ET

from zelreq import EmulatorTestCase, crc64, escape

CRC64_OF_123456789 = 0x995DC9BBDF1939FA


class MultipartTest(EmulatorTestCase):
    def initiate(self, key):
        reply = self.client.request("POST", key, [("uploads", "")], {"content-type": "text/plain"})
        self.assertEqual(reply.status, 200)
        root = ET.fromstring(reply.body)
        self.assertEqual(root.tag, "InitiateMultipartUploadResult")
        return root.findtext("UploadId")

    def part(self, key, upload_id, number, data=None, headers=None):
        query = [("partNumber", str(number)), ("uploadId", upload_id)]
        return self.client.request("PUT", key, query, headers, body=data or b"")

    def complete(self, key, upload_id, parts):
        body = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
            "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % p for p in parts
        )
        return self.client.request("POST", key, [("uploadId", upload_id)], body=body.encode())

    def test_upload_parts_and_complete(self):
        upload_id = self.initiate("mp.txt")
        etags = {}
        for number, data in ((2, b"6789"), (1, b"12345")):
            reply = self.part("mp.txt", upload_id, number, data)
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.headers["etag"], '"%s"' % hashlib.md5(data).hexdigest())
            self.assertEqual(int(reply.headers["x-zel-hash-crc64ecma"]), crc64(data))
            etags[number] = reply.headers["etag"]
        done = self.complete("mp.txt", upload_id, [(1, etags[1]), (2, etags[2])])
        self.assertEqual(done.status, 200, done.body)
        self.assertEqual(int(done.headers["x-zel-hash-crc64ecma"]), CRC64_OF_123456789)
        self.assertRegex(done.headers["etag"], r'^"[0-9A-F]{32}-2"$')
        self.assertEqual(ET.fromstring(done.body).findtext("ETag"), done.headers["etag"])
        got = self.client.get("mp.txt")
        self.assertEqual((got.body, got.headers["x-zel-object-type"], got.headers["content-type"]), (b"123456789", "Multipart", "text/plain"))
        self.assertEqual(self.complete("mp.txt", upload_id, [(1, etags[1])]).error_code(), "NoSuchUpload")

    def test_part_copy_from_the_uploads_own_key(self):
        self.client.put("obj", b"0123456789")
        upload_id = self.initiate("obj")
        source = {"x-zel-copy-source": "/%s/%s" % (self.bucket, escape("obj")), "x-zel-copy-source-range": "bytes=0-4"}
        copied = self.part("obj", upload_id, 1, headers=source)
        self.assertEqual(copied.status, 200)
        etag = ET.fromstring(copied.body).findtext("ETag")
        self.assertEqual(etag, '"%s"' % hashlib.md5(b"01234").hexdigest())
        self.assertEqual(int(copied.headers["x-zel-hash-crc64ecma"]), crc64(b"01234"))
        second = self.part("obj", upload_id, 2, b"abc")
        self.assertEqual(self.client.get("obj").body, b"0123456789", "the object stays until completion")
        self.assertEqual(self.complete("obj", upload_id, [(1, etag), (2, second.headers["etag"])]).status, 200)
        self.assertEqual(self.client.get("obj").body, b"01234abc")

    def test_part_copy_errors(self):
        self.client.put("src", b"0123")
        upload_id = self.initiate("dst")
        past_end = {"x-zel-copy-source": "/%s/src" % self.bucket, "x-zel-copy-source-range": "bytes=2-9"}
        self.assertEqual(self.part("dst", upload_id, 1, headers=past_end).status, 416)
        missing = {"x-zel-copy-source": "/%s/none" % self.bucket, "x-zel-copy-source-range": "bytes=0-1"}
        self.assertEqual(self.part("dst", upload_id, 1, headers=missing).error_code(), "NoSuchKey")

    def test_completion_is_checked(self):
        upload_id = self.initiate("c")
        one = self.part("c", upload_id, 1, b"123456").headers["etag"]
        two = self.part("c", upload_id, 2, b"1").headers["etag"]
        three = self.part("c", upload_id, 3, b"78").headers["etag"]
        cases = [
            ([(2, two), (1, one)], "InvalidPartOrder"),
            ([(1, one), (1, one)], "InvalidPartOrder"),
            ([(1, one), (4, one)], "InvalidPart"),
            ([(1, two)], "InvalidPart"),
            ([(1, one), (2, two), (3, three)], "EntityTooSmall"),
            ([], "MalformedXML"),
        ]
        no_body = self.client.request("POST", "c", [("uploadId", upload_id)])
        self.assertEqual((no_body.status, no_body.error_code()), (400, "MalformedXML"))
        for parts, code in cases:
            with self.subTest(code=code, parts=parts):
                reply = self.complete("c", upload_id, parts)
                self.assertEqual((reply.status, reply.error_code()), (400, code))
        self.assertEqual(self.complete("c", upload_id, [(1, one), (3, three)]).status, 200)
        self.assertEqual(self.client.get("c").body, b"12345678")

    def test_abort_and_unknown_uploads(self):
        upload_id = self.initiate("ab")
        self.part("ab", upload_id, 1, b"x")
        self.assertEqual(self.client.request("DELETE", "ab", [("uploadId", upload_id)]).status, 204)
        self.assertEqual(self.part("ab", upload_id, 2, b"x").error_code(), "NoSuchUpload")
        self.assertEqual(self.client.request("DELETE", "ab", [("uploadId", upload_id)]).status, 404)
        self.assertEqual(self.client.get("ab").status, 404)
        for number in ("0", "10001", "x"):
            self.assertEqual(self.client.request("PUT", "ab", [("partNumber", number), ("uploadId", "u")], body=b"x").status, 400)
