"""Formats of the service's wire: dates, XML text, escaping, errors."""

import calendar
import os
import time
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

_UNRESERVED = "-._~"


def http_date(seconds):
    """The 29-character date of Last-Modified and Date headers."""
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(seconds))


def list_date(seconds):
    """The listing's LastModified: whole seconds, milliseconds always .000."""
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(seconds))


def parse_http_date(text):
    try:
        return calendar.timegm(time.strptime(text, "%a, %d %b %Y %H:%M:%S GMT"))
    except ValueError:
        return None


def parse_iso_basic(text):
    """The version 4 signing date, 20240501T120003Z."""
    try:
        return calendar.timegm(time.strptime(text, "%Y%m%dT%H%M%SZ"))
    except ValueError:
        return None


def url_escape(text, keep_slash=False):
    """Percent-escapes every byte but the unreserved ones (and "/" if kept)."""
    safe = _UNRESERVED + ("/" if keep_slash else "")
    return urllib.parse.quote(text, safe=safe, errors="surrogateescape")


def url_unescape(text):
    return urllib.parse.unquote(text, errors="surrogateescape")


def xml_text(text):
    """Escapes character data so that keys with any byte survive the trip."""
    out = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    out = out.replace('"', "&quot;").replace("'", "&apos;")
    return out.replace("\t", "&#x9;").replace("\n", "&#xA;").replace("\r", "&#xD;")


def xml_document(root, children):
    """A document of one root element holding (name, text) pairs in order."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<', root, ">"]
    for name, value in children:
        parts.append(element(name, value))
    parts.append("</%s>" % root)
    return "".join(parts).encode("utf-8", "surrogateescape")


def element(name, value):
    """One element; a list value nests (name, text) pairs."""
    if isinstance(value, list):
        inner = "".join(element(n, v) for n, v in value)
    else:
        inner = xml_text(str(value))
    return "<%s>%s</%s>" % (name, inner, name)


def parse_xml(body):
    """The root element of a request body, or None when it is not XML."""
    try:
        return ET.fromstring(body)
    except ET.ParseError:
        return None


def new_request_id():
    return os.urandom(12).hex().upper()


class ServiceError(Exception):
    """An answer of the service that is an error: status, code and message."""

    def __init__(self, status, code, message, headers=None):
        super().__init__("%d %s: %s" % (status, code, message))
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or {}

    def body(self, request_id, host):
        return xml_document(
            "Error",
            [
                ("Code", self.code),
                ("Message", self.message),
                ("RequestId", request_id),
                ("HostId", host),
                ("EC", "%04d-%08d" % (self.status, zlib.crc32(self.code.encode()) % 10**8)),
            ],
        )


def no_such_key():
    return ServiceError(404, "NoSuchKey", "The specified key does not exist.")


def no_such_bucket():
    return ServiceError(404, "NoSuchBucket", "The specified bucket does not exist.")


def bad_request(code, message):
    return ServiceError(400, code, message)


def access_denied(code, message):
    return ServiceError(403, code, message)
