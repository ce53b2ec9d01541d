"""Metadata files under the data directory: one JSON file per bucket, object and upload.

Each file is written to a temporary name and renamed into place, so a stop
at any moment leaves either the old or the new record.
"""

import dataclasses
import hashlib
import json
import os

from .records import Bucket, ObjectMeta, Part, Upload


def _digest_name(text):
    return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()


class Journal:
    """Writes metadata files atomically under the data directory."""

    def __init__(self, directory):
        self.dir = directory

    def _write(self, path, record):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "w") as out:
            json.dump(record, out)
        os.replace(tmp, path)

    def _remove(self, path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass

    def load(self):
        """(buckets by name, uploads by id) as the files under the data directory hold them."""
        buckets, uploads = {}, {}
        root = os.path.join(self.dir, "buckets")
        for name in sorted(os.listdir(root)) if os.path.isdir(root) else []:
            try:
                with open(self.bucket_path(name)) as src:
                    record = json.load(src)
            except FileNotFoundError:
                continue
            bucket = Bucket(name, record["created"], record["agentic"])
            for record in self._records(os.path.join(root, name, "objects")):
                bucket.objects[record["key"]] = ObjectMeta(**record)
            bucket.keys = sorted(bucket.objects)
            buckets[name] = bucket
        for record in self._records(os.path.join(self.dir, "uploads")):
            parts = {p["number"]: Part(**p) for p in record.pop("parts")}
            uploads[record["upload_id"]] = Upload(parts=parts, **record)
        return buckets, uploads

    def _records(self, directory):
        for entry in os.listdir(directory) if os.path.isdir(directory) else []:
            if entry.endswith(".json"):
                with open(os.path.join(directory, entry)) as src:
                    yield json.load(src)

    def bucket_path(self, name):
        return os.path.join(self.dir, "buckets", name, "bucket.json")

    def object_path(self, bucket, key):
        return os.path.join(self.dir, "buckets", bucket, "objects", _digest_name(key) + ".json")

    def upload_path(self, upload_id):
        return os.path.join(self.dir, "uploads", upload_id + ".json")

    def save_bucket(self, bucket):
        self._write(self.bucket_path(bucket.name), {"created": bucket.created, "agentic": bucket.agentic})

    def drop_bucket(self, name):
        self._remove(self.bucket_path(name))
        for leftover in (os.path.join(self.dir, "buckets", name, "objects"), os.path.join(self.dir, "buckets", name)):
            try:
                os.rmdir(leftover)
            except OSError:
                pass

    def save_object(self, bucket, meta):
        self._write(self.object_path(bucket, meta.key), dataclasses.asdict(meta))

    def drop_object(self, bucket, key):
        self._remove(self.object_path(bucket, key))

    def save_upload(self, upload):
        record = dataclasses.asdict(upload)
        record["parts"] = [dataclasses.asdict(p) for p in upload.parts.values()]
        self._write(self.upload_path(upload.upload_id), record)

    def drop_upload(self, upload_id):
        self._remove(self.upload_path(upload_id))


class NoJournal:
    """The in-memory mode keeps no metadata files."""

    def __getattr__(self, name):
        return lambda *args: None
