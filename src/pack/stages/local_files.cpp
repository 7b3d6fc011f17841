/*
 * Converts one local file to Markdown, cleans up converted text, and decides which local entries
 * of a pack are the same file. A conversion picks its converter by file name, lets the content
 * overrule a name that promises text, and runs either in this process or within the conversion
 * budget; a summary may then be appended. Callers pass the result through the post-processing
 * step, which falls back to the unchanged text whenever its own check fails. Deduplication turns
 * each entry into a canonical key and keeps one entry per key, the newest file first.
 */
#include "pack/stages/local_files.hpp"

#include "convert/content_sniff.hpp"
#include "convert/office/docx.hpp"
#include "convert/office/xlsx.hpp"
#include "convert/parsing.hpp"
#include "convert/pdf/pdf.hpp"
#include "convert/sandbox/conversion_budget.hpp"
#include "convert/summary/local_ai.hpp"
#include "convert/text/local.hpp"
#include "convert/web/epub.hpp"
#include "convert/web/html.hpp"
#include "convert/web/xml.hpp"
#include "pack/build_state.hpp"
#include "pack/output/content_integrity.hpp"
#include "sources/path_privacy.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) {
  return utils::debug_quote(path.string());
}

// Turns a converter's typed error into the plain text the conversion closure returns; the error
// type only needs a display(). The PDF, DOCX, XLSX and EPUB converters are returned directly and
// do not pass through here.
template <class Error>
std::expected<convert::ConvertFileResult, std::string>
routed(std::expected<convert::ConvertFileResult, Error> result, std::string_view what,
       const fs::path& path) {
  if (!result) {
    return std::unexpected(fmt::format("[vellumark] Inhouse {} conversion failed for {}: {}", what,
                                       quoted(path), result.error().display()));
  }
  return std::move(*result);
}

} // namespace

// Tells a caller whether bytes it has already read can be of use to the conversion. It mirrors the
// test in the core function, which drops such bytes as soon as the conversion goes to the budgeted
// path.
bool converts_from_bytes(const fs::path& path) {
  return convert::classify_local_route(path) == convert::LocalRoute::Text &&
         !convert::converts_within_budget(path);
}

// Refuses what it cannot do, settles the route, then converts. Only a file name without a known
// route gives FailureKind::Unsupported; the other failures, refused anonymization included, are
// FailureKind::Other.
std::expected<convert::ConvertFileResult, utils::Failure> convert_local_file_inhouse_primary_core(
    const fs::path& path, std::string_view profile, const std::optional<std::string>& file_id,
    const std::optional<std::string>& author_id, bool anonymize,
    std::span<const store::AnonymizationRule> rules, std::optional<std::uint32_t> file_version,
    const std::optional<std::string>& content_hash, bool held_to_budget,
    std::optional<std::string> content) {
  const auto failure = [](utils::FailureKind kind, std::string text) {
    return std::unexpected(utils::Failure{kind, std::move(text)});
  };
  // Rules alone are enough to refuse, even with anonymize false, so text is not returned as if
  // they had been applied.
  if (anonymize || !rules.empty())
    return failure(utils::FailureKind::Other,
                   "anonymization_not_supported_in_inhouse_only: " + quoted(path));

  const convert::ConvertArgs args{std::string(profile), file_id, author_id, file_version,
                                  content_hash};
  // The name is judged before any content is read, so an unsupported file is turned away without
  // being opened here.
  const convert::LocalRoute named = convert::classify_local_route(path);
  if (named == convert::LocalRoute::Unsupported)
    return failure(utils::FailureKind::Unsupported,
                   "unsupported_file_type_in_inhouse_only: " + quoted(path));
  // A name that promises text is checked against the content: a PDF goes to the PDF reader, and
  // bytes that are no text fail with that reason instead of filling the pack.
  convert::LocalRoute route = named;
  if (named == convert::LocalRoute::Text || named == convert::LocalRoute::Html ||
      named == convert::LocalRoute::Xml) {
    // Uses the caller's bytes when there are any, which saves reading the file again.
    auto sniffed = content ? convert::sniff_content(*content) : convert::sniff_file_content(path);
    if (sniffed.not_text)
      return failure(utils::FailureKind::Other, std::move(*sniffed.not_text));
    if (sniffed.route)
      route = *sniffed.route;
  }
  // A file whose content changed its route joins the budgeted ones: a "notes.txt" recognised as a
  // PDF has named Text and route Pdf, so it goes there even if its name alone would not send it.
  const bool in_child = held_to_budget || route != named || convert::converts_within_budget(path);
  // Bytes read by the caller serve a conversion in this process, which runs once.
  if (in_child)
    content.reset();
  // Captures by reference, so it must run before this function returns, as both calls below do.
  const convert::Conversion convert =
      [&]() -> std::expected<convert::ConvertFileResult, std::string> {
    switch (route) {
    case convert::LocalRoute::Text:
      if (content)
        return routed(
            convert::convert_local_bytes_to_result(path, std::exchange(*content, {}), args),
            "local", path);
      return routed(convert::convert_local_file_to_result(path, args), "local", path);
    case convert::LocalRoute::Html:
      return routed(convert::convert_html_file_to_result(path, args), "HTML", path);
    case convert::LocalRoute::Xml:
      return routed(convert::convert_xml_file_to_result(path, args), "XML", path);
    case convert::LocalRoute::Pdf:
      return convert::convert_pdf_file_to_result(path, args);
    case convert::LocalRoute::Docx:
      return convert::convert_docx_file_to_result(path, args);
    case convert::LocalRoute::Xlsx:
      return convert::convert_xlsx_file_to_result(path, args);
    // EPUB is the remaining route, since Unsupported by name has already returned. A route added
    // to the enum needs its own case, or it ends up in the EPUB converter.
    default:
      return convert::convert_epub_file_to_result(path, args);
    }
  };
  auto result = in_child ? convert::convert_within_budget(route, path, args, convert) : convert();
  if (!result)
    return failure(utils::FailureKind::Other, std::move(result.error()));
  // Each converter has already judged whether its output is text.
  inhouse_primary_invocations().fetch_add(1, std::memory_order_relaxed);
  return std::move(*result);
}

// Adds the optional summary on top of the core conversion. The summary becomes part of the
// markdown, so whatever a caller does to the text later, post-processing included, covers it too.
std::expected<convert::ConvertFileResult, utils::Failure>
convert_local_file_inhouse_primary(const LocalConversionRequest& r,
                                   std::optional<std::string> content) {
  auto result = convert_local_file_inhouse_primary_core(
      r.path, r.profile, r.file_id, r.author_id, r.anonymize, r.rules, r.file_version,
      r.content_hash, r.held_to_budget, std::move(content));
  if (!result)
    return result;
  // No summary is not a failure: the markdown then stays as converted, without the marker.
  if (auto summary =
          convert::maybe_generate_summary(result->markdown, r.enable_summaries, r.use_local_ai)) {
    result->markdown += kAiSummaryMarker;
    result->markdown += *summary;
  }
  return result;
}

// Drops only the four characters "---\n" and keeps the heading, so the text starts with "#
// Vellumark Generated Document". A rule in first place could be taken for the start of YAML front
// matter. Other text is returned unchanged.
std::string strip_generated_header_rule(std::string body) {
  constexpr std::string_view kGeneratedHeaderWithRule = "---\n# Vellumark Generated Document";
  if (body.starts_with(kGeneratedHeaderWithRule))
    body.erase(0, 4);
  return body;
}

// Unset means on, but a value that is set must be one of the listed words: " Yes " turns it on,
// while "0", "maybe" and an empty string turn it off.
bool parse_postprocess_switch(const std::optional<std::string>& value) {
  if (!value)
    return true;
  const std::string v = utils::ascii_lower(utils::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

bool text_postprocessing_enabled() {
  // Read once per process, on first use; the language makes this initialisation thread-safe.
  // Changing the variable afterwards has no effect.
  static const bool enabled = [] {
    const char* raw = std::getenv("KILNAR_POSTPROCESS_TEXT");
    // A value that is not valid UTF-8 is treated like an unset one, so the switch stays on.
    if (raw == nullptr || !utils::is_valid_utf8(raw))
      return true;
    return parse_postprocess_switch(std::string(raw));
  }();
  return enabled;
}

// Returns the normalized text only if it is not blank and keeps the skeleton of the original. When
// the switch is off or either check fails, the input comes back unchanged, so clean-up cannot cost
// a document its content.
std::string apply_text_postprocessing(const fs::path& path, std::string_view text) {
  if (!text_postprocessing_enabled())
    return std::string(text);
  std::string normalized = normalize_markdown_integrity(text);
  if (utils::trim(normalized).empty()) {
    utils::log_warn("postprocess", fmt::format("Normalized markdown for {} was empty, keeping "
                                               "original output",
                                               quoted(path)));
    return std::string(text);
  }
  // The text was normalized just above: only its skeleton is left to check.
  if (auto violation = normalization_skeleton_violation(text, normalized)) {
    log_normalization_failure(path, text, normalized, *violation);
    return std::string(text);
  }
  return normalized;
}

// Only reports; falling back to the original text is up to the caller. The second message appears
// only if the comparison of the two texts has something to say.
void log_normalization_failure(const fs::path& path, std::string_view before,
                               std::string_view after, std::string_view violation) {
  utils::log_error("integrity", fmt::format("normalization invariant failed for {}: {}",
                                            quoted(path), violation));
  // The message names its own area.
  if (auto skeleton = optional_skeleton_mismatch_message(before, after))
    utils::log_raw("[WARN] " + *skeleton);
}

std::optional<std::string> canonical_uri_for_local_pack_dedup(std::string_view item) {
  constexpr std::string_view kFile = "file://";
  const bool file_form = item.starts_with(kFile);
  if (!file_form && item.find("://") != std::string_view::npos)
    return std::nullopt;
  if (file_form)
    item.remove_prefix(kFile.size());
  const auto canonical = sources::canonical_local_path(fs::path(std::string(item)));
  if (!canonical)
    return std::nullopt;
  return "file://" + utils::lossy_utf8(canonical->string());
}

std::optional<std::uint64_t> mtime_ms_for_source_path(std::string_view item) {
  if (item.starts_with("file://"))
    item.remove_prefix(7);
  struct stat st {};
  // Times before 1970 are refused because a negative count would wrap to a huge value in the
  // unsigned cast.
  if (::stat(std::string(item).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
    return std::nullopt;
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12000 + 345 = 12345.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Returns the indexes to keep, ordered by entry path. Entries without a key all stay; of those
// sharing a key one stays. keys must run parallel to entries, with keys[i] belonging to
// entries[i], and it owns the text that the map's views point to.
std::vector<std::size_t>
dedupe_local_file_indexes_for_pack(const std::vector<PackEntry>& entries,
                                   const std::vector<std::optional<std::string>>& keys) {
  std::map<std::string_view, std::size_t> winner;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!keys[i])
      continue;
    auto [it, inserted] = winner.emplace(*keys[i], i);
    if (inserted)
      continue;
    const auto& current = entries[it->second];
    // An unreadable time counts as 0, so such an entry loses to one with a later time. Times are
    // read only when two entries collide.
    const auto mine = mtime_ms_for_source_path(entries[i].first).value_or(0);
    const auto theirs = mtime_ms_for_source_path(current.first).value_or(0);
    // The newer file wins and a tie goes to the smaller path, so the choice does not depend on
    // input order: with equal times, "a.txt" beats "b.txt" whichever comes first.
    if (mine > theirs || (mine == theirs && entries[i].first < current.first))
      it->second = i;
  }

  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!keys[i] || winner.at(*keys[i]) == i)
      kept.push_back(i);
  }
  // Stable, so entries with the same path that were both kept, having no key, stay in their input
  // order.
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].first < entries[b].first;
  });
  return kept;
}

std::vector<PackEntry> dedupe_local_file_paths_for_pack(const std::vector<PackEntry>& entries) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries)
    keys.push_back(canonical_uri_for_local_pack_dedup(e.first));
  std::vector<PackEntry> kept;
  for (const std::size_t i : dedupe_local_file_indexes_for_pack(entries, keys))
    kept.push_back(entries[i]);
  return kept;
}

// Falls back step by step: the canonical path, else the path joined to the working directory, else
// the path as given. A missing "a/b.txt" under "/w" becomes "/w/a/b.txt", with links and dots left
// unresolved.
std::string local_path_text(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    resolved = path;
    if (!path.is_absolute()) {
      // Reuses ec, which a successful call clears, so the test below concerns this call and not
      // the failed canonical one.
      const fs::path cwd = fs::current_path(ec);
      if (!ec)
        resolved = cwd / path;
    }
  }
  return utils::lossy_utf8(resolved.string());
}

// Gives the path's text and, if the caller passes a pointer, whether that text is exactly the
// resolved path. The fallback reports false even when local_path_text manages to resolve the path.
std::string LocalPathTexts::operator()(const fs::path& path, bool* canonical) {
  if (auto resolved = paths_.resolve(path)) {
    std::string text = utils::lossy_utf8(resolved->native());
    // Equal only if the UTF-8 conversion replaced nothing; a name with invalid bytes yields text
    // that no longer names the file, so it is not reported as canonical.
    if (canonical != nullptr)
      *canonical = text == resolved->native();
    return text;
  }
  if (canonical != nullptr)
    *canonical = false;
  return local_path_text(path);
}

} // namespace vellumark::pack
