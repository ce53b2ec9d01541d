"""The request and response records that the service logic works on."""

import hashlib

from .wire import bad_request, url_unescape

MAX_BUFFERED_BODY = 64 << 20


class Body:
    """The request body, read at most up to Content-Length; digests what passes."""

    def __init__(self, rfile, length):
        self._rfile = rfile
        self.length = length
        self.remaining = length
        self.md5 = hashlib.md5()

    def read(self, size):
        size = min(size, self.remaining)
        if size <= 0:
            return b""
        data = self._rfile.read(size)
        if len(data) < size:
            self.remaining = 0
            raise ConnectionError("request body ended early")
        self.remaining -= len(data)
        self.md5.update(data)
        return data

    def chunks(self, size=1 << 20):
        while self.remaining:
            yield self.read(size)

    def read_all(self):
        if self.length is None:
            return b""
        if self.length > MAX_BUFFERED_BODY:
            raise bad_request("EntityTooLarge", "The request body is too large for this request.")
        return self.read(self.remaining)


class Request:
    def __init__(self, method, bucket, key, raw_query, headers, body):
        self.method = method
        self.bucket = bucket
        self.key = key
        self.query = _split_query(raw_query)
        self.headers = headers
        self.body = body
        self.params = {}
        for name, value in self.query:
            self.params.setdefault(url_unescape(name), url_unescape(value))

    def header(self, name):
        lowered = name.lower()
        for have, value in self.headers:
            if have.lower() == lowered:
                return value
        return None

    def has(self, param):
        return param in self.params


def _split_query(raw):
    pairs = []
    for piece in raw.split("&") if raw else []:
        name, _, value = piece.partition("=")
        pairs.append((name, value))
    return pairs


class FileRange:
    """A byte range of an open blob file, sent with sendfile where the socket allows."""

    def __init__(self, reader, offset, length):
        self.reader = reader
        self.fd = reader.fd
        self.offset = offset
        self.length = length


class Response:
    def __init__(self, status, headers=None, body=b"", head_length=None):
        """head_length: the Content-Length a HEAD announces (a GET's length)."""
        self.status = status
        self.head_length = head_length
        self.headers = list(headers or [])
        self.body = body
        # A Content-Length to send instead of the body's; "none" sends none.
        self.announced_length = None

    def body_length(self):
        return self.body.length if isinstance(self.body, FileRange) else len(self.body)

    def set_header(self, name, value):
        self.headers.append((name, value))

    def close(self):
        if isinstance(self.body, FileRange):
            self.body.reader.close()
            self.body = b""


def xml_response(status, body, headers=None):
    return Response(status, [("Content-Type", "application/xml")] + list(headers or []), body)
