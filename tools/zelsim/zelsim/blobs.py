"""Where object bytes live: in memory, or as files under the data directory.

A blob is written once (or grown by appends) and never rewritten in place,
so a reader that holds a blob keeps a consistent view while the key moves on.
"""

import os
import threading
import uuid

from .crc64 import crc64

CHUNK = 1 << 20


class MemoryBlobs:
    def __init__(self):
        self._blobs = {}
        self._lock = threading.Lock()

    def store(self, chunks):
        data = bytearray()
        for chunk in chunks:
            data += chunk
        blob_id = uuid.uuid4().hex
        with self._lock:
            self._blobs[blob_id] = data
        return blob_id

    def append(self, blob_id, data):
        with self._lock:
            self._blobs[blob_id] += data

    def open(self, blob_id):
        """A reader of the blob; it keeps the bytes even after the blob is deleted."""
        with self._lock:
            return MemoryReader(self._blobs[blob_id])

    def delete(self, blob_id):
        with self._lock:
            self._blobs.pop(blob_id, None)


class DiskBlobs:
    def __init__(self, directory):
        self._dir = directory
        os.makedirs(directory, exist_ok=True)

    def _path(self, blob_id):
        return os.path.join(self._dir, blob_id)

    def store(self, chunks):
        blob_id = uuid.uuid4().hex
        try:
            with open(self._path(blob_id), "wb") as out:
                for chunk in chunks:
                    out.write(chunk)
        except BaseException:
            self.delete(blob_id)
            raise
        return blob_id

    def append(self, blob_id, data):
        with open(self._path(blob_id), "ab") as out:
            out.write(data)

    def open(self, blob_id):
        """A reader of the blob; its descriptor survives a later delete of the blob."""
        return FileReader(os.open(self._path(blob_id), os.O_RDONLY))

    def delete(self, blob_id):
        try:
            os.unlink(self._path(blob_id))
        except FileNotFoundError:
            pass

    def sweep(self, used):
        """Deletes the blobs that no metadata names: writes cut short by a stop."""
        for blob_id in set(os.listdir(self._dir)) - used:
            self.delete(blob_id)


class MemoryReader:
    fd = None

    def __init__(self, data):
        self._data = data

    def read(self, offset, length):
        return bytes(self._data[offset : offset + length])

    def close(self):
        pass


class FileReader:
    """Reads a blob file through its descriptor, which sendfile can use too."""

    def __init__(self, fd):
        self.fd = fd

    def read(self, offset, length):
        return os.pread(self.fd, length, offset) if length else b""

    def close(self):
        os.close(self.fd)


def read_all(reader, size):
    """Yields the first size bytes of a reader in chunks, for copies and part assembly."""
    offset = 0
    while offset < size:
        chunk = reader.read(offset, min(CHUNK, size - offset))
        if not chunk:
            return
        offset += len(chunk)
        yield chunk


def digesting(chunks, sink):
    """Passes chunks through while sink accumulates md5, crc and size."""
    for chunk in chunks:
        sink.update(chunk)
        yield chunk


class Digest:
    def __init__(self, md5):
        self.md5 = md5
        self.crc = 0
        self.size = 0

    def update(self, chunk):
        self.md5.update(chunk)
        self.crc = crc64(chunk, self.crc)
        self.size += len(chunk)
