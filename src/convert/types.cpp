/*
 * Builds the results that converters hand back and translates status and error codes to and from
 * their written words. A successful conversion goes through success_result, which makes the
 * section, stores the text in both the result and its outcome, and then runs the non-text check,
 * which may turn the outcome into a partial one. The enums, the name tables and the alternatives
 * of the outcome variant are tied together only by position, so a change of order in one has to be
 * made in the others.
 */
#include "convert/types.hpp"

#include "utils/fs.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/text_blocks.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

namespace vellumark::convert {

namespace {

// Indexed by the enum's value, which is also the index in the outcome variant: position 1 is
// "partial", Partial and OutcomePartial alike.
constexpr std::array<std::string_view, 3> kStatus = {"success", "partial", "failed"};
constexpr std::array<std::string_view, 7> kCodes = {
    "unsupported_file_type",      "pdf_extraction_failed", "empty_text_layer", "corrupt_document",
    "dynamic_js_render_required", "network_error",         "unknown"};
constexpr std::array<std::string_view, 7> kCodeNames = {
    "UnsupportedFileType",     "PdfExtractionFailed", "EmptyTextLayer", "CorruptDocument",
    "DynamicJsRenderRequired", "NetworkError",        "Unknown"};

// For kStatus this gives "`success`, `partial`, `failed`", the tail of the parse error messages.
template <std::size_t N> std::string expected_list(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0)
      out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

} // namespace

// at() throws std::out_of_range for a value outside the table, such as an integer cast to the enum
// unchecked.
std::string_view to_string(ConversionStatus s) {
  return kStatus.at(static_cast<std::size_t>(s));
}
std::string_view to_string(ConversionErrorCode c) {
  return kCodes.at(static_cast<std::size_t>(c));
}
std::string_view display_name(ConversionErrorCode c) {
  return kCodeNames.at(static_cast<std::size_t>(c));
}

// The match is exact and case-sensitive, and the position found becomes the enum value: "failed"
// is at 2, so it gives Failed, while "Failed" is an error.
std::expected<ConversionStatus, std::string> parse_conversion_status(std::string_view s) {
  for (std::size_t i = 0; i < kStatus.size(); ++i) {
    if (kStatus[i] == s)
      return static_cast<ConversionStatus>(i);
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of {}", s, expected_list(kStatus)));
}

std::expected<ConversionErrorCode, std::string> parse_conversion_error_code(std::string_view s) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == s)
      return static_cast<ConversionErrorCode>(i);
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of {}", s, expected_list(kCodes)));
}

ConversionStatus status_of(const ConversionOutcome& o) {
  return static_cast<ConversionStatus>(o.index());
}
ConversionStatus status_of(const ConvertFileResult& r) {
  return status_of(r.outcome);
}

std::optional<ConversionErrorCode> error_code_of(const ConversionOutcome& o) {
  if (const auto* p = std::get_if<OutcomePartial>(&o))
    return p->code;
  if (const auto* f = std::get_if<OutcomeFailed>(&o))
    return f->code;
  return std::nullopt;
}

// Both keys are written every time, so a success carries an explicit null code rather than lacking
// the key. Values already under these keys are replaced.
void write_status_fields(const ConversionOutcome& o, nlohmann::ordered_json& out,
                         std::string_view status_key, std::string_view code_key) {
  out[std::string(status_key)] = std::string(to_string(status_of(o)));
  const auto code = error_code_of(o);
  out[std::string(code_key)] =
      code ? nlohmann::ordered_json(std::string(to_string(*code))) : nlohmann::ordered_json();
}

std::uint32_t token_estimate(std::string_view text) {
  const auto words = static_cast<float>(utils::count_words(text));
  // 3 words give 4 tokens; 4 words give 5.33, rounded up to 6.
  const float estimate = std::ceil(words / 0.75f);
  // The 32-bit maximum becomes 4294967296 as a float, so this catches every estimate that the cast
  // below could not represent, which would be undefined behaviour.
  if (estimate >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(estimate);
}

std::vector<DaemonSection> build_single_section(const std::optional<std::string>& file_id,
                                                const std::optional<std::string>& author_id,
                                                std::optional<std::uint32_t> file_version,
                                                const std::optional<std::string>& content_hash,
                                                std::string_view text) {
  // The section needs both ids. When either is missing the list is empty, which is not an error.
  if (!file_id || !author_id)
    return {};
  DaemonSection s;
  s.section_id = *file_id + ":0";
  s.file_id = *file_id;
  s.author_id = *author_id;
  // A hash supplied by the caller is taken as it is and not compared with the text.
  s.section_hash = content_hash ? *content_hash : utils::sha256_hex(text);
  s.file_version = file_version;
  s.section_index = 0;
  s.char_start = 0;
  // The end is a count of characters, not of bytes, and is clamped at 32 bits rather than wrapping
  // round to a small number.
  const std::size_t chars = utils::count_chars(text);
  s.char_end = chars > std::numeric_limits<std::uint32_t>::max()
                   ? std::numeric_limits<std::uint32_t>::max()
                   : static_cast<std::uint32_t>(chars);
  s.token_estimate = token_estimate(text);
  return {s};
}

std::string failure_body(const std::filesystem::path& path, ConversionErrorCode code,
                         std::string_view reason, std::string_view default_name) {
  const std::string name = utils::file_name_utf8(path).value_or(std::string(default_name));
  // The body shows the display name, such as CorruptDocument, not the stored form
  // corrupt_document.
  return fmt::format(
      "# Conversion Failed\n\n- Original filename: {}\n- Status: failed\n- Error code: {}\n- "
      "Reason: {}\n",
      name, display_name(code), reason);
}

ConvertFileResult success_result(std::string markdown, const ConvertArgs& args,
                                 std::optional<std::string> issue,
                                 std::vector<std::string> warnings,
                                 std::optional<PdfPageAccounting> accounting) {
  ConvertFileResult r;
  // The order matters: the section is computed while `markdown` still holds the text, the outcome
  // takes a copy, and only then is the string moved into the result.
  r.sections = build_single_section(args, markdown);
  r.conversion_issue = std::move(issue);
  r.outcome = OutcomeSuccess{markdown, std::move(warnings), std::move(accounting)};
  r.markdown = std::move(markdown);
  // Has to come after the outcome is set, because it inspects that outcome. It may replace the
  // issue passed in by the caller.
  flag_non_text_output(r);
  return r;
}

namespace {

bool is_control_character(char32_t cp) {
  if (cp == U'\t' || cp == U'\n' || cp == U'\r')
    return false;
  // Covers the C0 controls, DEL and the C1 range U+0080 to U+009F. Text decoded with the wrong
  // single-byte encoding often lands in the last one.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The document without its front matter block.
std::string_view body_of(std::string_view markdown) {
  constexpr std::string_view kFence = "---\n";
  if (!markdown.starts_with(kFence))
    return markdown;
  // The search starts at the newline of the opening fence itself, so an empty block is found too:
  // in "---\n---\n" the match is at 3 and the body starts at 8. Without a closing fence the whole
  // document counts as body.
  const auto end = markdown.find("\n---\n", kFence.size() - 1);
  return end == std::string_view::npos ? markdown : markdown.substr(end + 5);
}

} // namespace

std::optional<std::string> non_text_reason(std::string_view body) {
  std::uint64_t controls = 0, replacements = 0, total = 0;
  for (std::size_t i = 0; i < body.size();) {
    // ASCII, most of any text, is judged in place, a block at a time where it can be.
    if (i + utils::kTextBlock <= body.size() && utils::is_ascii_block(body.data() + i)) {
      unsigned seen = 0, odd = 0;
      for (std::size_t k = 0; k < utils::kTextBlock; ++k) {
        const auto b = static_cast<unsigned char>(body[i + k]);
        const bool space = utils::is_ascii_space(b);
        // White space counts neither as a character nor as a control, the same rule the two slower
        // paths below follow.
        seen += !space;
        odd += !space && (b < 0x20 || b == 0x7F);
      }
      total += seen;
      controls += odd;
      i += utils::kTextBlock;
      continue;
    }
    if (const auto b = static_cast<unsigned char>(body[i]); b < 0x80) {
      ++i;
      if (utils::is_ascii_space(b))
        continue;
      ++total;
      controls += b < 0x20 || b == 0x7F;
      continue;
    }
    // The decoder moves `i` past the character; nothing else on this path advances the loop.
    const char32_t cp = utils::decode_utf8_at(body, i);
    if (utils::is_unicode_whitespace(cp))
      continue;
    ++total;
    if (cp == 0xFFFD)
      ++replacements;
    else if (is_control_character(cp))
      ++controls;
  }
  const std::uint64_t bad = controls + replacements;
  // Exactly half is still accepted: 5 bad of 10 pass, 6 of 10 are reported. An empty or blank body
  // has a total of 0 and passes.
  if (total == 0 || 2 * bad <= total)
    return std::nullopt;
  return fmt::format("Extracted text is mostly not text: {} of {} characters are control "
                     "characters ({}) or replacement characters ({})",
                     bad, total, controls, replacements);
}

void flag_non_text_output(ConvertFileResult& r) {
  // Partial and failed outcomes are left alone, so they keep their own reason and code.
  auto* ok = std::get_if<OutcomeSuccess>(&r.outcome);
  if (ok == nullptr)
    return;
  auto reason = non_text_reason(body_of(ok->markdown));
  if (!reason)
    return;
  r.conversion_issue = "low_signal_text";
  // The new value is fully built from the parts moved out of `ok` before the assignment destroys
  // the old alternative. After it `ok` dangles. The result's own markdown and sections stay
  // unchanged.
  r.outcome = OutcomePartial{std::move(ok->markdown), std::move(ok->warnings), std::move(*reason),
                             std::move(ok->page_accounting), ConversionErrorCode::CorruptDocument};
}

} // namespace vellumark::convert
