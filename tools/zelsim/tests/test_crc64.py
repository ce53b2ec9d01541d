import os
import unittest

from zelreq import crc64 as reference_crc64
from zelsim import crc64 as server_crc64


class Crc64Test(unittest.TestCase):
    def test_library_and_fallback_agree_with_the_reference(self):
        self.assertEqual(server_crc64.crc64(b"123456789"), 0x995DC9BBDF1939FA)
        data = os.urandom(3000)
        for split in (0, 1, 1500, 3000):
            with self.subTest(split=split):
                expected = reference_crc64(data)
                self.assertEqual(server_crc64.crc64(data[split:], server_crc64.crc64(data[:split])), expected)
                self.assertEqual(server_crc64._crc64_python(data[split:], server_crc64._crc64_python(data[:split])), expected)
