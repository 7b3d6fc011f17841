#pragma once
// Workbooks (.xlsx): every sheet with content becomes a heading and one Markdown table. The
// reader is our own, over the ZIP reader and libxml2's pull parser; cells are kept sparse, so a
// sheet's memory follows the cells it holds, not the span of its used range.

#include "convert/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::convert {

enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

struct CellValue {
  enum class Kind { Int, Float, Text, Bool, DateTime, DateTimeIso, DurationIso, Error, Empty };
  Kind kind = Kind::Empty;
  std::int64_t integer = 0;
  double number = 0; // Float, and the serial day number of DateTime
  bool boolean = false;
  CellError error = CellError::Value;
  std::string text; // Text, DateTimeIso, DurationIso

  static CellValue of_int(std::int64_t v) { return {Kind::Int, v, 0, false, {}, {}}; }
  static CellValue of_float(double v) { return {Kind::Float, 0, v, false, {}, {}}; }
  static CellValue of_text(std::string v) { return {Kind::Text, 0, 0, false, {}, std::move(v)}; }
  static CellValue of_bool(bool v) { return {Kind::Bool, 0, 0, v, {}, {}}; }
  static CellValue of_datetime(double serial) { return {Kind::DateTime, 0, serial, false, {}, {}}; }
  static CellValue of_iso(std::string v) {
    return {Kind::DateTimeIso, 0, 0, false, {}, std::move(v)};
  }
  static CellValue of_error(CellError e) { return {Kind::Error, 0, 0, false, e, {}}; }
};

// One row of a sheet's used range: its cells by column (0 = the range's first column), sorted,
// each column at most once. Columns not listed are empty.
struct SheetRow {
  std::vector<std::pair<std::uint32_t, CellValue>> cells;
};

// A used range: `width` columns; rows that hold no cell at all are not stored.
struct SheetRange {
  std::uint32_t width = 0;
  std::vector<SheetRow> rows;
  // Reading stopped once the rows read would render past the output cap; the rest is left out.
  bool cut = false;
};

// The most Markdown one sheet gives; its table is cut at the last row that fits, with a note.
inline constexpr std::size_t kMaxSheetMarkdownBytes = 16u * 1024 * 1024;

class XlsxWorkbook {
public:
  // Fails for anything that is not a readable workbook package.
  static std::expected<XlsxWorkbook, std::string> open(const std::filesystem::path& path);

  XlsxWorkbook(XlsxWorkbook&&) noexcept;
  XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
  ~XlsxWorkbook();

  // In workbook order.
  const std::vector<std::string>& sheet_names() const;
  std::expected<SheetRange, std::string>
  read_sheet(std::string_view name, std::size_t output_cap = kMaxSheetMarkdownBytes) const;

private:
  XlsxWorkbook();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

ConvertFileResult convert_xlsx_file_to_result(const std::filesystem::path& path,
                                              const ConvertArgs& args);

// Empty cells after the last cell with text in a row are not written; the header row and the
// delimiter line span every column that holds text anywhere.
std::string render_sheet_markdown(std::string_view sheet_name, const SheetRange& range,
                                  std::size_t output_cap = kMaxSheetMarkdownBytes);
std::string cell_to_string(const CellValue& cell);
// The text of a serial day number held by a cell with a date or time format: "2024-01-01",
// "2024-01-01 12:00:00" or, below one day, "12:00:00"; nothing when no calendar day matches.
std::optional<std::string> excel_serial_to_date_text(double serial);

} // namespace vellumark::convert