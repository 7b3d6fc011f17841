#pragma once
// Reading a whole reply of Google's services into a record: strict JSON, a bound on nesting.

#include "utils/json.hpp"

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vellumark::google {

template <class T>
std::expected<T, std::string> finished(const utils::json::ObjectReader& reader, T value) {
  if (auto done = reader.finish(); !done)
    return std::unexpected(done.error());
  return value;
}

// Depth of the deepest array or object (a scalar is 0).
inline int nesting_depth(const utils::json::Json& value) {
  if (!value.is_structured())
    return 0;
  int deepest = 0;
  for (const auto& child : value)
    deepest = std::max(deepest, nesting_depth(child));
  return deepest + 1;
}

// Deepest nesting of arrays and objects that a reply may have.
inline constexpr int kMaxReplyNesting = 127;

template <class T>
std::expected<T, std::string> read_reply(std::string_view body,
                                         int max_nesting = kMaxReplyNesting) {
  auto doc = utils::json::Document::parse(body);
  if (!doc)
    return std::unexpected(doc.error());
  if (nesting_depth((*doc)->root()) > max_nesting)
    return std::unexpected(std::string("recursion limit exceeded"));
  return utils::json::Decode<T>::from(utils::json::Node{&(*doc)->root(), doc->get()});
}

} // namespace vellumark::google
