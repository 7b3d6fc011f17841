#pragma once
// A small PCRE2 wrapper: patterns are compiled once (keep each in a function-local static),
// with UTF and Unicode classes, JIT and a match limit. Subjects must be valid UTF-8: the first
// match over a subject validates it, later matches over the same text skip the check.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::utils {

struct RegexMatch {
  // Byte ranges into the subject; group 0 is the whole match. A group that did not take part
  // has no value.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;

  std::size_t begin() const { return groups.at(0)->first; }
  std::size_t end() const { return groups.at(0)->second; }
  std::optional<std::string_view> group(std::string_view subject, std::size_t i) const;
};

class Regex {
public:
  // The pattern is constant program text: a pattern that does not compile is a programming
  // error and throws std::logic_error.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match at or after `start`. `validated` says the subject was already checked
  // as UTF-8. Invalid UTF-8, or a match that exceeds the limit, counts as no match.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0,
                                 bool validated = false) const;

  bool matches(std::string_view subject) const { return find(subject).has_value(); }

  // Replaces every non-overlapping match, left to right, with what `replacement` returns.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(std::string_view subject,
                                                          const RegexMatch&)>& replacement) const;
  std::string remove_all(std::string_view subject) const;

private:
  void* code_ = nullptr;
};

} // namespace vellumark::utils
