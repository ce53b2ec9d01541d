#include "store/request_headers.h"

#include <cerrno>

namespace keltan::objstore_from_keltan {

int insert_request_header(keltan::net::http::Headers& headers, std::string_view name, std::string_view value) {
    if (headers.insert(name, value) == -1) {
        // A line break in the name or value keeps its EINVAL.
        if (errno != EINVAL) errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

}  // namespace keltan::objstore_from_keltan
