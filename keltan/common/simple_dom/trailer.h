#pragma once
// The trailer check that the JSON and XML readers run before parsing: the
// document must end with its closing "}" or ">" followed only by white
// space, with balanced markup before it. The final trailer is overwritten
// with a NUL, which becomes the terminator that the in-place readers stop at.
//
// Braces inside JSON strings and comments, and ">" inside XML character
// data, comments, CDATA and attribute values, are not markup and are not
// counted, so documents such as listings of keys that contain them parse.

#include <cstddef>

namespace keltan::SimpleDOM {

struct JsonTrailer {
    size_t end;                   // where the final "}" stood
    bool has_escaped_apostrophe;  // a string holds "\'"
};

struct XmlTrailer {
    size_t end;  // where the final ">" stood
};

// Both return false (logged, errno EINVAL) when the text does not qualify.
bool fix_json_trail(char* text, size_t size, JsonTrailer* out);
// Also refuses elements nested deeper than MAX_DEPTH. When the document
// ends with an end tag, its ">" moves one byte left over the end tag's name
// (which the reader does not keep), so the reader still sees a complete end
// tag before the terminator.
bool fix_xml_trail(char* text, size_t size, XmlTrailer* out);

}  // namespace keltan::SimpleDOM
