#pragma once
// Finding the stretches of an answer that a section's text shares with it. For every start
// position of the section's text, the longest prefix there that occurs in the answer is taken,
// and that prefix's occurrences in the answer are recorded scanning left to right without
// overlap. An automaton of the reversed answer gives every such prefix, and the places it occurs,
// without comparing the texts character by character.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vellumark::contribution {

class AnswerIndex {
public:
  explicit AnswerIndex(const std::u32string& answer);

  std::size_t size() const { return size_; }

  // The union of the recorded intervals as maximal runs [start, end), in order.
  std::vector<std::pair<std::size_t, std::size_t>> covered_runs(const std::u32string& text);

private:
  struct State {
    std::size_t len = 0;
    int link = -1;
    // Position in the reversed answer where this state's strings first end; -1 for a clone.
    long end = -1;
    std::vector<std::pair<char32_t, int>> next; // sorted by character
  };

  int transition(int state, char32_t c) const;
  void set_transition(int state, char32_t c, int to);
  void extend(char32_t c, long pos);
  // Start positions in the answer of the strings of `state`, ascending.
  std::vector<std::size_t> starts_of(int state) const;

  std::size_t size_ = 0;
  std::vector<State> states_;
  std::vector<std::vector<int>> children_; // of the suffix-link tree
  int last_ = 0;
};

} // namespace vellumark::contribution
