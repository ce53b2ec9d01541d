import struct
import urllib.parse

from zelreq import EmulatorTestCase, crc64, md5_b64

META, DATA, END = 0xFF1, 0xFF2, 0xFF4


def read_frames(body):
    """(type, ref, payload) of every frame; checks the 16-byte header and 4-byte trailer."""
    frames, offset = [], 0
    while offset < len(body):
        kind = int.from_bytes(body[offset + 1 : offset + 4], "big")
        ref, length = struct.unpack(">II", body[offset + 4 : offset + 12])
        frames.append((kind, ref, body[offset + 16 : offset + 16 + length]))
        offset += 16 + length + 4
    assert offset == len(body)
    return frames


def meta_map(payload):
    out = {}
    for line in payload.decode().splitlines():
        name, _, value = line.partition(":")
        out.setdefault(name.strip(), urllib.parse.unquote_plus(value.strip()))
    return out


class BatchDeleteTest(EmulatorTestCase):
    def delete(self, keys, quiet=False, md5=None):
        body = ("<Delete><Quiet>%s</Quiet>%s</Delete>" % (str(quiet).lower(), "".join("<Object><Key>%s</Key></Object>" % k for k in keys))).encode()
        return self.client.request("POST", query=[("delete", "")], headers={"content-md5": md5 or md5_b64(body)}, body=body)

    def test_deletes_and_reports_keys(self):
        for key in ("d/1", "d/a&b", "d/3"):
            self.client.put(key, b"x")
        reply = self.delete(["d/1", "d/a&amp;b", "d/missing"])
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.body.count(b"<Deleted><Key>"), 3)
        self.assertIn(b"<Key>d/a&amp;b</Key>", reply.body)
        self.assertEqual(self.client.get("d/a&b").status, 404)
        self.assertEqual(self.client.get("d/3").status, 200)
        self.assertNotIn(b"<Deleted>", self.delete(["d/3"], quiet=True).body)

    def test_content_md5_and_size_are_checked(self):
        mismatch = self.delete(["x"], md5=md5_b64(b"other"))
        self.assertEqual((mismatch.status, mismatch.error_code()), (400, "BadDigest"))
        body = b"<Delete><Object><Key>x</Key></Object></Delete>"
        missing = self.client.request("POST", query=[("delete", "")], body=body)
        self.assertEqual(missing.status, 400)
        self.assertEqual(self.delete(["k%d" % i for i in range(1001)]).error_code(), "MalformedXML")
        self.assertEqual(self.delete(["k%d" % i for i in range(1000)]).status, 200)


class BatchGetTest(EmulatorTestCase):
    def batch_get(self, items):
        body = "<GetObjectsRequest>%s</GetObjectsRequest>" % "".join(
            "<Object><ObjectName>%s</ObjectName><Range>bytes=%d-%d</Range><RefId>%d</RefId></Object>" % (k, a, b, i + 1)
            for i, (k, a, b) in enumerate(items)
        )
        body = body.encode()
        headers = {"content-md5": md5_b64(body), "x-zel-range-behavior": "standard"}
        return self.client.request("POST", query=[("x-zel-batchGet", "")], headers=headers, body=body)

    def test_frames(self):
        self.client.put("one", b"0123456789")
        reply = self.batch_get([("one", 2, 5), ("none", 0, 3), ("one", 8, 20), ("one", 10, 12)])
        self.assertEqual(reply.status, 200)
        frames = read_frames(reply.body)
        self.assertEqual([(k, r) for k, r, _ in frames], [(META, 1), (DATA, 1), (META, 2), (DATA, 2), (META, 3), (DATA, 3), (META, 4), (DATA, 4), (END, 0)])
        first = meta_map(frames[0][2])
        self.assertEqual(first["x-zel-response-code"][:1], "2")
        self.assertEqual(first["ETag"][0], '"')
        self.assertEqual(int(first["x-zel-hash-crc64ecma"]), crc64(b"0123456789"))
        self.assertEqual((first["x-zel-object-size"], first["x-zel-object-type"]), ("10", "Normal"))
        self.assertEqual(len(first["Last-Modified"]), 29)
        self.assertEqual(frames[1][2], b"2345")
        self.assertEqual(meta_map(frames[2][2])["x-zel-response-code"], "404")
        self.assertIn(b"NoSuchKey", frames[3][2])
        self.assertEqual(frames[5][2], b"89")
        self.assertEqual(meta_map(frames[6][2])["x-zel-response-code"], "416")
        self.assertEqual(struct.unpack(">III", frames[8][2][:12]), (4, 2, 200))
