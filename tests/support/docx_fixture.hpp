/*
 * Builds Word packages in memory by joining XML strings and writing them as zip entries. A test
 * makes paragraphs from runs, wraps them in a document part, and passes that to the package
 * builder, which adds the content types, relationships and styles that tie the parts together.
 * Fragments are inserted as given, without escaping or checking, so callers supply well-formed XML
 * and may also build broken input on purpose.
 */
#pragma once
// Minimal Word packages for fixtures: the parts a word processor needs to open the file, with
// the document body and the comments given as WordprocessingML fragments.

#include "support/zip_writer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::testing {

// Shared by the document, comments, notes and styles parts, so that the w prefix means the same
// namespace in each of them.
inline constexpr std::string_view kWordMainNs =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The root element declares the w, r, mc and wps prefixes that fixtures use.
inline std::string docx_document_xml(std::string_view body) {
  // The m prefix for math is declared here as well. A body using any further prefix is not
  // namespace-well-formed unless it declares that prefix itself.
  std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    "\n<w:document xmlns:w=\"";
  out += kWordMainNs;
  out += "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
         " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
         " xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
         " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body>";
  out += body;
  out += "</w:body></w:document>";
  return out;
}

inline std::string docx_comments_xml(std::string_view comments) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    "\n<w:comments xmlns:w=\"";
  out += kWordMainNs;
  out += "\">";
  out += comments;
  out += "</w:comments>";
  return out;
}

// A notes part ("footnotes" or "endnotes") around w:footnote or w:endnote elements.
inline std::string docx_notes_xml(std::string_view part, std::string_view notes) {
  // The part name serves as both opening and closing element name, so "footnotes" yields a
  // w:footnotes root. The result is just the XML text; pass it to docx_package through parts,
  // under its entry name.
  std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    "\n<w:";
  out += part;
  out += " xmlns:w=\"";
  out += kWordMainNs;
  out += "\">";
  out += notes;
  out += "</w:";
  out += part;
  out += ">";
  return out;
}

// Further parts by entry name; a "word/styles.xml" among them replaces the default styles.
using DocxParts = std::vector<std::pair<std::string, std::string>>;

// A package around a complete document part (and optionally a comments part).
inline std::string docx_package(std::string_view document_xml,
                                std::optional<std::string_view> comments_xml = std::nullopt,
                                ZipWriter::Method method = ZipWriter::Method::Deflate,
                                const DocxParts& parts = {}) {
  // The Default entries give a type by file extension, and the Override entries give the exact
  // type of one part. Further parts get no Override here, so an extra .xml part counts as plain
  // application/xml unless the caller replaces nothing but styles.
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)";
  if (comments_xml) {
    types +=
        R"(<Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/>)";
  }
  types += "</Types>";
  const std::string root_rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(</Relationships>)";
  std::string doc_rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
  // Comments need three things that go together: the Override above, this relationship and the
  // entry itself. All three depend on comments_xml, so leaving it out leaves no dangling
  // reference.
  if (comments_xml) {
    doc_rels +=
        R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="comments.xml"/>)";
  }
  doc_rels += "</Relationships>";
  std::string styles =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w=")";
  styles += kWordMainNs;
  styles += R"(">)";
  // Each style uses the same text as its id and its name, so "Heading1" is found by either. These
  // are the ids w_para can refer to without the caller supplying styles.
  for (const char* id : {"Heading1", "Heading2", "Heading3", "ListBullet", "ListNumber"}) {
    styles += std::string(R"(<w:style w:type="paragraph" w:styleId=")") + id +
              R"("><w:name w:val=")" + id + R"("/></w:style>)";
  }
  styles += "</w:styles>";

  ZipWriter w;
  w.add("[Content_Types].xml", types);
  w.add("_rels/.rels", root_rels);
  // The method argument applies to this entry alone, which lets a test vary how the main part is
  // stored.
  w.add("word/document.xml", document_xml, method);
  w.add("word/_rels/document.xml.rels", doc_rels);
  // The default styles are left out when the caller brings their own, which avoids two entries of
  // one name. The type and relationship written for styles.xml fit the replacement, as its path is
  // the same. No other name is checked, so parts should not repeat an entry written here.
  bool own_styles = false;
  for (const auto& [name, content] : parts)
    own_styles = own_styles || name == "word/styles.xml";
  if (!own_styles)
    w.add("word/styles.xml", styles);
  if (comments_xml)
    w.add("word/comments.xml", *comments_xml);
  for (const auto& [name, content] : parts)
    w.add(name, content);
  return w.finish();
}

// Paragraph helpers for readable fixtures.
inline std::string w_run(std::string_view text, std::string_view rpr = {}) {
  // The text goes in raw, so an ampersand or less-than sign must already be escaped. Run
  // properties come before the text, as the schema orders them.
  std::string out = "<w:r>";
  if (!rpr.empty())
    out += "<w:rPr>" + std::string(rpr) + "</w:rPr>";
  // Without xml:space set to preserve, a word processor may drop spaces at the ends of the text,
  // and words split over two runs would join.
  out += "<w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r>";
  return out;
}
// Takes finished runs, not plain text: w_para(w_run("Hi"), "Heading1") gives a heading paragraph
// with one run. With an empty style no properties element is written, leaving the paragraph in the
// default style.
inline std::string w_para(std::string_view content, std::string_view style = {}) {
  std::string out = "<w:p>";
  if (!style.empty())
    out += "<w:pPr><w:pStyle w:val=\"" + std::string(style) + "\"/></w:pPr>";
  out += std::string(content) + "</w:p>";
  return out;
}

} // namespace vellumark::testing
