#include "convert/office/docx_spacing.hpp"

#include "utils/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace vellumark::convert {
namespace {

// Paragraph text is short; this only stops a pathological paragraph from running away.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr int kRepeatedPasses = 8;

bool is_word_char(char32_t cp) {
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return u_isalnum(static_cast<UChar32>(cp)) ||
         (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}

bool is_marker_byte(char c) {
  return c == '*' || c == '~';
}

// The character a reader sees just before `pos`, emphasis markers skipped; `at` is its offset.
std::optional<char32_t> visible_before(std::string_view text, std::size_t pos, std::size_t* at) {
  while (pos > 0 && is_marker_byte(text[pos - 1]))
    --pos;
  if (pos == 0)
    return std::nullopt;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  if (at != nullptr)
    *at = start;
  std::size_t i = start;
  return utils::decode_utf8_at(text, i);
}

// The character a reader sees from `pos` on, emphasis markers skipped; `next` is the offset after.
std::optional<char32_t> visible_after(std::string_view text, std::size_t pos, std::size_t* next) {
  while (pos < text.size() && is_marker_byte(text[pos]))
    ++pos;
  if (pos >= text.size())
    return std::nullopt;
  const char32_t cp = utils::decode_utf8_at(text, pos);
  if (next != nullptr)
    *next = pos;
  return cp;
}

// Where the paragraph's emphasis and strike-through markers open and close, and which ASCII
// double quotes close a quotation (every second one).
class TextShape {
public:
  explicit TextShape(std::string_view text)
      : opener_ends_(text.size() + 1, false), closer_starts_(text.size() + 1, false),
        closing_quote_(text.size() + 1, false) {
    bool bold = false;
    bool strike = false;
    bool quote = false;
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') {
        closing_quote_[i] = quote;
        quote = !quote;
        ++i;
        continue;
      }
      if ((c == '*' || c == '~') && i + 1 < text.size() && text[i + 1] == c) {
        bool& open = c == '*' ? bold : strike;
        if (open) {
          closer_starts_[i] = true;
        } else {
          opener_ends_[i + 2] = true;
        }
        open = !open;
        i += 2;
        continue;
      }
      ++i;
    }
  }

  bool inside_marker(std::size_t pos) const { return opener_ends_[pos] || closer_starts_[pos]; }
  bool is_closing_quote(std::size_t pos) const { return closing_quote_[pos]; }

private:
  std::vector<bool> opener_ends_;
  std::vector<bool> closer_starts_;
  std::vector<bool> closing_quote_;
};

// Whether a space may go in at byte offset `pos` without splitting what a reader sees as one
// word, or breaking an emphasis marker away from its text.
bool may_insert_space(std::string_view text, std::size_t pos, const TextShape& shape) {
  if (shape.inside_marker(pos))
    return false;
  std::size_t before_at = 0;
  std::size_t after_next = 0;
  const auto before = visible_before(text, pos, &before_at);
  const auto after = visible_after(text, pos, &after_next);
  if (!before || !after)
    return true;
  if (is_word_char(*before) && is_word_char(*after))
    return false;
  // An apostrophe after a letter or digit ("90’s", "don’t") or at a word's start ("’90s") is
  // part of the word that follows it.
  if (*before == U'\u2019' || *before == U'\'') {
    const auto earlier = visible_before(text, before_at, nullptr);
    if (!earlier || is_word_char(*earlier) || utils::is_unicode_whitespace(*earlier))
      return false;
  }
  // Digits grouped by a comma or a point ("1,000") are one number.
  if ((*before == U',' || *before == U'.') && *after >= U'0' && *after <= U'9') {
    const auto earlier = visible_before(text, before_at, nullptr);
    if (earlier && *earlier >= U'0' && *earlier <= U'9')
      return false;
  }
  // A closing quote belongs to the word it ends.
  if (*after == U'"' && is_word_char(*before)) {
    std::size_t quote_at = pos;
    while (quote_at < text.size() && is_marker_byte(text[quote_at]))
      ++quote_at;
    if (shape.is_closing_quote(quote_at))
      return false;
  }
  return true;
}

struct Candidate {
  std::size_t start;  // where the candidate begins
  std::size_t end;    // where the search goes on once its space is in
  std::size_t insert; // where the space would go
};

std::size_t next_char_start(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
    ++i;
  return i;
}

// One pass: every candidate found left to right gets its space where that is safe. A refused
// candidate only moves the search one character on, so a candidate overlapping it is still found.
template <typename Find> std::string insert_spaces(const std::string& text, Find&& find) {
  std::optional<TextShape> shape;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t from = 0; from <= text.size();) {
    const auto c = find(text, from);
    if (!c)
      break;
    if (!shape)
      shape.emplace(text);
    if (!may_insert_space(text, c->insert, *shape)) {
      from = next_char_start(text, c->start);
      continue;
    }
    out.append(text, copied, c->insert - copied);
    out.push_back(' ');
    copied = c->insert;
    from = c->end > c->start ? c->end : next_char_start(text, c->start);
  }
  if (!shape || out.empty())
    return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// A fixed pattern whose match gets a space in front of one of its groups; compiled once and then
// shared read-only by every thread.
class SpacePattern {
public:
  SpacePattern(std::string_view pattern, int group, bool repeated)
      : group_(group), repeated_(repeated) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ == nullptr)
      return; // a fixed pattern: covered by the tests
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    context_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context_, kMatchLimit);
  }
  SpacePattern(const SpacePattern&) = delete;
  SpacePattern& operator=(const SpacePattern&) = delete;
  ~SpacePattern() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }

  bool repeated() const { return repeated_; }

  std::string apply(const std::string& text, pcre2_match_data* data) const {
    if (code_ == nullptr)
      return text;
    return insert_spaces(
        text, [&](const std::string& s, std::size_t from) -> std::optional<Candidate> {
          const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from,
                                     PCRE2_NO_UTF_CHECK, data, context_);
          if (rc <= group_)
            return std::nullopt;
          const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
          return Candidate{ov[0], ov[1], ov[2 * group_]};
        });
  }

private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  int group_;
  bool repeated_;
};

// The quotation marks are U+201C, U+201D and U+2018, U+2019.
const std::array<SpacePattern, 8>& patterns() {
  static const std::array<SpacePattern, 8> kPatterns{{
      {R"(\*\*([^*]+)\*\*([A-Za-z]))", 2, true},
      {R"(~~([^~]+)~~([A-Za-z]))", 2, true},
      {R"(\)\*\*([A-Za-z]))", 1, false},
      {"([a-zA-Z0-9])([\u201C\"])([A-Za-z])", 2, true},
      {"([a-zA-Z0-9])(\u2018)([A-Za-z])", 2, true},
      {"([\u201D])([A-Za-z0-9])", 2, true},
      {"([\u2019])([A-Za-z0-9])", 2, true},
      {R"((\S)(\[COMMENT))", 2, false},
  }};
  return kPatterns;
}

struct LiteralGap {
  std::string_view needle;
  std::size_t offset; // the space goes in before this byte of the needle
};

constexpr std::array<LiteralGap, 4> kLiteralGaps{{
    {",**", 1},
    {",~~", 1},
    {"~~**", 2},
    {"**(", 2},
}};

std::string apply_literal(const std::string& text, const LiteralGap& gap) {
  if (text.find(gap.needle) == std::string::npos)
    return text;
  return insert_spaces(text, [&](const std::string& s, std::size_t from) {
    const auto at = s.find(gap.needle, from);
    return at == std::string::npos
               ? std::nullopt
               : std::optional<Candidate>{{at, at + gap.needle.size(), at + gap.offset}};
  });
}

std::string apply_pattern(std::string text, const SpacePattern& pattern, pcre2_match_data* data) {
  const int passes = pattern.repeated() ? kRepeatedPasses : 1;
  for (int i = 0; i < passes; ++i) {
    std::string next = pattern.apply(text, data);
    const bool unchanged = next == text;
    text = std::move(next);
    if (unchanged)
      break;
  }
  return text;
}

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

} // namespace

std::string repair_paragraph_spacing(std::string_view markdown) {
  std::string text(markdown);
  for (const auto& gap : kLiteralGaps)
    text = apply_literal(text, gap);
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(4, nullptr));
  if (data) {
    for (const auto& pattern : patterns())
      text = apply_pattern(std::move(text), pattern, data.get());
  }
  return text;
}

} // namespace vellumark::convert