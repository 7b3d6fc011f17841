#pragma once
// Office documents and books for the tests of budgets: small ordinary ones, and ones whose one
// part inflates to hundreds of MiB from a few kilobytes of archive.

#include "support/docx_fixture.hpp"
#include "support/zip_writer.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace vellumark::testing {

inline constexpr std::string_view kSheetNs =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A workbook of one sheet; `parts` adds "xl/worksheets/sheet1.xml" and
// "xl/sharedStrings.xml".
inline std::string workbook(const std::function<void(ZipWriter&)>& parts) {
  ZipWriter zip;
  zip.add("_rels/.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"" +
              std::string(kRelNs) +
              "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  zip.add("xl/workbook.xml", "<workbook xmlns=\"" + std::string(kSheetNs) + "\" xmlns:r=\"" +
                                 std::string(kRelNs) +
                                 "\"><sheets><sheet name=\"Figures\" sheetId=\"1\" r:id=\"rId1\"/>"
                                 "</sheets></workbook>");
  zip.add("xl/_rels/workbook.xml.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"" +
              std::string(kRelNs) +
              "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
              std::string(kRelNs) +
              "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
  parts(zip);
  return zip.finish();
}

inline std::string sheet_head() {
  return "<worksheet xmlns=\"" + std::string(kSheetNs) + "\"><sheetData>";
}

inline std::string ordinary_workbook() {
  return workbook([](ZipWriter& zip) {
    zip.add("xl/sharedStrings.xml", "<sst xmlns=\"" + std::string(kSheetNs) +
                                        "\"><si><t>Region</t></si><si><t>North</t></si></sst>");
    zip.add("xl/worksheets/sheet1.xml",
            sheet_head() +
                "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>2024</v></c></row>"
                "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\"><v>17.5</v></c></row>"
                "</sheetData></worksheet>");
  });
}

// A book whose one chapter is `mebibytes` MiB of `unit` inside a body.
inline std::string book_of_repeated(std::string_view unit, std::size_t mebibytes) {
  ZipWriter zip;
  zip.add("mimetype", "application/epub+zip", ZipWriter::Method::Stored);
  zip.add("META-INF/container.xml",
          "<?xml version=\"1.0\"?><container version=\"1.0\" "
          "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
          "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
          "</rootfiles></container>");
  zip.add("OEBPS/content.opf",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package xmlns=\"http://www.idpf.org/2007/"
          "opf\" version=\"3.0\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
          "<dc:title>Endless</dc:title></metadata><manifest><item id=\"c\" href=\"ch.xhtml\" "
          "media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c\"/>"
          "</spine></package>");
  zip.add_repeated("OEBPS/ch.xhtml",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?><html "
                   "xmlns=\"http://www.w3.org/1999/xhtml\"><body>",
                   unit, mebibytes, "</body></html>");
  return zip.finish();
}

// A Word document whose body is `mebibytes` MiB of `unit`.
inline std::string document_of_repeated(std::string_view unit, std::size_t mebibytes) {
  ZipWriter zip;
  zip.add("[Content_Types].xml", "<Types/>");
  const std::string empty = docx_document_xml("");
  const std::size_t body = empty.find("</w:body>");
  zip.add_repeated("word/document.xml", empty.substr(0, body), unit, mebibytes, empty.substr(body));
  return zip.finish();
}

// A workbook of an empty sheet whose shared strings are `mebibytes` MiB of `unit`.
inline std::string workbook_of_repeated_strings(std::string_view unit, std::size_t mebibytes) {
  return workbook([&](ZipWriter& zip) {
    zip.add_repeated("xl/sharedStrings.xml", "<sst xmlns=\"" + std::string(kSheetNs) + "\">", unit,
                     mebibytes, "</sst>");
    zip.add("xl/worksheets/sheet1.xml", sheet_head() + "</sheetData></worksheet>");
  });
}

// A workbook whose sheet data is `mebibytes` MiB of `unit`.
inline std::string workbook_of_repeated_cells(std::string_view unit, std::size_t mebibytes) {
  return workbook([&](ZipWriter& zip) {
    zip.add("xl/sharedStrings.xml", "<sst xmlns=\"" + std::string(kSheetNs) + "\"/>");
    zip.add_repeated("xl/worksheets/sheet1.xml", sheet_head(), unit, mebibytes,
                     "</sheetData></worksheet>");
  });
}

// A table whose header has `columns` fields and whose `rows` rows have one each: every row is
// made as wide as the header, thousands of times the file's size.
inline std::string wide_table(std::size_t columns, std::size_t rows) {
  std::string out;
  for (std::size_t i = 0; i < columns; ++i)
    out += i == 0 ? "h" : ",h";
  out += '\n';
  for (std::size_t i = 0; i < rows; ++i)
    out += "a\n";
  return out;
}

} // namespace vellumark::testing
