"""What the service keeps about buckets, objects and multipart uploads."""

import dataclasses


@dataclasses.dataclass
class ObjectMeta:
    key: str
    size: int
    mtime: int
    etag: str
    type: str
    crc64: int
    blob: str
    content_type: str = "application/octet-stream"
    storage_class: str = "Standard"
    symlink_target: str = ""


@dataclasses.dataclass
class Part:
    number: int
    size: int
    etag: str
    md5: str
    crc64: int
    blob: str
    mtime: int


@dataclasses.dataclass
class Upload:
    upload_id: str
    bucket: str
    key: str
    content_type: str
    initiated: int
    parts: dict = dataclasses.field(default_factory=dict)


class Bucket:
    def __init__(self, name, created, agentic):
        self.name = name
        self.created = created
        self.agentic = agentic
        self.keys = []
        self.objects = {}
