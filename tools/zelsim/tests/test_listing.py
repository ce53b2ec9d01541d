import xml.etree.ElementTree as ET

from zelreq import EmulatorTestCase, escape

KEYS = ["a/1", "a/2", "a/b/3", "a/c/4", "a/c/5", "a/d", "b", "c&<d>", "e/f"]


def parse(reply):
    root = ET.fromstring(reply.body)
    contents = [(c.findtext("Key"), c.findtext("Type"), c.findtext("Size"), c.findtext("LastModified"), c.findtext("ETag")) for c in root.findall("Contents")]
    prefixes = [p.findtext("Prefix") for p in root.findall("CommonPrefixes")]
    return root, contents, prefixes


class ListingTest(EmulatorTestCase):
    def setUp(self):
        super().setUp()
        for key in KEYS:
            self.client.put(key, key.encode())

    def list(self, version, **params):
        query = [("list-type", "2")] if version == 2 else []
        query += [(name.replace("_", "-"), escape(value)) for name, value in params.items()]
        reply = self.client.request("GET", query=query)
        self.assertEqual(reply.status, 200, reply.body)
        return parse(reply)

    def walk(self, version, page_size, **params):
        """Every page until the service names no next position; returns the pages."""
        pages, position = [], None
        while True:
            extra = {}
            if position is not None:
                extra = {"marker": position} if version == 1 else {"continuation_token": position}
            root, contents, prefixes = self.list(version, max_keys=str(page_size), **params, **extra)
            pages.append(([c[0] for c in contents], prefixes, root.findtext("IsTruncated")))
            position = root.findtext("NextMarker" if version == 1 else "NextContinuationToken")
            if not position:
                self.assertEqual(root.findtext("IsTruncated"), "false")
                return pages
            self.assertEqual(root.findtext("IsTruncated"), "true")

    def test_objects_come_before_common_prefixes(self):
        for version in (1, 2):
            with self.subTest(version=version):
                root, contents, prefixes = self.list(version, prefix="a/", delimiter="/")
                self.assertEqual([c[0] for c in contents], ["a/1", "a/2", "a/d"])
                self.assertEqual(prefixes, ["a/b/", "a/c/"])
                self.assertEqual(root.findtext("IsTruncated"), "false")
                self.assertIsNone(root.find("NextMarker"))
                tags = [child.tag for child in root]
                self.assertLess(max(i for i, t in enumerate(tags) if t == "Contents"), tags.index("CommonPrefixes"))

    def test_entry_fields(self):
        _, contents, _ = self.list(1, prefix="c")
        key, type_, size, modified, etag = contents[0]
        self.assertEqual((key, type_, size), ("c&<d>", "Normal", "5"))
        self.assertRegex(modified, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z$")
        self.assertRegex(etag, r'^"[0-9a-f]{32}"$')
        self.assertIn(b"<Key>c&amp;&lt;d&gt;</Key>", self.client.request("GET", query=[("prefix", "c")]).body)

    def test_paging_covers_every_entry_once(self):
        for version in (1, 2):
            for page_size in (1, 2, 3, 1000):
                with self.subTest(version=version, page_size=page_size):
                    pages = self.walk(version, page_size, prefix="", delimiter="/")
                    entries = [e for keys, prefixes, _ in pages for e in keys + prefixes]
                    self.assertEqual(sorted(entries), ["a/", "b", "c&<d>", "e/"])
                    self.assertTrue(all(len(k) + len(p) <= page_size for k, p, _ in pages))
                    flat = self.walk(version, page_size, prefix="a/")
                    self.assertEqual([e for keys, _, _ in flat for e in keys], [k for k in KEYS if k.startswith("a/")])

    def test_marker_on_a_common_prefix_skips_its_keys(self):
        _, contents, prefixes = self.list(1, delimiter="/", marker="a/")
        self.assertEqual(([c[0] for c in contents], prefixes), (["b", "c&<d>"], ["e/"]))

    def test_start_after_and_token_precedence(self):
        _, contents, _ = self.list(2, start_after="a/d")
        self.assertEqual([c[0] for c in contents], ["b", "c&<d>", "e/f"])
        root, _, _ = self.list(2, max_keys="1")
        token = root.findtext("NextContinuationToken")
        _, contents, _ = self.list(2, max_keys="1", continuation_token=token, start_after="b")
        self.assertEqual([c[0] for c in contents], ["a/2"])

    def test_max_keys_bounds(self):
        root, contents, _ = self.list(1, max_keys="5000")
        self.assertEqual((root.findtext("MaxKeys"), len(contents)), ("1000", len(KEYS)))
        bad = self.client.request("GET", query=[("max-keys", "x")])
        self.assertEqual((bad.status, bad.error_code()), (400, "InvalidArgument"))
        bad_type = self.client.request("GET", query=[("list-type", "3")])
        self.assertEqual(bad_type.status, 400)

    def test_types_in_listing(self):
        self.client.request("POST", "t/app", [("append", ""), ("position", "0")], body=b"x")
        self.client.request("PUT", "t/link", [("symlink", "")], {"x-zel-symlink-target": "b"})
        _, contents, _ = self.list(2, prefix="t/")
        self.assertEqual([(c[0], c[1], c[2]) for c in contents], [("t/app", "Appendable", "1"), ("t/link", "Symlink", "1")])
