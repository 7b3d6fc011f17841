#include "convert/web/html_nesting.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellumark::convert {

namespace {

// What the tree builder does with a tag, as far as the depth of its stack is concerned.
enum Flag : unsigned {
  kVoid = 1u << 0,       // never on the stack (br, img, ...)
  kUncounted = 1u << 1,  // html, head, body: the tree builder keeps one of each
  kRawText = 1u << 2,    // content up to the matching end tag is text
  kSpecial = 1u << 3,    // an end tag of another name stops at it
  kScope = 1u << 4,      // bounds "in scope" checks
  kClosesP = 1u << 5,    // its start tag closes an open p
  kFormatting = 1u << 6, // reopened and closed by the adoption rules
  kListStop = 1u << 7,   // stops the search of li, dd and dt for the item they close
};

constexpr std::array<unsigned, GUMBO_TAG_LAST + 1> make_flags() {
  std::array<unsigned, GUMBO_TAG_LAST + 1> f{};
  for (GumboTag t :
       {GUMBO_TAG_AREA, GUMBO_TAG_BASE,     GUMBO_TAG_BR,      GUMBO_TAG_COL,    GUMBO_TAG_EMBED,
        GUMBO_TAG_HR,   GUMBO_TAG_IMG,      GUMBO_TAG_IMAGE,   GUMBO_TAG_INPUT,  GUMBO_TAG_KEYGEN,
        GUMBO_TAG_LINK, GUMBO_TAG_META,     GUMBO_TAG_PARAM,   GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK,
        GUMBO_TAG_WBR,  GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_FRAME,  GUMBO_TAG_ISINDEX})
    f[t] |= kVoid;
  for (GumboTag t : {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY, GUMBO_TAG_FRAMESET})
    f[t] |= kUncounted;
  for (GumboTag t : {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME,
                     GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE})
    f[t] |= kRawText;
  for (GumboTag t :
       {GUMBO_TAG_ADDRESS,    GUMBO_TAG_APPLET,   GUMBO_TAG_AREA,     GUMBO_TAG_ARTICLE,
        GUMBO_TAG_ASIDE,      GUMBO_TAG_BASE,     GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
        GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,     GUMBO_TAG_BR,       GUMBO_TAG_BUTTON,
        GUMBO_TAG_CAPTION,    GUMBO_TAG_CENTER,   GUMBO_TAG_COL,      GUMBO_TAG_COLGROUP,
        GUMBO_TAG_DD,         GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,      GUMBO_TAG_DIV,
        GUMBO_TAG_DL,         GUMBO_TAG_DT,       GUMBO_TAG_EMBED,    GUMBO_TAG_FIELDSET,
        GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,   GUMBO_TAG_FOOTER,   GUMBO_TAG_FORM,
        GUMBO_TAG_FRAME,      GUMBO_TAG_FRAMESET, GUMBO_TAG_H1,       GUMBO_TAG_H2,
        GUMBO_TAG_H3,         GUMBO_TAG_H4,       GUMBO_TAG_H5,       GUMBO_TAG_H6,
        GUMBO_TAG_HEAD,       GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,   GUMBO_TAG_HR,
        GUMBO_TAG_HTML,       GUMBO_TAG_IFRAME,   GUMBO_TAG_IMG,      GUMBO_TAG_INPUT,
        GUMBO_TAG_LI,         GUMBO_TAG_LINK,     GUMBO_TAG_LISTING,  GUMBO_TAG_MAIN,
        GUMBO_TAG_MARQUEE,    GUMBO_TAG_MENU,     GUMBO_TAG_META,     GUMBO_TAG_NAV,
        GUMBO_TAG_NOEMBED,    GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT,
        GUMBO_TAG_OL,         GUMBO_TAG_P,        GUMBO_TAG_PARAM,    GUMBO_TAG_PLAINTEXT,
        GUMBO_TAG_PRE,        GUMBO_TAG_SCRIPT,   GUMBO_TAG_SECTION,  GUMBO_TAG_SELECT,
        GUMBO_TAG_SOURCE,     GUMBO_TAG_STYLE,    GUMBO_TAG_SUMMARY,  GUMBO_TAG_TABLE,
        GUMBO_TAG_TBODY,      GUMBO_TAG_TD,       GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA,
        GUMBO_TAG_TFOOT,      GUMBO_TAG_TH,       GUMBO_TAG_THEAD,    GUMBO_TAG_TITLE,
        GUMBO_TAG_TR,         GUMBO_TAG_TRACK,    GUMBO_TAG_UL,       GUMBO_TAG_WBR,
        GUMBO_TAG_XMP})
    f[t] |= kSpecial;
  for (GumboTag t :
       {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TD,
        GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE})
    f[t] |= kScope;
  for (GumboTag t :
       {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE,
        GUMBO_TAG_CENTER,  GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,        GUMBO_TAG_DIV,
        GUMBO_TAG_DL,      GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
        GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_MAIN,
        GUMBO_TAG_MENU,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,
        GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY,  GUMBO_TAG_UL,         GUMBO_TAG_H1,
        GUMBO_TAG_H2,      GUMBO_TAG_H3,       GUMBO_TAG_H4,         GUMBO_TAG_H5,
        GUMBO_TAG_H6,      GUMBO_TAG_PRE,      GUMBO_TAG_LISTING,    GUMBO_TAG_FORM,
        GUMBO_TAG_LI,      GUMBO_TAG_DD,       GUMBO_TAG_DT,         GUMBO_TAG_PLAINTEXT,
        GUMBO_TAG_TABLE,   GUMBO_TAG_XMP})
    f[t] |= kClosesP;
  for (GumboTag t : {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM,
                     GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL,
                     GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U})
    f[t] |= kFormatting;
  for (std::size_t t = 0; t < f.size(); ++t) {
    if ((f[t] & kSpecial) != 0 && t != GUMBO_TAG_ADDRESS && t != GUMBO_TAG_DIV && t != GUMBO_TAG_P)
      f[t] |= kListStop;
  }
  return f;
}

constexpr std::array<unsigned, GUMBO_TAG_LAST + 1> kFlags = make_flags();

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Skips the attributes of a tag whose name ends at `i`, as the HTML tokenizer reads them (quoted
// values may hold '>'). Returns the position after the closing '>', or npos when the input ends
// inside the tag (the tokenizer then drops the tag).
std::size_t skip_attributes(std::string_view s, std::size_t i, bool& self_closing) {
  self_closing = false;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (is_html_space(c)) {
      ++i;
    } else if (c == '>') {
      return i + 1;
    } else if (c == '/') {
      if (i + 1 < n && s[i + 1] == '>') {
        self_closing = true;
        return i + 2;
      }
      ++i;
    } else {
      ++i; // the first character of a name may be '='
      while (i < n && !is_html_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=')
        ++i;
      while (i < n && is_html_space(s[i]))
        ++i;
      if (i >= n || s[i] != '=')
        continue;
      ++i;
      while (i < n && is_html_space(s[i]))
        ++i;
      if (i < n && (s[i] == '"' || s[i] == '\'')) {
        const std::size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos)
          return std::string_view::npos;
        i = close + 1;
      } else {
        while (i < n && !is_html_space(s[i]) && s[i] != '>')
          ++i;
      }
    }
  }
  return std::string_view::npos;
}

// The position of the end tag "</name" (any case) that closes raw text starting at `from`, or
// the end of the input.
std::size_t find_raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
    const std::size_t after = i + 2 + name.size();
    if (after > s.size())
      break;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = ascii_lower(s[i + 2 + k]) == name[k];
    if (same &&
        (after == s.size() || is_html_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return i;
  }
  return s.size();
}

// A model of the tree builder's stack of open elements that tracks how deep the next element
// would open. It follows the rules that close elements implicitly (a new li closes the last,
// an end tag closes what lies above its element, and so on) closely enough that ordinary
// markup never reaches the limit; where it cannot tell, it errs on the deep side.
class NestingModel {
public:
  explicit NestingModel(std::size_t max_depth) : max_depth_(max_depth) {}

  int id_of(std::string_view name) {
    const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    if (tag != GUMBO_TAG_UNKNOWN)
      return tag;
    std::string lower(name);
    for (char& c : lower)
      c = ascii_lower(c);
    const auto [it, inserted] = unknown_.try_emplace(
        std::move(lower), GUMBO_TAG_LAST + 1 + static_cast<int>(unknown_.size()));
    return it->second;
  }

  static unsigned flags(int id) { return id <= GUMBO_TAG_LAST ? kFlags[id] : 0; }

  bool in_foreign() const { return last(GUMBO_TAG_SVG) >= 0 || last(GUMBO_TAG_MATH) >= 0; }

  // False when the start tag is to be dropped.
  bool start(int id) {
    if (dropped_total_ > 0) {
      drop(id);
      return false;
    }
    close_implied(id);
    if (stack_.size() >= max_depth_) {
      drop(id);
      return false;
    }
    push(id);
    return true;
  }

  // False when the end tag is to be dropped.
  bool end(int id) {
    if (dropped_total_ > 0 && static_cast<std::size_t>(id) < dropped_.size() && dropped_[id] > 0) {
      --dropped_[id];
      --dropped_total_;
      return false;
    }
    const long pos = last(id);
    if (pos < 0)
      return true;
    const unsigned f = flags(id);
    bool closes = false;
    if (id == GUMBO_TAG_P) {
      closes = pos > std::max(last_scope(), last(GUMBO_TAG_BUTTON));
    } else if (id == GUMBO_TAG_LI) {
      closes = pos > std::max({last_scope(), last(GUMBO_TAG_UL), last(GUMBO_TAG_OL)});
    } else if (id == GUMBO_TAG_TABLE) {
      closes = true;
    } else if ((f & kScope) != 0) {
      closes = pos == last_scope();
    } else if ((f & kSpecial) != 0) {
      closes = pos > last_scope();
    } else {
      // Any other end tag, formatting ones included, only closes its element when no special
      // element lies above it; otherwise the tree builder keeps the deeper elements open.
      closes = pos > last_special();
    }
    if (closes)
      pop_to(pos);
    return true;
  }

private:
  long last(int id) const {
    if (static_cast<std::size_t>(id) >= positions_.size() || positions_[id].empty())
      return -1;
    return positions_[id].back();
  }
  long last_scope() const { return scope_.empty() ? -1 : scope_.back(); }
  long last_special() const { return special_.empty() ? -1 : special_.back(); }
  long last_list_stop() const { return list_stop_.empty() ? -1 : list_stop_.back(); }
  int top() const { return stack_.empty() ? -1 : stack_.back(); }

  void push(int id) {
    if (static_cast<std::size_t>(id) >= positions_.size())
      positions_.resize(id + 1);
    const auto pos = static_cast<long>(stack_.size());
    positions_[id].push_back(pos);
    const unsigned f = flags(id);
    if ((f & kScope) != 0)
      scope_.push_back(pos);
    if ((f & kSpecial) != 0)
      special_.push_back(pos);
    if ((f & kListStop) != 0)
      list_stop_.push_back(pos);
    stack_.push_back(id);
  }

  // Pops the element at `pos` and everything above it. Anything dropped lay inside the element
  // now closed, so it is closed too.
  void pop_to(long pos) {
    while (static_cast<long>(stack_.size()) > pos) {
      const int id = stack_.back();
      stack_.pop_back();
      positions_[id].pop_back();
      const unsigned f = flags(id);
      if ((f & kScope) != 0)
        scope_.pop_back();
      if ((f & kSpecial) != 0)
        special_.pop_back();
      if ((f & kListStop) != 0)
        list_stop_.pop_back();
    }
    if (dropped_total_ > 0) {
      for (int id : dropped_ids_)
        dropped_[id] = 0;
      dropped_ids_.clear();
      dropped_total_ = 0;
    }
  }

  void drop(int id) {
    if (static_cast<std::size_t>(id) >= dropped_.size())
      dropped_.resize(id + 1);
    if (dropped_[id]++ == 0)
      dropped_ids_.push_back(id);
    ++dropped_total_;
  }

  void close_implied(int id) {
    const unsigned f = flags(id);
    if ((f & kClosesP) != 0) {
      const long p = last(GUMBO_TAG_P);
      if (p >= 0 && p > std::max(last_scope(), last(GUMBO_TAG_BUTTON)))
        pop_to(p);
    }
    switch (id) {
    case GUMBO_TAG_LI:
      if (const long li = last(GUMBO_TAG_LI); li >= 0 && li == last_list_stop())
        pop_to(li);
      break;
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DT:
      if (const long item = std::max(last(GUMBO_TAG_DD), last(GUMBO_TAG_DT));
          item >= 0 && item == last_list_stop())
        pop_to(item);
      break;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
      close_table_parts(id);
      break;
    case GUMBO_TAG_OPTION:
      if (top() == GUMBO_TAG_OPTION)
        pop_to(last(GUMBO_TAG_OPTION));
      break;
    case GUMBO_TAG_OPTGROUP:
      if (top() == GUMBO_TAG_OPTION)
        pop_to(last(GUMBO_TAG_OPTION));
      if (top() == GUMBO_TAG_OPTGROUP)
        pop_to(last(GUMBO_TAG_OPTGROUP));
      break;
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      if (const int t = top(); t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6)
        pop_to(static_cast<long>(stack_.size()) - 1);
      break;
    case GUMBO_TAG_A:
    case GUMBO_TAG_NOBR:
      // A second one closes the first when nothing special opened since.
      if (const long open = last(id); open >= 0 && open > last_special())
        pop_to(open);
      break;
    case GUMBO_TAG_BUTTON:
      if (const long open = last(id); open >= 0 && open > last_scope())
        pop_to(open);
      break;
    default:
      break;
    }
  }

  // A new cell closes the open cell of the same table, a new row the open row, a new row group
  // the open row group.
  void close_table_parts(int id) {
    const long table = last(GUMBO_TAG_TABLE);
    const long cell = std::max(last(GUMBO_TAG_TD), last(GUMBO_TAG_TH));
    if (cell >= 0 && cell > table && cell == last_scope())
      pop_to(cell);
    if (id == GUMBO_TAG_TD || id == GUMBO_TAG_TH)
      return;
    if (const long row = last(GUMBO_TAG_TR); row >= 0 && row > last(GUMBO_TAG_TABLE))
      pop_to(row);
    if (id == GUMBO_TAG_TR)
      return;
    const long group =
        std::max({last(GUMBO_TAG_TBODY), last(GUMBO_TAG_THEAD), last(GUMBO_TAG_TFOOT)});
    if (group >= 0 && group > last(GUMBO_TAG_TABLE))
      pop_to(group);
  }

  std::size_t max_depth_;
  std::vector<int> stack_;
  std::vector<std::vector<long>> positions_;
  std::vector<long> scope_, special_, list_stop_;
  std::unordered_map<std::string, int> unknown_;
  std::vector<std::size_t> dropped_;
  std::vector<int> dropped_ids_;
  std::size_t dropped_total_ = 0;
};

} // namespace

std::optional<std::string> flatten_deep_nesting(std::string_view html, std::size_t max_depth) {
  NestingModel model(max_depth);
  std::vector<std::pair<std::size_t, std::size_t>> dropped; // byte ranges of dropped tags
  const std::size_t n = html.size();
  std::size_t i = html.find('<');
  while (i != std::string_view::npos && i + 1 < n) {
    const std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      std::size_t close = std::string_view::npos;
      if (rest.starts_with("<!-->"))
        close = i + 5;
      else if (rest.starts_with("<!--->"))
        close = i + 6;
      else if (const auto e = html.find("-->", i + 4); e != std::string_view::npos)
        close = e + 3;
      if (close == std::string_view::npos)
        break;
      i = html.find('<', close);
      continue;
    }
    if (rest.starts_with("<![CDATA[") && model.in_foreign()) {
      const auto e = html.find("]]>", i + 9);
      if (e == std::string_view::npos)
        break;
      i = html.find('<', e + 3);
      continue;
    }
    const bool end_tag = rest[1] == '/';
    const std::size_t name_at = i + (end_tag ? 2 : 1);
    if (rest[1] == '!' || rest[1] == '?' || (end_tag && name_at < n && html[name_at] == '>')) {
      // Doctype, bogus comment or "</>": up to the next '>'.
      const auto e = html.find('>', i + 1);
      if (e == std::string_view::npos)
        break;
      i = html.find('<', e + 1);
      continue;
    }
    if (name_at >= n || !is_ascii_alpha(html[name_at])) {
      i = html.find('<', i + 1); // a '<' that starts no tag is text
      continue;
    }
    std::size_t name_end = name_at;
    while (name_end < n && !is_html_space(html[name_end]) && html[name_end] != '/' &&
           html[name_end] != '>')
      ++name_end;
    const std::string_view name = html.substr(name_at, name_end - name_at);
    bool self_closing = false;
    const std::size_t after = skip_attributes(html, name_end, self_closing);
    if (after == std::string_view::npos)
      break;
    const int id = model.id_of(name);
    const unsigned f = NestingModel::flags(id);
    std::size_t next = after;
    if (end_tag) {
      if ((f & (kVoid | kUncounted | kRawText)) == 0 && !model.end(id))
        dropped.emplace_back(i, after);
    } else if (id == GUMBO_TAG_PLAINTEXT) {
      break; // everything after it is text
    } else if ((f & kRawText) != 0) {
      if (!(self_closing && model.in_foreign())) {
        std::string lower(name);
        for (char& c : lower)
          c = ascii_lower(c);
        next = find_raw_text_end(html, after, lower);
      }
    } else if ((f & (kVoid | kUncounted)) == 0 && !(self_closing && model.in_foreign())) {
      if (!model.start(id))
        dropped.emplace_back(i, after);
    }
    i = next < n ? html.find('<', next) : std::string_view::npos;
  }
  if (dropped.empty())
    return std::nullopt;

  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  for (const auto& [from, to] : dropped) {
    out.append(html.substr(copied, from - copied));
    out.push_back(' ');
    copied = to;
  }
  out.append(html.substr(copied));
  return out;
}

} // namespace vellumark::convert