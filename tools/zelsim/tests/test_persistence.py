import os
import tempfile
import unittest

from zelreq import KEY_ID, SECRET, ZelClient
from zelsim.client import Emulator


class PersistenceTest(unittest.TestCase):
    def start(self):
        emulator = Emulator(["--key", "%s:%s" % (KEY_ID, SECRET), "--data-dir", self.data_dir.name, "--bucket", "keep"])
        self.addCleanup(lambda: self.assertEqual(emulator.stop(), "", "internal errors"))
        client = ZelClient(emulator.port, bucket="keep")
        self.addCleanup(client.close)
        return emulator, client

    def setUp(self):
        self.data_dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.data_dir.cleanup)

    def test_restart_keeps_objects_uploads_and_deletions(self):
        emulator, client = self.start()
        big = os.urandom(3 << 20)
        self.assertEqual(client.put("big", big).status, 200)
        client.put("gone", b"x")
        client.request("DELETE", "gone")
        client.request("POST", "app", [("append", ""), ("position", "0")], body=b"ab")
        client.request("PUT", "link", [("symlink", "")], {"x-zel-symlink-target": "big"})
        upload = client.request("POST", "mp", [("uploads", "")]).body.decode()
        upload_id = upload.split("<UploadId>")[1].split("</UploadId>")[0]
        etag = client.request("PUT", "mp", [("partNumber", "1"), ("uploadId", upload_id)], body=b"part").headers["etag"]
        before = client.request("HEAD", "big").headers
        self.assertEqual(emulator.stop(), "")
        with open(os.path.join(self.data_dir.name, "blobs", "cut-short-by-a-crash"), "wb") as orphan:
            orphan.write(b"half an upload")

        emulator, client = self.start()
        got = client.get("big", (1 << 20, (2 << 20) - 1))
        self.assertEqual((got.status, got.body), (206, big[1 << 20 : 2 << 20]))
        after = client.request("HEAD", "big").headers
        for name in ("etag", "last-modified", "x-zel-hash-crc64ecma", "content-length"):
            self.assertEqual(after[name], before[name])
        self.assertEqual(client.get("gone").status, 404)
        self.assertEqual(client.request("POST", "app", [("append", ""), ("position", "2")], body=b"c").status, 200)
        self.assertEqual(client.get("app").body, b"abc")
        self.assertEqual(client.request("GET", "link", [("symlink", "")]).headers["x-zel-symlink-target"], "big")
        body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%s</ETag></Part></CompleteMultipartUpload>" % etag
        self.assertEqual(client.request("POST", "mp", [("uploadId", upload_id)], body=body.encode()).status, 200)
        self.assertEqual(client.get("mp").body, b"part")
        self.assertEqual(len(os.listdir(os.path.join(self.data_dir.name, "blobs"))), 4, "replaced, deleted and orphaned bytes are gone")
