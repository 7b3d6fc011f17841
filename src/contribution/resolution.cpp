/*
 * Credits an answer to the authors of a pack in two stages. Identifiers found in the response win
 * outright, and their sections' token estimates are added up per author. Otherwise the section
 * texts and the answer are normalised and matched through AnswerIndex, interval subtraction lets
 * an answer character count for one section at most, and the answer's tokens are shared out by
 * matched length. Both stages sum into a map keyed by author, which also fixes the order of the
 * contributors.
 */
#include "contribution/resolution.hpp"

#include "contribution/answer_index.hpp"
#include "contribution/section_texts.hpp"
#include "pack/output/contribution_manifest.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

namespace vellumark::contribution {

namespace fs = std::filesystem;

namespace {

// Wide enough for the product of two 64-bit counts, so multiplying before dividing cannot
// overflow.
__extension__ using Wide = unsigned __int128;

// The full lower-case mapping of one character, without the context rules of a whole text (a
// capital sigma is always the ordinary small sigma).
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out += c >= 'A' && c <= 'Z' ? static_cast<char32_t>(c + ('a' - 'A')) : c;
    return;
  }
  // One character can lower to several: U+0130 becomes "i" followed by a combining dot. The root
  // locale keeps the result independent of the machine's language settings.
  icu::UnicodeString one(static_cast<UChar32>(c));
  one.toLower(icu::Locale::getRoot());
  for (std::int32_t k = 0; k < one.length();) {
    const UChar32 lowered = one.char32At(k);
    out += static_cast<char32_t>(lowered);
    k += U16_LENGTH(lowered);
  }
}

// If ICU reports a failure the text is used uncomposed, so normalisation has no error path for
// callers to handle.
std::u32string nfc(std::string_view text) {
  const std::string valid =
      utils::is_valid_utf8(text) ? std::string(text) : utils::lossy_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(valid);
  icu::UnicodeString composed;
  if (U_SUCCESS(status))
    composed = normalizer->normalize(source, status);
  if (U_FAILURE(status))
    composed = source;
  std::u32string out;
  out.reserve(static_cast<std::size_t>(composed.length()));
  // ICU stores UTF-16, so the step is two units for a character outside the basic plane; stepping
  // by one would read half of a surrogate pair as a character.
  for (std::int32_t k = 0; k < composed.length();) {
    const UChar32 c = composed.char32At(k);
    out += static_cast<char32_t>(c);
    k += U16_LENGTH(c);
  }
  return out;
}

// The total must not be zero. Percentages are rounded down and capped, because token estimates can
// add up to more than the answer holds: 50 tokens of 40 is 125 percent and is reported as 100,
// while 1 of 3 is 33.
std::vector<ContributorEntry> contributors_of(const std::map<std::string, std::uint64_t>& totals,
                                              std::uint64_t total_tokens) {
  std::vector<ContributorEntry> out;
  out.reserve(totals.size());
  for (const auto& [author, tokens] : totals) {
    const Wide percent = static_cast<Wide>(tokens) * 100 / total_tokens;
    out.push_back({author, tokens, static_cast<std::uint64_t>(std::min<Wide>(percent, 100))});
  }
  return out;
}

std::size_t covered_length(const std::vector<Interval>& intervals) {
  std::size_t n = 0;
  for (const auto& [start, end] : intervals)
    n += end - start;
  return n;
}

struct SectionMatch {
  std::string author_id;
  std::size_t matched = 0;
};

// Each section's text in file and index order, crediting only characters of the answer no
// earlier section was credited with.
std::vector<SectionMatch> match_sections(const std::vector<pack::ManifestSection>& sections,
                                         const PackSectionTexts& texts,
                                         const std::u32string& answer) {
  std::vector<const pack::ManifestSection*> ordered;
  ordered.reserve(sections.size());
  for (const auto& s : sections)
    ordered.push_back(&s);
  // The order decides who is credited when several sections share a passage, so it must not depend
  // on the order in the manifest, except between entries with equal file and index.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->file_id != b->file_id)
      return a->file_id < b->file_id;
    return a->section_index < b->section_index;
  });

  AnswerIndex index(answer);
  std::vector<Interval> attributed;
  std::vector<SectionMatch> results;
  for (const pack::ManifestSection* section : ordered) {
    const std::string* text = texts.text_of(*section);
    if (text == nullptr || text->empty())
      continue;
    const std::vector<Interval> merged = index.covered_runs(normalize(*text));
    // If earlier sections hold [0, 10) and this one covers [5, 15), only [10, 15) is kept and 5
    // characters count. Sections that share one file's text therefore give all its matches to the
    // first of them.
    std::vector<Interval> kept = merge_intervals(subtract_attributed(merged, attributed));
    const std::size_t matched = covered_length(kept);
    attributed.insert(attributed.end(), kept.begin(), kept.end());
    // Kept merged, the set stays as small as the answer allows.
    attributed = merge_intervals(std::move(attributed));
    // A section with text is recorded even when it matched nothing, so its author can appear in
    // the report with 0 tokens.
    results.push_back({section->author_id, matched});
  }
  return results;
}

} // namespace

std::u32string normalize(std::string_view text) {
  const std::u32string composed = nfc(text);
  std::u32string lowered;
  lowered.reserve(composed.size());
  for (const char32_t c : composed)
    append_lower(lowered, c);
  // Runs of white space become one space, none at either end.
  std::u32string out;
  out.reserve(lowered.size());
  // The space is written only once another visible character follows, which drops trailing white
  // space; the test for empty output drops leading white space. "  a  b " becomes "a b".
  bool pending_space = false;
  for (const char32_t c : lowered) {
    if (utils::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space)
      out += U' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Because intervals are half-open, touching ones join without a gap: [0, 3), [3, 5), [7, 9) gives
// [0, 5), [7, 9).
std::vector<Interval> merge_intervals(std::vector<Interval> intervals) {
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const Interval& a, const Interval& b) { return a.first < b.first; });
  std::vector<Interval> out;
  out.reserve(intervals.size());
  for (const Interval& iv : intervals) {
    if (!out.empty() && iv.first <= out.back().second)
      out.back().second = std::max(out.back().second, iv.second);
    else
      out.push_back(iv);
  }
  return out;
}

// Walks a cursor through each merged interval and keeps the gaps between attributed ones: [2, 10)
// less [0, 3) and [5, 6) gives [3, 5) and [6, 10).
std::vector<Interval> subtract_attributed(const std::vector<Interval>& merged,
                                          std::vector<Interval> attributed) {
  std::stable_sort(attributed.begin(), attributed.end(),
                   [](const Interval& a, const Interval& b) { return a.first < b.first; });
  // Attributed intervals ending by the start of a merged one cannot cut it: the running largest
  // end finds the first that can.
  std::vector<std::size_t> max_end(attributed.size());
  for (std::size_t k = 0; k < attributed.size(); ++k)
    max_end[k] = std::max(k == 0 ? 0 : max_end[k - 1], attributed[k].second);
  std::vector<Interval> kept;
  for (const auto& [s, e] : merged) {
    std::size_t c = s;
    // Binary search needs ascending values. The interval ends alone may not ascend when one
    // interval lies inside another, but their running maximum does.
    auto k = static_cast<std::size_t>(std::upper_bound(max_end.begin(), max_end.end(), s) -
                                      max_end.begin());
    for (; k < attributed.size() && attributed[k].first < e; ++k) {
      const auto [a, b] = attributed[k];
      // An interval that ends at or before the cursor lies in a part already passed, so it can
      // neither cut nor move it.
      if (c >= b)
        continue;
      if (c < a)
        kept.emplace_back(c, a);
      c = std::max(c, std::min(b, e));
    }
    if (c < e)
      kept.emplace_back(c, e);
  }
  return kept;
}

std::expected<ContributionReport, std::string>
resolve_contribution(std::string_view response_text, std::string_view context_pack_path) {
  // A NUL would end the path early and read another pack.
  if (context_pack_path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Failed to read contribution-manifest.json: ") +
                           std::strerror(EINVAL));
  const fs::path pack{std::string(context_pack_path)};
  auto text = utils::read_file(pack / std::string(pack::kContributionManifestFileName));
  if (!text)
    return std::unexpected("Failed to read contribution-manifest.json: " + text.error());
  auto manifest = pack::parse_contribution_manifest(*text);
  if (!manifest)
    return std::unexpected("Invalid contribution-manifest.json: " + manifest.error());

  // The pointers refer into the manifest, which must stay alive and unchanged while they are used.
  // Where an identifier occurs twice, the later section stands for it.
  std::unordered_map<std::string, const pack::ManifestSection*> by_id;
  for (const auto& s : manifest->sections)
    by_id[s.section_id] = &s;

  // Read before the identifier search, so a folder that cannot be listed fails the call even when
  // the answer names its sections.
  auto texts = read_pack_section_texts(pack);
  if (!texts)
    return std::unexpected(texts.error());

  const std::u32string answer = normalize(response_text);
  ContributionReport report;
  // Counts one token per four normalised characters, rounded down: 10 characters give 2. The
  // minimum of 1 keeps the percentage division valid for an empty answer.
  report.total_tokens = std::max<std::uint64_t>(1, answer.size() / 4);

  std::map<std::string, std::uint64_t> totals;
  // The search uses the raw response, since normalising would change the case of identifiers. A
  // negative estimate counts as 0, yet its author is still entered and the explicit method still
  // applies.
  for (const auto& [id, section] : by_id) {
    if (response_text.find(id) == std::string_view::npos)
      continue;
    totals[section->author_id] += static_cast<std::uint64_t>(std::max(0, section->token_estimate));
  }
  if (!totals.empty()) {
    report.contributors = contributors_of(totals, report.total_tokens);
    report.attribution_method = kMethodExplicit;
    return report;
  }

  const auto results = match_sections(manifest->sections, *texts, answer);
  std::uint64_t all_matched = 0;
  for (const auto& r : results)
    all_matched += r.matched;
  if (all_matched > 0) {
    std::uint64_t shared = 0;
    for (const auto& r : results) {
      // Shares are rounded down, so their sum cannot exceed the total. With 10 tokens and three
      // sections matching equally, each gets 3 and the token left over goes to the first section
      // that matched, giving 4, 3 and 3.
      const auto share = static_cast<std::uint64_t>(static_cast<Wide>(report.total_tokens) *
                                                    r.matched / all_matched);
      totals[r.author_id] += share;
      shared += share;
    }
    if (shared < report.total_tokens) {
      // The search cannot fail here, because a positive sum of matches means at least one section
      // has one.
      const auto first = std::find_if(results.begin(), results.end(),
                                      [](const SectionMatch& r) { return r.matched > 0; });
      totals[first->author_id] += report.total_tokens - shared;
    }
  }
  report.contributors = contributors_of(totals, report.total_tokens);
  report.attribution_method = kMethodOverlap;
  return report;
}

} // namespace vellumark::contribution
