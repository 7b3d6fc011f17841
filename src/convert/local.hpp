#pragma once
// The text route: plain text, Markdown and Liquid taken over as they are; CSV and TSV as tables.

#include "convert/types.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace vellumark::core {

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

std::expected<std::string, LocalConvertError>
read_text_with_fallback(const std::filesystem::path& path);
std::expected<std::string, LocalConvertError> parse_csv(const std::filesystem::path& path,
                                                        std::string_view text);
std::expected<std::string, LocalConvertError> parse_tsv(const std::filesystem::path& path);
std::string tsv_normalized_to_markdown(std::string_view text);
std::string markdown_table_cell(std::string_view value);

} // namespace vellumark::core
