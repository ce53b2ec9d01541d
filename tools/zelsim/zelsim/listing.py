"""Bucket listings, version 1 (marker) and version 2 (continuation token).

Every page holds its objects first and then its common prefixes, and a
truncated page always names where the next one starts.
"""

import base64
import binascii
import bisect

from .messages import xml_response
from .wire import bad_request, list_date, xml_document

MAX_KEYS = 1000


class Page:
    def __init__(self):
        self.objects = []
        self.prefixes = []
        self.truncated = False
        self.last = ""


def walk(store, bucket_name, prefix, delimiter, after, max_keys):
    """One page of entries after the key `after`, in key order."""
    page = Page()
    with store.lock:
        bucket = store.bucket(bucket_name)
        keys = bucket.keys
        index = max(bisect.bisect_left(keys, prefix), bisect.bisect_right(keys, after))
        count = 0
        while index < len(keys) and keys[index].startswith(prefix):
            key = keys[index]
            index += 1
            cut = key.find(delimiter, len(prefix)) if delimiter else -1
            common = key[: cut + len(delimiter)] if cut >= 0 else None
            if common is not None and (common <= after or common == page.last):
                continue
            if count == max_keys:
                page.truncated = True
                break
            count += 1
            page.last = common if common is not None else key
            if common is not None:
                page.prefixes.append(common)
            else:
                page.objects.append(bucket.objects[key])
    return page


def _max_keys(req):
    text = req.params.get("max-keys", str(MAX_KEYS))
    if not text.isdigit():
        raise bad_request("InvalidArgument", "max-keys must be a non-negative integer.")
    return min(int(text), MAX_KEYS)


def _contents(meta, with_owner):
    fields = [
        ("Key", meta.key),
        ("LastModified", list_date(meta.mtime)),
        ("ETag", meta.etag),
        ("Type", meta.type),
        ("Size", meta.size),
        ("StorageClass", meta.storage_class),
    ]
    if with_owner:
        fields.append(("Owner", [("ID", "zelsim"), ("DisplayName", "zelsim")]))
    return ("Contents", fields)


def _entries(page, with_owner):
    return [_contents(m, with_owner) for m in page.objects] + [("CommonPrefixes", [("Prefix", p)]) for p in page.prefixes]


def list_objects(service, req):
    list_type = req.params.get("list-type")
    if list_type is not None and list_type != "2":
        raise bad_request("InvalidArgument", "list-type must be 2 when given.")
    prefix = req.params.get("prefix", "")
    delimiter = req.params.get("delimiter", "")
    max_keys = _max_keys(req)
    drop_next = service.faults.take("missing_next_marker", req.method, prefix, req.params) is not None
    if list_type == "2":
        return _list_v2(service, req, prefix, delimiter, max_keys, drop_next)
    marker = req.params.get("marker", "")
    page = walk(service.store, req.bucket, prefix, delimiter, marker, max_keys)
    fields = [("Name", req.bucket), ("Prefix", prefix), ("Marker", marker), ("MaxKeys", max_keys)]
    if delimiter:
        fields.append(("Delimiter", delimiter))
    fields.append(("IsTruncated", "true" if page.truncated else "false"))
    if page.truncated and not drop_next:
        fields.append(("NextMarker", page.last))
    return xml_response(200, xml_document("ListBucketResult", fields + _entries(page, True)))


def _encode_token(key):
    return base64.urlsafe_b64encode(key.encode("utf-8", "surrogateescape")).decode()


def _decode_token(token):
    try:
        return base64.urlsafe_b64decode(token.encode()).decode("utf-8", "surrogateescape")
    except (binascii.Error, ValueError):
        raise bad_request("InvalidArgument", "The continuation token provided is incorrect.")


def _list_v2(service, req, prefix, delimiter, max_keys, drop_next):
    token = req.params.get("continuation-token")
    start_after = req.params.get("start-after", "")
    after = _decode_token(token) if token else start_after
    page = walk(service.store, req.bucket, prefix, delimiter, after, max_keys)
    fields = [("Name", req.bucket), ("Prefix", prefix)]
    if start_after:
        fields.append(("StartAfter", start_after))
    if token:
        fields.append(("ContinuationToken", token))
    fields.append(("MaxKeys", max_keys))
    if delimiter:
        fields.append(("Delimiter", delimiter))
    fields.append(("IsTruncated", "true" if page.truncated else "false"))
    fields.append(("KeyCount", len(page.objects) + len(page.prefixes)))
    if page.truncated and not drop_next:
        fields.append(("NextContinuationToken", _encode_token(page.last)))
    with_owner = req.params.get("fetch-owner") == "true"
    return xml_response(200, xml_document("ListBucketResult", fields + _entries(page, with_owner)))
