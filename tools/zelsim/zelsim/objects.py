"""Requests on one object: stat, read, write, append, copy, delete, symlinks."""

import dataclasses
import hashlib
import time

from .bodies import check_md5, copy_blob, store_body
from .crc64 import crc64
from .messages import FileRange, Response, xml_response
from .ranges import resolve_range, standard_ranges
from .records import ObjectMeta
from .wire import ServiceError, bad_request, http_date, list_date, url_escape, url_unescape, xml_document

DEFAULT_CONTENT_TYPE = "application/octet-stream"
DEFAULT_STORAGE_CLASS = "Standard"


def object_headers(meta):
    headers = [
        ("ETag", meta.etag),
        ("Last-Modified", http_date(meta.mtime)),
        ("x-zel-object-type", meta.type),
        ("x-zel-hash-crc64ecma", str(meta.crc64)),
        ("x-zel-storage-class", meta.storage_class),
        ("Content-Type", meta.content_type),
        ("Accept-Ranges", "bytes"),
    ]
    if meta.type == "Appendable":
        headers.append(("x-zel-next-append-position", str(meta.size)))
    return headers


def forbids_overwrite(req):
    return (req.header("x-zel-forbid-overwrite") or "").lower() == "true"


def content_type(req):
    return req.header("content-type") or DEFAULT_CONTENT_TYPE


def storage_class(req):
    return req.header("x-zel-storage-class") or DEFAULT_STORAGE_CLASS


def head_object(service, req):
    meta = service.store.head(req.bucket, req.key)
    if req.has("objectMeta"):
        headers = [
            ("ETag", meta.etag),
            ("Last-Modified", http_date(meta.mtime)),
            ("x-zel-object-type", meta.type),
        ]
    else:
        headers = object_headers(meta)
    return Response(200, headers, head_length=meta.size)


def get_object(service, req):
    meta, reader = service.store.open_blob(req.bucket, req.key)
    try:
        status, start, length = resolve_range(req.header("Range"), meta.size, standard_ranges(req))
    except BaseException:
        reader.close()
        raise
    headers = object_headers(meta)
    if status == 206:
        headers.append(("Content-Range", "bytes %d-%d/%d" % (start, start + length - 1, meta.size)))
    if reader.fd is not None:
        return Response(status, headers, FileRange(reader, start, length))
    return Response(status, headers, reader.read(start, length))


def put_object(service, req):
    blob, digest = store_body(service, req)
    meta = ObjectMeta(
        key=req.key,
        size=digest.size,
        mtime=int(time.time()),
        etag='"%s"' % digest.md5.hexdigest(),
        type="Normal",
        crc64=digest.crc,
        blob=blob,
        content_type=content_type(req),
        storage_class=storage_class(req),
    )
    service.store.commit(req.bucket, meta, forbids_overwrite(req))
    return Response(200, [("ETag", meta.etag), ("x-zel-hash-crc64ecma", str(meta.crc64))])


def append_object(service, req):
    position = req.params.get("position", "")
    if not position.isdigit():
        raise bad_request("InvalidArgument", "The position of an append must be a non-negative integer.")
    position = int(position)
    if req.body.length is None:
        raise ServiceError(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
    data = req.body.read_all()
    check_md5(req, hashlib.md5(data).digest())
    store = service.store
    with store.lock:
        bucket = store.bucket(req.bucket)
        old = bucket.objects.get(req.key)
        size = 0 if old is None else old.size
        if old is not None and old.type != "Appendable":
            raise ServiceError(409, "ObjectNotAppendable", "The object is not appendable.")
        if position != size:
            raise ServiceError(
                409,
                "PositionNotEqualToLength",
                "The position of the append does not match the length of the object.",
                {"x-zel-next-append-position": str(size)},
            )
        crc = crc64(data, 0 if old is None else old.crc64)
        grown = {"size": size + len(data), "crc64": crc, "etag": '"%016X"' % crc, "mtime": int(time.time())}
        if old is None:
            meta = ObjectMeta(key=req.key, type="Appendable", blob=store.blobs.store([data]), content_type=content_type(req), **grown)
            store.commit(req.bucket, meta)
        else:
            # Readers keep the record they were given; the grown object gets a new one.
            store.blobs.append(old.blob, data)
            meta = dataclasses.replace(old, **grown)
            store.update(req.bucket, meta)
        return Response(
            200,
            [
                ("ETag", meta.etag),
                ("x-zel-next-append-position", str(meta.size)),
                ("x-zel-hash-crc64ecma", str(meta.crc64)),
            ],
        )


def copy_source(req):
    """(bucket, key) named by x-zel-copy-source: /bucket/escaped-key."""
    source = req.header("x-zel-copy-source") or ""
    bucket, slash, key = source[1:].partition("/") if source.startswith("/") else ("", "", "")
    if not bucket or not slash or not key:
        raise bad_request("InvalidArgument", "Copy Source must mention the source bucket and key: /bucket/key.")
    return bucket, url_unescape(key)


def copy_object(service, req):
    directive = (req.header("x-zel-metadata-directive") or "COPY").upper()
    if directive not in ("COPY", "REPLACE"):
        raise bad_request("InvalidArgument", "Unknown metadata directive.")
    source, blob, digest = copy_blob(service, *copy_source(req))
    meta = ObjectMeta(
        key=req.key,
        size=digest.size,
        mtime=int(time.time()),
        etag='"%s"' % digest.md5.hexdigest(),
        type="Symlink" if source.type == "Symlink" else "Normal",
        crc64=digest.crc,
        blob=blob,
        content_type=content_type(req) if directive == "REPLACE" else source.content_type,
        symlink_target=source.symlink_target,
    )
    service.store.commit(req.bucket, meta, forbids_overwrite(req))
    body = xml_document("CopyObjectResult", [("ETag", meta.etag), ("LastModified", list_date(meta.mtime))])
    return xml_response(200, body, [("ETag", meta.etag), ("x-zel-hash-crc64ecma", str(meta.crc64))])


def delete_object(service, req):
    service.store.bucket(req.bucket)
    service.store.delete(req.bucket, req.key)
    return Response(204)


def put_symlink(service, req):
    escaped = req.header("x-zel-symlink-target")
    if not escaped:
        raise bad_request("InvalidArgument", "The x-zel-symlink-target header is required and must not be empty.")
    target = url_unescape(escaped)
    data = target.encode("utf-8", "surrogateescape")
    meta = ObjectMeta(
        key=req.key,
        size=len(data),
        mtime=int(time.time()),
        etag='"%s"' % hashlib.md5(data).hexdigest(),
        type="Symlink",
        crc64=crc64(data),
        blob=service.store.blobs.store([data]),
        content_type=content_type(req),
        symlink_target=target,
    )
    service.store.commit(req.bucket, meta, forbids_overwrite(req))
    return Response(200, [("ETag", meta.etag)])


def get_symlink(service, req):
    meta = service.store.head(req.bucket, req.key)
    if meta.type != "Symlink":
        raise bad_request("NotSymlink", "The specified object is not a symlink.")
    headers = [
        ("x-zel-symlink-target", url_escape(meta.symlink_target)),
        ("ETag", meta.etag),
        ("Last-Modified", http_date(meta.mtime)),
        ("x-zel-object-type", meta.type),
    ]
    return Response(200, headers)
