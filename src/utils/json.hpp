#pragma once
// Strict JSON decoding shared by every record reader.
//
// Text is parsed by our own reader so that a key repeated in one object is refused and every
// value keeps its position; records are then decoded by key with the error texts the rest of the
// system shows ("missing field `x` at line 1 column 23", "invalid type: integer `5`, expected a
// string", "duplicate field `x`"). Values that arrive already parsed (command arguments) decode
// the same way, without positions. Unknown keys are skipped.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellumark::utils::json {

using Json = nlohmann::ordered_json;

// Appends a member to an object whose keys are known to be new (taken from a sorted map, for
// one): the result is the same as assigning them one by one, without a search per key.
inline void append_new_member(Json& object, std::string key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// A parsed text whose values remember where they end. Not movable: positions refer to its tree.
class Document {
public:
  static std::expected<std::unique_ptr<Document>, std::string> parse(std::string_view text);

  const Json& root() const { return root_; }
  // " at line L column C" for the end of `node`, or "" when the node is not from this text.
  std::string where(const Json* node) const;
  // Offset just past the end of `node` in the text (0 when unknown).
  std::size_t end_offset(const Json* node) const;

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

private:
  Document() = default;
  // Positions are asked for only to report an error: they are given to the values then.
  const std::unordered_map<const Json*, std::size_t>& ends() const;
  std::string text_;
  Json root_;
  std::vector<std::size_t> end_list_; // the values' ends in pre-order
  mutable std::once_flag ends_once_;
  mutable std::unordered_map<const Json*, std::size_t> ends_;
  friend class DocumentBuilder;
};

// Parses strictly (duplicate keys refused, nothing but blanks after the value) and keeps only the
// value.
std::expected<Json, std::string> parse_strict(std::string_view text);

// A value being decoded, with the document it came from when it came from text.
struct Node {
  const Json* value = nullptr;
  const Document* doc = nullptr;

  std::string where() const { return doc ? doc->where(value) : std::string(); }
  Node child(const Json& v) const { return Node{&v, doc}; }
};

// How serde-style messages name a found value: "integer `5`", "string \"x\"", "null", "map"...
std::string describe(const Json& v);
std::string invalid_type(Node n, std::string_view expected);
std::string invalid_value(Node n, std::string_view expected);

template <class T> struct Decode;

template <> struct Decode<std::string> {
  static constexpr std::string_view expected = "a string";
  static std::expected<std::string, std::string> from(Node n);
};
template <> struct Decode<bool> {
  static constexpr std::string_view expected = "a boolean";
  static std::expected<bool, std::string> from(Node n);
};
template <> struct Decode<std::int64_t> {
  static constexpr std::string_view expected = "i64";
  static std::expected<std::int64_t, std::string> from(Node n);
};
template <> struct Decode<std::int32_t> {
  static constexpr std::string_view expected = "i32";
  static std::expected<std::int32_t, std::string> from(Node n);
};
template <> struct Decode<std::uint64_t> {
  static constexpr std::string_view expected = "u64";
  static std::expected<std::uint64_t, std::string> from(Node n);
};
template <> struct Decode<std::uint32_t> {
  static constexpr std::string_view expected = "u32";
  static std::expected<std::uint32_t, std::string> from(Node n);
};
template <> struct Decode<double> {
  static constexpr std::string_view expected = "f64";
  static std::expected<double, std::string> from(Node n);
};
// Any JSON value, taken as it is.
template <> struct Decode<Json> {
  static constexpr std::string_view expected = "any value";
  static std::expected<Json, std::string> from(Node n) { return *n.value; }
};

template <class T> struct Decode<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static std::expected<std::vector<T>, std::string> from(Node n) {
    if (!n.value->is_array())
      return std::unexpected(invalid_type(n, expected));
    std::vector<T> out;
    out.reserve(n.value->size());
    for (const auto& item : *n.value) {
      auto v = Decode<T>::from(n.child(item));
      if (!v)
        return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

template <class T> struct Decode<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static std::expected<std::map<std::string, T>, std::string> from(Node n) {
    if (!n.value->is_object())
      return std::unexpected(invalid_type(n, expected));
    std::map<std::string, T> out;
    for (auto it = n.value->begin(); it != n.value->end(); ++it) {
      auto v = Decode<T>::from(n.child(it.value()));
      if (!v)
        return std::unexpected(v.error());
      out.emplace(it.key(), std::move(*v));
    }
    return out;
  }
};

// null decodes as absent.
template <class T> struct Decode<std::optional<T>> {
  static constexpr std::string_view expected = Decode<T>::expected;
  static std::expected<std::optional<T>, std::string> from(Node n) {
    if (n.value->is_null())
      return std::optional<T>{};
    auto v = Decode<T>::from(n);
    if (!v)
      return std::unexpected(v.error());
    return std::optional<T>{std::move(*v)};
  }
};

// Reads the keys of one object. Each accessor returns a value (a default one after a failure) and
// remembers the first failure in document order; finish() reports it, the way a streaming
// decoder that meets the keys in order would.
//
//   ObjectReader r(node, "struct ProjectShortcut");
//   s.id = r.required<std::string>("id");
//   s.label = r.optional<std::string>("label");
//   if (auto done = r.finish(); !done) return std::unexpected(done.error());
class ObjectReader {
public:
  // `expected` names the record in a type error, for example "struct ProjectShortcut".
  ObjectReader(Node n, std::string_view expected);

  bool ok() const { return !error_; }
  std::expected<void, std::string> finish() const;

  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  Node node(const Json& v) const { return n_.child(v); }

  // A required key: absent is "missing field `key`"; null is a type error unless T is optional.
  template <class T> T required(std::string_view key) {
    const Json* v = find(key);
    if (v == nullptr) {
      fail_missing(key);
      return T{};
    }
    return take<T>(*v);
  }
  // An optional key: absent and null both give nothing.
  template <class T> std::optional<T> optional(std::string_view key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null())
      return std::nullopt;
    return take<T>(*v);
  }
  // A key with a default: absent gives the default; null is a type error.
  template <class T> T or_default(std::string_view key, T def) {
    const Json* v = find(key);
    if (v == nullptr)
      return def;
    return take<T>(*v);
  }
  // A key with a default where null also means the default.
  template <class T> T or_default_nullable(std::string_view key, T def) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null())
      return def;
    return take<T>(*v);
  }
  // Records a failure found by the caller at the given value.
  void fail(const Json& at, std::string message);

private:
  template <class T> T take(const Json& v) {
    auto r = Decode<T>::from(n_.child(v));
    if (!r) {
      fail_at(position_of(v), r.error());
      return T{};
    }
    return std::move(*r);
  }
  void fail_missing(std::string_view key);
  void fail_at(std::size_t position, std::string message);
  std::size_t position_of(const Json& v) const;

  Node n_;
  std::optional<std::string> error_;
  std::size_t error_position_ = 0;
};

// Decodes a whole text into T (T needs a Decode specialisation).
template <class T> std::expected<T, std::string> decode_text(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc)
    return std::unexpected(doc.error());
  return Decode<T>::from(Node{&(*doc)->root(), doc->get()});
}
template <class T> std::expected<T, std::string> decode_value(const Json& value) {
  return Decode<T>::from(Node{&value, nullptr});
}

// An optional value as a record writes it: the value, or null with its key kept.
template <class T> nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace vellumark::utils::json
