/*
 * Maps an object key to a content type by its extension, ignoring ASCII case. The lookup cuts the
 * extension out of the key, lowers it into a small stack buffer and binary-searches a constant
 * table, so it allocates nothing and shares no changing state. The search depends on the rows
 * staying in bytewise order with lower-case extensions: a row out of place can hide itself or its
 * neighbours. An unknown extension gives an empty view, which callers must be ready for.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "store/zel_request_helpers.h"

namespace keltan::objstore_from_keltan {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Extensions and the content types sent for them, in bytewise order.
constexpr Row kMimeTypes[] = {
    {"3gp", "video/3gpp"},
    {"3gpp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"ai", "application/postscript"},
    {"apk", "application/vnd.android.package-archive"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/x-ms-bmp"},
    {"cco", "application/x-cocoa"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"deb", "application/octet-stream"},
    {"der", "application/x-x509-ca-cert"},
    {"dll", "application/octet-stream"},
    {"dmg", "application/octet-stream"},
    {"doc", "application/msword"},
    {"ear", "application/java-archive"},
    {"eot", "application/octet-stream"},
    {"eps", "application/postscript"},
    {"exe", "application/octet-stream"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"hqx", "application/mac-binhex40"},
    {"htc", "text/x-component"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"img", "application/octet-stream"},
    {"iso", "application/octet-stream"},
    {"jad", "text/vnd.sun.j2me.app-descriptor"},
    {"jar", "application/java-archive"},
    {"jardiff", "application/x-java-archive-diff"},
    {"jng", "image/x-jng"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"kar", "audio/midi"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"m3u8", "application/x-mpegURL"},
    {"m4a", "audio/x-m4a"},
    {"m4v", "video/x-m4v"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mml", "text/mathml"},
    {"mng", "video/x-mng"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/octet-stream"},
    {"msm", "application/octet-stream"},
    {"msp", "application/octet-stream"},
    {"ogg", "audio/ogg"},
    {"pdb", "application/x-pilot"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-x509-ca-cert"},
    {"pl", "application/x-perl"},
    {"pm", "application/x-perl"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"prc", "application/x-pilot"},
    {"ps", "application/postscript"},
    {"ra", "audio/x-realaudio"},
    {"rar", "application/x-rar-compressed"},
    {"rpm", "application/x-redhat-package-manager"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"run", "application/x-makeself"},
    {"sea", "application/x-sea"},
    {"shtml", "text/html"},
    {"sit", "application/x-stuffit"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tcl", "application/x-tcl"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tk", "application/x-tcl"},
    {"ts", "video/MP2T"},
    {"txt", "text/plain"},
    {"war", "application/java-archive"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wgz", "application/x-nokia-widget"},
    {"wml", "text/vnd.wap.wml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmv", "video/x-ms-wmv"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xml", "text/xml"},
    {"xpi", "application/x-xpinstall"},
    {"zip", "application/zip"},
};

// Must stay above the longest extension in the table, now the 7 letters of "jardiff". A longer
// input is cut to 8 characters and so cannot equal any row; with an 8-letter row, a longer
// extension beginning with it would match by mistake.
constexpr size_t kMaxExtension = 8;

}  // namespace

// The result views a string literal, so it stays valid for the whole run and does not depend on
// `key`. "Movie.MP4" gives the extension "MP4", lowered to "mp4", and the type "video/mp4".
std::string_view lookup_mime_type(std::string_view key) {
    const size_t dot = key.rfind('.');
    // A key without a dot is taken whole as the extension, so "html" gives "text/html". With
    // several dots the last one counts. A key ending in a dot leaves an empty extension, which
    // matches no row.
    std::string_view ext = dot == std::string_view::npos ? key : key.substr(dot + 1);
    char lowered[kMaxExtension];
    size_t n = 0;
    // Stops at the end of the extension, at a full buffer or at an embedded NUL, whichever comes
    // first.
    for (; n < ext.size() && n < kMaxExtension && ext[n] != '\0'; n++) {
        const char c = ext[n];
        // Lowers A to Z by arithmetic, so the process locale has no influence; other bytes pass
        // unchanged.
        lowered[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The buffer has no closing NUL, so the length has to travel with it in the view.
    const std::string_view wanted(lowered, n);
    const Row* row = std::lower_bound(std::begin(kMimeTypes), std::end(kMimeTypes), wanted,
                                      [](const Row& r, std::string_view w) { return r.first < w; });
    // lower_bound gives the first row not less than `wanted`, which need not be equal: "mp" lands
    // on "mp3" and is rejected by the comparison. "zzz" lands on the end, which must be tested
    // before the row is read.
    return row != std::end(kMimeTypes) && row->first == wanted ? row->second : std::string_view();
}

}  // namespace keltan::objstore_from_keltan
