/*
 * Turns text, CSV, TSV and source files into Markdown. Both entry points meet in one function,
 * which looks up the extension, picks a reader and, unless the profile asks for the body alone,
 * puts front matter and a title before the result. CSV passes through a quote-aware record reader
 * and TSV through a line classifier; both hand their rows to the same table writer, which appends
 * to one buffer. Texts can be large, so buffers are moved, trimmed in place or released early to
 * keep few copies alive at once.
 */
#include "convert/text/local.hpp"

#include "convert/parsing.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vellumark::convert {

using utils::trim;

namespace {

// Trims the text where it lies, without a copy.
void trim_in_place(std::string& text) {
  // The view must point into this same buffer, even when empty, for the subtraction to hold. The
  // tail goes before the head, since erasing the head first would shift the offsets: with a start
  // of 2 and 5 kept characters, the cut at 7 comes first.
  const std::string_view kept = trim(text);
  const auto start = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(start + kept.size());
  text.erase(0, start);
}

} // namespace

std::string LocalConvertError::display() const {
  if (kind == Kind::UnsupportedExtension) {
    return "unsupported extension for Inhouse core: " + value;
  }
  return value;
}

namespace {

// The file's bytes as text: valid text is trimmed where it lies; only text that needs
// replacements is copied.
std::string text_of_bytes(std::string bytes) {
  std::string text = utils::is_valid_utf8(bytes) ? std::move(bytes) : utils::lossy_utf8(bytes);
  trim_in_place(text);
  return text;
}

} // namespace

// Only a failed read is an error. Badly encoded bytes are not: they come back as text with
// replacements.
std::expected<std::string, LocalConvertError>
read_text_with_fallback(const std::filesystem::path& path) {
  auto bytes = utils::read_file(path);
  if (!bytes) {
    return std::unexpected(LocalConvertError::message(
        fmt::format("failed to read {}: {}", utils::debug_quote(path.string()), bytes.error())));
  }
  return text_of_bytes(std::move(*bytes));
}

std::string fenced_code_block(std::string_view text, std::string_view language) {
  if (text.empty())
    return {};
  // The fence must be longer than any run of backticks inside, or the text could close it.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // A longest run of four backticks gives a fence of five; runs of up to two leave it at three.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out;
  // The exact final length: the text, two fences, the language and two line feeds.
  out.reserve(text.size() + 2 * fence.size() + language.size() + 2);
  out += fence;
  out += language;
  out += '\n';
  out += text;
  out += '\n';
  out += fence;
  return out;
}

// A cell must stay on one line and may not hold a bare pipe, which would start a new column. The
// CR LF pair is replaced first so that it leaves one space, not two.
std::string markdown_table_cell(std::string_view value) {
  std::string s = utils::replace_all(value, "\r\n", " ");
  for (char& c : s) {
    if (c == '\r' || c == '\n')
      c = ' ';
  }
  s = utils::replace_all(s, "|", "\\|");
  return std::string(trim(s));
}

namespace {

using Row = std::vector<std::string>;

// Table lines are written one after the other into one buffer: a table's memory is its text,
// never a record per row on top of it.
void append_table_line(std::string& out, const Row& cells) {
  out += "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0)
      out += " | ";
    out += markdown_table_cell(cells[i]);
  }
  out += " |";
}

void append_separator_line(std::string& out, std::size_t n) {
  out += "| ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0)
      out += " | ";
    out += "---";
  }
  out += " |";
}

// Fits a row to n cells: short rows are padded, the surplus of long rows is joined into the last.
void fit_row(Row& row, std::size_t n) {
  // With n = 3, the cells a, b, c, d become a, b, "c; d", so no data is lost. The test for n > 0
  // keeps n - 1 from wrapping around.
  if (row.size() > n && n > 0) {
    std::string tail;
    for (std::size_t i = n - 1; i < row.size(); ++i) {
      if (i > n - 1)
        tail += "; ";
      tail += row[i];
    }
    // The joined tail is complete before this, because the resize destroys the cells it was built
    // from.
    row.resize(n - 1);
    row.push_back(std::move(tail));
  }
  row.resize(n);
}

// The first row is the header and gives the table its width; every later row is fitted to it.
class TableWriter {
public:
  // Keeps a reference: the buffer must outlive the writer and may be moved from only after the
  // last add.
  explicit TableWriter(std::string& out) : out_(out) {}
  void add(Row& row) {
    if (rows_ == 0) {
      n_ = row.size();
      append_table_line(out_, row);
      out_ += '\n';
      append_separator_line(out_, n_);
    } else {
      fit_row(row, n_);
      // The line feed goes before each later row, so the table never ends in one.
      out_ += '\n';
      append_table_line(out_, row);
    }
    ++rows_;
  }
  std::size_t rows() const { return rows_; }
  std::size_t width() const { return n_; }

private:
  std::string& out_;
  std::size_t rows_ = 0;
  std::size_t n_ = 0;
};

// Comma-separated records with double-quote quoting and doubled quotes inside quotes. Records may
// differ in length; fields are not trimmed; lines that hold nothing are not records. Each record
// is handed to `take` as it ends, in a row that is reused.
template <class Take> void read_csv_records(std::string_view text, Take take) {
  Row row;
  // The rule for reuse: the cell about to be filled is either absent or empty. end_field and
  // end_row clear the next cell to keep it so, even after `take` has resized the row; otherwise
  // text of an earlier record would leak into this one.
  std::size_t cells = 0; // cells of `row` in use: their strings keep their room
  bool in_quotes = false;
  bool row_has_content = false;
  auto field = [&]() -> std::string& {
    if (cells == row.size())
      row.emplace_back();
    return row[cells];
  };
  auto end_field = [&] {
    // Called for its effect: it creates the cell if nothing was written to it, so "a," gives two
    // cells, the second empty.
    field();
    ++cells;
    if (cells < row.size())
      row[cells].clear();
  };
  auto end_row = [&] {
    // A CR LF pair ends the record at the CR; the LF then finds nothing gathered and adds no
    // record. A line holding only "" does count, as one empty cell.
    if (row_has_content || cells > 0) {
      end_field();
      row.resize(cells);
      take(row);
    }
    cells = 0;
    if (!row.empty())
      row[0].clear();
    row_has_content = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        // A doubled quote stands for one quote and skips its partner: "x""y" reads as x"y.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field().push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field().push_back(c);
      }
      continue;
    }
    // A quote opens quoting only while the field is empty; later in a field it is ordinary text,
    // as in 5" pipe.
    if (c == '"' && field().empty()) {
      in_quotes = true;
      row_has_content = true;
    } else if (c == ',') {
      end_field();
      row_has_content = true;
    } else if (c == '\n' || c == '\r') {
      end_row();
    } else {
      field().push_back(c);
      row_has_content = true;
    }
  }
  // Ends a last record that has no line feed, or whose quote was never closed.
  end_row();
}

bool is_comment_line(std::string_view trimmed) {
  return trimmed.starts_with("#") || trimmed.starts_with("//");
}

} // namespace

std::expected<std::string, LocalConvertError> parse_csv(const std::filesystem::path&,
                                                        std::string_view text) {
  std::string out;
  TableWriter table(out);
  // Text without records leaves the table empty, which is a valid result and not an error.
  read_csv_records(text, [&](Row& row) { table.add(row); });
  trim_in_place(out);
  return out;
}

namespace {

// Calls `f` with each line of the text (without its line feed) until it answers false.
template <class F> void for_each_line(std::string_view text, F f) {
  // The last piece is passed on even when empty, so text ending in a line feed yields one more,
  // empty line.
  while (true) {
    const auto at = text.find('\n');
    if (!f(text.substr(0, at)) || at == std::string_view::npos)
      return;
    text.remove_prefix(at + 1);
  }
}

void append_lines(std::string& out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
}

} // namespace

std::string tsv_normalized_to_markdown(std::string_view input) {
  // Tabs written as backslash-t (a common export fault): unescape when they outnumber real tabs.
  std::string unescaped;
  {
    // Judged on a sample: the first five lines that are neither blank nor comments. A tie leaves
    // the text alone, so a row with one real tab and a path such as C:\temp is not rewritten.
    std::size_t escaped = 0, real = 0, seen = 0;
    for_each_line(input, [&](std::string_view line) {
      const auto t = trim(line);
      if (t.empty() || is_comment_line(t))
        return true;
      for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i] == '\\' && t[i + 1] == 't')
          ++escaped;
      }
      for (char c : t)
        real += c == '\t';
      return ++seen < 5;
    });
    if (real < escaped) {
      // The written-out CR LF pair goes first so that it becomes one line feed.
      unescaped = utils::replace_all(input, "\\r\\n", "\n");
      unescaped = utils::replace_all(unescaped, "\\n", "\n");
      unescaped = utils::replace_all(unescaped, "\\r", "\r");
      unescaped = utils::replace_all(unescaped, "\\t", "\t");
      // The view now points into `unescaped`, which is declared outside the block so that it
      // outlives the loop below.
      input = unescaped;
    }
  }

  // Moves forward only. The first data line starts the table; a comment or a row that is too short
  // ends it for good. After the rows a,b and 1,2, a lone 3 is incomplete, and so is a full row 4,5
  // that follows it.
  enum class State { Initial, InTable, After };
  State state = State::Initial;
  std::vector<std::string> leading, trailing, incomplete;
  std::string table_text;
  TableWriter table(table_text);
  Row cells;
  for_each_line(input, [&](std::string_view line) {
    const auto t = trim(line);
    if (t.empty())
      return true;
    if (is_comment_line(t)) {
      if (state == State::Initial) {
        leading.emplace_back(t);
      } else {
        trailing.emplace_back(t);
        state = State::After;
      }
      return true;
    }
    if (state == State::After) {
      incomplete.emplace_back(t);
      return true;
    }
    // Split from the untrimmed line, because trimming it first could strip the tabs that mark
    // empty cells at either end.
    cells.clear();
    for (std::size_t from = 0;;) {
      const auto tab = line.find('\t', from);
      cells.emplace_back(trim(line.substr(from, tab == std::string_view::npos ? tab : tab - from)));
      if (tab == std::string_view::npos)
        break;
      from = tab + 1;
    }
    // The first row is taken at any width and sets it. Wider rows are accepted too, as the writer
    // joins their surplus into the last cell.
    if (state == State::Initial || cells.size() >= table.width()) {
      table.add(cells);
      state = State::InTable;
      return true;
    }
    bool all_empty = true;
    for (const auto& c : cells)
      all_empty = all_empty && c.empty();
    if (all_empty)
      return true;
    incomplete.emplace_back(t);
    state = State::After;
    return true;
  });
  // Comments alone make no table: the result is then empty, without a metadata block.
  if (table.rows() == 0)
    return {};

  std::string out;
  if (!leading.empty()) {
    out += "**Metadata**\n```metadata\n";
    append_lines(out, leading);
    out += "```\n\n";
  }
  // With no metadata in front, the table's buffer is taken over whole instead of copied.
  if (out.empty())
    out = std::move(table_text);
  else
    out += table_text;
  // Swapping gives the memory back; clear() would keep it.
  std::string().swap(table_text);
  if (!trailing.empty()) {
    out += "\n\n**Metadata**\n```metadata\n";
    append_lines(out, trailing);
    out += "```";
  }
  if (!incomplete.empty()) {
    out += "\n\n**Incomplete rows**\n```\n";
    append_lines(out, incomplete);
    out += "```";
  }
  trim_in_place(out);
  return out;
}

std::expected<std::string, LocalConvertError> parse_tsv(const std::filesystem::path& path) {
  auto text = read_text_with_fallback(path);
  if (!text)
    return std::unexpected(text.error());
  return tsv_normalized_to_markdown(*text);
}

namespace {

std::expected<ConvertFileResult, LocalConvertError>
convert_local_text(const std::filesystem::path& path, std::optional<std::string> bytes,
                   const ConvertArgs& args) {
  const auto raw_ext = utils::extension_utf8(path);
  const std::string ext = raw_ext ? utils::ascii_lower(*raw_ext) : std::string();
  const LocalExtension* row = raw_ext ? find_local_extension(*raw_ext) : nullptr;
  if (row == nullptr || row->route != LocalRoute::Text)
    return std::unexpected(LocalConvertError::unsupported(ext));
  const auto read_text = [&]() -> std::expected<std::string, LocalConvertError> {
    // Moves the caller's bytes out without a copy and leaves an empty string behind, so this may
    // run only once per conversion.
    if (bytes)
      return text_of_bytes(std::exchange(*bytes, {}));
    return read_text_with_fallback(path);
  };
  std::string body;
  if (ext == "csv") {
    auto text = read_text();
    if (!text)
      return std::unexpected(text.error());
    auto table = parse_csv(path, *text);
    if (!table)
      return std::unexpected(table.error());
    body = std::move(*table);
  } else if (ext == "tsv") {
    auto table = parse_tsv(path);
    if (!table)
      return std::unexpected(table.error());
    body = std::move(*table);
  } else {
    auto text = read_text();
    if (!text)
      return std::unexpected(text.error());
    body = row->fence_language.empty() ? std::move(*text)
                                       : fenced_code_block(*text, row->fence_language);
  }
  trim_in_place(body);

  std::string document;
  if (is_body_profile(args.profile)) {
    document = std::move(body);
  } else {
    FrontMatter fm;
    fm.title = utils::file_stem_utf8(path).value_or("untitled");
    fm.source_file = utils::file_name_utf8(path).value_or("unknown");
    fm.time = utils::now_local_string();
    fm.document_type = ext;
    fm.tags = infer_tags(path, ext, fm.title, SlugRule::Text);
    const std::size_t words = utils::count_words(body) + 2;
    const std::string EXT = utils::ascii_upper(ext);
    // For a body counted at 118 words the summary reads "sales (CSV); ~120 words; 1 section; in
    // reports"; without a folder name the last part is left off.
    const auto folder = utils::file_name_utf8(path.parent_path());
    fm.summary =
        folder ? fmt::format("{} ({}); ~{} words; 1 section; in {}", fm.title, EXT, words, *folder)
               : fmt::format("{} ({}); ~{} words; 1 section", fm.title, EXT, words);
    document = build_frontmatter(fm);
    // Room for "# ", the title, two line feeds and the body, so that the appends below do not
    // reallocate.
    document.reserve(document.size() + 2 + fm.title.size() + 2 + body.size());
    document += "# ";
    document += fm.title;
    document += "\n\n";
    document += body;
    // The body is in the document: its room goes back before the result is made.
    std::string().swap(body);
  }
  return success_result(std::move(document), args);
}

} // namespace

std::expected<ConvertFileResult, LocalConvertError>
convert_local_file_to_result(const std::filesystem::path& path, const ConvertArgs& args) {
  return convert_local_text(path, std::nullopt, args);
}

// The path still matters here: the extension, title, tags and folder come from it.
std::expected<ConvertFileResult, LocalConvertError>
convert_local_bytes_to_result(const std::filesystem::path& path, std::string bytes,
                              const ConvertArgs& args) {
  return convert_local_text(path, std::move(bytes), args);
}

} // namespace vellumark::convert
