"""Checks the version 1 and version 4 request signatures.

The canonical forms are rebuilt from what arrived on the wire: the unescaped
key from the path, the query pairs exactly as sent, and the headers with
their names as sent (only names that begin with "x-zel", and for version 4
the lower-case "content-md5" and "content-type", are signed).
"""

import base64
import hashlib
import hmac
import re

from .wire import access_denied, bad_request, parse_http_date, parse_iso_basic, url_escape

V1_SUB_RESOURCES = (
    "append",
    "continuation-token",
    "delete",
    "objectMeta",
    "partNumber",
    "position",
    "symlink",
    "uploadId",
    "uploads",
    "x-zel-batchGet",
)
V4_ALGORITHM = "ZEL4-HMAC-SHA256"
V4_SCOPE_TAIL = "zel/drovik_v4_request"
_V4_AUTH = re.compile(r"^ZEL4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/zel/drovik_v4_request,Signature=([0-9a-f]{64})$")
_V1_AUTH = re.compile(r"^ZEL ([^:]+):(.+)$")


def canonical_headers(req, with_content):
    """The signed header lines: names as sent, first value of each, sorted without case."""
    first = {}
    for name, value in req.headers:
        signed = len(name) > 4 and name.startswith("x-zel")
        if with_content and name in ("content-md5", "content-type"):
            signed = True
        if signed and name.lower() not in {n.lower() for n in first}:
            first[name] = value
    return "".join("%s:%s\n" % (n, first[n]) for n in sorted(first, key=str.lower))


def _v1_string_to_sign(req):
    lines = [req.method, req.header("content-md5") or "", req.header("content-type") or "", req.header("Date") or ""]
    text = "\n".join(lines) + "\n" + canonical_headers(req, False) + "/%s/%s" % (req.bucket, req.key)
    sub = []
    for name in V1_SUB_RESOURCES:
        for have, value in req.query:
            if have == name:
                sub.append(name + ("=" + value if value else ""))
                break
    if sub:
        text += "?" + "&".join(sub)
    return text


def _v4_canonical_request(req):
    pairs = sorted(req.query, key=lambda p: p[0].encode())
    query = "&".join(k + ("=" + v if v else "") for k, v in pairs)
    path = "/%s/%s" % (req.bucket, url_escape(req.key, keep_slash=True))
    return "%s\n%s\n%s\n%s\n\nUNSIGNED-PAYLOAD" % (req.method, path, query, canonical_headers(req, True))


def v4_signing_key(secret, date8, region):
    key = ("drovik_v4" + secret).encode()
    for message in (date8, region, "zel", "drovik_v4_request"):
        key = hmac.new(key, message.encode(), hashlib.sha256).digest()
    return key


class Verifier:
    def __init__(self, credentials, skew_seconds, region=None):
        self.credentials = credentials
        self.skew = skew_seconds
        self.region = region

    def verify(self, req, now):
        """req: method, bucket, key, query pairs as sent, headers, header(name).

        Raises the service's 403 (or 400) error when the request is not signed right."""
        authorization = req.header("Authorization")
        if authorization is None:
            raise access_denied("AccessDenied", "Anonymous access is forbidden for this operation.")
        v4 = _V4_AUTH.match(authorization)
        if v4 is not None:
            self._verify_v4(req, now, *v4.groups())
            return
        v1 = _V1_AUTH.match(authorization)
        if v1 is None:
            raise bad_request("InvalidArgument", "Authorization header is invalid.")
        self._verify_v1(req, now, *v1.groups())

    def _check_time(self, when, now):
        if when is None:
            raise access_denied("AccessDenied", "The request date is missing or cannot be read.")
        if abs(now - when) > self.skew:
            raise access_denied(
                "RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."
            )

    def _verify_v1(self, req, now, key_id, signature):
        self._check_time(parse_http_date(req.header("Date") or ""), now)
        secret = self.credentials.secret_for(key_id, req.header("x-zel-security-token") or "", now)
        digest = hmac.new(secret.encode(), _v1_string_to_sign(req).encode("utf-8", "surrogateescape"), hashlib.sha1)
        if not hmac.compare_digest(base64.b64encode(digest.digest()).decode(), signature):
            raise access_denied("SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.")

    def _verify_v4(self, req, now, key_id, date8, region, signature):
        iso_date = req.header("x-zel-date") or ""
        self._check_time(parse_iso_basic(iso_date), now)
        if iso_date[:8] != date8:
            raise access_denied("AccessDenied", "The credential date does not match x-zel-date.")
        if self.region is not None and region != self.region:
            raise access_denied("AccessDenied", "The credential region %s is not this service's region." % region)
        if req.header("x-zel-content-sha256") is None:
            raise bad_request("InvalidArgument", "Header x-zel-content-sha256 is required.")
        secret = self.credentials.secret_for(key_id, req.header("x-zel-security-token") or "", now)
        canonical = _v4_canonical_request(req).encode("utf-8", "surrogateescape")
        to_sign = "%s\n%s\n%s/%s/%s\n%s" % (
            V4_ALGORITHM,
            iso_date,
            date8,
            region,
            V4_SCOPE_TAIL,
            hashlib.sha256(canonical).hexdigest(),
        )
        expected = hmac.new(v4_signing_key(secret, date8, region), to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            raise access_denied("SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.")
