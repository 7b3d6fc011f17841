#pragma once
// Text-level cleanup of mail bodies: conditional comments, Outlook style rules and VML lines,
// HTML character references, and the white-space normalisers the mail converter uses.
// All functions expect valid UTF-8 and never fail.

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::convert {

// The lines of a text: split at every LF, a CR right before the LF dropped; a final LF opens no
// further line, and the empty text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);
// Empty after trimming Unicode white space.
bool is_blank_line(std::string_view line);

// Removes "<!--[if ...]> ... <![endif]-->" blocks.
std::string remove_ie_conditionals(std::string_view body);
// Rewrites every <style> element through clean_style_block_for_outlook.
std::string clean_style_blocks(std::string_view body);
// Drops the VML behaviour rules, "mso-" declarations and rules left empty from a style sheet;
// returns "" when nothing remains, else "<style>" + the remaining trimmed lines + "</style>".
std::string clean_style_block_for_outlook(std::string_view css);
// Removes every line mentioning "#default#VML", with its line break.
std::string remove_default_vml_lines(std::string_view body);

// Numeric references (decimal and hex) and &nbsp; &quot; &apos; &#39; &lt; &gt; &amp;, the last
// one decoded last. Any other named reference stays as it is.
std::string decode_html_entities(std::string_view text);

// Runs of space, tab, CR and LF become one space; the ends are stripped of spaces.
std::string email_normalize_inline_ws(std::string_view text);

// Leading blank lines go, at most two blank lines in a row are kept, trailing white space goes
// from every line.
std::string collapse_consecutive_blank_lines(std::string_view text);

// Trailing white space goes from every line, at most two blank lines in a row, trimmed.
std::string normalize_markdown(std::string_view text);

} // namespace vellumark::convert