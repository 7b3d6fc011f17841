/*
 * Checks that an export body spooled to disk and read in windows equals the one made by joining
 * the files in memory. body_cases supplies the documents, and each test writes its files to a
 * temporary folder and hands the paths to both ways of reading. The in-memory result is the
 * reference: it is computed once per case and compared with the spooled body at several window
 * sizes. The second test compares errors instead, with one unreadable file among eleven readable
 * names.
 */
#include "export/body_stream.hpp"

#include "export/bundle.hpp"
#include "pack/output/combined_collection.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;

std::string declared(std::string_view id, std::string_view title, std::string_view text) {
  return pack::ctx_declaration(id, title) + std::string(text);
}

struct BodyCase {
  std::string name;
  std::vector<std::string> documents;
};

// About 2.7 MB in three files of many documents: three parts.
std::vector<std::string> large_documents() {
  std::vector<std::string> out;
  // A paragraph is 902 bytes with its two line feeds, so a document's text is 45,100 bytes, a file
  // of twenty about 902,000 and the three files about 2,706,000.
  const std::string paragraph(900, 'w');
  int id = 1;
  for (int file = 0; file < 3; ++file) {
    std::string text(export_::kCorpusMarker);
    // The id is not reset with each file: the second file starts at 21 and the third at 41, so no
    // id occurs twice in the joined body.
    for (int doc = 0; doc < 20; ++doc, ++id) {
      std::string body;
      for (int i = 0; i < 50; ++i)
        body += paragraph + "\n\n";
      text += declared(pack::format_ctx_id(static_cast<std::uint64_t>(id)), "n.txt", body);
    }
    out.push_back(std::move(text));
  }
  return out;
}

// `count` small files, each holding one declared document, the first with no corpus marker.
std::vector<std::string> many_files(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i)
    out.push_back((i > 1 ? std::string(export_::kCorpusMarker) : std::string()) +
                  declared(pack::format_ctx_id(static_cast<std::uint64_t>(i)), "m.txt",
                           "File " + std::to_string(i) + ".\n"));
  return out;
}

std::vector<BodyCase> body_cases() {
  const std::string marker(export_::kCorpusMarker);
  const std::string summary = "\n\n---\n\n**AI Summary**\n\n  The gist.  \n";
  std::string long_text;
  // Each round adds 66 bytes, so the text stops at 20,064: longer than several windows of 4096
  // bytes, and ending in a single line feed.
  while (long_text.size() < 20000)
    long_text += "A line of an ordinary note, with words.\n\nAnother paragraph of it.\n";
  // In the second case the first file ends two characters short of a marker, and the second file
  // holds a whole marker between the halves of another. Removing the inner one brings the halves
  // together into a marker that has to stay, since the removal is one pass over the text as it
  // was.
  return {
      {"indexed documents, one running on into the next file",
       {marker + declared("ctx_001", "a.txt", "Alpha.\n") + declared("ctx_002", "b.txt", "Beta"),
        marker + "still beta" + summary + declared("ctx_003", "c.txt", long_text),
        marker + declared("ctx_004", "d.txt", long_text + summary)}},
      {"a marker made across the end of a file, and one that forms only once another goes",
       {"text" + marker.substr(0, marker.size() - 2),
        marker.substr(0, 3) + marker + marker.substr(3) + declared("ctx_001", "e.txt", "E")}},
      {"lines that look like declarations but are none",
       {"[id: ctx_001]\n\n[id: ctx_002]\n\nafter two in a row\n\n[id: ctx_03]\n\nshort\n\n"
        "[id: ctx_004]\r\n\r\nwith returns" +
        declared("ctx_005", "f", "x]") + "\n\n[id: ctx_006]\n\nafter a bracket" +
        declared("ctx_007", "g", "\xd9\xa3 an Arabic digit after") +
        "\n\n[id: ctx_008\xd9\xa3]\n\nand inside"}},
      {"the appendix fallback's region after a content heading, an image-only notice",
       {declared("ctx_001", "before", "skipped\n\n## Content\n\n") +
            declared("ctx_002", "h", "# Conversion Failed\n\nnope"),
        marker +
            declared("ctx_003", "scan.pdf",
                     std::string(export_::kImageOnlyPdfMarker) + "\n\n---\n\n## Content\n\n") +
            declared("ctx_004", "i", long_text)}},
      {"plain text without declarations", {long_text, "", "no final line feed"}},
      {"a body of several parts", large_documents()},
      {"files taken in several batches, each read while the one before it is taken",
       many_files(11)},
  };
}

// Spooled and read in windows of any size, the body gives what the whole body in memory gives:
// its text, its parts, its units' counts and summaries, its flags and the appendix's fallback.
TEST(ExportBodyStream, GivesWhatTheWholeBodyGives) {
  testing::TempDir dir;
  for (const auto& c : body_cases()) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < c.documents.size(); ++i)
      paths.push_back(dir.write(c.name.substr(0, 8) + std::to_string(i) + ".md", c.documents[i]));
    auto joined = pack::build_combined_body_from_md_paths(paths);
    ASSERT_TRUE(joined) << joined.error();
    const std::string whole = export_::remove_corpus_markers(*joined);
    const auto parts =
        pack::pack_context_body_pieces(whole, pack::kPackTargetBytes, pack::kPackHardLimitBytes);
    const auto units = read_embedded_units(ordered_ctx_embedded_units(whole, true), true);
    const std::expected<std::vector<StructuralSectionInput>, std::string> fallback =
        structural_fallback_from_combined_body(whole, std::nullopt);
    // A window of one byte puts a read boundary inside every marker and declaration, so
    // recognising them cannot depend on one read holding them whole.
    for (const std::size_t window :
         {std::size_t{1}, std::size_t{50}, std::size_t{4096}, pack::kSpoolWindowBytes}) {
      SCOPED_TRACE(c.name + ", window " + std::to_string(window));
      auto body = read_export_body(paths, dir.path(), {true, true, window});
      ASSERT_TRUE(body) << body.error();
      std::string spooled;
      ASSERT_TRUE(body->spool.read(0, static_cast<std::size_t>(body->size), spooled));
      EXPECT_EQ(spooled, whole);
      // The counts must match before the loop, which walks the reference parts and asks the
      // spooled body for the same index. A part that cannot be read becomes "?" and shows up as a
      // mismatch.
      ASSERT_EQ(body->parts.parts.size(), parts.parts.size());
      for (std::size_t i = 0; i < parts.parts.size(); ++i)
        EXPECT_EQ(body->part_text(i).value_or("?"), parts.part_text(i)) << "part " << i;
      EXPECT_EQ(body->units, units);
      EXPECT_EQ(body->ctx_indexed, whole.find(export_::kCtxMarker) != std::string::npos);
      EXPECT_EQ(body->has_image_only_pdf,
                whole.find(export_::kImageOnlyPdfMarker) != std::string::npos);
      EXPECT_EQ(body->structural_fallback(std::nullopt), fallback);
    }
  }
}

// The first file that cannot be read, in order, ends the body with the error the whole body in
// memory gives, in the first batch of files as in one read while another is taken.
TEST(ExportBodyStream, AFileThatCannotBeReadEndsTheBody) {
  testing::TempDir dir;
  const std::vector<std::string> texts = many_files(11);
  for (const std::size_t bad : {std::size_t{1}, std::size_t{5}, std::size_t{10}}) {
    SCOPED_TRACE("not UTF-8: file " + std::to_string(bad));
    std::vector<fs::path> paths;
    // The bytes ff and fe occur nowhere in valid UTF-8, so the file at index `bad` cannot be
    // decoded while its neighbours can.
    for (std::size_t i = 0; i < texts.size(); ++i)
      paths.push_back(dir.write(std::to_string(bad) + "-" + std::to_string(i) + ".md",
                                i == bad ? std::string("\xff\xfe") : texts[i]));
    // A file after the one that fails is never reached.
    paths.push_back(dir / "missing.md");
    auto body = read_export_body(paths, dir.path(), {});
    ASSERT_FALSE(body);
    // The end iterator is exclusive: for bad = 5 the reference takes files 0 to 5, so the failing
    // file is its last and the missing one is not in it.
    EXPECT_EQ(
        body.error(),
        pack::build_combined_body_from_md_paths({paths.begin(), paths.begin() + bad + 1}).error());
  }
}

} // namespace
} // namespace vellumark::export_
