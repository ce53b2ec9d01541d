// The trailer check: which bytes are markup is decided by a small lexer of
// each format, so that only structural braces and angle brackets count.

#include "keltan/common/simple_dom/trailer.h"

#include <emmintrin.h>

#include <cctype>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/common/simple_dom/readers.h"

namespace keltan::SimpleDOM {

namespace {

// The first byte in [p, end) equal to one of `chars`, or end. Sixteen bytes
// at a time: long strings and character data make up most documents.
template <char... chars>
const char* find_any(const char* p, const char* end) {
    for (; end - p >= 16; p += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_setzero_si128();
        ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8(chars)))), ...);
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
    }
    while (p < end && ((*p != chars) && ...)) ++p;
    return p;
}

// The last byte of the first `token` in [p, end), or end.
const char* find_token_end(const char* p, const char* end, const char* token) {
    size_t n = strlen(token);
    auto found = static_cast<const char*>(memmem(p, end - p, token, n));
    return found ? found + n - 1 : end;
}

bool starts_with(const char* p, const char* end, const char* token) {
    size_t n = strlen(token);
    return size_t(end - p) >= n && memcmp(p, token, n) == 0;
}

// Finds the final trailer: the last `trailer` byte, followed only by white
// space, with no NUL before it.
bool find_trailer(const char* text, size_t size, char trailer, size_t* pos) {
    auto last = static_cast<const char*>(memrchr(text, trailer, size));
    if (!last) LOG_ERROR_RETURN(EINVAL, false, "no trailer found");
    for (auto p = last + 1; p < text + size; ++p) {
        if (!isspace(static_cast<unsigned char>(*p))) {
            LOG_ERROR_RETURN(EINVAL, false, "illegal character after trailer");
        }
    }
    if (memchr(text, '\0', last - text)) LOG_ERROR_RETURN(EINVAL, false, "unexpected '\\\\0'");
    *pos = last - text;
    return true;
}

bool unbalanced() {
    LOG_ERROR_RETURN(EINVAL, false, "unbalanced header/trailer");
}

// Each skip_* gets the position after an opening token and returns the
// position of the last byte of the closing token, or `end` when it is not
// closed before the trailer.

const char* skip_json_string(const char* p, const char* end, bool* escaped_apostrophe) {
    while ((p = find_any<'"', '\\'>(p, end)) < end && *p == '\\') {
        if (p + 1 < end && p[1] == '\'') *escaped_apostrophe = true;
        p += 2;
    }
    return p < end ? p : end;
}

const char* skip_json_comment(const char* p, const char* end) {
    if (p < end && *p == '/') {
        auto newline = static_cast<const char*>(memchr(p, '\n', end - p));
        return newline ? newline : end;
    }
    if (p < end && *p == '*') return find_token_end(p + 1, end, "*/");
    return p - 1;  // a lone "/": the reader reports it
}

enum class Markup { OTHER, START_TAG, EMPTY_TAG, END_TAG };

// From just after "<": where the markup ends and what it is.
const char* skip_xml_markup(const char* p, const char* end, Markup* kind) {
    *kind = Markup::OTHER;
    if (starts_with(p, end, "!--")) return find_token_end(p + 3, end, "-->");
    if (starts_with(p, end, "![CDATA[")) return find_token_end(p + 8, end, "]]>");
    if (starts_with(p, end, "?")) return find_token_end(p + 1, end, "?>");
    if (starts_with(p, end, "!")) {  // DOCTYPE and other declarations, with [...] subsets
        int brackets = 0;
        for (++p; (p = find_any<'[', ']', '>'>(p, end)) < end; ++p) {
            if (*p == '[') ++brackets;
            if (*p == ']') --brackets;
            if (*p == '>' && brackets <= 0) return p;
        }
        return end;
    }
    *kind = *p == '/' ? Markup::END_TAG : Markup::START_TAG;
    // Attribute values may hold ">".
    while ((p = find_any<'>', '"', '\''>(p, end)) < end && *p != '>') {
        auto close = static_cast<const char*>(memchr(p + 1, *p, end - p - 1));
        if (!close) return end;
        p = close + 1;
    }
    if (p < end && *kind == Markup::START_TAG && p[-1] == '/') *kind = Markup::EMPTY_TAG;
    return p;
}

}  // namespace

bool fix_json_trail(char* text, size_t size, JsonTrailer* out) {
    size_t pos;
    if (!find_trailer(text, size, '}', &pos)) return false;
    const char* end = text + pos;  // the trailer itself must be met as markup
    bool escaped_apostrophe = false;
    int depth = 0;
    for (const char* p = text;; ++p) {
        p = find_any<'{', '}', '"', '/'>(p, end + 1);
        if (p > end) return unbalanced();
        if (*p == '"') {
            p = skip_json_string(p + 1, end, &escaped_apostrophe);
        } else if (*p == '/') {
            p = skip_json_comment(p + 1, end);
        } else if (*p == '{') {
            ++depth;
        } else {
            if (depth == 0) return unbalanced();
            // The first object must close exactly at the trailer: one object per document.
            if (--depth == 0) {
                if (p != end) return unbalanced();
                break;
            }
        }
        if (p >= end) return unbalanced();
    }
    text[pos] = '\0';
    *out = {pos, escaped_apostrophe};
    return true;
}

bool fix_xml_trail(char* text, size_t size, XmlTrailer* out) {
    size_t pos;
    if (!find_trailer(text, size, '>', &pos)) return false;
    const char* end = text + pos + 1;
    const char* last_close = nullptr;
    Markup last_kind = Markup::OTHER;
    int depth = 0;
    for (const char* p = text; (p = static_cast<const char*>(memchr(p, '<', end - p)));) {
        auto open = p;
        p = skip_xml_markup(p + 1, end, &last_kind);
        if (p >= end) return unbalanced();
        if (last_kind == Markup::START_TAG && ++depth > MAX_DEPTH) {
            LOG_ERROR_RETURN(EINVAL, false, "xml elements nested deeper than ", MAX_DEPTH, " levels");
        }
        if (last_kind == Markup::END_TAG && depth > 0) --depth;
        // An end tag with a name can give its ">" to the byte before it.
        if (last_kind == Markup::END_TAG && p - open < 3) last_kind = Markup::OTHER;
        last_close = p++;
        if (p == end) break;
    }
    if (last_close != end - 1) return unbalanced();
    if (last_kind == Markup::END_TAG) text[pos - 1] = '>';
    text[pos] = '\0';
    *out = {pos};
    return true;
}

}  // namespace keltan::SimpleDOM
