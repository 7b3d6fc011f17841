#pragma once
// What every file converter returns, and the rules all of them share: the single-section rule,
// the failure body, and how status and error codes are written.

#include "utils/failure.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellumark::convert {

enum class ConversionStatus { Success = 0, Partial = 1, Failed = 2 };

enum class ConversionErrorCode {
  UnsupportedFileType = 0,
  PdfExtractionFailed = 1,
  EmptyTextLayer = 2,
  CorruptDocument = 3,
  DynamicJsRenderRequired = 4,
  NetworkError = 5,
  Unknown = 6,
};

std::string_view to_string(ConversionStatus s);       // "success"
std::string_view to_string(ConversionErrorCode c);    // "corrupt_document"
std::string_view display_name(ConversionErrorCode c); // "CorruptDocument"
std::expected<ConversionStatus, std::string> parse_conversion_status(std::string_view s);
std::expected<ConversionErrorCode, std::string> parse_conversion_error_code(std::string_view s);

// What one page of a PDF produced.
struct PdfPageYield {
  std::uint64_t non_whitespace_chars = 0; // of the page's plain text
  std::uint64_t content_bytes = 0;        // stored length of its content streams
  std::uint32_t page_number = 0;
  bool indirect_filter = false; // a content stream names its filter by reference
  bool decode_failure = false;  // a content stream did not decode, or decoded to nothing

  // More than 15 non-white-space characters.
  bool has_text() const { return non_whitespace_chars > 15; }
};

// The per-page text yield of one PDF.
struct PdfPageAccounting {
  std::vector<PdfPageYield> pages;
  std::uint64_t total_pages = 0;
  std::uint64_t repaired_streams = 0;

  // "content_stream_decode_failure" or "pages_missing_text" when too many pages gave no text.
  std::optional<std::string> extraction_issue() const;
};

struct OutcomeSuccess {
  std::string markdown;
  std::vector<std::string> warnings;
  std::optional<PdfPageAccounting> page_accounting;
};
struct OutcomePartial {
  std::string markdown;
  std::vector<std::string> warnings;
  std::string reason;
  std::optional<PdfPageAccounting> page_accounting;
  ConversionErrorCode code = ConversionErrorCode::Unknown;
};
struct OutcomeFailed {
  std::string reason;
  std::vector<std::string> warnings;
  ConversionErrorCode code = ConversionErrorCode::Unknown;
};

// The variant index is the ConversionStatus.
using ConversionOutcome = std::variant<OutcomeSuccess, OutcomePartial, OutcomeFailed>;

struct DaemonSection {
  std::string section_id;
  std::string file_id;
  std::string author_id;
  std::string section_hash;
  std::optional<std::uint32_t> file_version;
  std::uint32_t section_index = 0;
  std::uint32_t char_start = 0;
  std::uint32_t char_end = 0;
  std::uint32_t token_estimate = 0;
};

struct RedactionEntry {
  std::string original_value;
  std::string replacement_value;
  std::string rule_id;
  std::int32_t offset = 0;
};

struct ConvertFileResult {
  std::string markdown;
  std::vector<DaemonSection> sections;
  std::vector<RedactionEntry> redactions;
  std::optional<std::string> conversion_issue;
  // What the issue reports, for the code that decides on it (the issue is stored as it reads).
  utils::FailureKind issue_kind = utils::FailureKind::Other;
  ConversionOutcome outcome;
};

// The arguments every file converter takes after the path.
struct ConvertArgs {
  std::string profile = "llm_body";
  std::optional<std::string> file_id;
  std::optional<std::string> author_id;
  std::optional<std::uint32_t> file_version;
  std::optional<std::string> content_hash;
};

inline constexpr std::string_view kProfileBody = "llm_body";
inline bool is_body_profile(std::string_view profile) {
  return profile == kProfileBody;
}

ConversionStatus status_of(const ConvertFileResult& r);
ConversionStatus status_of(const ConversionOutcome& o);
std::optional<ConversionErrorCode> error_code_of(const ConversionOutcome& o);

// Writes "status" and "error_code" (null when absent) into `out`.
void write_status_fields(const ConversionOutcome& o, nlohmann::ordered_json& out,
                         std::string_view status_key = "status",
                         std::string_view code_key = "error_code");

// Words of `text` (runs of non-white-space) / 0.75, rounded up, saturating at 32 bits.
std::uint32_t token_estimate(std::string_view text);

std::vector<DaemonSection> build_single_section(const std::optional<std::string>& file_id,
                                                const std::optional<std::string>& author_id,
                                                std::optional<std::uint32_t> file_version,
                                                const std::optional<std::string>& content_hash,
                                                std::string_view text);
inline std::vector<DaemonSection> build_single_section(const ConvertArgs& a,
                                                       std::string_view text) {
  return build_single_section(a.file_id, a.author_id, a.file_version, a.content_hash, text);
}

// "# Conversion Failed" body. `default_name` stands in when the file name is not UTF-8.
std::string failure_body(const std::filesystem::path& path, ConversionErrorCode code,
                         std::string_view reason, std::string_view default_name = "unknown");

// A success result carrying `markdown` and its single section.
ConvertFileResult success_result(std::string markdown, const ConvertArgs& args,
                                 std::optional<std::string> issue = std::nullopt,
                                 std::vector<std::string> warnings = {},
                                 std::optional<PdfPageAccounting> accounting = std::nullopt);

// Why a converted body is mostly not text: more than half of its non-white-space characters
// are control characters or U+FFFD replacement characters (a wrong encoding, a font without a
// character map, binary data). Nothing for ordinary text and for an empty body.
std::optional<std::string> non_text_reason(std::string_view body);

// A success whose body (the document after its front matter) is mostly not text becomes
// partial, "low_signal_text", with that reason. The text is kept as it is.
void flag_non_text_output(ConvertFileResult& r);

} // namespace vellumark::convert