"""Buckets, objects and multipart uploads, in memory or under a data directory.

Metadata is kept in memory (a sorted key list per bucket serves listings);
with a data directory every change is also written by the journal, so that a
restart finds everything again.
"""

import bisect
import os
import re
import threading
import time

from .blobs import DiskBlobs, MemoryBlobs
from .journal import Journal, NoJournal
from .records import Bucket
from .wire import ServiceError, no_such_bucket, no_such_key

_BUCKET_NAME = re.compile(r"^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$")
MAX_KEY_BYTES = 1023


class Store:
    def __init__(self, data_dir=None):
        self.lock = threading.RLock()
        self.buckets = {}
        self.uploads = {}
        self._journal = NoJournal() if data_dir is None else Journal(data_dir)
        if data_dir is None:
            self.blobs = MemoryBlobs()
        else:
            self.blobs = DiskBlobs(os.path.join(data_dir, "blobs"))
            self.buckets, self.uploads = self._journal.load()
            used = {m.blob for b in self.buckets.values() for m in b.objects.values()}
            used |= {p.blob for u in self.uploads.values() for p in u.parts.values()}
            self.blobs.sweep(used)

    # Buckets.

    def create_bucket(self, name, agentic=""):
        if not _BUCKET_NAME.match(name):
            raise ServiceError(400, "InvalidBucketName", "The specified bucket is not valid.")
        with self.lock:
            if name in self.buckets:
                raise ServiceError(409, "BucketAlreadyExists", "The requested bucket name is not available.")
            bucket = Bucket(name, int(time.time()), agentic)
            self.buckets[name] = bucket
            self._journal.save_bucket(bucket)

    def delete_bucket(self, name):
        with self.lock:
            bucket = self.bucket(name)
            if bucket.keys:
                raise ServiceError(409, "BucketNotEmpty", "The bucket you tried to delete is not empty.")
            if any(u.bucket == name for u in self.uploads.values()):
                raise ServiceError(409, "BucketNotEmpty", "The bucket has multipart uploads in progress.")
            del self.buckets[name]
            self._journal.drop_bucket(name)

    def bucket(self, name):
        with self.lock:
            bucket = self.buckets.get(name)
            if bucket is None:
                raise no_such_bucket()
            return bucket

    # Objects.

    def head(self, bucket_name, key):
        with self.lock:
            meta = self.bucket(bucket_name).objects.get(key)
            if meta is None:
                raise no_such_key()
            return meta

    def open_blob(self, bucket_name, key):
        """Metadata and a reader of the bytes it describes, taken together.

        The caller closes the reader; replacing or deleting the object
        meanwhile does not change what the reader gives."""
        with self.lock:
            meta = self.head(bucket_name, key)
            return meta, self.blobs.open(meta.blob)

    def commit(self, bucket_name, meta, forbid_overwrite=False):
        """Makes meta the key's object; the replaced object's bytes go.

        Every blob has exactly one owner (copies copy bytes), so nothing
        else can still refer to the bytes dropped here."""
        with self.lock:
            bucket = self.bucket(bucket_name)
            old = bucket.objects.get(meta.key)
            if old is not None and forbid_overwrite:
                self.blobs.delete(meta.blob)
                raise ServiceError(409, "FileAlreadyExists", "The object you specified already exists.")
            if old is None:
                bisect.insort(bucket.keys, meta.key)
            bucket.objects[meta.key] = meta
            self._journal.save_object(bucket_name, meta)
            if old is not None and old.blob != meta.blob:
                self.blobs.delete(old.blob)

    def update(self, bucket_name, meta):
        """Rewrites the metadata of an object whose blob grew in place."""
        with self.lock:
            self.bucket(bucket_name).objects[meta.key] = meta
            self._journal.save_object(bucket_name, meta)

    def delete(self, bucket_name, key):
        with self.lock:
            bucket = self.bucket(bucket_name)
            meta = bucket.objects.pop(key, None)
            if meta is None:
                return False
            del bucket.keys[bisect.bisect_left(bucket.keys, key)]
            self._journal.drop_object(bucket_name, key)
            self.blobs.delete(meta.blob)
            return True

    # Multipart uploads.

    def create_upload(self, upload):
        with self.lock:
            self.bucket(upload.bucket)
            self.uploads[upload.upload_id] = upload
            self._journal.save_upload(upload)

    def upload(self, bucket_name, key, upload_id):
        with self.lock:
            upload = self.uploads.get(upload_id)
            if upload is None or upload.bucket != bucket_name or upload.key != key:
                raise ServiceError(404, "NoSuchUpload", "The specified upload does not exist.")
            return upload

    def add_part(self, upload, part):
        with self.lock:
            if self.uploads.get(upload.upload_id) is not upload:
                self.blobs.delete(part.blob)
                raise ServiceError(404, "NoSuchUpload", "The specified upload does not exist.")
            old = upload.parts.get(part.number)
            upload.parts[part.number] = part
            self._journal.save_upload(upload)
            if old is not None:
                self.blobs.delete(old.blob)

    def end_upload(self, upload):
        """Forgets an upload and the bytes of its parts."""
        with self.lock:
            if self.uploads.pop(upload.upload_id, None) is None:
                raise ServiceError(404, "NoSuchUpload", "The specified upload does not exist.")
            self._journal.drop_upload(upload.upload_id)
            for part in upload.parts.values():
                self.blobs.delete(part.blob)
