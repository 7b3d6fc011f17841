/*
 * Runs PCRE2 patterns over string views and reports matches as byte offsets. The constructor
 * compiles the pattern and the destructor frees it; in between, find only reads the compiled code
 * and takes its match context and JIT stack from per-thread state. replace_all calls find
 * repeatedly and rebuilds the text around the matches, and remove_all is replace_all with an empty
 * replacement.
 */
#include "utils/regex.hpp"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace vellumark::utils {

namespace {

// Bounds the work of one match, so a pathological subject fails the match instead of running
// for minutes.
constexpr uint32_t kMatchLimit = 10'000'000;

// One match context and JIT stack per thread: compiled code is shared, these are not.
struct ThreadMatchState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    // The stack starts at 32 KiB and may grow to 8 MiB. If it cannot be created, JIT code falls
    // back on its default stack.
    jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (jit_stack != nullptr)
      pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
};

ThreadMatchState& thread_state() {
  thread_local ThreadMatchState state;
  return state;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if ((lead >> 5) == 0x6)
    return 2;
  if ((lead >> 4) == 0xE)
    return 3;
  if ((lead >> 3) == 0x1E)
    return 4;
  // A byte that cannot lead a sequence counts as one, so a caller still moves forward.
  return 1;
}

} // namespace

std::optional<std::string_view> RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || !groups[i])
    return std::nullopt;
  return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("regular expression does not compile at offset " +
                           std::to_string(offset) + ": " + reinterpret_cast<char*>(message));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // without JIT the interpreter is used
  code_ = code;
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start,
                                      bool validated) const {
  if (start > subject.size())
    return std::nullopt;
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  const uint32_t options = validated ? PCRE2_NO_UTF_CHECK : 0;
  auto& state = thread_state();
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // pcre2_match runs the JIT code when there is some, after the UTF check unless skipped.
  const int rc = pcre2_match(code, text, subject.size(), start, options, data.get(), state.context);
  // Negative codes cover both no match and errors such as bad UTF-8 or the match limit.
  if (rc <= 0)
    return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  RegexMatch m;
  m.groups.resize(count + 1);
  // rc is one more than the highest group that took part, so later groups keep their empty value.
  for (uint32_t i = 0; i <= count && i < static_cast<uint32_t>(rc); ++i) {
    if (ovector[2 * i] == PCRE2_UNSET)
      continue;
    m.groups[i] = std::make_pair(ovector[2 * i], ovector[2 * i + 1]);
  }
  return m;
}

std::string Regex::replace_all(
    std::string_view subject,
    const std::function<std::string(std::string_view, const RegexMatch&)>& replacement) const {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  bool validated = false;
  while (pos <= subject.size()) {
    auto m = find(subject, pos, validated);
    // The first search starts at 0 and so checks the whole subject; later ones can skip that.
    validated = true;
    if (!m)
      break;
    out.append(subject.substr(copied, m->begin() - copied));
    out += replacement(subject, *m);
    copied = m->end();
    if (m->end() > m->begin()) {
      // Resuming at the end keeps matches from overlapping.
      pos = m->end();
    } else {
      // An empty match: keep the next character and search on after it.
      if (m->end() >= subject.size())
        break;
      // Steps a whole character, because a start inside a sequence is invalid when the UTF check
      // is off. Replacing a* with - in "ba" gives "-b--": empty at 0, "a" at 1, empty at 2.
      pos = m->end() + utf8_length(static_cast<unsigned char>(subject[m->end()]));
    }
  }
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::remove_all(std::string_view subject) const {
  return replace_all(subject, [](std::string_view, const RegexMatch&) { return std::string(); });
}

} // namespace vellumark::utils
