/*
 * Joins the version-3 export document from its sections, builds its index from a combined body and
 * checks finished documents. For the index, the body is cut at its declarations, the units are
 * measured on worker threads, and the readings are paired by position with the navigation entries.
 * Composing works on views of the caller's text, so a document can be joined in memory or written
 * piece by piece. Checking has a stateless scan that can run for several parts at once, and a
 * judging step that keeps the front matter's result from the first part it could parse.
 */
#include "export/document.hpp"

#include "convert/mail/email_attachment_issue.hpp"
#include "pack/output/navigation_summaries.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>

namespace vellumark::export_ {

namespace {

// The composer writes these headings and the checks search for the same bytes, blank line
// included, so the two sides change together.
constexpr std::string_view kContentHeading = "## Content\n\n";
constexpr std::string_view kAppendixHeading = "## Machine-Oriented Appendix\n\n";
constexpr std::string_view kHumanReadersHeading = "## For Human Readers\n\n";

// "^" is the start of the whole text only: a declaration elsewhere needs the blank line before.
const utils::Regex& embedded_declaration_regex() {
  // A match takes in the blank lines on both sides, so one blank line cannot serve two
  // declarations: after the first match, the next one needs a line-feed pair of its own. Fewer
  // than three digits do not match.
  static const utils::Regex re(R"((?:^|\n\n)\[id: (ctx_\d{3,})\]\n\n)");
  return re;
}

// Formats identifiers for an error message: ctx_001 and ctx_002 give ["ctx_001", "ctx_002"], and
// an empty list gives []. Nothing is escaped.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += fmt::format("\"{}\"", ids[i]);
  }
  return out + "]";
}

// Gives at most one error per entry, worded from the page counts when the issue concerns pages and
// both counts are known, and by the mail attachment helper otherwise.
std::vector<VellumarkIndexFieldErrorV3>
index_field_errors(const pack::ContextPackNavEntryV1& entry) {
  if (!entry.conversion_issue) {
    return {};
  }
  const std::string& issue = *entry.conversion_issue;
  const bool page_issue = issue == "pages_missing_text" || issue == "content_stream_decode_failure";
  if (page_issue && entry.page_count && entry.pages_extracted) {
    const std::uint64_t pages = *entry.page_count;
    const std::uint64_t extracted = *entry.pages_extracted;
    // The counts are unsigned, so a plain subtraction would wrap when more pages were extracted
    // than counted. With 10 pages, 7 extracted gives 3 missing, and 12 extracted gives 0.
    const std::uint64_t missing = extracted > pages ? 0 : pages - extracted;
    const std::string_view phrase = issue == "content_stream_decode_failure"
                                        ? "content-stream decode failure"
                                        : "no extractable text layer on those pages";
    return {{"pages_extracted",
             fmt::format("{} of {} pages produced no extractable text ({}); extracted content is "
                         "incomplete",
                         missing, pages, phrase)}};
  }
  // A page issue that lacks either count also ends here, as no "x of y pages" message can be made
  // for it.
  auto error = convert::attachment_conversion_issue_field_error(issue, entry.name);
  return {{std::move(error.field), std::move(error.message)}};
}

} // namespace

// Hands the content on as a span of one piece. The span points at the parameter itself, which
// lives until the inner call has built its string.
std::string compose_v3_export_document(std::string_view front_matter, std::string_view content,
                                       std::string_view appendix, std::string_view human_readers) {
  return compose_v3_export_document(front_matter, std::span<const std::string_view>(&content, 1),
                                    appendix, human_readers);
}

// The pieces stay usable only while the texts behind the arguments live. The array that `content`
// spans may go earlier, since its views are copied.
std::vector<std::string_view> v3_export_document_pieces(std::string_view front_matter,
                                                        std::span<const std::string_view> content,
                                                        std::string_view appendix,
                                                        std::string_view human_readers) {
  // The view is local but its literal lasts as long as the program, so the copies in the result
  // stay valid after the return.
  constexpr std::string_view kLineFeed = "\n";
  std::vector<std::string_view> out{front_matter, kContentHeading};
  // The Content section and the document end with a line feed; the headings end with one.
  char last = '\n';
  for (const auto piece : content) {
    out.push_back(piece);
    // An empty piece leaves `last` as it was: the pieces "abc" and "" still count as ending in "c"
    // and get the line feed.
    if (!piece.empty())
      last = piece.back();
  }
  if (last != '\n')
    out.push_back(kLineFeed);
  // The appendix gets no line feed of its own here, unlike the content, so it must bring one for
  // the human-readers heading to start on a new line.
  out.insert(out.end(), {kAppendixHeading, appendix, kHumanReadersHeading, human_readers});
  if (!human_readers.empty() && human_readers.back() != '\n')
    out.push_back(kLineFeed);
  return out;
}

std::string compose_v3_export_document(std::string_view front_matter,
                                       std::span<const std::string_view> content,
                                       std::string_view appendix, std::string_view human_readers) {
  const auto pieces = v3_export_document_pieces(front_matter, content, appendix, human_readers);
  // Sums the sizes first so the string is allocated once, however large the content is.
  std::size_t size = 0;
  for (const auto piece : pieces)
    size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto piece : pieces)
    out += piece;
  return out;
}

// An empty traversal list fails check_front_matter, so front matter filled from these lines needs
// at least one of them to stay.
std::vector<std::string> export_v3_traversal_lines() {
  return {
      "Start at vellumark_index to shortlist documents.",
      "Open the Content section only for chosen ctx_NNN ids; do not linear-scan.",
      "Index entries are navigational metadata; body text under ctx_NNN is authoritative.",
      "Prefer targeted retrieval: one document at a time.",
  };
}

// The text has no final line feed; v3_export_document_pieces adds it.
std::string export_v3_for_human_readers_body() {
  return "# Context File Overview\n"
         "\n"
         "This file contains structured context prepared for use with AI systems.\n"
         "\n"
         "It is organized into indexed sections that represent the full scope of the "
         "project\u2019s knowledge. Each section can be referenced independently or as part of "
         "the whole.\n"
         "\n"
         "Use this file by:\n"
         "\u2022 Providing it directly to an AI model as context\n"
         "\u2022 Referencing specific sections when asking questions\n"
         "\u2022 Combining it with additional prompts for more targeted outputs\n"
         "\n"
         "The structure is optimized for clarity, navigation, and reliable interpretation by "
         "language models.";
}

// Works in two passes: it first records where each declaration begins and ends, then cuts the text
// between them. Text before the first declaration belongs to no unit. In "[id:
// ctx_001]\n\nA\n\n[id: ctx_002]\n\nB" the declarations span 0 to 15 and 16 to 33, which leaves
// the units "A" and "B".
std::vector<EmbeddedUnit> ordered_ctx_embedded_units(std::string_view body, bool known_valid_utf8) {
  struct Found {
    std::size_t begin;
    std::size_t end;
    std::string_view id;
  };
  std::vector<Found> found;
  const auto& re = embedded_declaration_regex();
  std::size_t pos = 0;
  bool validated = known_valid_utf8;
  while (true) {
    // The regex makes the first search of a body not known to be valid (it checks it) and any
    // the fixed text cannot decide; a declaration found by its text opens with the blank line
    // before its bracket, or at the start.
    if (validated) {
      const auto fast =
          pack::find_ctx_declaration(body, pos, pack::CtxDeclarationOpening::BlankLine);
      if (!fast) {
        break;
      }
      if (!fast->undecided) {
        // `begin` takes in the blank line before the bracket, as a regex match does, so both ways
        // of searching leave the same text to the unit before.
        found.push_back({fast->bracket == 0 ? 0 : fast->bracket - 2, fast->end,
                         body.substr(fast->id_begin, fast->id_end - fast->id_begin)});
        pos = fast->end;
        continue;
      }
    }
    // An undecided fast search left `pos` alone, so the regex looks again from the same place and
    // nothing is skipped.
    const auto m = re.find(body, pos, validated);
    validated = true;
    if (!m) {
      break;
    }
    found.push_back({m->begin(), m->end(), *m->group(body, 1)});
    pos = m->end();
  }
  std::vector<EmbeddedUnit> units;
  units.reserve(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) {
    // A unit stops where the next declaration's blank line begins, so that blank line is not
    // counted in its text; the last unit runs to the end of the body.
    const std::size_t stop = k + 1 < found.size() ? found[k + 1].begin : body.size();
    units.push_back({std::string(found[k].id), body.substr(found[k].end, stop - found[k].end)});
  }
  return units;
}

std::vector<EmbeddedUnitReading> read_embedded_units(std::span<const EmbeddedUnit> units,
                                                     bool include_summaries) {
  // Called from several threads at once: it may read what it captures but must not change it.
  const auto reading_of = [&](const EmbeddedUnit& unit) {
    EmbeddedUnitReading out;
    out.ctx_id = unit.ctx_id;
    const auto [chars, lines] = pack::nav_embed_metrics_v1(unit.text);
    out.char_count = chars;
    out.line_count = lines;
    if (include_summaries) {
      out.summary = extract_llm_summary_after_marker(unit.text);
    }
    return out;
  };
  // Counting reads every byte once and each unit apart from the others: runs of units are
  // counted side by side and their readings taken in order.
  constexpr std::size_t kUnitsPerRun = 64;
  // Rounds up so a short last run is kept: 130 units give 193 / 64 = 3 runs, of 64, 64 and 2
  // units. No units give no runs.
  const std::size_t runs = (units.size() + kUnitsPerRun - 1) / kUnitsPerRun;
  std::vector<EmbeddedUnitReading> out;
  out.reserve(units.size());
  utils::ordered_map(
      runs, utils::file_work_threads(),
      [&](std::size_t run) {
        std::vector<EmbeddedUnitReading> readings;
        const std::size_t end = std::min(units.size(), (run + 1) * kUnitsPerRun);
        for (std::size_t k = run * kUnitsPerRun; k < end; ++k) {
          readings.push_back(reading_of(units[k]));
        }
        return readings;
      },
      [&](std::size_t, std::vector<EmbeddedUnitReading> readings) {
        // Only this step touches `out`; the workers fill vectors of their own. Appending the runs
        // in order keeps reading k matched to unit k, which index_entries_from_readings depends
        // on.
        std::move(readings.begin(), readings.end(), std::back_inserter(out));
        return true;
      });
  return out;
}

std::expected<std::vector<VellumarkIndexEntryV3>, std::string>
index_entries_from_readings(const pack::ContextPackNavigationV1& navigation,
                            std::vector<EmbeddedUnitReading> readings) {
  // The counts are compared first because the loops below index both lists with the same k.
  if (readings.size() != navigation.entries.size()) {
    return std::unexpected(fmt::format("combined body has {} ctx sections but navigation has {} "
                                       "entries",
                                       readings.size(), navigation.entries.size()));
  }
  // All identifiers are compared before an entry is built, so a shifted or reordered pack gives an
  // error and not an index that joins one document's counts to another's name.
  for (std::size_t k = 0; k < readings.size(); ++k) {
    if (readings[k].ctx_id != navigation.entries[k].ctx_id) {
      return std::unexpected(fmt::format("ctx id mismatch: combined has {} where navigation "
                                         "expects {}",
                                         readings[k].ctx_id, navigation.entries[k].ctx_id));
    }
  }
  std::vector<VellumarkIndexEntryV3> out;
  out.reserve(readings.size());
  for (std::size_t k = 0; k < readings.size(); ++k) {
    const pack::ContextPackNavEntryV1& nav = navigation.entries[k];
    VellumarkIndexEntryV3 entry;
    entry.id = nav.ctx_id;
    entry.name = nav.name;
    entry.type = nav.doc_type;
    entry.source = nav.source;
    // The counts and the summary come from the text as it stands in the body; the rest of the
    // entry comes from the navigation.
    entry.char_count = readings[k].char_count;
    entry.line_count = readings[k].line_count;
    entry.summary = std::move(readings[k].summary);
    entry.page_count = nav.page_count;
    entry.pages_extracted = nav.pages_extracted;
    entry.field_errors = index_field_errors(nav);
    entry.parent_ctx_id = nav.parent_ctx_id;
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<VellumarkIndexEntryV3>, std::string>
build_vellumark_index_entries_v3(const pack::ContextPackNavigationV1& navigation,
                                 std::string_view combined_body, bool include_summaries,
                                 bool known_valid_utf8) {
  // The units view `combined_body`, which must outlive both steps. A body that is not valid UTF-8
  // yields no units, so it shows up as a count mismatch unless the navigation is empty too; two
  // empty sides give an empty index.
  const auto units = ordered_ctx_embedded_units(combined_body, known_valid_utf8);
  return index_entries_from_readings(navigation, read_embedded_units(units, include_summaries));
}

std::optional<std::string> extract_llm_summary_after_marker(std::string_view text) {
  // Searches from the end because the document's own text may hold the same marker; whatever comes
  // before the last one stays part of the document.
  const std::size_t at = text.rfind(kAiSummaryMarker);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view summary = utils::trim(text.substr(at + kAiSummaryMarker.size()));
  if (summary.empty()) {
    return std::nullopt;
  }
  return std::string(summary);
}

std::int32_t token_estimate_from_text_chunk(std::string_view text) {
  std::uint64_t chars = 0;
  // The loop has no step of its own: decode_utf8_at moves `i` past the character it reads.
  for (std::size_t i = 0; i < text.size();) {
    if (!utils::is_unicode_whitespace(utils::decode_utf8_at(text, i))) {
      ++chars;
    }
  }
  // Adding 3 rounds the division up: 5 characters give 8 / 4 = 2. Text that is empty or all white
  // space gives 0, which the clamp raises to 1.
  const std::uint64_t estimate = (chars + 3) / 4;
  constexpr std::uint64_t max = std::numeric_limits<std::int32_t>::max();
  // Clamped while still 64 bits wide, so a huge text ends at the maximum and does not overflow in
  // the cast.
  return static_cast<std::int32_t>(std::clamp<std::uint64_t>(estimate, 1, max));
}

std::expected<std::vector<std::string>, std::string>
collect_ctx_ids_in_export_v3_content_body(std::string_view body, bool known_valid_utf8) {
  if (!body.starts_with(kContentHeading)) {
    return std::unexpected("markdown body must start with ## Content");
  }
  std::string_view section = body.substr(kContentHeading.size());
  // The human-readers heading ends the section only when there is no appendix heading, and with
  // neither the section runs to the end. A missing heading is no error here; check_body reports it
  // from the reading's flags.
  std::size_t cut = section.find(kAppendixHeading);
  if (cut == std::string_view::npos) {
    cut = section.find(kHumanReadersHeading);
  }
  if (cut != std::string_view::npos) {
    section = section.substr(0, cut);
  }
  return pack::collect_ctx_declaration_ids_in_order(section, known_valid_utf8);
}

bool content_ids_are_contiguous_subslice(const std::vector<std::string>& index_ids,
                                         const std::vector<std::string>& content_ids) {
  // Must come before the search: with an empty index, std::search returns the end even for an
  // empty pattern, and a part without declarations would be refused.
  if (content_ids.empty()) {
    return true;
  }
  if (content_ids.size() > index_ids.size()) {
    return false;
  }
  // The identifiers must be neighbours in the index, not merely in order: against 001, 002, 003,
  // 004 the part 002, 003 passes and 002, 004 does not.
  return std::search(index_ids.begin(), index_ids.end(), content_ids.begin(), content_ids.end()) !=
         index_ids.end();
}

namespace {

// The checks that read the front matter alone, and the index identifiers for the body checks.
std::expected<void, std::string> check_front_matter(const ExportV3Frontmatter& fm,
                                                    std::vector<std::string>& index_ids) {
  const VellumarkMetadataV3& meta = fm.vellumark;
  if (meta.schema_version != "v3") {
    return std::unexpected("expected schema_version v3, got " + meta.schema_version);
  }
  const std::pair<std::string_view, std::string_view> required[] = {
      {meta.project_name, "vellumark.project_name"},
      {meta.context_pack_id, "vellumark.context_pack_id"},
      {meta.generated_at, "vellumark.generated_at"},
      {fm.vellumark_instructions.purpose, "vellumark_instructions.purpose"},
  };
  for (const auto& [value, name] : required) {
    // Trimmed first, so a value of white space alone counts as missing.
    if (utils::trim(value).empty()) {
      return std::unexpected(fmt::format("{} must be non-empty", name));
    }
  }
  if (fm.vellumark_instructions.traversal.empty()) {
    return std::unexpected("vellumark_instructions.traversal must be non-empty");
  }
  index_ids.reserve(fm.vellumark_index.size());
  // Holds views of the entries' identifiers, which stay put while the loop runs; the copies in
  // `index_ids` are what outlives the front matter.
  std::set<std::string_view> seen;
  for (const auto& entry : fm.vellumark_index) {
    if (!seen.insert(entry.id).second) {
      return std::unexpected(fmt::format("duplicate id {} in vellumark_index", entry.id));
    }
    index_ids.push_back(entry.id);
  }
  return {};
}

std::expected<void, std::string> check_body(const std::vector<std::string>& index_ids,
                                            const ExportV3PartValidator::Reading& reading) {
  const auto& content_ids = reading.content_ids;
  if (!content_ids) {
    return std::unexpected(content_ids.error());
  }
  // The slice check would refuse this case too; testing it first gives a message that names the
  // cause.
  if (!content_ids->empty() && index_ids.empty()) {
    return std::unexpected("Content has ctx ids but vellumark_index is empty");
  }
  if (!content_ids_are_contiguous_subslice(index_ids, *content_ids)) {
    return std::unexpected(fmt::format("Content ctx ids are not an in-order slice of "
                                       "vellumark_index: content={} index={}",
                                       quoted_list(*content_ids), quoted_list(index_ids)));
  }
  if (!reading.has_appendix) {
    return std::unexpected("missing ## Machine-Oriented Appendix section");
  }
  if (!reading.has_human_readers) {
    return std::unexpected("missing ## For Human Readers section");
  }
  return {};
}

} // namespace

// Uses a new validator each time, so this document's own front matter is always parsed. The parts
// of one export should share one validator instead.
std::expected<void, std::string> validate_export_v3_document(std::string_view document) {
  return ExportV3PartValidator().check(document);
}

// Touches no member, so parts can be read on several threads. Failures are kept in the reading for
// `judge` to report.
ExportV3PartValidator::Reading ExportV3PartValidator::read(std::string_view document,
                                                           bool content_known_valid_utf8) {
  Reading reading;
  auto split = split_v3_frontmatter_yaml_and_body(document);
  if (!split) {
    // The other fields keep their defaults here; `judge` looks at `yaml` first and returns before
    // it reaches them.
    reading.yaml = std::unexpected(std::move(split.error()));
    return reading;
  }
  const auto [yaml, body] = *split;
  // The split returns views into `document`, so the distance between the two pointers is the
  // offset.
  reading.yaml = std::pair{static_cast<std::size_t>(yaml.data() - document.data()), yaml.size()};
  reading.content_ids = collect_ctx_ids_in_export_v3_content_body(body, content_known_valid_utf8);
  reading.has_appendix = body.find(kAppendixHeading) != std::string_view::npos;
  reading.has_human_readers = body.find(kHumanReadersHeading) != std::string_view::npos;
  return reading;
}

// The document is the front matter, the Content heading, `content` with a line feed when it
// lacks one, and the appendix and human-readers sections, whose headings start with "## " and
// end with a blank line: neither heading can be found across the end of `content` (no heading
// ends as it begins, and a line feed added after `content` is never followed by a second one),
// so the section the Content identifiers are read from ends where the first appendix heading
// inside `content` begins, or with it, and both headings are there.
std::optional<ExportV3PartValidator::Reading>
ExportV3PartValidator::read_composed(std::string_view front_matter, std::string_view content,
                                     bool content_known_valid_utf8) {
  auto split = split_v3_frontmatter_yaml_and_body(front_matter);
  // Text left after the closing line means the split fell inside the front matter, so the caller
  // has to read the whole document.
  if (!split || !split->second.empty())
    return std::nullopt;
  Reading reading;
  const std::string_view yaml = split->first;
  reading.yaml =
      std::pair{static_cast<std::size_t>(yaml.data() - front_matter.data()), yaml.size()};
  std::string_view section = content.substr(0, content.find(kAppendixHeading));
  // Declared outside the branch because `section` may view it until the identifiers are collected.
  std::string with_line_feed;
  // Copies the content only when composing would add a line feed to it and no appendix heading
  // cuts the section short, so the scan sees the same bytes as in the full document.
  if (section.size() == content.size() && !content.empty() && !content.ends_with('\n')) {
    with_line_feed.reserve(content.size() + 1);
    with_line_feed.append(content).push_back('\n');
    section = with_line_feed;
  }
  reading.content_ids =
      pack::collect_ctx_declaration_ids_in_order(section, content_known_valid_utf8);
  reading.has_appendix = true;
  reading.has_human_readers = true;
  return reading;
}

// Front matter that does not parse is left unread, so the next part reads (and reports) it again.
std::expected<void, std::string> ExportV3PartValidator::take_front_matter(std::string_view yaml) {
  // The front matter holds the whole index: a long one is read in pieces side by side.
  auto fm =
      parse_export_v3_frontmatter_yaml_side_by_side(yaml, std::min(4u, utils::file_work_threads()));
  if (!fm) {
    return std::unexpected(std::move(fm.error()));
  }
  Front front;
  // A failed check is stored as well, so later parts get the same error without another parse. The
  // identifiers are copied out because `fm` ends with this call.
  front.checked = check_front_matter(*fm, front.index_ids);
  front_ = std::move(front);
  return {};
}

// Changes the validator, so readings are judged one at a time. `document` must hold the front
// matter at the reading's offsets; it is used only until a front matter has been parsed.
std::expected<void, std::string> ExportV3PartValidator::judge(std::string_view document,
                                                              const Reading& reading) {
  if (!reading.yaml) {
    return std::unexpected(reading.yaml.error());
  }
  if (!front_) {
    auto taken = take_front_matter(document.substr(reading.yaml->first, reading.yaml->second));
    if (!taken) {
      return taken;
    }
  }
  // Comes before the body check because a failed front matter may have left `index_ids` empty or
  // partly filled.
  if (!front_->checked) {
    return front_->checked;
  }
  return check_body(front_->index_ids, reading);
}

std::expected<void, std::string> ExportV3PartValidator::check(std::string_view document) {
  return judge(document, read(document));
}

} // namespace vellumark::export_
