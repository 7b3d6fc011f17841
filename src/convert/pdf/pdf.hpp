#pragma once
// The PDF route: one PDF file to Markdown with front matter and a conversion result carrying
// the per-page text yield. Every file, readable or not, gives a complete result.

#include "convert/types.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::convert {

ConvertFileResult convert_pdf_file_to_result(const std::filesystem::path& path,
                                             const ConvertArgs& args);

// Body alone for "llm_body"; otherwise front matter, then "# {title}" unless the body already
// starts with a level-one heading.
std::string render_pdf_markdown(std::string_view profile, std::string_view title,
                                std::string_view file_name, const std::filesystem::path& path,
                                std::string_view body);

} // namespace vellumark::convert