#pragma once
// The text of a JSON value exactly as the JSON library's own `dump(indent)` writes it, only
// quicker: manifests and snapshots of thousands of files spend most of their writing time in the
// library's writer, which takes every character through a virtual call and a decoder. Strings
// that are valid UTF-8 and numbers other than floating point are written here; anything else
// (floating point, text that is not valid UTF-8) is handed to the library, so the bytes and the
// error handling stay the library's.

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>
#include <string_view>

namespace vellumark::utils {

// Appends `s` as a JSON string the way the library writes it (without escaping non-ASCII).
void append_json_string(std::string& out, std::string_view s,
                        nlohmann::json::error_handler_t handler);

// `"key": ` on a new line, indented as a member `depth` levels down with two spaces a level.
void append_json_key(std::string& out, int depth, std::string_view key);
// A member with a string value (the strict error handler) or an integer value.
inline void append_json_text_member(std::string& out, int depth, std::string_view key,
                                    std::string_view value) {
  append_json_key(out, depth, key);
  append_json_string(out, value, nlohmann::json::error_handler_t::strict);
}
template <class Int>
void append_json_integer_member(std::string& out, int depth, std::string_view key, Int value) {
  append_json_key(out, depth, key);
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

namespace json_dump_detail {

// A new line indented to `level`; nothing in the compact form (a negative indent).
inline void open_line(std::string& out, int indent, int level) {
  if (indent < 0)
    return;
  out += '\n';
  out.append(static_cast<std::size_t>(level * indent), ' ');
}

} // namespace json_dump_detail

// Appends `value` as `value.dump(indent, ' ', false, handler)` would give it; throws what that
// throws for text that is not valid UTF-8 under the strict handler.
template <class Json>
void append_json_dump(std::string& out, const Json& value, int indent,
                      nlohmann::json::error_handler_t handler, int level = 0) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
  case value_t::object: {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first)
        out += ',';
      first = false;
      json_dump_detail::open_line(out, indent, level + 1);
      append_json_string(out, it.key(), handler);
      out += indent < 0 ? ":" : ": ";
      append_json_dump(out, it.value(), indent, handler, level + 1);
    }
    json_dump_detail::open_line(out, indent, level);
    out += '}';
    return;
  }
  case value_t::array: {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first)
        out += ',';
      first = false;
      json_dump_detail::open_line(out, indent, level + 1);
      append_json_dump(out, element, indent, handler, level + 1);
    }
    json_dump_detail::open_line(out, indent, level);
    out += ']';
    return;
  }
  case value_t::string:
    append_json_string(out, value.template get_ref<const typename Json::string_t&>(), handler);
    return;
  case value_t::boolean:
    out += value.template get<bool>() ? "true" : "false";
    return;
  case value_t::null:
    out += "null";
    return;
  case value_t::number_integer:
  case value_t::number_unsigned: {
    char buf[24];
    const auto r = value.type() == value_t::number_integer
                       ? std::to_chars(buf, buf + sizeof buf, value.template get<std::int64_t>())
                       : std::to_chars(buf, buf + sizeof buf, value.template get<std::uint64_t>());
    out.append(buf, r.ptr);
    return;
  }
  default:
    out += value.dump(-1, ' ', false, handler);
    return;
  }
}

template <class Json>
std::string
json_dump(const Json& value, int indent,
          nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict) {
  std::string out;
  append_json_dump(out, value, indent, handler);
  return out;
}

} // namespace vellumark::utils
