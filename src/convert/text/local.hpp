#pragma once
// The text route: plain text, Markdown and Liquid taken over as they are; CSV and TSV as tables;
// code and log files in a fenced block tagged with their language.

#include "convert/types.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace vellumark::convert {

struct LocalConvertError {
  enum class Kind { UnsupportedExtension, Message };
  Kind kind = Kind::Message;
  std::string value; // the extension, or the message

  static LocalConvertError unsupported(std::string ext) {
    return {Kind::UnsupportedExtension, std::move(ext)};
  }
  static LocalConvertError message(std::string m) { return {Kind::Message, std::move(m)}; }
  std::string display() const;
};

std::expected<ConvertFileResult, LocalConvertError>
convert_local_file_to_result(const std::filesystem::path& path, const ConvertArgs& args);
// The same conversion of the file's bytes, read whole by the caller (a TSV file's table is still
// read from the file).
std::expected<ConvertFileResult, LocalConvertError>
convert_local_bytes_to_result(const std::filesystem::path& path, std::string bytes,
                              const ConvertArgs& args);

std::expected<std::string, LocalConvertError>
read_text_with_fallback(const std::filesystem::path& path);
std::expected<std::string, LocalConvertError> parse_csv(const std::filesystem::path& path,
                                                        std::string_view text);
std::expected<std::string, LocalConvertError> parse_tsv(const std::filesystem::path& path);
std::string tsv_normalized_to_markdown(std::string_view text);
std::string markdown_table_cell(std::string_view value);
// The text in a fenced code block tagged with the language; the fence is longer than any run of
// backticks in the text. Empty text gives an empty block.
std::string fenced_code_block(std::string_view text, std::string_view language);

} // namespace vellumark::convert