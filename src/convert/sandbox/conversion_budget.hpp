#pragma once
// Conversions held to a time and a memory budget. A document whose cost can grow far beyond its
// size (a container or compressed stream crafted to inflate without end, a page that loops, a
// large table) is converted in a child process: past either budget it costs that child, never
// the application or the rest of a build.

#include "convert/parsing.hpp"
#include "convert/types.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vellumark::convert {

struct ConversionBudget {
  std::chrono::milliseconds time{std::chrono::seconds(120)};
  // Memory the conversion may add to what the process already holds.
  std::uint64_t memory_bytes = std::uint64_t{320} << 20;
};

// The budget conversions are held to when none is given. The build's tests lower it.
ConversionBudget default_conversion_budget();
void set_default_conversion_budget(const ConversionBudget& budget);

// Whether the conversion of `path` is held within the budget: every PDF,
// DOCX, XLSX and EPUB, whose compressed parts can inflate without end; every CSV and TSV file,
// whose rows are each made as wide as the widest; every HTML and XML file, whose trees cost many
// times their size. Plain text always converts in the calling process: its cost is one
// pass over at most the 200 MiB a file may have, which the build holds to under 500 MB, while a
// child's 320 MB could not hold the largest file it must convert.
bool converts_within_budget(const std::filesystem::path& path);

// Set while the person has asked the running build to stop: a conversion running in a child ends
// at once (its child is killed) with a failed result whose issue is "conversion_cancelled".
std::atomic<bool>& conversions_cancelled();

// A conversion as the caller runs it in its own process: the result, or the error text.
using Conversion = std::function<std::expected<ConvertFileResult, std::string>()>;

// Runs `convert` in a child process held to `budget` and returns what it returned. Past a
// budget the result is a failed one for `path` whose issue is "{kind}_time_budget_exceeded" (its
// issue_kind OverTime) or "{kind}_memory_budget_exceeded" ({kind} "pdf", "docx", "xlsx", "epub",
// "html", "xml", "csv", "tsv" or "text", after `route` and the extension) and whose reason names
// the budget. Up to four children run at once, each with a quarter of the memory budget; one that
// needs more is run again alone with the whole budget, in the time its item has left.
std::expected<ConvertFileResult, std::string>
convert_within_budget(LocalRoute route, const std::filesystem::path& path, const ConvertArgs& args,
                      const Conversion& convert,
                      const ConversionBudget& budget = default_conversion_budget());

} // namespace vellumark::convert