/*
 * Checks how spreadsheet packages become Markdown, from single cell values through one sheet's
 * table to whole files with their status, issue and front matter. Small string builders turn cells
 * into rows, rows into sheet parts and sheet parts into zip bytes, which a test writes to its own
 * temporary directory and converts. Ordinary workbooks come from libxlsxwriter instead, so the
 * reader also meets XML that these helpers did not shape. Expected output is mostly compared in
 * full, so a change to blank lines, separators or padding shows up in several tests at once.
 */
#include "convert/office/xlsx.hpp"

#include "convert/parsing.hpp"

#include "support/bomb_fixtures.hpp"
#include "support/convert_args.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <xlsxwriter.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vellumark::convert {
namespace {

using testing::full;
using testing::TempDir;
using testing::ZipWriter;
using Kind = CellValue::Kind;

// ---- Hand-written packages, for what a spreadsheet program would never write ----------------

constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Used in two ways: as the namespace of the r: prefix in the workbook, and as the stem of
// relationship types, which add a suffix such as /worksheet. The Relationships elements have a
// different namespace, written out where they are built.
constexpr const char* kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The prolog goes before the root element, the one place where a document type declaration may
// stand. Rows are pasted in as they are, so callers must escape text themselves, or leave it
// malformed on purpose.
std::string sheet_xml(const std::string& rows, const std::string& prolog = "") {
  return prolog + "<worksheet xmlns=\"" + kMainNs + "\"><sheetData>" + rows +
         "</sheetData></worksheet>";
}

// Both strings go into the package unescaped. A name with an ampersand has to be passed in its XML
// form, and the XML must be a whole part with its root element, as sheet_xml returns it.
struct Part {
  std::string name; // sheet name
  std::string xml;  // sheet part
};

// An optional left unset drops both the part and its relationship, so a package can go without
// shared strings or styles altogether.
struct PackageOptions {
  std::optional<std::string> shared_strings; // <sst> content
  std::optional<std::string> styles;         // <styleSheet> content
  std::string workbook_prolog;
  std::string workbook_properties; // elements before <sheets>
  bool with_workbook = true;
};

// Returns the bytes of a finished zip. The workbook and its relationships grow as two strings in
// the same loop that adds the sheet parts, because a sheet's id must match in both; they are added
// to the zip once the last relationship is known.
std::string xlsx_package(const std::vector<Part>& sheets, const PackageOptions& o = {}) {
  ZipWriter w;
  w.add("_rels/.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
            std::string(kRelNs) + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  std::string workbook = o.workbook_prolog + "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" +
                         kRelNs + "\">" + o.workbook_properties + "<sheets>";
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Sheet ids start at rId10 to keep clear of rId1 and rId2, which shared strings and styles use
    // below. With two sheets, the first gets rId10 and sheet2.xml, the second rId11 and
    // sheet1.xml.
    const std::string id = "rId" + std::to_string(i + 10);
    // Parts are numbered backwards so that workbook order differs from part order.
    const std::string part = "worksheets/sheet" + std::to_string(sheets.size() - i) + ".xml";
    workbook += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + std::to_string(i + 1) +
                "\" r:id=\"" + id + "\"/>";
    // This target is relative to the folder of the workbook part, so it lacks the xl/ prefix that
    // the zip entry name below needs.
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + kRelNs + "/worksheet\" Target=\"" + part +
            "\"/>";
    w.add("xl/" + part, sheets[i].xml);
  }
  workbook += "</sheets></workbook>";
  if (o.shared_strings) {
    rels += "<Relationship Id=\"rId1\" Type=\"" + std::string(kRelNs) +
            "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    w.add("xl/sharedStrings.xml",
          "<sst xmlns=\"" + std::string(kMainNs) + "\">" + *o.shared_strings + "</sst>");
  }
  if (o.styles) {
    // The target starts with a slash and so counts from the package root, unlike the relative ones
    // above. Tests with styles therefore cover both ways of naming a part.
    rels += "<Relationship Id=\"rId2\" Type=\"" + std::string(kRelNs) +
            "/styles\" Target=\"/xl/styles.xml\"/>";
    w.add("xl/styles.xml",
          "<styleSheet xmlns=\"" + std::string(kMainNs) + "\">" + *o.styles + "</styleSheet>");
  }
  rels += "</Relationships>";
  // Without the workbook, the root relationship and the workbook's own relationships are still
  // written, which leaves a package that points to a part it does not hold.
  if (o.with_workbook)
    w.add("xl/workbook.xml", workbook);
  w.add("xl/_rels/workbook.xml.rels", rels);
  return w.finish();
}

// The attributes are pasted straight after the closing quote of the reference, so they must begin
// with a space. The value is not escaped, which lets a test place an entity reference in it.
std::string c(const std::string& ref, const std::string& v, const std::string& attrs = "") {
  return "<c r=\"" + ref + "\"" + attrs + "><v>" + v + "</v></c>";
}
std::string row(int n, const std::string& cells) {
  return "<row r=\"" + std::to_string(n) + "\">" + cells + "</row>";
}

// ---- Cell rendering -----------------------------------------------------------------------

TEST(XlsxCells, BodyRendering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A date serial counts days, and its fraction is the time of day: 45292.5 is noon on 2024-01-01,
  // and 0.25, with no whole day, is just 06:00:00. For 45292.999999 the fraction is 86399.91
  // seconds, which rounds to a full day, so the date moves on and no time is shown. Plain text
  // loses its outer whitespace, but an ISO date keeps it.
  const std::vector<std::pair<CellValue, std::string>> cases = {
      {CellValue::of_int(-42), "-42"},
      {CellValue::of_float(3.0), "3"},
      {CellValue::of_float(2.5), "2.5"},
      {CellValue::of_float(0.1), "0.1"},
      {CellValue::of_float(1234.5), "1234.5"},
      {CellValue::of_float(0.0000001), "0.0000001"},
      {CellValue::of_float(-7.0), "-7"},
      {CellValue::of_float(nan), "NaN"},
      {CellValue::of_float(inf), "inf"},
      {CellValue::of_float(-inf), "-inf"},
      // Whole numbers past the 64-bit range keep their digits.
      {CellValue::of_float(1e20), "100000000000000000000"},
      {CellValue::of_text("  padded\nline  "), "padded\nline"},
      {CellValue::of_bool(true), "true"},
      {CellValue::of_bool(false), "false"},
      {CellValue::of_datetime(45292), "2024-01-01"},
      {CellValue::of_datetime(45292.5), "2024-01-01 12:00:00"},
      {CellValue::of_datetime(45292.999999), "2024-01-02"}, // rounds to the next midnight
      {CellValue::of_datetime(0.25), "06:00:00"},
      {CellValue::of_datetime(59), "1900-02-28"},
      {CellValue::of_datetime(60), "1900-02-29"}, // the day spreadsheets count that never was
      {CellValue::of_datetime(61), "1900-03-01"},
      {CellValue::of_datetime(2958465), "9999-12-31"},
      // No calendar day: the serial itself.
      {CellValue::of_datetime(2958466), "2958466"},
      {CellValue::of_datetime(-1.5), "-1.5"},
      {CellValue::of_iso(" 2024-01-01T10:00:00 "), " 2024-01-01T10:00:00 "},
      {CellValue::of_error(CellError::Div0), "Div0"},
      {CellValue::of_error(CellError::GettingData), "GettingData"},
      {CellValue{}, ""},
  };
  // The expected text doubles as the label, since a failure in this loop would otherwise not tell
  // which entry it came from.
  for (const auto& [cell, expected] : cases)
    EXPECT_EQ(cell_to_string(cell), expected) << expected;
}

// Builds a range from sparse rows of column and cell pairs, with columns counted from zero. The
// width is taken as given and not worked out from the cells, so the caller must make it large
// enough. The rows come by value so that their cells can be moved.
SheetRange range_of(std::uint32_t width,
                    std::vector<std::vector<std::pair<std::uint32_t, CellValue>>> rows) {
  SheetRange r;
  r.width = width;
  for (auto& cells : rows)
    r.rows.push_back(SheetRow{std::move(cells)});
  return r;
}

// Rows one and three hold nothing but whitespace and vanish, so the second row becomes the header.
// A pipe is escaped inside a cell but not in the sheet heading. A line feed in a cell becomes a
// space because it would end the table row, while a carriage return stays. The last row has no
// cell in column 0 and gets an empty one, to keep its text in the second column.
TEST(XlsxSheets, RenderDropsBlankRowsAndEscapes) {
  const auto t = CellValue::of_text;
  EXPECT_EQ(
      render_sheet_markdown(
          "Q1 | Plan", range_of(3, {{{0, t("  ")}},
                                    {{0, t("Name")}, {1, CellValue::of_int(45292)}, {2, t("a\nb")}},
                                    {{0, t("  ")}, {2, t("")}},
                                    {{0, t("x|y")}, {1, CellValue::of_int(45292)}, {2, t("r\rs")}},
                                    {{1, t("line one\nline two")}}})),
      "\n## Sheet: Q1 | Plan\n\n| Name | 45292 | a b |\n| --- | --- | --- |\n"
      "| x\\|y | 45292 | r\rs |\n|  | line one line two |");
  EXPECT_EQ(render_sheet_markdown("One", range_of(2, {{{0, t("only")}}})),
            "\n## Sheet: One\n\n| only |\n| --- |");
  // A sheet whose rows are all blank gives no text at all, not even its heading, just like a sheet
  // without rows. The result for a wholly blank workbook builds on this.
  EXPECT_EQ(render_sheet_markdown("Blank", range_of(2, {{{0, t(" ")}}, {}})), "");
  EXPECT_EQ(render_sheet_markdown("None", SheetRange{}), "");
}

// The heading and table come to 46 bytes. A limit of 46 keeps them whole, and 45 drops the last
// row entirely, because the cut falls between rows. The note is not counted, so cut output may be
// longer than the limit it names.
TEST(XlsxSheets, OutputPastTheCapIsCutWithANote) {
  const auto t = CellValue::of_text;
  const auto range = range_of(1, {{{0, t("head")}}, {{0, t("one")}}, {{0, t("two")}}});
  const std::string whole = "\n## Sheet: S\n\n| head |\n| --- |\n| one |\n| two |";
  EXPECT_EQ(render_sheet_markdown("S", range, whole.size()), whole);
  EXPECT_EQ(render_sheet_markdown("S", range, whole.size() - 1),
            "\n## Sheet: S\n\n| head |\n| --- |\n| one |\n\n*The rest of this sheet is left "
            "out: its table passes the limit of " +
                std::to_string(whole.size() - 1) + " bytes of text for one sheet.*");
}

// ---- Workbooks written by a spreadsheet library ---------------------------------------------

TEST(XlsxConvert, RealWorkbookWithSharedStringsDatesAndFormulas) {
  TempDir dir;
  // Pins the time to 2023-11-14 22:13:20, which the front matter shows as both converted_on and
  // generated_on.
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  // The upper-case extension shows that its case does not matter, and the folder name comes back
  // as the tag region-finance.
  const auto path = dir / "Finance/Budget.XLSX";
  std::filesystem::create_directories(path.parent_path());
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_worksheet* first = workbook_add_worksheet(wb, "Plan");
  // Has no cells, so the expected body goes straight from Plan to Notes without a heading for it.
  workbook_add_worksheet(wb, "Empty");
  lxw_worksheet* third = workbook_add_worksheet(wb, "Notes");
  // The library counts rows and columns from zero, so this is cell B1. Column A stays unused, and
  // the expected table starts at Item, without an empty first column.
  worksheet_write_string(first, 0, 1, "Item", nullptr);
  // The same serial number as a date in 2024, but without a date format, so it must stay a number
  // even in the header beside a real date.
  worksheet_write_number(first, 0, 2, 45292, nullptr);
  lxw_datetime header_day = {2024, 1, 2, 0, 0, 0};
  worksheet_write_datetime(first, 0, 3, &header_day, date);
  worksheet_write_string(first, 2, 1, "Rent", nullptr);
  worksheet_write_number(first, 2, 2, 1200.5, nullptr);
  // The format shows just the day, yet the output includes 12:00:00. The format decides that a
  // value is a date; the value itself decides whether a time is printed.
  lxw_datetime noon = {2024, 1, 1, 12, 0, 0};
  worksheet_write_datetime(first, 2, 3, &noon, date);
  worksheet_write_string(first, 4, 1, "Total", nullptr);
  // The last argument is the result stored with the formula, twice the 1200.5 in C3. The table
  // shows this stored 2401 and not the formula text.
  worksheet_write_formula_num(first, 4, 2, "=C3*2", nullptr, 2401);
  worksheet_write_boolean(first, 4, 3, 1, nullptr);
  worksheet_write_string(third, 0, 0, "single row", nullptr);
  // Closing is what writes the file and frees the workbook, so it has to come before the
  // conversion, and the worksheet pointers must not be used after it.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  const auto r = convert_xlsx_file_to_result(path, full());
  // Each sheet's text begins with a line feed and the sheets are joined by two more, hence the
  // three in a row before the second heading.
  const std::string body =
      "\n## Sheet: Plan\n\n| Item | 45292 | 2024-01-02 |\n"
      "| --- | --- | --- |\n| Rent | 1200.5 | 2024-01-01 12:00:00 |\n"
      "| Total | 2401 | true |\n\n\n## Sheet: Notes\n\n| single row |\n| --- |";
  // Takes the first directory below the root of the temporary path, such as tmp, because it ends
  // up as a region tag. It depends on the machine, so it cannot be written out in the expected
  // text.
  const std::string farthest = slugify_bounded(std::next(dir.path().begin())->string());
  EXPECT_EQ(r.markdown,
            "---\ntitle: Budget\nsource_file: Budget.XLSX\nconverted_on: '2023-11-14 22:13:20'\n"
            "document_type: xlsx\ntags:\n- xlsx\n- needs_review\n- region-finance\n- region-" +
                farthest +
                "\n- source-budget\nsummary: Budget (XLSX); ~42 words; 1 "
                "section\ngenerated_by_vellumark: true\ngenerator: Vellumark\n"
                "generated_on: '2023-11-14 22:13:20'\n---\n\n" +
                body);
  EXPECT_EQ(status_of(r), ConversionStatus::Success);
  EXPECT_FALSE(r.conversion_issue);

  // These two ids alone do not bring in the front matter, so the Markdown must equal the bare
  // body. Both sheets together still count as one section.
  ConvertArgs body_only;
  body_only.file_id = "f";
  body_only.author_id = "a";
  const auto b = convert_xlsx_file_to_result(path, body_only);
  EXPECT_EQ(b.markdown, body);
  ASSERT_EQ(b.sections.size(), 1u);
}

TEST(XlsxConvert, AllBlankWorkbookIsPartial) {
  TempDir dir;
  const auto path = dir / "blank.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "S");
  // Puts spaces in D4, so this sheet does have a cell but nothing to show, while the second sheet
  // has no cell at all. Both must count as empty.
  worksheet_write_string(ws, 3, 3, "   ", nullptr);
  workbook_add_worksheet(wb, "T");
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  const auto r = convert_xlsx_file_to_result(path, full());
  // No clock is pinned here, so the time is read back from the output: 15 is the length of the
  // text searched for, up to and including the quote, and 19 that of a timestamp. This also
  // requires converted_on and generated_on to agree.
  EXPECT_TRUE(r.markdown.ends_with("summary: blank (XLSX); ~0 words; 1 section\n"
                                   "generated_by_vellumark: true\ngenerator: Vellumark\n"
                                   "generated_on: '" +
                                   r.markdown.substr(r.markdown.find("converted_on: '") + 15, 19) +
                                   "'\n---\n\n"));
  // The file is readable but holds no text, so the outcome is partial rather than failed, and no
  // conversion issue is set. The front matter is still delivered.
  ASSERT_EQ(status_of(r), ConversionStatus::Partial);
  const auto& partial = std::get<OutcomePartial>(r.outcome);
  EXPECT_EQ(partial.reason, "xlsx_empty_body");
  EXPECT_EQ(partial.code, ConversionErrorCode::EmptyTextLayer);
  EXPECT_EQ(partial.markdown, r.markdown);
  EXPECT_FALSE(r.conversion_issue);
  EXPECT_EQ(convert_xlsx_file_to_result(path, {}).markdown, "");
}

// A cell of 10 MiB of inline text, and another in the shared strings, among ordinary ones: every
// other cell of the sheet is kept, the long ones are cut with a note, and nothing reaches stderr.
TEST(XlsxConvert, AHugeCellIsCutAndTheRestOfTheSheetIsKept) {
  TempDir dir;
  const std::string huge(10u << 20, 'x');
  // The long text reaches the sheet by two routes: inline in B1, and through shared string 1 in
  // A2. Short cells stand beside and after both, to show that reading goes on past each of them.
  const std::string bytes = testing::workbook([&](ZipWriter& zip) {
    zip.add("xl/sharedStrings.xml", "<sst xmlns=\"" + std::string(testing::kSheetNs) +
                                        "\"><si><t>Region</t></si><si><t>" + huge +
                                        "</t></si></sst>");
    zip.add("xl/worksheets/sheet1.xml",
            testing::sheet_head() +
                "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>" +
                huge +
                "</t></is></c></row>"
                "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\"><v>17.5</v></c></row>"
                "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>South</t></is></c></row>"
                "</sheetData></worksheet>");
  });
  const auto path = dir.write("huge.xlsx", bytes);
  ::testing::internal::CaptureStderr();
  // Only the conversion runs while stderr is captured, and the capture ends before the first
  // assertion, since a failed ASSERT would leave the test with it still open.
  const auto r = convert_xlsx_file_to_result(path, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status_of(r), ConversionStatus::Success) << r.markdown.substr(0, 300);
  EXPECT_NE(r.markdown.find("Region"), std::string::npos);
  EXPECT_NE(r.markdown.find("17.5"), std::string::npos);
  EXPECT_NE(r.markdown.find("South"), std::string::npos);
  // The note gives the full length of the text, 10485760 bytes, and not the length that was kept.
  const std::string note = fmt::format(" [cell cut: it holds {} bytes of text]", huge.size());
  std::size_t notes = 0;
  for (auto at = r.markdown.find(note); at != std::string::npos; at = r.markdown.find(note, at + 1))
    ++notes;
  EXPECT_EQ(notes, 2u);
  // Uncut, the two cells would need over 20 million bytes, so this bound proves that both were
  // shortened in the output.
  EXPECT_LT(r.markdown.size(), 100'000u);
  // Searches for the file's name, which a message about this file would contain, so unrelated
  // output does not fail the test.
  EXPECT_EQ(err.find("huge"), std::string::npos) << err.substr(0, 300);
}

// ---- Cell types and package structure, hand-written ------------------------------------------

TEST(XlsxConvert, CellTypesStylesAndWorkbookOrder) {
  TempDir dir;
  PackageOptions o;
  // Cells refer to these items by position. Item 0 is trimmed when shown, item 1 joins its two
  // runs and leaves out the phonetic reading, and the empty item 2 must still take up a position.
  o.shared_strings = "<si><t xml:space=\"preserve\"> Head </t></si>"
                     "<si><r><t>rich </t></r><r><t>text</t></r><rPh><t>READING</t></rPh></si>"
                     "<si/>";
  // A cell's style number counts the entries of cellXfs alone. If the entry in cellStyleXfs were
  // counted too, style 1 would pick the general format and its dates would turn into numbers.
  // Format 165 has date letters only inside quotes, so it is not a date format.
  o.styles = "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"d&quot;.&quot;m\"/>"
             "<numFmt numFmtId=\"165\" formatCode=\"&quot;day&quot; 0\"/></numFmts>"
             "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
             "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/>"
             "<xf numFmtId=\"165\"/></cellXfs>";
  // A6 asks for shared string 9 where there are three, and B7 has a style but no value; both come
  // out empty instead of failing the sheet. Rows end at their last filled cell, so most are
  // shorter than the header.
  const std::string second =
      // Header cells show whether the style made a number a date.
      sheet_xml(row(1, c("A1", "45292.25", " s=\"1\"") + c("B1", "45292.25", " s=\"2\"") +
                           c("C1", "45292.25", " s=\"3\"")) +
                row(2, c("A2", "0", " t=\"s\"") + c("B2", "1", " t=\"s\"")) +
                row(3, c("A3", "45292.25", " s=\"1\"") + c("B3", "#DIV/0!", " t=\"e\"")) +
                row(4, c("A4", "#N/A", " t=\"e\"") + c("B4", "0", " t=\"b\"")) +
                row(5, "<c r=\"A5\" t=\"inlineStr\"><is><t>inline</t></is></c>" +
                           c("B5", "2024-01-01T00:00:00", " t=\"d\"")) +
                row(6, c("A6", "9", " t=\"s\"") + c("B6", "calc", " t=\"str\"")) +
                row(7, c("A7", "2", " t=\"s\"") + "<c r=\"B7\" s=\"1\"/>" + c("C7", "1.5E+3")));
  const auto path = dir.write(
      "types.xlsx",
      xlsx_package({{"Zeta", sheet_xml(row(1, c("A1", "1")))}, {"Alpha &amp; Co", second}}, o));
  auto wb = XlsxWorkbook::open(path);
  ASSERT_TRUE(wb) << wb.error();
  // Names come back unescaped and in workbook order, although the first sheet is stored as
  // sheet2.xml.
  EXPECT_EQ(wb->sheet_names(), (std::vector<std::string>{"Zeta", "Alpha & Co"}));
  const auto r = convert_xlsx_file_to_result(path, {});
  EXPECT_EQ(r.markdown,
            "\n## Sheet: Zeta\n\n| 1 |\n| --- |\n\n\n## Sheet: Alpha & Co\n\n"
            "| 2024-01-01 06:00:00 | 2024-01-01 06:00:00 | 45292.25 |\n| --- | --- | --- |\n"
            "| Head | rich text |\n| 2024-01-01 06:00:00 | Div0 |\n| NA | false |\n| "
            "inline | 2024-01-01T00:00:00 |\n"
            "|  | calc |\n|  |  | 1500 |");
}

// A cell is a date exactly when its number format shows a date or a time, in the header row
// as below it: a date format never leaves a serial number, a number without one never turns into
// a date.
TEST(XlsxConvert, DatesFollowTheNumberFormat) {
  struct Case {
    const char* name;
    int format_id;           // built-in format, or 164 for `format_code`
    const char* format_code; // custom format (XML-escaped), when format_id is 164
    bool in_header;
    // Continues a start tag that is still open after its style attribute, so it begins either with
    // a further attribute or with the closing bracket.
    std::string cell; // the cell's type attribute and content, styled with the format
    const char* shown;
    const char* workbook_properties = "";
  };
  const std::string inline_45292 = " t=\"inlineStr\"><is><t>45292</t></is>";
  // In the 1904 system serials are 1462 lower, so 43830 stands for the same day as 45292 does
  // otherwise. A bare time of day takes no such shift: 0.5 stays 12:00:00. Digits stored as text
  // stay text even under a date format.
  const Case cases[] = {
      {"date format in the body", 14, "", false, "><v>45292</v>", "2024-01-01"},
      {"date and time in the body", 164, "yyyy-mm-dd hh:mm", false, "><v>45292.5</v>",
       "2024-01-01 12:00:00"},
      {"time of day in the body", 164, "h:mm AM/PM", false, "><v>0.75</v>", "18:00:00"},
      {"date format with a time in the header", 22, "", true, "><v>45292.5</v>",
       "2024-01-01 12:00:00"},
      {"general number in the header", 0, "", true, "><v>45292</v>", "45292"},
      {"grouped number in the header", 164, "#,##0.00", true, "><v>45293</v>", "45293"},
      {"quoted date letters in the header", 164, "&quot;ymd&quot; 0", true, "><v>45292</v>",
       "45292"},
      {"digits as text in the header", 14, "", true, inline_45292, "45292"},
      {"1904 date system", 14, "", false, "><v>43830</v>", "2024-01-01",
       "<workbookPr date1904=\"1\"/>"},
      {"1904 date system, time of day", 164, "h:mm", false, "><v>0.5</v>", "12:00:00",
       "<workbookPr date1904=\"true\"/>"},
      {"1900 date system named", 14, "", false, "><v>45292</v>", "2024-01-01",
       "<workbookPr date1904=\"0\"/>"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    PackageOptions o;
    // The cell under test uses style 1, the second entry here, which carries the case's format.
    // Format 164 is defined in each case, even where a built-in id leaves it unreferenced.
    o.styles = fmt::format("<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"{}\"/>"
                           "</numFmts><cellXfs count=\"2\"><xf numFmtId=\"0\"/>"
                           "<xf numFmtId=\"{}\" applyNumberFormat=\"1\"/></cellXfs>",
                           k.format_code, k.format_id);
    o.workbook_properties = k.workbook_properties;
    // The braces after the column letter survive this step and are filled in below with row 1 or
    // 2. As the text is put together at run time, formatting it needs fmt::runtime, and the case's
    // cell must not contain braces of its own.
    const std::string cell = "<c r=\"A{}\" s=\"1\"" + k.cell + "</c>";
    const std::string other = "<c r=\"A{}\" t=\"inlineStr\"><is><t>other</t></is></c>";
    const std::string sheet =
        sheet_xml(row(1, fmt::format(fmt::runtime(k.in_header ? cell : other), 1)) +
                  row(2, fmt::format(fmt::runtime(k.in_header ? other : cell), 2)));
    const auto path = dir.write("dates.xlsx", xlsx_package({{"S", sheet}}, o));
    const std::string header = k.in_header ? k.shown : "other";
    const std::string body = k.in_header ? "other" : k.shown;
    EXPECT_EQ(convert_xlsx_file_to_result(path, {}).markdown,
              "\n## Sheet: S\n\n| " + header + " |\n| --- |\n| " + body + " |")
        << k.name;
  }
}

TEST(XlsxConvert, SparseSheetsStayBoundedAtTheLastCell) {
  TempDir dir;
  // A used range from C5 to XFD1048576: sixteen thousand columns, a million rows, three cells.
  const std::string sheet = "<worksheet xmlns=\"" + std::string(kMainNs) +
                            "\"><dimension ref=\"A1:XFD1048576\"/><sheetData>" +
                            row(5, c("C5", "1")) + row(6, c("D6", "2")) +
                            row(1048576, c("XFD1048576", "3")) + "</sheetData></worksheet>";
  const auto path = dir.write("wide.xlsx", xlsx_package({{"Wide", sheet}}));
  auto wb = XlsxWorkbook::open(path);
  ASSERT_TRUE(wb) << wb.error();
  const auto range = wb->read_sheet("Wide");
  ASSERT_TRUE(range) << range.error();
  // Columns C to XFD, the 3rd to the 16384th, make 16382. Rows without cells are not stored, so
  // three remain out of a million.
  EXPECT_EQ(range->width, 16384u - 2);
  ASSERT_EQ(range->rows.size(), 3u);

  const auto r = convert_xlsx_file_to_result(path, {});
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  const auto lines = utils::split(r.markdown, '\n');
  // An empty line, the heading, another empty line, the header, the separator and two body rows.
  // The last row has 16382 cells and therefore 16383 pipes.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[3].starts_with("| 1 |  |  |"));
  EXPECT_EQ(lines[5], "|  | 2 |");
  EXPECT_TRUE(lines[6].ends_with("|  | 3 |"));
  EXPECT_EQ(std::count(lines[6].begin(), lines[6].end(), '|'), 16383);
}

TEST(XlsxConvert, TrailingEmptyColumnsAreNotWritten) {
  TempDir dir;
  // One cell in the last column, and thousands of rows that end in the first.
  std::string rows = row(1, c("A1", "1") + c("XFD1", "2"));
  for (int r = 2; r <= 3000; ++r)
    rows += row(r, c("A" + std::to_string(r), std::to_string(r)));
  const auto path = dir.write("far.xlsx", xlsx_package({{"S", sheet_xml(rows)}}));
  const auto r = convert_xlsx_file_to_result(path, {});
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  // Padding each row to the header's width would write about 49 million cells. Ending rows at
  // their last value leaves little more than the wide header and its separator.
  EXPECT_LT(r.markdown.size(), 256u * 1024);
  const auto lines = utils::split(r.markdown, '\n');
  // Three lines come before the header, and the separator follows it, so sheet row 2 is at index 5
  // and row 3000 at index 3003.
  ASSERT_EQ(lines.size(), 3004u);
  EXPECT_EQ(std::count(lines[3].begin(), lines[3].end(), '|'), 16385);
  EXPECT_EQ(lines[5], "| 2 |");
  EXPECT_EQ(lines[3003], "| 3000 |");
}

TEST(XlsxConvert, SheetsPastTheOutputCapStopReading) {
  TempDir dir;
  std::string rows;
  for (int r = 1; r <= 1000; ++r)
    rows += row(r, c("A" + std::to_string(r), std::to_string(r)));
  const auto path = dir.write("long.xlsx", xlsx_package({{"S", sheet_xml(rows)}}));
  auto wb = XlsxWorkbook::open(path);
  ASSERT_TRUE(wb) << wb.error();
  const auto whole = wb->read_sheet("S");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->cut);
  EXPECT_EQ(whole->rows.size(), 1000u);
  // Reads the same sheet again from the open workbook, this time with a limit on its text. A row
  // here takes only a few bytes, so 100 bytes are used up long before 50 rows, and the flag
  // reports the early stop.
  const auto cut = wb->read_sheet("S", 100);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_LT(cut->rows.size(), 50u);
  EXPECT_NE(render_sheet_markdown("S", *cut, 100).find("*The rest of this sheet is left out"),
            std::string::npos);
}

// Cells and rows without a reference take the next free position, so the first row fills A1 and B1
// and the 3 lands in A2. The explicit A2 that follows names the same cell, and the later value
// wins.
TEST(XlsxConvert, CellsWithoutReferencesAndRepeatedCells) {
  TempDir dir;
  const std::string sheet = sheet_xml("<row><c><v>1</v></c><c><v>2</v></c></row>"
                                      "<row><c><v>3</v></c>" +
                                      c("A2", "4") + "</row>");
  const auto path = dir.write("seq.xlsx", xlsx_package({{"S", sheet}}));
  EXPECT_EQ(convert_xlsx_file_to_result(path, {}).markdown,
            "\n## Sheet: S\n\n| 1 | 2 |\n| --- | --- |\n| 4 |");
}

struct WorkbookFailureCase {
  std::string name;
  std::string file;
  std::string bytes;
  std::string issue;
  ConversionErrorCode code;
};

TEST(XlsxConvert, RefusedAndCorruptWorkbooks) {
  TempDir dir;
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  // A valid package, so the cases that use it can fail through their file name alone: the
  // extension is judged whatever the content is.
  const std::string good = xlsx_package({{"S", sheet_xml(row(1, c("A1", "1")))}});
  ZipWriter no_workbook;
  no_workbook.add("xl/other.xml", "<x/>");
  PackageOptions without_workbook;
  without_workbook.with_workbook = false;
  PackageOptions dtd;
  // Nothing in the workbook uses the entity. The declaration by itself is enough to have the file
  // rejected.
  dtd.workbook_prolog = "<!DOCTYPE workbook [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>";
  PackageOptions bad_strings;
  // The sheet in this case has no cells that would need the strings, yet the whole workbook fails.
  // A broken sheet part, in contrast, costs just that sheet.
  bad_strings.shared_strings = "<si><t>unclosed</si>";
  const std::vector<WorkbookFailureCase> cases = {
      {"legacy workbook", "legacy.xls", good, "unsupported_excel_format",
       ConversionErrorCode::UnsupportedFileType},
      {"no extension", "workbook", good, "unsupported_excel_format",
       ConversionErrorCode::UnsupportedFileType},
      {"other extension", "sheet.xlsm", good, "unsupported_excel_format",
       ConversionErrorCode::UnsupportedFileType},
      {"not a zip", "text.xlsx", "just some text", "corrupt_excel",
       ConversionErrorCode::CorruptDocument},
      {"zip without workbook", "empty.xlsx", no_workbook.finish(), "corrupt_excel",
       ConversionErrorCode::CorruptDocument},
      {"rels without workbook part", "parts.xlsx",
       xlsx_package({{"S", sheet_xml("")}}, without_workbook), "corrupt_excel",
       ConversionErrorCode::CorruptDocument},
      {"document type in workbook", "dtd.xlsx", xlsx_package({{"S", sheet_xml("")}}, dtd),
       "corrupt_excel", ConversionErrorCode::CorruptDocument},
      {"broken shared strings", "sst.xlsx", xlsx_package({{"S", sheet_xml("")}}, bad_strings),
       "corrupt_excel", ConversionErrorCode::CorruptDocument},
  };
  for (const auto& tc : cases) {
    const auto path = dir.write("in/" + tc.file, tc.bytes);
    const auto r = convert_xlsx_file_to_result(path, full());
    const std::string message =
        tc.issue == "corrupt_excel"
            ? "This spreadsheet could not be parsed as a valid Excel workbook."
            : "This spreadsheet format is not supported by the Inhouse XLSX converter yet.";
    EXPECT_EQ(r.conversion_issue, tc.issue) << tc.name;
    ASSERT_EQ(status_of(r), ConversionStatus::Failed) << tc.name;
    EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).code, tc.code) << tc.name;
    EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).reason, message) << tc.name;
    // A failed conversion still delivers front matter, followed by the message as the body, and
    // the summary names the issue where a word count would otherwise stand.
    EXPECT_TRUE(r.markdown.ends_with("---\n\n" + message)) << tc.name;
    EXPECT_NE(r.markdown.find("summary: " + utils::file_stem_utf8(path).value() + " (XLSX); " +
                              tc.issue + "\n"),
              std::string::npos)
        << tc.name;
    EXPECT_EQ(convert_xlsx_file_to_result(path, {}).markdown, message) << tc.name;
  }
  // The extension is accepted, so a file that does not exist gets the same issue as one that
  // cannot be parsed.
  EXPECT_EQ(convert_xlsx_file_to_result(dir / "missing.xlsx", {}).conversion_issue,
            "corrupt_excel");
}

TEST(XlsxConvert, UnreadableSheetsAreLeftOut) {
  TempDir dir;
  // Three ways to lose a sheet: XML that ends too early, a document type declaration, and a cell
  // in XFE, one column past the last allowed, XFD. The good sheet comes last to show that reading
  // goes on after each of them, and the outcome still counts as a success.
  const std::vector<Part> sheets = {
      {"Broken", "<worksheet><sheetData><row>"},
      {"Declared",
       sheet_xml(row(1, c("A1", "&e;")), "<!DOCTYPE worksheet [<!ENTITY e \"expanded\">]>")},
      {"Beyond", sheet_xml(row(1, c("XFE1", "1")))},
      {"Kept", sheet_xml(row(1, c("A1", "kept", " t=\"str\"")))},
  };
  const auto path = dir.write("mixed.xlsx", xlsx_package(sheets));
  const auto r = convert_xlsx_file_to_result(path, {});
  EXPECT_EQ(r.markdown, "\n## Sheet: Kept\n\n| kept |\n| --- |");
  EXPECT_EQ(status_of(r), ConversionStatus::Success);
}

} // namespace
} // namespace vellumark::convert
