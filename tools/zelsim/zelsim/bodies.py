"""Request bodies into blobs, with their digests checked; copies of stored bytes."""

import base64
import binascii
import hashlib

from .blobs import Digest, digesting, read_all
from .wire import ServiceError, bad_request


def expected_md5(req):
    """The Content-MD5 digest the client announced, or None."""
    text = req.header("Content-MD5")
    if text is None:
        return None
    try:
        digest = base64.b64decode(text, validate=True)
    except binascii.Error:
        digest = b""
    if len(digest) != 16:
        raise bad_request("InvalidDigest", "The Content-MD5 you specified is not valid.")
    return digest


def check_md5(req, actual_digest):
    wanted = expected_md5(req)
    if wanted is not None and wanted != actual_digest:
        raise bad_request("BadDigest", "The Content-MD5 you specified did not match what we received.")


def store_body(service, req):
    """Streams the request body into a new blob; returns (blob, digest)."""
    if req.body.length is None:
        raise ServiceError(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
    digest = Digest(hashlib.md5())
    blob = service.store.blobs.store(digesting(req.body.chunks(), digest))
    try:
        check_md5(req, digest.md5.digest())
    except ServiceError:
        service.store.blobs.delete(blob)
        raise
    return blob, digest


def copy_blob(service, bucket_name, key, offset=0, length=None):
    """Copies (a range of) an object's bytes into a blob of its own; returns (source, blob, digest)."""
    source, reader = service.store.open_blob(bucket_name, key)
    try:
        length = source.size - offset if length is None else length
        if offset + length > source.size:
            raise ServiceError(416, "InvalidRange", "The copy range runs past the end of the source object.")
        digest = Digest(hashlib.md5())
        chunks = _skip(read_all(reader, offset + length), offset)
        return source, service.store.blobs.store(digesting(chunks, digest)), digest
    finally:
        reader.close()


def _skip(chunks, offset):
    for chunk in chunks:
        if offset >= len(chunk):
            offset -= len(chunk)
            continue
        yield chunk[offset:]
        offset = 0
