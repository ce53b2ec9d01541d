"""The Range header of reads: which bytes a GET or batch get answers with."""

from .wire import ServiceError


def parse_range(text, size):
    """(start, end) of a single "bytes=" range; None when it cannot be read.

    Raises ValueError when the range starts past the end of the object."""
    if not text or not text.startswith("bytes=") or "," in text:
        return None
    first, dash, last = text[6:].strip().partition("-")
    if not dash or not (first or last) or (first and not first.isdigit()) or (last and not last.isdigit()):
        return None
    if not first:
        suffix = int(last)
        if suffix == 0 or size == 0:
            raise ValueError
        return max(0, size - suffix), size - 1
    start = int(first)
    end = int(last) if last else size - 1
    if end < start:
        return None
    if start >= size:
        raise ValueError
    return start, end


def resolve_range(text, size, standard):
    """(status, start, length) that a read of `size` bytes with this Range answers.

    Raises 416 InvalidRange for a range past the end under the standard
    behaviour; without it, as older services do, such a range is ignored."""
    try:
        span = parse_range(text, size)
    except ValueError:
        if standard:
            raise ServiceError(
                416, "InvalidRange", "The requested range is not satisfiable.", {"Content-Range": "bytes */%d" % size}
            )
        span = None
    if span is None or (span[1] >= size and not standard):
        return 200, 0, size
    end = min(span[1], size - 1)
    return 206, span[0], end - span[0] + 1


def standard_ranges(req):
    return (req.header("x-zel-range-behavior") or "").lower() == "standard"
