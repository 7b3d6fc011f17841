/*
 * Reads XLSX workbooks and renders their sheets as Markdown tables, one section per sheet.
 * convert_xlsx_file_to_result drives it: XlsxWorkbook::open loads the sheet list, the shared
 * strings and the date styles, read_sheet then turns one sheet into a SheetRange, and
 * render_sheet_markdown writes that out. Workbook data has to be loaded before a sheet is read,
 * because cells refer to strings and styles by index. The XML goes through PullReader, a
 * forward-only reader whose loops must check failed() once next() returns false. Damage in the
 * workbook, string or style parts fails the whole file, while a damaged sheet is left out and the
 * others are still converted.
 */
#include "convert/office/xlsx.hpp"

#include "convert/archive/zip.hpp"
#include "convert/office/office_package.hpp"
#include "convert/parsing.hpp"
#include "convert/web/libxml_init.hpp"

#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <map>
#include <unordered_map>

namespace vellumark::convert {
namespace {

constexpr std::string_view kUnsupportedIssue = "unsupported_excel_format";
constexpr std::string_view kUnsupportedMessage =
    "This spreadsheet format is not supported by the Inhouse XLSX converter yet.";
constexpr std::string_view kCorruptIssue = "corrupt_excel";
constexpr std::string_view kCorruptMessage =
    "This spreadsheet could not be parsed as a valid Excel workbook.";
constexpr std::string_view kProtectedIssue = "password_protected";
constexpr std::string_view kProtectedMessage =
    "This spreadsheet is password-protected. Save a copy without the password in Excel and "
    "convert that copy.";

// The format's own limits: XFD is column 16384.
constexpr std::uint32_t kMaxColumns = 16384;
// This is 2 to the power of 20 and has seven digits, which the digit limit in parse_cell_ref
// relies on.
constexpr std::uint32_t kMaxRows = 1048576;

// ---- Pull parsing -------------------------------------------------------------------------

std::string_view as_view(const xmlChar* s) {
  // libxml2 returns null for a missing name or value, and a string_view must not be built from a
  // null pointer.
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// xmlTextReader over one part held in memory. A document type declaration ends the read as an
// error: no part of a workbook has one, and refusing it keeps entity tricks out.
class PullReader {
public:
  explicit PullReader(std::string_view xml) {
    ensure_libxml_initialised();
    // The libxml2 call takes the length as an int. For a larger part reader_ stays null, and the
    // first next() then reports a failure rather than an empty part.
    if (xml.size() > static_cast<std::size_t>(INT_MAX))
      return;
    reader_ =
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kOptions);
    report_errors_to_log();
  }
  // A part read piece by piece from the archive, never held whole; `entry` outlives the reader.
  explicit PullReader(ZipEntryReader& entry) {
    ensure_libxml_initialised();
    reader_ = xmlReaderForIO(read_entry, close_nothing, &entry, nullptr, nullptr, kOptions);
    report_errors_to_log();
  }
  // The reader handle has one owner, and libxml2 keeps this object's address for on_error, so the
  // object must stay where it was built. Deleting the copies also rules out moves.
  PullReader(const PullReader&) = delete;
  PullReader& operator=(const PullReader&) = delete;
  ~PullReader() {
    if (reader_ != nullptr)
      xmlFreeTextReader(reader_);
  }

  // False at the end of the part or on an error (see failed()).
  bool next() {
    // The reader is null when the part was too large or libxml2 could not create one. Callers look
    // only at next() and failed(), so the failure has to show up here.
    if (reader_ == nullptr) {
      failed_ = true;
      return false;
    }
    const int rc = xmlTextReaderRead(reader_);
    // A result of 1 is a node, 0 the end of the input and a negative number an error. on_error can
    // set failed_ as well, so a plain end does not yet mean that the part was read completely.
    if (rc < 0)
      failed_ = true;
    if (rc != 1)
      return false;
    if (xmlTextReaderNodeType(reader_) == XML_READER_TYPE_DOCUMENT_TYPE) {
      failed_ = true;
      return false;
    }
    return true;
  }
  bool failed() const { return failed_; }

  int type() const { return xmlTextReaderNodeType(reader_); }
  bool is_start() const { return type() == XML_READER_TYPE_ELEMENT; }
  bool is_end() const { return type() == XML_READER_TYPE_END_ELEMENT; }
  // A self-closed element produces a start but no end event. Each caller that sets a flag or a
  // depth at a start must ask this first, or the state would stay set for the rest of the part.
  bool is_empty() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  // Whitespace nodes count as text, so that a run holding just a space between two formatted runs
  // of a cell keeps its space.
  bool is_text() const {
    const int t = type();
    return t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA ||
           t == XML_READER_TYPE_WHITESPACE || t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
  }
  std::string_view name() const { return as_view(xmlTextReaderConstLocalName(reader_)); }
  // The view points into the reader's own memory and is good until the next call of next(); text
  // that is kept longer has to be copied.
  std::string_view value() const { return as_view(xmlTextReaderConstValue(reader_)); }

  // An attribute by local name: without a namespace, or (for `in_rels_ns`) in a relationships
  // namespace, transitional or strict.
  std::optional<std::string> attr(std::string_view local, bool in_rels_ns = false) {
    std::optional<std::string> out;
    if (xmlTextReaderMoveToFirstAttribute(reader_) != 1)
      return out;
    do {
      // In a do-while loop, continue jumps to the condition, so a name that does not match still
      // moves on to the next attribute.
      if (as_view(xmlTextReaderConstLocalName(reader_)) != local)
        continue;
      const std::string_view ns = as_view(xmlTextReaderConstNamespaceUri(reader_));
      const bool match = in_rels_ns ? ns.ends_with("relationships") : ns.empty();
      if (match) {
        out = std::string(as_view(xmlTextReaderConstValue(reader_)));
        break;
      }
    } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
    // The search leaves the reader standing on an attribute. Without the step back, later calls of
    // name(), type() or is_empty() would describe that attribute and not its element.
    xmlTextReaderMoveToElement(reader_);
    return out;
  }

private:
  // Text nodes past libxml2's default 10 MB are read (a cell's text is cut to kMaxCellBytes as it
  // is gathered); the conversion's memory budget bounds what a part may hold.
  static constexpr int kOptions =
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;
  // libxml2's messages go to our log, never to stderr, and an error ends the part as failed:
  // a parser that stops part-way reports the end of its input, which would lose the rest silently.
  void report_errors_to_log() {
    // The handler gets this object's address, so errors met during a later next() land in failed_
    // of the right reader.
    if (reader_ != nullptr)
      xmlTextReaderSetStructuredErrorHandler(reader_, &on_error, this);
  }
  static void on_error(void* self, xmlErrorPtr error) {
    if (error == nullptr)
      return;
    auto* reader = static_cast<PullReader*>(self);
    // Warnings are logged but do not fail the part; errors, recoverable ones included, do.
    if (error->level >= XML_ERR_ERROR)
      reader->failed_ = true;
    // A badly damaged part can raise an error for almost every node, so logging stops after the
    // first few. failed_ is set before this check and does not depend on it.
    if (reader->logged_++ < kLoggedErrors) {
      const std::string message = error->message != nullptr ? error->message : "unknown error";
      utils::log_warn("xlsx",
                      fmt::format("XML error at line {}: {}", error->line, utils::trim(message)));
    }
  }
  static constexpr int kLoggedErrors = 3;
  // Follows libxml2's read callback contract: the number of bytes delivered, 0 at the end, -1 on
  // failure. The -1 keeps a broken archive entry from passing for a short one.
  static int read_entry(void* entry, char* buffer, int size) {
    auto n = static_cast<ZipEntryReader*>(entry)->read(buffer, static_cast<std::size_t>(size));
    return n ? static_cast<int>(*n) : -1;
  }
  // The entry belongs to the caller of the constructor, so there is nothing to close when libxml2
  // finishes.
  static int close_nothing(void*) { return 0; }

  xmlTextReaderPtr reader_ = nullptr;
  bool failed_ = false;
  int logged_ = 0;
};

// A cell holds at most 32,767 characters in the format; a longer text is cut near that many
// bytes, on a character boundary, and says so.
constexpr std::size_t kMaxCellBytes = 32767;

// One cell's text can arrive in several pieces. The total counts the bytes past the cut too, so
// that close_cell_text can tell that text was lost: pieces of 30000 and 5000 bytes leave 32767
// bytes in the cell and 35000 in the total.
void append_cell_text(std::string& cell, std::string_view more, std::size_t& total) {
  total += more.size();
  if (cell.size() >= kMaxCellBytes)
    return;
  more = more.substr(0, kMaxCellBytes - cell.size());
  cell += more;
}

// The text gathered for a cell, with a note when it was cut.
void close_cell_text(std::string& cell, std::size_t total) {
  // The two sizes differ only when append_cell_text dropped bytes, so an uncut cell leaves here
  // unchanged.
  if (total <= cell.size())
    return;
  // The cut may fall inside a UTF-8 character. Trailing continuation bytes are removed first and
  // then their lead byte, so a last multi-byte character goes even if it was complete; a cell
  // ending in ASCII loses nothing.
  while (!cell.empty() && (static_cast<unsigned char>(cell.back()) & 0xc0) == 0x80)
    cell.pop_back();
  if (!cell.empty() && static_cast<unsigned char>(cell.back()) >= 0xc0)
    cell.pop_back();
  cell += fmt::format(" [cell cut: it holds {} bytes of text]", total);
}

// ---- Package paths ------------------------------------------------------------------------

std::string directory_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

// A relationship target relative to `base_dir`, or absolute from the package root.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  std::vector<std::string_view> segments;
  std::string joined;
  if (target.starts_with('/')) {
    joined = std::string(target.substr(1));
  } else {
    joined =
        base_dir.empty() ? std::string(target) : std::string(base_dir) + "/" + std::string(target);
  }
  for (auto seg : utils::split(joined, '/')) {
    if (seg.empty() || seg == ".")
      continue;
    // Steps up one directory: "xl/worksheets" with "../media/a.png" gives "xl/media/a.png". At the
    // package root there is nothing left to remove and the segment is dropped, so a result cannot
    // climb above the root.
    if (seg == "..") {
      if (!segments.empty())
        segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) {
    if (!out.empty())
      out += '/';
    out += seg;
  }
  return out;
}

// The relationships of a part lie in a "_rels" directory beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels", and a part "a.xml" at the root gives "_rels/a.xml.rels".
std::string rels_path_of(std::string_view part) {
  const std::string dir = directory_of(part);
  const auto file =
      part.substr(part.rfind('/') == std::string_view::npos ? 0 : part.rfind('/') + 1);
  return (dir.empty() ? std::string() : dir + "/") + "_rels/" + std::string(file) + ".rels";
}

// The map key holds the relationship's Id, so it is not repeated here.
struct Relationship {
  std::string type;
  std::string target; // resolved
};

// Maps each relationship Id to its type and resolved target. base_dir is the directory of the part
// that owns the relationships, not that of the relationships part itself. A parse error discards
// the entries read so far.
std::expected<std::unordered_map<std::string, Relationship>, std::string>
parse_relationships(std::string_view xml, std::string_view base_dir) {
  std::unordered_map<std::string, Relationship> out;
  PullReader r(xml);
  while (r.next()) {
    if (!r.is_start() || r.name() != "Relationship")
      continue;
    const auto id = r.attr("Id");
    const auto target = r.attr("Target");
    // External targets point outside the package and cannot be looked up in the archive. An entry
    // without an Id or a target is skipped without failing the part.
    if (!id || !target || r.attr("TargetMode") == "External")
      continue;
    // When an Id is repeated, the later entry replaces the earlier one.
    out.insert_or_assign(
        *id, Relationship{r.attr("Type").value_or(""), resolve_target(base_dir, *target)});
  }
  if (r.failed())
    return std::unexpected("relationships do not parse");
  return out;
}

// ---- Cell helpers -------------------------------------------------------------------------

// "AB12" -> (column 28, row 12), both 1-based, within the format's limits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view ref) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  // Reads letters as a base-26 number without a zero: for "AB", A gives 1 and B gives 1 * 26 + 2 =
  // 28. Stopping after four letters keeps the sum from overflowing, and four are already too many,
  // since AAAA is 18279 and the limit is 16384.
  for (; i < ref.size() && i < 4; ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z')
      break;
    col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
  }
  if (i == 0 || col > kMaxColumns)
    return std::nullopt;
  std::uint32_t row = 0;
  const auto digits = ref.substr(i);
  // Seven digits are enough for the last row and always fit the 32-bit number, so the value can be
  // compared with kMaxRows afterwards.
  if (digits.empty() || digits.size() > 7)
    return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
  // from_chars stops at the first character that is not a digit. Comparing the end pointer
  // therefore rejects a reference such as "A1:B2", which would otherwise pass as A1.
  if (ec != std::errc() || end != digits.data() + digits.size() || row == 0 || row > kMaxRows)
    return std::nullopt;
  return std::make_pair(col, row);
}

// The whole string must be the number: blanks, a plus sign or a fraction give nothing, so callers
// trim first. A value outside the 64-bit range gives nothing as well, and make_cell then tries it
// as a double.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

// Works like parse_int64 and does not depend on the locale, so the decimal sign is always a point.
// It also accepts "inf" and "nan", which cell_to_string has to be able to print.
std::optional<double> parse_double(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

// The match is exact, including upper case and punctuation. With no match, make_cell keeps the
// text as it stands.
std::optional<CellError> parse_error(std::string_view s) {
  static const std::pair<std::string_view, CellError> kErrors[] = {
      {"#DIV/0!", CellError::Div0},  {"#N/A", CellError::NA},
      {"#NAME?", CellError::Name},   {"#NULL!", CellError::Null},
      {"#NUM!", CellError::Num},     {"#REF!", CellError::Ref},
      {"#VALUE!", CellError::Value}, {"#GETTING_DATA", CellError::GettingData},
  };
  for (const auto& [text, e] : kErrors) {
    if (s == text)
      return e;
  }
  return std::nullopt;
}

// Built-in number formats that show dates or times.
bool is_builtin_date_format(std::int64_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

// A custom format shows a date or time when a date or time token stands outside quoted text,
// escapes and bracketed colours or conditions ("[h]" and friends are elapsed time).
bool is_date_format_code(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    // Skips quoted text, so the d in a format like 0.00" days" does not make it a date. An
    // unclosed quote runs to the end of the code, where no token can follow.
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos)
        return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // These three characters take the next one as a literal, a width or a fill character, so it
      // is skipped and cannot count as a token.
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos)
        return false;
      const std::string inner = utils::ascii_lower(code.substr(i + 1, close - i - 1));
      // "[h]:mm" is accepted here through its bracket, while "[Red]0.00" has letters other than h,
      // m and s inside and is skipped as a whole.
      if (!inner.empty() && inner.find_first_not_of("hms") == std::string::npos)
        return true;
      i = close;
    } else {
      switch (c) {
      case 'y':
      case 'Y':
      case 'm':
      case 'M':
      case 'd':
      case 'D':
      case 'h':
      case 'H':
      case 's':
      case 'S':
        return true;
      default:
        break;
      }
    }
  }
  return false;
}

// Returns one flag for each cell format in document order, because a cell's style attribute is an
// index into that list. Custom formats are looked up as each xf is met, which relies on the numFmt
// elements standing before cellXfs, as the format's schema orders them.
std::expected<std::vector<bool>, std::string> parse_date_styles(std::string_view xml) {
  std::map<std::int64_t, bool> custom;
  std::vector<bool> out;
  PullReader r(xml);
  bool in_cell_xfs = false;
  while (r.next()) {
    if (r.is_end() && r.name() == "cellXfs")
      in_cell_xfs = false;
    if (!r.is_start())
      continue;
    const auto name = r.name();
    if (name == "numFmt") {
      const auto id = parse_int64(r.attr("numFmtId").value_or(""));
      if (id)
        custom[*id] = is_date_format_code(r.attr("formatCode").value_or(""));
    } else if (name == "cellXfs") {
      // The xf elements also occur in cellStyleXfs. Counting those would shift each index that the
      // cells use, so entries are taken only inside cellXfs.
      in_cell_xfs = !r.is_empty();
    } else if (name == "xf" && in_cell_xfs) {
      // A missing or unreadable format number counts as 0, the general format. The entry is still
      // added, since leaving it out would shift the ones after it.
      const auto id = parse_int64(r.attr("numFmtId").value_or("0")).value_or(0);
      const auto it = custom.find(id);
      // A format defined in the workbook takes precedence over the built-in meaning of the same
      // number.
      out.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
    }
  }
  if (r.failed())
    return std::unexpected("styles do not parse");
  return out;
}

// Returns one string for each si element, empty ones included, because cells refer to them by
// position. The t elements of formatted runs inside one si are joined into a single string.
std::expected<std::vector<std::string>, std::string> parse_shared_strings(std::string_view xml) {
  std::vector<std::string> out;
  PullReader r(xml);
  bool in_si = false;
  int phonetic_depth = 0; // inside <rPh>: reading aids, not cell text
  bool in_t = false;
  std::string current;
  std::size_t current_total = 0;
  while (r.next()) {
    const auto name = r.name();
    if (r.is_start()) {
      if (name == "si") {
        current.clear();
        current_total = 0;
        in_si = !r.is_empty();
        // A self-closed si has no end event to add its string, so the empty entry is added here to
        // keep the positions right.
        if (!in_si)
          out.emplace_back();
      } else if (name == "rPh" && !r.is_empty()) {
        ++phonetic_depth;
      } else if (name == "t" && in_si && phonetic_depth == 0) {
        in_t = !r.is_empty();
      }
    } else if (r.is_end()) {
      if (name == "t") {
        in_t = false;
      } else if (name == "rPh") {
        // Never drops below zero, so a stray end cannot make the depth negative and block the text
        // that follows.
        phonetic_depth = std::max(0, phonetic_depth - 1);
      } else if (name == "si" && in_si) {
        close_cell_text(current, current_total);
        out.push_back(std::move(current));
        // A string that has been moved from has no specified content, so it is cleared before it
        // is used again.
        current.clear();
        in_si = false;
      }
    } else if (in_t && r.is_text()) {
      append_cell_text(current, r.value(), current_total);
    }
  }
  if (r.failed())
    return std::unexpected("shared strings do not parse");
  return out;
}

// Writes the fewest digits that read back as the same double, without an exponent: 0.1 gives "0.1"
// and 1e20 gives a 1 with twenty zeros. The buffer fits the longest cases, about 310 characters
// for the largest doubles and under 400 for the smallest.
std::string fixed_shortest(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc())
    return std::to_string(v);
  return std::string(buf, end);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
std::string format_civil(std::int64_t days) {
  // Moves day zero to 0000-03-01. Years that start in March have the leap day at their end, which
  // keeps the month arithmetic below regular. Day 0 becomes 719468, which is era 4, year 369 of
  // that era and day 306 of the year: month 1, day 1.
  days += 719468;
  // An era is 400 years or 146097 days. Integer division rounds towards zero, so negative days are
  // shifted first to land in the era before.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher: 1969 becomes 1970 in the case of day 0.
  if (m <= 2)
    ++y;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return buf;
}

// A line break would end the table row and a bare pipe would start another column, so the first
// becomes a space and the second is escaped.
std::string table_cell(std::string text) {
  return utils::replace_all(utils::replace_all(text, "\n", " "), "|", "\\|");
}

ConvertFileResult xlsx_empty_result(const std::filesystem::path& path, const ConvertArgs& args,
                                    std::string_view issue, std::string_view message,
                                    ConversionErrorCode code) {
  EmptyResultOptions options;
  options.document_type = "xlsx";
  options.code = code;
  options.default_title = "workbook";
  options.default_file_name = "unknown.xlsx";
  return structured_empty_result(path, args, issue, message, options);
}

} // namespace

// ---- Workbook -----------------------------------------------------------------------------

struct XlsxWorkbook::Impl {
  ZipArchive archive;
  // Kept in step with sheet_parts: both grow together in open(), and read_sheet uses a position in
  // one as the index into the other.
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> sheet_parts; // by position in `names`
  std::vector<std::string> shared_strings;
  // One flag for each cell format, indexed by a cell's style number; true means that the number is
  // shown as a date or time.
  std::vector<bool> date_styles;
  // Days from 1900-01-00 to the workbook's day zero: 1462 in the 1904 date system.
  double date_origin = 0;

  explicit Impl(ZipArchive a) : archive(std::move(a)) {}

  // Tries a second kind of name lookup when the first finds nothing. A missing part and a failed
  // read both come back as error text, and callers decide whether the part was optional.
  std::expected<std::string, std::string> read_part(std::string_view name) const {
    auto index = archive.index_of(name);
    if (!index)
      index = archive.index_of(name, true);
    if (!index)
      return std::unexpected("missing part " + std::string(name));
    auto bytes = archive.read(*index);
    if (!bytes)
      return std::unexpected(bytes.error().message);
    return std::move(*bytes);
  }

  // Builds the typed value from the text gathered for a cell. An empty result means that the cell
  // holds nothing to show, and finish_cell then leaves it out of the sheet.
  std::optional<CellValue> make_cell(std::string_view type, std::optional<std::size_t> style,
                                     bool has_value, const std::string& value, bool inline_text,
                                     const std::string& inline_value) const {
    if (type == "inlineStr") {
      if (!inline_text && !has_value)
        return std::nullopt;
      return CellValue::of_text(inline_text ? inline_value : value);
    }
    if (!has_value)
      return std::nullopt;
    if (type == "s") {
      // The value is a position in the shared strings. With three strings, "3" or "-1" points at
      // none of them, and just this cell is dropped while the sheet goes on.
      const auto index = parse_int64(utils::trim(value));
      if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= shared_strings.size())
        return std::nullopt;
      return CellValue::of_text(shared_strings[static_cast<std::size_t>(*index)]);
    }
    if (type == "str")
      return CellValue::of_text(value);
    if (type == "b") {
      const auto v = utils::trim(value);
      return CellValue::of_bool(v == "1" || v == "true");
    }
    if (type == "e") {
      if (const auto e = parse_error(utils::trim(value)))
        return CellValue::of_error(*e);
      return CellValue::of_text(value);
    }
    if (type == "d")
      return CellValue::of_iso(value);
    const auto trimmed = utils::trim(value);
    if (trimmed.empty())
      return std::nullopt;
    // A style number beyond the table counts as no date, so the plain number is shown.
    const bool is_date = style && *style < date_styles.size() && date_styles[*style];
    // Integers are tried first, so that large ones keep all their digits instead of being rounded
    // through a double. "45000.5" stops at the point and falls through to the double below.
    if (const auto i = parse_int64(trimmed)) {
      if (is_date)
        return CellValue::of_datetime(date_serial(static_cast<double>(*i)));
      return CellValue::of_int(*i);
    }
    if (const auto d = parse_double(trimmed)) {
      if (is_date)
        return CellValue::of_datetime(date_serial(*d));
      return CellValue::of_float(*d);
    }
    // Content of a numeric or unknown type that is no number is kept as text and not lost.
    return CellValue::of_text(value);
  }

  // A date cell's number as a 1900-system day number; a bare time of day (under one day) has no
  // day to move.
  double date_serial(double value) const { return value >= 1 ? value + date_origin : value; }

  // The cells of one sheet as they are read.
  struct SheetCells {
    // Sparse by row; a row's cells in the order met, sorted and de-duplicated at the end.
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, CellValue>>> rows;
    // These starting values let the first stored cell set both bounds. They mean something only
    // when rows is not empty, which sheet_range checks before it subtracts them.
    std::uint32_t min_col = UINT32_MAX, max_col = 0;
    // What the cells read so far would write, at least: their text and a separator each.
    std::size_t rendered = 0;
  };

  // Where the reader stands: the row and column met last, and the cell being read.
  struct SheetCursor {
    bool in_sheet_data = false;
    // The position met last, which supplies the place of rows and cells that give none. The cell
    // being read has its own cell_row and cell_col, because its reference may name a different
    // row.
    std::uint32_t row_number = 0, col_number = 0;
    bool in_cell = false, in_v = false, in_is = false, in_t = false;
    int phonetic_depth = 0;
    std::uint32_t cell_row = 0, cell_col = 0;
    std::string cell_type, value, inline_value;
    std::size_t value_total = 0, inline_total = 0;
    std::optional<std::size_t> cell_style;
    bool has_value = false, inline_text = false;
  };

  // A row's number, given or the one after the last.
  static std::expected<void, std::string> start_row(PullReader& r, SheetCursor& at) {
    // The number may jump or go back, since rows are collected in a map and come out sorted. After
    // row 5, a row without a number becomes row 6.
    if (const auto attr = r.attr("r")) {
      const auto n = parse_int64(*attr);
      if (!n || *n < 1 || *n > kMaxRows)
        return std::unexpected("bad row number");
      at.row_number = static_cast<std::uint32_t>(*n);
    } else {
      if (at.row_number >= kMaxRows)
        return std::unexpected("too many rows");
      ++at.row_number;
    }
    // The first cell of a row that has no reference goes into column 1.
    at.col_number = 0;
    return {};
  }

  // A cell's place, given or the next column of its row, its type and style; its text empty.
  static std::expected<void, std::string> start_cell(PullReader& r, SheetCursor& at) {
    if (const auto ref = r.attr("r")) {
      const auto parsed = parse_cell_ref(*ref);
      if (!parsed)
        return std::unexpected("bad cell reference");
      at.cell_col = parsed->first;
      at.cell_row = parsed->second;
    } else {
      if (at.col_number >= kMaxColumns)
        return std::unexpected("too many columns");
      at.cell_col = at.col_number + 1;
      // A cell met before any row has no row number yet and is put in row 1.
      at.cell_row = std::max<std::uint32_t>(at.row_number, 1);
    }
    // Numbering goes on from the cell's actual place: after a cell at C2, one without a reference
    // lands in column 4.
    at.col_number = at.cell_col;
    at.cell_type = r.attr("t").value_or("n");
    at.cell_style.reset();
    // A missing, unreadable or negative style leaves the cell without one, and its number is then
    // not treated as a date.
    if (const auto s = parse_int64(r.attr("s").value_or("")); s && *s >= 0)
      at.cell_style = static_cast<std::size_t>(*s);
    // One cursor serves the whole sheet, so whatever the previous cell left has to be reset here.
    at.value.clear();
    at.inline_value.clear();
    at.value_total = at.inline_total = 0;
    at.has_value = at.inline_text = false;
    at.in_v = at.in_is = at.in_t = false;
    at.phonetic_depth = 0;
    at.in_cell = true;
    return {};
  }

  // Must run once for each cell begun. The cut notes are added before make_cell reads the texts,
  // and cells without a value return early, so formatted but empty cells do not widen the sheet.
  void finish_cell(SheetCursor& at, SheetCells& cells) const {
    at.in_cell = false;
    close_cell_text(at.value, at.value_total);
    close_cell_text(at.inline_value, at.inline_total);
    auto cell = make_cell(at.cell_type, at.cell_style, at.has_value, at.value, at.inline_text,
                          at.inline_value);
    if (!cell)
      return;
    // The 3 stands for the space before the text and the space and pipe after it, as
    // render_sheet_markdown writes them: "abc" counts as 6.
    cells.rendered += cell_to_string(*cell).size() + 3;
    cells.min_col = std::min(cells.min_col, at.cell_col);
    cells.max_col = std::max(cells.max_col, at.cell_col);
    cells.rows[at.cell_row].emplace_back(at.cell_col, std::move(*cell));
  }

  // An element's start inside the sheet's data (a row, a cell or a part of one).
  std::expected<void, std::string> start_element(PullReader& r, std::string_view name,
                                                 SheetCursor& at, SheetCells& cells) const {
    if (name == "row")
      return start_row(r, at);
    if (name == "c") {
      auto started = start_cell(r, at);
      // A self-closed cell gets no end event, so it is finished here; otherwise in_cell would stay
      // set after it.
      if (started && r.is_empty())
        finish_cell(at, cells);
      return started;
    }
    // Only the v and is elements are gathered. A formula's own text sets no flag and is passed
    // over, so the table shows the stored result.
    if (at.in_cell && name == "v") {
      at.has_value = true;
      at.in_v = !r.is_empty();
    } else if (at.in_cell && name == "is") {
      at.inline_text = true;
      at.in_is = !r.is_empty();
    } else if (at.in_is && name == "rPh" && !r.is_empty()) {
      ++at.phonetic_depth;
    } else if (at.in_is && name == "t" && at.phonetic_depth == 0) {
      at.in_t = !r.is_empty();
    }
    return {};
  }

  // Also called for ends outside the sheet's data, so a c element finishes a cell only when
  // start_cell opened one.
  void end_element(std::string_view name, SheetCursor& at, SheetCells& cells) const {
    if (name == "sheetData") {
      at.in_sheet_data = false;
    } else if (name == "v") {
      at.in_v = false;
    } else if (name == "t") {
      at.in_t = false;
    } else if (name == "rPh") {
      at.phonetic_depth = std::max(0, at.phonetic_depth - 1);
    } else if (name == "is") {
      at.in_is = false;
    } else if (name == "c" && at.in_cell) {
      finish_cell(at, cells);
    }
  }

  // The rows in order, each row's cells by column from the leftmost column used.
  static SheetRange sheet_range(SheetCells& cells, bool cut) {
    SheetRange range;
    range.cut = cut;
    if (cells.rows.empty())
      return range;
    // With cells in columns 2 to 4 the width is 3, and the stored columns become the offsets 0 to
    // 2. Empty rows are not in the map, so gaps between rows close up.
    range.width = cells.max_col - cells.min_col + 1;
    range.rows.reserve(cells.rows.size());
    // Each row leaves the map as it is moved, so a long sheet is not held twice.
    while (!cells.rows.empty()) {
      auto node = cells.rows.extract(cells.rows.begin());
      auto& row = node.mapped();
      // The sort has to be stable: cells of the same column stay in reading order, which the rule
      // for repeated columns below depends on.
      std::stable_sort(row.begin(), row.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      SheetRow out;
      out.cells.reserve(row.size());
      for (auto& [col, cell] : row) {
        // A repeated column: the later cell wins.
        if (!out.cells.empty() && out.cells.back().first == col - cells.min_col) {
          out.cells.back().second = std::move(cell);
        } else {
          out.cells.emplace_back(col - cells.min_col, std::move(cell));
        }
      }
      range.rows.push_back(std::move(out));
    }
    return range;
  }

  // Turns the reader's events into cells. Elements outside sheetData are ignored, and any error
  // discards the cells read so far. The output cap is tested only where a row starts, so the row
  // that passes it is still read to its end.
  std::expected<SheetRange, std::string> parse_sheet(PullReader& r, std::size_t output_cap) const {
    SheetCells cells;
    SheetCursor at;
    bool cut = false;
    while (r.next()) {
      const auto name = r.name();
      if (r.is_start()) {
        if (name == "sheetData") {
          at.in_sheet_data = !r.is_empty();
          continue;
        }
        if (!at.in_sheet_data)
          continue;
        // Reading stops at a row once the cells before it would fill the output.
        if (name == "row" && cells.rendered > output_cap) {
          // The range is marked as cut so that the renderer can say so. What follows in the part
          // is not read, so an error there goes unnoticed.
          cut = true;
          break;
        }
        if (auto started = start_element(r, name, at, cells); !started)
          return std::unexpected(std::move(started.error()));
      } else if (r.is_end()) {
        end_element(name, at, cells);
      } else if (r.is_text()) {
        if (at.in_v)
          append_cell_text(at.value, r.value(), at.value_total);
        if (at.in_t)
          append_cell_text(at.inline_value, r.value(), at.inline_total);
      }
    }
    if (r.failed())
      return std::unexpected("sheet does not parse");
    return sheet_range(cells, cut);
  }
};

// Defaulted here and not in the class, because destroying or moving the owned Impl needs its full
// definition.
XlsxWorkbook::XlsxWorkbook() = default;
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook::~XlsxWorkbook() = default;

// Follows the package's chain of references: package relationships, workbook part, the workbook's
// own relationships, then sheets, strings and styles. The workbook is handed out only when each
// required step has succeeded, so a caller never gets one that is half loaded.
std::expected<XlsxWorkbook, std::string> XlsxWorkbook::open(const std::filesystem::path& path) {
  auto archive = ZipArchive::open_file(path);
  if (!archive)
    return std::unexpected(archive.error());
  auto impl = std::make_unique<Impl>(std::move(*archive));

  // The workbook part is named by the package relationships; older writers leave those out.
  std::string workbook_part = "xl/workbook.xml";
  // Failures in this step are ignored on purpose; the usual path set above stays in place and the
  // next read decides.
  if (auto rels = impl->read_part("_rels/.rels")) {
    if (auto parsed = parse_relationships(*rels, "")) {
      for (const auto& [id, rel] : *parsed) {
        if (rel.type.ends_with("/officeDocument"))
          workbook_part = rel.target;
      }
    }
  }
  auto workbook_xml = impl->read_part(workbook_part);
  if (!workbook_xml)
    return std::unexpected(workbook_xml.error());
  // Unlike the package relationships these are required, since they alone link a sheet's id to its
  // part.
  auto rels_xml = impl->read_part(rels_path_of(workbook_part));
  if (!rels_xml)
    return std::unexpected(rels_xml.error());
  auto rels = parse_relationships(*rels_xml, directory_of(workbook_part));
  if (!rels)
    return std::unexpected(rels.error());

  PullReader r(*workbook_xml);
  bool saw_workbook = false;
  while (r.next()) {
    if (!r.is_start())
      continue;
    if (r.name() == "workbook")
      saw_workbook = true;
    if (r.name() == "workbookPr") {
      const auto system = r.attr("date1904");
      // In the 1904 system day 1 is 1904-01-02. Adding 1462 gives 1463, which the 1900 system
      // shows as the same date.
      if (system && (*system == "1" || *system == "true"))
        impl->date_origin = 1462;
    }
    if (r.name() != "sheet")
      continue;
    const auto name = r.attr("name");
    if (!name)
      continue;
    // A sheet whose id leads nowhere is still listed, with no part, so that names and parts stay
    // in step; read_sheet reports the error when it is asked for.
    std::optional<std::string> part;
    if (const auto id = r.attr("id", true)) {
      if (const auto it = rels->find(*id); it != rels->end())
        part = it->second.target;
    }
    impl->names.push_back(*name);
    impl->sheet_parts.push_back(std::move(part));
  }
  // Well-formed XML with no workbook element would otherwise open as a workbook without sheets.
  if (r.failed() || !saw_workbook)
    return std::unexpected("workbook part does not parse");

  std::optional<std::string> strings_part, styles_part;
  for (const auto& [id, rel] : *rels) {
    if (rel.type.ends_with("/sharedStrings"))
      strings_part = rel.target;
    if (rel.type.ends_with("/styles"))
      styles_part = rel.target;
  }
  // Strings and styles are optional, but once the relationships name such a part it must be read
  // and parsed. Going on without it would drop text cells or show dates as bare numbers.
  if (strings_part) {
    auto xml = impl->read_part(*strings_part);
    if (!xml)
      return std::unexpected(xml.error());
    auto strings = parse_shared_strings(*xml);
    if (!strings)
      return std::unexpected(strings.error());
    impl->shared_strings = std::move(*strings);
  }
  if (styles_part) {
    auto xml = impl->read_part(*styles_part);
    if (!xml)
      return std::unexpected(xml.error());
    auto styles = parse_date_styles(*xml);
    if (!styles)
      return std::unexpected(styles.error());
    impl->date_styles = std::move(*styles);
  }
  XlsxWorkbook wb;
  wb.impl_ = std::move(impl);
  return wb;
}

// The names come in workbook order and include sheets that read_sheet cannot read. The reference
// is valid as long as the workbook lives.
const std::vector<std::string>& XlsxWorkbook::sheet_names() const {
  return impl_->names;
}

std::expected<SheetRange, std::string> XlsxWorkbook::read_sheet(std::string_view name,
                                                                std::size_t output_cap) const {
  // The name must match exactly, and if two sheets share a name the first one is read.
  const auto it = std::find(impl_->names.begin(), impl_->names.end(), name);
  if (it == impl_->names.end())
    return std::unexpected("no sheet of that name");
  const auto& part = impl_->sheet_parts[static_cast<std::size_t>(it - impl_->names.begin())];
  if (!part)
    return std::unexpected("sheet has no part");
  // A sheet streams from the archive into the parser: it can be far larger than its cells.
  auto index = impl_->archive.index_of(*part);
  if (!index)
    index = impl_->archive.index_of(*part, true);
  if (!index)
    return std::unexpected("missing part " + *part);
  auto entry = impl_->archive.open_entry(*index);
  if (!entry)
    return std::unexpected(entry.error().message);
  // The reader pulls from entry while it parses, so entry is declared first and destroyed last.
  PullReader reader(*entry);
  return impl_->parse_sheet(reader, output_cap);
}

// ---- Rendering ----------------------------------------------------------------------------

std::string cell_to_string(const CellValue& cell) {
  switch (cell.kind) {
  case CellValue::Kind::Int:
    return std::to_string(cell.integer);
  case CellValue::Kind::Float: {
    const double f = cell.number;
    if (std::isnan(f))
      return "NaN";
    if (std::isinf(f))
      return f > 0 ? "inf" : "-inf";
    const double t = std::trunc(f);
    // Whole numbers print without a fraction; past the 64-bit range they keep their own digits
    // instead of collapsing to the type's bound.
    if (std::fabs(f - t) < DBL_EPSILON && t >= -9.223372036854775808e18 &&
        t < 9.223372036854775808e18)
      return std::to_string(static_cast<std::int64_t>(t));
    // 3.0 has printed as "3" above; 2.5 and numbers beyond 64 bits such as 1e20 come here and are
    // written without an exponent.
    return fixed_shortest(f);
  }
  case CellValue::Kind::Text:
    return std::string(utils::trim(cell.text));
  case CellValue::Kind::Bool:
    return cell.boolean ? "true" : "false";
  case CellValue::Kind::DateTime:
    // A date number outside the range that can be shown, such as -1, is printed as the plain
    // number.
    if (auto text = excel_serial_to_date_text(cell.number))
      return *text;
    return fixed_shortest(cell.number);
  case CellValue::Kind::DateTimeIso:
  case CellValue::Kind::DurationIso:
    return cell.text;
  case CellValue::Kind::Error:
    // Errors print as the bare name without the sign and punctuation of the cell: "#DIV/0!"
    // becomes "Div0".
    switch (cell.error) {
    case CellError::Div0:
      return "Div0";
    case CellError::NA:
      return "NA";
    case CellError::Name:
      return "Name";
    case CellError::Null:
      return "Null";
    case CellError::Num:
      return "Num";
    case CellError::Ref:
      return "Ref";
    case CellError::Value:
      return "Value";
    case CellError::GettingData:
      return "GettingData";
    }
    return "Value";
  case CellValue::Kind::Empty:
    return "";
  }
  return "";
}

std::optional<std::string> excel_serial_to_date_text(double serial) {
  // Day numbers count 1900-01-01 as 1 and keep the fictitious 1900-02-29 as 60; the last day
  // a spreadsheet can show is 9999-12-31.
  constexpr double kLastDay = 2958466;
  if (!std::isfinite(serial) || serial < 0 || serial >= kLastDay)
    return std::nullopt;
  auto days = static_cast<std::int64_t>(std::floor(serial));
  // The fraction is a share of the day, rounded to whole seconds: 45000.5 gives 43200 seconds and
  // prints "2023-03-15 12:00:00".
  auto seconds = static_cast<std::int64_t>(std::llround((serial - std::floor(serial)) * 86400));
  // Rounding can reach a full day: 1.999999 gives 86400 seconds. The carry turns that into day 2
  // at midnight, where the time would otherwise read 24:00:00.
  if (seconds >= 86400) {
    ++days;
    seconds -= 86400;
  }
  char time[64];
  std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  // A bare time of day is stored without a day.
  if (days == 0)
    return std::string(time);
  std::string date;
  if (days == 60)
    date = "1900-02-29";
  else
    // 1899-12-31 is day -25568 from 1970-01-01; from day 61 on the numbers run one day ahead.
    date = format_civil(-25568 + days - (days > 60 ? 1 : 0));
  // Midnight is taken as a date without a time, so a whole day number prints the date alone.
  if (seconds == 0)
    return date;
  return date + " " + time;
}

std::string render_sheet_markdown(std::string_view sheet_name, const SheetRange& range,
                                  std::size_t output_cap) {
  // A row is kept when a cell of it has text; the table spans every column that has text.
  auto has_text = [](const CellValue& v) { return !utils::trim(cell_to_string(v)).empty(); };
  // The column after the last cell with text, 0 for a blank row.
  auto row_end = [&](const SheetRow& row) -> std::uint32_t {
    for (auto it = row.cells.rbegin(); it != row.cells.rend(); ++it) {
      if (has_text(it->second))
        return it->first + 1;
    }
    return 0;
  };
  // The width has to be known before the header is written, so the rows are walked once before any
  // output. Blank rows at the top are passed over, and the first row with text becomes the header.
  std::uint32_t width = 0;
  const SheetRow* first = nullptr;
  for (const auto& row : range.rows) {
    const std::uint32_t end = row_end(row);
    if (end > 0 && first == nullptr)
      first = &row;
    width = std::max(width, end);
  }
  if (first == nullptr || range.width == 0)
    return "";

  std::string out = "\n## Sheet: ";
  out += sheet_name;
  out += "\n\n";
  auto append_row = [&](const SheetRow& row, std::uint32_t columns) {
    out += '|';
    // Walks the cells beside the columns, which needs them sorted with no column repeated, as
    // sheet_range leaves them. Cells at 0 and 2 give three columns with an empty one in the
    // middle.
    auto it = row.cells.begin();
    for (std::uint32_t col = 0; col < columns; ++col) {
      out += ' ';
      if (it != row.cells.end() && it->first == col) {
        out += table_cell(cell_to_string(it->second));
        ++it;
      }
      out += " |";
    }
  };
  append_row(*first, width);
  out += "\n|";
  for (std::uint32_t col = 0; col < width; ++col)
    out += " --- |";
  bool cut = range.cut;
  // Starts right after the header row, which is possible because first points into the vector's
  // own array. Later rows end at their last cell with text; Markdown tables treat the missing
  // cells as empty.
  for (const SheetRow* row = first + 1; row != range.rows.data() + range.rows.size(); ++row) {
    const std::uint32_t end = row_end(*row);
    if (end == 0)
      continue;
    const std::size_t before = out.size();
    out += '\n';
    append_row(*row, end);
    // The row that passes the cap is removed whole, so the table never ends inside a row. The
    // header is not checked, and the closing note comes on top of the cap.
    if (out.size() > output_cap) {
      out.resize(before);
      cut = true;
      break;
    }
  }
  if (cut) {
    // From 1048576 bytes on, the limit is given in whole megabytes, rounded down: 5242880 reads "5
    // MB". Smaller limits are given in bytes.
    const std::string limit = output_cap >= (1u << 20) ? std::to_string(output_cap >> 20) + " MB"
                                                       : std::to_string(output_cap) + " bytes";
    out += "\n\n*The rest of this sheet is left out: its table passes the limit of " + limit +
           " of text for one sheet.*";
  }
  return out;
}

ConvertFileResult convert_xlsx_file_to_result(const std::filesystem::path& path,
                                              const ConvertArgs& args) {
  const auto ext = utils::extension_utf8(path);
  if (!ext || utils::ascii_lower(*ext) != "xlsx") {
    return xlsx_empty_result(path, args, kUnsupportedIssue, kUnsupportedMessage,
                             ConversionErrorCode::UnsupportedFileType);
  }
  auto workbook = XlsxWorkbook::open(path);
  // Asked only after opening has failed, because a protected workbook is no ZIP and cannot open.
  // It must come before the corrupt case, or the user would be told that the file is damaged.
  if (!workbook && is_password_protected_package(path)) {
    return xlsx_empty_result(path, args, kProtectedIssue, kProtectedMessage,
                             ConversionErrorCode::UnsupportedFileType);
  }
  if (!workbook) {
    return xlsx_empty_result(path, args, kCorruptIssue, kCorruptMessage,
                             ConversionErrorCode::CorruptDocument);
  }
  std::string body;
  bool any = false;
  for (const auto& name : workbook->sheet_names()) {
    auto range = workbook->read_sheet(name);
    // A sheet that cannot be read is skipped. If no sheet yields text, the result is the partial
    // outcome below.
    if (!range)
      continue;
    std::string text = render_sheet_markdown(name, *range);
    if (utils::trim(text).empty())
      continue;
    if (any)
      body += "\n\n";
    body += text;
    any = true;
  }

  std::string markdown;
  // A body profile gets the tables alone; otherwise front matter is put before them, with a
  // summary that counts the words of the body only.
  if (is_body_profile(args.profile)) {
    markdown = body;
  } else {
    FrontMatter fm;
    fm.title = utils::file_stem_utf8(path).value_or("workbook");
    fm.source_file = utils::file_name_utf8(path).value_or("unknown.xlsx");
    fm.time = utils::now_local_string();
    fm.document_type = "xlsx";
    fm.tags = infer_tags(path, "xlsx", fm.title, SlugRule::Bounded);
    fm.summary = infer_summary(fm.title, "xlsx", utils::count_words(body));
    markdown = build_frontmatter(fm) + body;
  }
  ConvertFileResult r;
  r.sections = build_single_section(args, markdown);
  if (any) {
    r.outcome = OutcomeSuccess{markdown, {}, std::nullopt};
  } else {
    // No text was found, but the file did open, so this is a partial outcome that still carries
    // the Markdown, which may be just the front matter.
    r.outcome = OutcomePartial{
        markdown, {}, "xlsx_empty_body", std::nullopt, ConversionErrorCode::EmptyTextLayer};
  }
  // The string is moved only now, since the sections and the outcome above are both built from it.
  r.markdown = std::move(markdown);
  flag_non_text_output(r);
  return r;
}

} // namespace vellumark::convert
