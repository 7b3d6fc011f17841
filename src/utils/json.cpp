/*
 * Turns JSON text into a tree, remembers where each value ended, and reads records out of that
 * tree with messages that name the place. Parser makes a single pass and leaves the tree plus a
 * list of end offsets; Document owns the text, the tree and the list, and joins the last two when
 * a position is first asked for. The Decode functions and ObjectReader work on a Node, so the same
 * checks serve parsed text and ready-made values, which merely lack positions. ObjectReader keeps
 * the failure that lies earliest in the text for finish() to return.
 */
#include "utils/json.hpp"

#include "utils/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace vellumark::utils::json {

namespace {

// Bounds the recursion of parse_value, and with it the stack. The root container has depth 1, so
// 128 nested containers pass and the 129th is refused; scalars do not count.
constexpr int kMaxDepth = 128;

struct Failure {
  std::string message;
  std::size_t position; // 1-based offset of the byte the reader stopped at
};

// Recursive descent over the text. Values are built bottom-up; their end offsets are recorded in
// pre-order and attached to the finished tree afterwards (nodes move while the tree is built).
class Parser {
public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Json, Failure> parse_document() {
    skip_ws();
    Json v;
    if (auto r = parse_value(v, 0); !r)
      return std::unexpected(r.error());
    skip_ws();
    if (i_ < s_.size())
      return std::unexpected(Failure{"trailing characters", i_ + 1});
    return v;
  }

  // For `{"a":[1,2]}` this holds 11, 10, 7, 9: the object, the array, then its two items. Keys get
  // no entry.
  std::vector<std::size_t> ends; // pre-order

private:
  using Result = std::expected<void, Failure>;

  // Names the byte at i_, which has not been consumed yet. The cap keeps the position inside the
  // text when the reader already stands at its end.
  Failure err(std::string msg) const {
    return Failure{std::move(msg), std::min(i_ + 1, s_.size())};
  }
  Failure err_at(std::string msg, std::size_t pos) const { return Failure{std::move(msg), pos}; }

  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // Expects blanks to be skipped already and leaves i_ just past the value. A failure ends the
  // whole parse, so a half-filled `out` or `ends` is not used.
  Result parse_value(Json& out, int depth) {
    if (i_ >= s_.size())
      return std::unexpected(err_at("EOF while parsing a value", s_.size()));
    // The slot is taken before any child is read, which puts a parent ahead of its children; its
    // end is filled in once they are done.
    const std::size_t slot = ends.size();
    ends.push_back(0);
    const char c = s_[i_];
    Result r;
    switch (c) {
    case '{':
      r = parse_object(out, depth + 1);
      break;
    case '[':
      r = parse_array(out, depth + 1);
      break;
    case '"': {
      std::string str;
      r = parse_string(str);
      if (r)
        out = std::move(str);
      break;
    }
    case 't':
      r = parse_literal("true", out, Json(true));
      break;
    case 'f':
      r = parse_literal("false", out, Json(false));
      break;
    case 'n':
      r = parse_literal("null", out, Json(nullptr));
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        r = parse_number(out);
      } else {
        r = std::unexpected(err("expected value"));
      }
    }
    if (!r)
      return r;
    ends[slot] = i_;
    return {};
  }

  // Compares byte by byte so that the error points at the first wrong one: `trux` fails at
  // position 4. Letters after a complete word are left for the caller to refuse.
  Result parse_literal(std::string_view word, Json& out, Json value) {
    for (char w : word) {
      if (i_ >= s_.size())
        return std::unexpected(err_at("EOF while parsing a value", s_.size()));
      if (s_[i_] != w)
        return std::unexpected(err("expected ident"));
      ++i_;
    }
    out = std::move(value);
    return {};
  }

  Result parse_number(Json& out) {
    const std::size_t start = i_;
    if (s_[i_] == '-')
      ++i_;
    if (i_ >= s_.size())
      return std::unexpected(err_at("EOF while parsing a value", s_.size()));
    // A leading zero stands alone: in `01` the number ends after the 0, and the caller then
    // stumbles over the 1.
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
    } else {
      return std::unexpected(err("invalid number"));
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') {
        return std::unexpected(err("invalid number"));
      }
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
        ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') {
        return std::unexpected(err("invalid number"));
      }
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    // The sign decides the stored type: 5 becomes an unsigned number and -5 a signed one.
    // describe() and decode_integer() branch on that. An integer too big for 64 bits, such as
    // 18446744073709551616, falls through and is kept as a double.
    if (!is_float) {
      if (text[0] == '-') {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && p == text.data() + text.size()) {
          out = v;
          return {};
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && p == text.data() + text.size()) {
          out = v;
          return {};
        }
      }
    }
    // strtod needs a terminating zero, which a slice of the text does not have.
    const std::string copy(text);
    char* end = nullptr;
    const double d = std::strtod(copy.c_str(), &end);
    // 1e400 overflows to infinity and is refused, while 1e-400 underflows to a finite value and is
    // accepted.
    if (!std::isfinite(d))
      return std::unexpected(err_at("number out of range", i_));
    out = d;
    return {};
  }

  Result parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size())
        return std::unexpected(err_at("EOF while parsing a string", s_.size()));
      // i_ moves on before the digit is checked, so it is already the 1-based position of that
      // digit when the error is made.
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::unexpected(err_at("invalid escape", i_));
      }
    }
    return {};
  }

  // Plain bytes are not copied singly: `run` marks where the current unescaped stretch began, and
  // the stretch is appended in one piece at an escape or at the closing quote.
  Result parse_string(std::string& out) {
    ++i_; // opening quote
    std::size_t run = i_;
    while (true) {
      if (i_ >= s_.size())
        return std::unexpected(err_at("EOF while parsing a string", s_.size()));
      // Unsigned, because bytes of 0x80 and up could be negative as char and would then be taken
      // for control characters below.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        ++i_;
        break;
      }
      if (c < 0x20) {
        return std::unexpected(
            err("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      out.append(s_.substr(run, i_ - run));
      ++i_;
      if (i_ >= s_.size())
        return std::unexpected(err_at("EOF while parsing a string", s_.size()));
      const char e = s_[i_++];
      switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (auto r = parse_hex4(cp); !r)
          return r;
        // A low surrogate is meaningful only as the second half of a pair, where the branch below
        // consumes it; met here it has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(err_at("lone leading surrogate in hex escape", i_));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            return std::unexpected(err_at("unexpected end of hex escape", i_));
          }
          i_ += 2;
          std::uint32_t lo = 0;
          if (auto r = parse_hex4(lo); !r)
            return r;
          if (lo < 0xDC00 || lo > 0xDFFF) {
            return std::unexpected(err_at("lone leading surrogate in hex escape", i_));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(err_at("invalid escape", i_));
      }
      // The next stretch starts after the escape; otherwise the raw escape would be copied as
      // well.
      run = i_;
    }
    // Raw bytes were copied unchecked, so the finished string is checked once as a whole.
    if (!is_valid_utf8(out))
      return std::unexpected(err_at("invalid unicode code point", i_));
    return {};
  }

  Result parse_array(Json& out, int depth) {
    if (depth > kMaxDepth)
      return std::unexpected(err("recursion limit exceeded"));
    ++i_;
    out = Json::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return {};
    }
    while (true) {
      skip_ws();
      Json item;
      // The depth is passed on unchanged, since parse_value adds one itself when the item is a
      // container.
      if (auto r = parse_value(item, depth); !r)
        return r;
      out.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size())
        return std::unexpected(err_at("EOF while parsing a list", s_.size()));
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        // Caught here for the sake of the message: parse_value would refuse the bracket too, but
        // only with "expected value".
        if (i_ < s_.size() && s_[i_] == ']')
          return std::unexpected(err("trailing comma"));
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return {};
      }
      return std::unexpected(err("expected `,` or `]`"));
    }
  }

  Result parse_object(Json& out, int depth) {
    if (depth > kMaxDepth)
      return std::unexpected(err("recursion limit exceeded"));
    ++i_;
    out = Json::object();
    // Lives only for this object, so the same key may appear again in a nested or neighbouring
    // one.
    std::unordered_set<std::string> seen;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return {};
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size())
        return std::unexpected(err_at("EOF while parsing an object", s_.size()));
      if (s_[i_] != '"')
        return std::unexpected(err("key must be a string"));
      std::string key;
      if (auto r = parse_string(key); !r)
        return r;
      if (!seen.insert(key).second) {
        return std::unexpected(err_at(fmt::format("duplicate field `{}`", key), i_));
      }
      skip_ws();
      if (i_ >= s_.size())
        return std::unexpected(err_at("EOF while parsing an object", s_.size()));
      if (s_[i_] != ':')
        return std::unexpected(err("expected `:`"));
      ++i_;
      skip_ws();
      Json value;
      if (auto r = parse_value(value, depth); !r)
        return r;
      // The key is new (checked above), so it goes at the end: the ordered object's own insert
      // searches every key before it, which makes large objects quadratic.
      auto& members = out.get_ref<Json::object_t&>();
      members.Container::emplace_back(std::move(key), std::move(value));
      skip_ws();
      if (i_ >= s_.size())
        return std::unexpected(err_at("EOF while parsing an object", s_.size()));
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}')
          return std::unexpected(err("trailing comma"));
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return {};
      }
      return std::unexpected(err("expected `,` or `}`"));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::string line_column(std::string_view text, std::size_t position) {
  if (position > text.size())
    position = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k + 1 < position; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, position - line_start);
}

// Pairs the n-th value visited with the n-th recorded end. This holds only because the tree keeps
// members in text order and no repeated key was dropped; the tree must not change between parsing
// and this walk.
void attach_ends(const Json& v, const std::vector<std::size_t>& ends, std::size_t& k,
                 std::unordered_map<const Json*, std::size_t>& out) {
  // Iterative pre-order walk so that deep documents cannot overflow the stack.
  std::vector<const Json*> stack{&v};
  while (!stack.empty()) {
    const Json* n = stack.back();
    stack.pop_back();
    if (k < ends.size())
      out[n] = ends[k++];
    if (n->is_structured()) {
      std::vector<const Json*> children;
      for (const auto& c : *n)
        children.push_back(&c);
      // Pushed last to first, so that the first child is popped next and its whole subtree comes
      // before its siblings.
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back(*it);
    }
  }
}

// Keeps a float recognisable in messages: 5.0 is formatted as "5" and gets its ".0" back. The "n"
// in the search leaves inf and nan alone.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos)
    s += ".0";
  return s;
}

} // namespace

// Stands outside the unnamed namespace because Document names it as a friend, which is what opens
// the private constructor and fields to it.
class DocumentBuilder {
public:
  static std::expected<std::unique_ptr<Document>, std::string> build(std::string_view text) {
    std::unique_ptr<Document> doc(new Document());
    // The text is copied before parsing, so the document does not depend on the caller's buffer
    // when it later works out lines and columns.
    doc->text_ = std::string(text);
    Parser p(doc->text_);
    auto v = p.parse_document();
    if (!v)
      return std::unexpected(v.error().message + line_column(doc->text_, v.error().position));
    // The root node changes address here. That does no harm, as node addresses are first recorded
    // in ends(), when the tree is in its final place.
    doc->root_ = std::move(*v);
    doc->end_list_ = std::move(p.ends);
    return doc;
  }
};

std::expected<std::unique_ptr<Document>, std::string> Document::parse(std::string_view text) {
  return DocumentBuilder::build(text);
}

const std::unordered_map<const Json*, std::size_t>& Document::ends() const {
  // Const readers on several threads may ask at once; one fills the map while the others wait, and
  // afterwards it is only read.
  std::call_once(ends_once_, [this] {
    std::size_t k = 0;
    attach_ends(root_, end_list_, k, ends_);
  });
  return ends_;
}

std::string Document::where(const Json* node) const {
  const auto& all = ends();
  const auto it = all.find(node);
  if (it == all.end())
    return {};
  return line_column(text_, it->second);
}

std::size_t Document::end_offset(const Json* node) const {
  const auto& all = ends();
  const auto it = all.find(node);
  return it == all.end() ? 0 : it->second;
}

// Reads straight from the caller's text without a copy, since no position is needed once the call
// has returned; the recorded ends go away with the parser.
std::expected<Json, std::string> parse_strict(std::string_view text) {
  Parser p(text);
  auto v = p.parse_document();
  if (!v)
    return std::unexpected(v.error().message + line_column(text, v.error().position));
  return std::move(*v);
}

std::string describe(const Json& v) {
  switch (v.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", v.get<bool>());
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", v.get<std::uint64_t>());
  case Json::value_t::number_integer:
    return fmt::format("integer `{}`", v.get<std::int64_t>());
  case Json::value_t::number_float:
    return fmt::format("floating point `{}`", float_text(v.get<double>()));
  case Json::value_t::string:
    return fmt::format("string {}", debug_quote(v.get_ref<const std::string&>()));
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  default:
    return "unexpected value";
  }
}

// For a value of the wrong kind; invalid_value is for the right kind outside the range, as with
// 4294967296 read into 32 bits.
std::string invalid_type(Node n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", describe(*n.value), expected, n.where());
}

std::string invalid_value(Node n, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}{}", describe(*n.value), expected, n.where());
}

std::expected<std::string, std::string> Decode<std::string>::from(Node n) {
  if (!n.value->is_string())
    return std::unexpected(invalid_type(n, expected));
  return n.value->get<std::string>();
}

std::expected<bool, std::string> Decode<bool>::from(Node n) {
  if (!n.value->is_boolean())
    return std::unexpected(invalid_type(n, expected));
  return n.value->get<bool>();
}

namespace {

// The unsigned test has to come first: the library's is_number_integer() is true for unsigned
// numbers too, and one above the signed maximum would turn negative in the second branch. Floats
// are refused even when whole, so 5.0 is an invalid type.
template <class T> std::expected<T, std::string> decode_integer(Node n, std::string_view expected) {
  const Json& v = *n.value;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(n, expected));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // Signed storage does not imply a negative value: a tree built in code can hold 5 this way, so
    // unsigned targets accept it after the sign check.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0)
        return std::unexpected(invalid_value(n, expected));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
        return std::unexpected(invalid_value(n, expected));
      }
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return std::unexpected(invalid_value(n, expected));
      }
    }
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(n, expected));
}

} // namespace

std::expected<std::int64_t, std::string> Decode<std::int64_t>::from(Node n) {
  return decode_integer<std::int64_t>(n, expected);
}
std::expected<std::int32_t, std::string> Decode<std::int32_t>::from(Node n) {
  return decode_integer<std::int32_t>(n, expected);
}
std::expected<std::uint64_t, std::string> Decode<std::uint64_t>::from(Node n) {
  return decode_integer<std::uint64_t>(n, expected);
}
std::expected<std::uint32_t, std::string> Decode<std::uint32_t>::from(Node n) {
  return decode_integer<std::uint32_t>(n, expected);
}

// Integers are accepted as well and converted; beyond 2^53 they may be rounded.
std::expected<double, std::string> Decode<double>::from(Node n) {
  if (!n.value->is_number())
    return std::unexpected(invalid_type(n, expected));
  return n.value->get<double>();
}

// Position 0 makes this failure final, since fail_at replaces an error only with one that lies
// earlier. The accessors can still be called: find() then returns null, and they yield default
// values.
ObjectReader::ObjectReader(Node n, std::string_view expected) : n_(n) {
  if (!n.value->is_object())
    fail_at(0, invalid_type(n, expected));
}

// The pointer leads into the decoded value and is good only while that value lives unchanged.
const Json* ObjectReader::find(std::string_view key) const {
  if (!n_.value->is_object())
    return nullptr;
  const auto it = n_.value->find(key);
  return it == n_.value->end() ? nullptr : &*it;
}

std::expected<void, std::string> ObjectReader::finish() const {
  if (error_)
    return std::unexpected(*error_);
  return {};
}

void ObjectReader::fail(const Json& at, std::string message) {
  fail_at(position_of(at), std::move(message) + n_.child(at).where());
}

// A missing key counts as found at the object's end, after its members. In `{"a":"x"}`, with a
// wrong type for a and b missing, a ends at 8 and the object at 9, so a is reported whichever was
// read first.
void ObjectReader::fail_missing(std::string_view key) {
  if (!n_.value->is_object())
    return;
  fail_at(position_of(*n_.value), fmt::format("missing field `{}`{}", key, n_.where()));
}

void ObjectReader::fail_at(std::size_t position, std::string message) {
  // On a tie the earlier call wins. Without a document every position is 0, so the first failure
  // recorded stays.
  if (error_ && error_position_ <= position)
    return;
  error_ = std::move(message);
  error_position_ = position;
}

std::size_t ObjectReader::position_of(const Json& v) const {
  if (n_.doc == nullptr)
    return 0;
  return n_.doc->end_offset(&v);
}

} // namespace vellumark::utils::json
