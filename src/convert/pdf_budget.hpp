#pragma once
// The PDF route held to a time and a memory budget. A document is converted in a child process:
// a file crafted to decompress without end (or to loop) costs that child its budget, never the
// application or the rest of a build.

#include "convert/types.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace vellumark::core {

struct ConversionBudget {
  std::chrono::milliseconds time{std::chrono::seconds(120)};
  // Address space the conversion may add to what the process already holds.
  std::uint64_t memory_bytes = std::uint64_t{320} << 20;
};

// The result of convert_pdf_file_to_result, or a failed result whose reason says which budget
// the conversion went past (or that it stopped on its own).
ConvertFileResult convert_pdf_file_within_budget(const std::filesystem::path& path,
                                                 const ConvertArgs& args,
                                                 const ConversionBudget& budget = {});

} // namespace vellumark::core
