"""Requests on many objects at once: the multi-object delete and batch get."""

import binascii
import hashlib
import struct

from .messages import Response, xml_response
from .bodies import expected_md5
from .objects import object_headers
from .ranges import resolve_range, standard_ranges
from .wire import ServiceError, bad_request, parse_xml, url_escape, xml_document

MAX_OBJECTS = 1000
FRAME_META = 0xFF1
FRAME_DATA = 0xFF2
FRAME_END = 0xFF4


def _checked_body(req):
    """The body of a request whose Content-MD5 is required and must match."""
    wanted = expected_md5(req)
    if wanted is None:
        raise bad_request("InvalidRequest", "Missing required header for this request: Content-MD5.")
    body = req.body.read_all()
    if hashlib.md5(body).digest() != wanted:
        raise bad_request("BadDigest", "The Content-MD5 you specified did not match what we received.")
    return body


def _malformed():
    return bad_request("MalformedXML", "The XML you provided was not well-formed.")


def delete_objects(service, req):
    root = parse_xml(_checked_body(req))
    if root is None or root.tag != "Delete":
        raise _malformed()
    quiet = (root.findtext("Quiet") or "false").strip().lower() == "true"
    keys = [node.findtext("Key") for node in root.findall("Object")]
    if not keys or len(keys) > MAX_OBJECTS or any(k is None for k in keys):
        raise _malformed()
    service.store.bucket(req.bucket)
    partial = service.faults.take("partial_delete", req.method, keys[0], req.params)
    if partial is not None:
        keys = keys[: max(0, len(keys) - int(partial.get("omit", 1)))]
    for key in keys:
        service.store.delete(req.bucket, key)
    deleted = [] if quiet else [("Deleted", [("Key", k)]) for k in keys]
    return xml_response(200, xml_document("DeleteResult", deleted))


def frame(kind, ref, payload):
    header = struct.pack(">B3sII4x", 0, kind.to_bytes(3, "big"), ref, len(payload))
    return header + payload + struct.pack(">I", binascii.crc32(payload))


def _meta_payload(code, meta=None):
    lines = [("x-zel-response-code", str(code))]
    if meta is not None:
        lines += [(n, v) for n, v in object_headers(meta) if n in ("ETag", "Last-Modified", "x-zel-object-type", "x-zel-hash-crc64ecma", "x-zel-storage-class")]
        lines.append(("x-zel-object-size", str(meta.size)))
    return "".join("%s: %s\r\n" % (n, url_escape(v)) for n, v in lines).encode()


def _one_object(service, req, name, range_text, standard):
    """(status, meta or None, bytes): one item of a batch get."""
    try:
        meta, reader = service.store.open_blob(req.bucket, name)
    except ServiceError as err:
        return err.status, None, ("%s: %s" % (err.code, err.message)).encode()
    try:
        status, start, length = resolve_range(range_text, meta.size, standard)
        return status, meta, reader.read(start, length)
    except ServiceError as err:
        return err.status, None, ("%s: %s" % (err.code, err.message)).encode()
    finally:
        reader.close()


def batch_get(service, req):
    root = parse_xml(_checked_body(req))
    if root is None or root.tag != "GetObjectsRequest":
        raise _malformed()
    items = root.findall("Object")
    if not items or len(items) > MAX_OBJECTS:
        raise _malformed()
    service.store.bucket(req.bucket)
    standard = standard_ranges(req)
    frames, good = [], 0
    for item in items:
        name, range_text, ref = item.findtext("ObjectName"), item.findtext("Range"), item.findtext("RefId")
        if name is None or ref is None or not ref.strip().isdigit():
            raise _malformed()
        status, meta, data = _one_object(service, req, name, range_text, standard)
        frames.append(frame(FRAME_META, int(ref), _meta_payload(status, meta)))
        frames.append(frame(FRAME_DATA, int(ref), data))
        good += meta is not None
    frames.append(frame(FRAME_END, 0, struct.pack(">III", len(items), good, 200) + b"OK"))
    return Response(200, [("Content-Type", "application/octet-stream")], b"".join(frames))
