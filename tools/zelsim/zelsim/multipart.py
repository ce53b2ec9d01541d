"""Multipart uploads: initiate, upload or copy parts, complete, abort."""

import hashlib
import time
import uuid

from .blobs import Digest, digesting, read_all
from .bodies import copy_blob, store_body
from .messages import Response, xml_response
from .objects import content_type, copy_source, forbids_overwrite
from .records import ObjectMeta, Part, Upload
from .wire import bad_request, list_date, parse_xml, xml_document

MAX_PART_NUMBER = 10000


def initiate(service, req):
    upload = Upload(uuid.uuid4().hex.upper(), req.bucket, req.key, content_type(req), int(time.time()))
    service.store.create_upload(upload)
    body = xml_document(
        "InitiateMultipartUploadResult", [("Bucket", req.bucket), ("Key", req.key), ("UploadId", upload.upload_id)]
    )
    return xml_response(200, body)


def _part_number(req):
    text = req.params.get("partNumber", "")
    if not text.isdigit() or not 1 <= int(text) <= MAX_PART_NUMBER:
        raise bad_request("InvalidArgument", "Part number must be an integer between 1 and %d." % MAX_PART_NUMBER)
    return int(text)


def _copy_range(req):
    """(offset, length) of x-zel-copy-source-range; (0, None), the whole source, without it."""
    text = req.header("x-zel-copy-source-range")
    if text is None:
        return 0, None
    first, dash, last = text[6:].partition("-") if text.startswith("bytes=") else ("", "", "")
    if not (dash and first.isdigit() and last.isdigit()) or int(last) < int(first):
        raise bad_request("InvalidArgument", "The x-zel-copy-source-range value is not valid.")
    return int(first), int(last) - int(first) + 1


def upload_part(service, req):
    number = _part_number(req)
    upload = service.store.upload(req.bucket, req.key, req.params.get("uploadId"))
    if req.header("x-zel-copy-source") is not None:
        _, blob, digest = copy_blob(service, *copy_source(req), *_copy_range(req))
    else:
        blob, digest = store_body(service, req)
    part = Part(number, digest.size, '"%s"' % digest.md5.hexdigest(), digest.md5.hexdigest(), digest.crc, blob, int(time.time()))
    service.store.add_part(upload, part)
    headers = [("ETag", part.etag), ("x-zel-hash-crc64ecma", str(part.crc64))]
    if req.header("x-zel-copy-source") is None:
        return Response(200, headers)
    body = xml_document("CopyPartResult", [("LastModified", list_date(part.mtime)), ("ETag", part.etag)])
    return xml_response(200, body, headers)


def _listed_parts(req):
    root = parse_xml(req.body.read_all())
    if root is None or root.tag != "CompleteMultipartUpload":
        raise bad_request("MalformedXML", "The XML you provided was not well-formed.")
    listed = []
    for node in root.findall("Part"):
        number, etag = node.findtext("PartNumber"), node.findtext("ETag")
        if number is None or etag is None or not number.strip().isdigit():
            raise bad_request("MalformedXML", "Every Part needs a PartNumber and an ETag.")
        listed.append((int(number), etag.strip().strip('"')))
    if not listed:
        raise bad_request("MalformedXML", "The XML you provided names no part.")
    return listed


def complete(service, req):
    upload = service.store.upload(req.bucket, req.key, req.params.get("uploadId"))
    listed = _listed_parts(req)
    numbers = [n for n, _ in listed]
    if numbers != sorted(set(numbers)):
        raise bad_request("InvalidPartOrder", "The list of parts was not in ascending order.")
    parts = []
    for number, etag in listed:
        part = upload.parts.get(number)
        if part is None or part.md5 != etag.lower():
            raise bad_request("InvalidPart", "Part %d was not uploaded or its ETag does not match." % number)
        parts.append(part)
    for part in parts[:-1]:
        if part.size < service.min_part_size:
            raise bad_request("EntityTooSmall", "Part %d is smaller than the minimum part size." % part.number)
    digest = Digest(hashlib.md5())
    blob = service.store.blobs.store(digesting(_joined(service, parts), digest))
    parts_md5 = hashlib.md5(b"".join(bytes.fromhex(p.md5) for p in parts)).hexdigest()
    meta = ObjectMeta(
        key=req.key,
        size=digest.size,
        mtime=int(time.time()),
        etag='"%s-%d"' % (parts_md5.upper(), len(parts)),
        type="Multipart",
        crc64=digest.crc,
        blob=blob,
        content_type=upload.content_type,
    )
    service.store.commit(req.bucket, meta, forbids_overwrite(req))
    service.store.end_upload(upload)
    body = xml_document(
        "CompleteMultipartUploadResult",
        [
            ("Location", "http://%s.%s/%s" % (req.bucket, service.domain, req.key)),
            ("Bucket", req.bucket),
            ("Key", req.key),
            ("ETag", meta.etag),
        ],
    )
    return xml_response(200, body, [("ETag", meta.etag), ("x-zel-hash-crc64ecma", str(meta.crc64))])


def _joined(service, parts):
    for part in parts:
        reader = service.store.blobs.open(part.blob)
        try:
            yield from read_all(reader, part.size)
        finally:
            reader.close()


def abort(service, req):
    upload = service.store.upload(req.bucket, req.key, req.params.get("uploadId"))
    service.store.end_upload(upload)
    return Response(204)
