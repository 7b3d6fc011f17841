#pragma once
// The character encoding of HTML and XML files: found the way each format says (byte-order mark,
// then the document's own declaration) and decoded to UTF-8 through ICU.

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::convert {

// The encoding that a `<meta charset>` or `<meta http-equiv="Content-Type">` among the first
// 1024 bytes declares, by its canonical name; nullopt when there is none or it names no encoding.
std::optional<std::string> html_meta_charset(std::string_view bytes);

// The text of an HTML file as UTF-8. A byte-order mark decides the encoding; else UTF-16 is
// recognised from its zero bytes; else the page's declaration (a meta element in the first 1024
// bytes, or an XML declaration) holds, unless the bytes hold non-ASCII text that is valid UTF-8
// throughout; else valid UTF-8 is UTF-8, and any other bytes go to encoding detection, with
// windows-1252 when it finds nothing. Undecodable bytes become U+FFFD.
std::string decode_html_bytes(std::string_view bytes);

// The text of an XML document as UTF-8, the encoding found as XML prescribes: a byte-order mark,
// else the byte pattern of "<?xml" in UTF-16 or UTF-32, else the encoding declaration. Nullopt
// when the document is UTF-8 (or names an encoding that is not known): its bytes are then its
// text as they stand, invalid sequences included.
std::optional<std::string> decode_xml_bytes(std::string_view bytes);

} // namespace vellumark::convert