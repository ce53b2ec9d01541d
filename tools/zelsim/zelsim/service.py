"""Routes a request to the operation of the service that it names."""

from . import batch, listing, multipart, objects
from .messages import Response
from .storage import MAX_KEY_BYTES
from .wire import ServiceError, bad_request


class Service:
    """Everything an operation may use: the store, faults and settings."""

    def __init__(self, store, faults, domain, min_part_size):
        self.store = store
        self.faults = faults
        self.domain = domain
        self.min_part_size = min_part_size


def _bucket_operation(req):
    if req.method == "PUT":
        return create_bucket
    if req.method == "DELETE":
        return delete_bucket
    if req.method == "HEAD":
        return head_bucket
    if req.method == "GET":
        return listing.list_objects
    if req.method == "POST" and req.has("delete"):
        return batch.delete_objects
    if req.method == "POST" and req.has("x-zel-batchGet"):
        return batch.batch_get
    return None


def _object_operation(req):
    method = req.method
    if method == "HEAD":
        return objects.head_object
    if method == "GET":
        return objects.get_symlink if req.has("symlink") else objects.get_object
    if method == "PUT":
        if req.has("uploadId") or req.has("partNumber"):
            return multipart.upload_part
        if req.has("symlink"):
            return objects.put_symlink
        if req.header("x-zel-copy-source") is not None:
            return objects.copy_object
        return objects.put_object
    if method == "POST":
        if req.has("append"):
            return objects.append_object
        if req.has("uploads"):
            return multipart.initiate
        if req.has("uploadId"):
            return multipart.complete
        return None
    if method == "DELETE":
        return multipart.abort if req.has("uploadId") else objects.delete_object
    return None


def dispatch(service, req):
    if len(req.key.encode("utf-8", "surrogateescape")) > MAX_KEY_BYTES:
        raise bad_request("KeyTooLongError", "Your key is too long.")
    operation = _bucket_operation(req) if req.key == "" else _object_operation(req)
    if operation is None:
        raise ServiceError(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")
    return operation(service, req)


def create_bucket(service, req):
    service.store.create_bucket(req.bucket, req.header("x-zel-agentic-bucket") or "")
    return Response(200, [("Location", "/" + req.bucket)])


def delete_bucket(service, req):
    service.store.delete_bucket(req.bucket)
    return Response(204)


def head_bucket(service, req):
    service.store.bucket(req.bucket)
    return Response(200)
