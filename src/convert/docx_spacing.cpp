#include "convert/docx_spacing.hpp"

#include "utils/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

namespace vellumark::core {
namespace {

// Paragraph text is short; this only stops a pathological paragraph from running away.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr int kRepeatedPasses = 8;

// One compiled pattern with its replacement, shared read-only by every thread once built.
class Rewrite {
public:
  Rewrite(std::string_view pattern, std::string_view replacement) : replacement_(replacement) {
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
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;
  ~Rewrite() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }

  // Every non-overlapping match, left to right. On any engine failure the text stays as it was.
  std::string replace_all(const std::string& text) const {
    if (code_ == nullptr)
      return text;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const auto repl = reinterpret_cast<PCRE2_SPTR>(replacement_.data());
    const uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE out_len = out.size();
      const int rc = pcre2_substitute(code_, subject, text.size(), 0, options, nullptr, context_,
                                      repl, replacement_.size(),
                                      reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
      if (rc >= 0) {
        out.resize(out_len);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY)
        return text;
      out.assign(out_len + 1, '\0');
    }
    return text;
  }

private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  std::string replacement_;
};

struct Repair {
  Rewrite rewrite;
  bool repeated;
};

// The quotation marks are U+201C, U+201D, U+2018 and U+2019; U+2122 and U+00AE are the trademark
// and registered signs.
const std::array<Repair, 9>& repairs() {
  static const std::array<Repair, 9> kRepairs{{
      {{R"(\*\*([^*]+)\*\*([A-Za-z]))", "**$1** $2"}, true},
      {{R"(~~([^~]+)~~([A-Za-z]))", "~~$1~~ $2"}, true},
      {{R"(\)\*\*([A-Za-z]))", ")** $1"}, false},
      {{"([a-zA-Z0-9])([\u201C\"])([A-Za-z])", "$1 $2$3"}, true},
      {{"([a-zA-Z0-9])(\u2018)([A-Za-z])", "$1 $2$3"}, true},
      {{"([\u201D])([A-Za-z0-9])", "$1 $2"}, true},
      // U+2019 is also the typographic apostrophe: between two letters ("don’t") it joins a word
      // and gets no space.
      {{"(?|(?<!\\p{L})(\u2019)([A-Za-z0-9])|(?<=\\p{L})(\u2019)([0-9]))", "$1 $2"}, true},
      {{"([a-z])([A-Z][A-Za-z]{1,48})(\u2122|\u00AE)", "$1 $2$3"}, true},
      {{R"((\S)(\[COMMENT))", "$1 $2"}, false},
  }};
  return kRepairs;
}

} // namespace

std::string repair_paragraph_spacing(std::string_view markdown) {
  std::string text = utils::replace_all(markdown, ",**", ", **");
  text = utils::replace_all(text, ",~~", ", ~~");
  text = utils::replace_all(text, "~~**", "~~ **");
  text = utils::replace_all(text, "**(", "** (");
  for (const auto& repair : repairs()) {
    const int passes = repair.repeated ? kRepeatedPasses : 1;
    for (int i = 0; i < passes; ++i) {
      std::string next = repair.rewrite.replace_all(text);
      const bool unchanged = next == text;
      text = std::move(next);
      if (unchanged)
        break;
    }
  }
  return text;
}

} // namespace vellumark::core
