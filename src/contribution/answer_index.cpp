#include "contribution/answer_index.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace vellumark::contribution {

namespace {

// Start lists kept for reuse while one text is matched; past this many positions they are
// found again each time instead.
constexpr std::size_t kCachedStartsBudget = 4'000'000;

} // namespace

AnswerIndex::AnswerIndex(const std::u32string& answer) : size_(answer.size()) {
  states_.reserve(2 * size_ + 1);
  states_.emplace_back();
  for (std::size_t k = 0; k < size_; ++k)
    extend(answer[size_ - 1 - k], static_cast<long>(k));
  children_.resize(states_.size());
  for (std::size_t s = 1; s < states_.size(); ++s)
    children_[static_cast<std::size_t>(states_[s].link)].push_back(static_cast<int>(s));
}

int AnswerIndex::transition(int state, char32_t c) const {
  const auto& next = states_[static_cast<std::size_t>(state)].next;
  const auto it = std::lower_bound(next.begin(), next.end(), c,
                                   [](const auto& edge, char32_t x) { return edge.first < x; });
  return it != next.end() && it->first == c ? it->second : -1;
}

void AnswerIndex::set_transition(int state, char32_t c, int to) {
  auto& next = states_[static_cast<std::size_t>(state)].next;
  const auto it = std::lower_bound(next.begin(), next.end(), c,
                                   [](const auto& edge, char32_t x) { return edge.first < x; });
  if (it != next.end() && it->first == c)
    it->second = to;
  else
    next.insert(it, {c, to});
}

void AnswerIndex::extend(char32_t c, long pos) {
  const int cur = static_cast<int>(states_.size());
  State fresh;
  fresh.len = states_[static_cast<std::size_t>(last_)].len + 1;
  fresh.end = pos;
  states_.push_back(std::move(fresh));
  int p = last_;
  while (p != -1 && transition(p, c) == -1) {
    set_transition(p, c, cur);
    p = states_[static_cast<std::size_t>(p)].link;
  }
  if (p == -1) {
    states_[static_cast<std::size_t>(cur)].link = 0;
  } else {
    const int q = transition(p, c);
    if (states_[static_cast<std::size_t>(p)].len + 1 == states_[static_cast<std::size_t>(q)].len) {
      states_[static_cast<std::size_t>(cur)].link = q;
    } else {
      const int clone = static_cast<int>(states_.size());
      State copy = states_[static_cast<std::size_t>(q)];
      copy.len = states_[static_cast<std::size_t>(p)].len + 1;
      copy.end = -1;
      states_.push_back(std::move(copy));
      while (p != -1 && transition(p, c) == q) {
        set_transition(p, c, clone);
        p = states_[static_cast<std::size_t>(p)].link;
      }
      states_[static_cast<std::size_t>(q)].link = clone;
      states_[static_cast<std::size_t>(cur)].link = clone;
    }
  }
  last_ = cur;
}

std::vector<std::size_t> AnswerIndex::starts_of(int state) const {
  // A string of the reversed answer ending at e is, read forwards, a string of the answer
  // starting at size - 1 - e.
  std::vector<std::size_t> starts;
  std::vector<int> todo{state};
  while (!todo.empty()) {
    const int s = todo.back();
    todo.pop_back();
    const State& st = states_[static_cast<std::size_t>(s)];
    if (st.end >= 0)
      starts.push_back(size_ - 1 - static_cast<std::size_t>(st.end));
    const auto& kids = children_[static_cast<std::size_t>(s)];
    todo.insert(todo.end(), kids.begin(), kids.end());
  }
  std::sort(starts.begin(), starts.end());
  return starts;
}

std::vector<std::pair<std::size_t, std::size_t>>
AnswerIndex::covered_runs(const std::u32string& text) {
  if (size_ == 0 || text.empty())
    return {};
  // Interval starts and ends counted per position; a position is covered where the running
  // count is above zero.
  std::vector<std::int64_t> delta(size_ + 1, 0);
  std::unordered_set<std::uint64_t> done;
  std::unordered_map<int, std::vector<std::size_t>> cached;
  std::size_t cached_positions = 0;

  // Walking the text backwards through the reversed answer's automaton gives, at each start
  // position, the longest prefix of the text there that occurs in the answer, and the state that
  // holds that prefix (reversed) among its strings.
  int state = 0;
  std::size_t len = 0;
  for (std::size_t j = 0; j < text.size(); ++j) {
    const char32_t c = text[text.size() - 1 - j];
    while (state != 0 && transition(state, c) == -1) {
      state = states_[static_cast<std::size_t>(state)].link;
      len = states_[static_cast<std::size_t>(state)].len;
    }
    if (const int to = transition(state, c); to != -1) {
      state = to;
      ++len;
    } else {
      len = 0;
    }
    if (len == 0)
      continue;
    // A state and a length name one string: the same prefix met again records nothing new.
    const std::uint64_t key = static_cast<std::uint64_t>(state) * (size_ + 1) + len;
    if (!done.insert(key).second)
      continue;
    std::vector<std::size_t> fresh;
    const std::vector<std::size_t>* starts = nullptr;
    if (const auto it = cached.find(state); it != cached.end()) {
      starts = &it->second;
    } else {
      fresh = starts_of(state);
      if (cached_positions + fresh.size() <= kCachedStartsBudget) {
        cached_positions += fresh.size();
        starts = &cached.emplace(state, std::move(fresh)).first->second;
      } else {
        starts = &fresh;
      }
    }
    std::size_t cursor = 0;
    for (const std::size_t p : *starts) {
      if (p < cursor)
        continue;
      ++delta[p];
      --delta[p + len];
      cursor = p + len;
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::int64_t depth = 0;
  for (std::size_t p = 0; p < size_; ++p) {
    const bool was = depth > 0;
    depth += delta[p];
    const bool is = depth > 0;
    if (is && !was)
      runs.emplace_back(p, p + 1);
    else if (is)
      runs.back().second = p + 1;
  }
  return runs;
}

} // namespace vellumark::contribution
