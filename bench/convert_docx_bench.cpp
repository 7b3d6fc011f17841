// Converts a folder of Word documents and reports the time, for the side-by-side comparison in
// compare_docx.sh. `generate DIR N` writes N varied documents; `convert DIR [PASSES]` converts
// every .docx in DIR PASSES times (default 3) and prints the best pass in seconds.

#include "convert/office/docx.hpp"

#include "support/docx_fixture.hpp"
#include "utils/fs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Not the whole of vellumark: its convert namespace would clash with convert() below.
namespace testing = vellumark::testing;
namespace utils = vellumark::utils;
using testing::w_para;
using testing::w_run;

// sentence() picks from this list by a random number modulo its size, so adding, removing or
// reordering words changes the generated documents even though the seed is fixed.
const std::vector<std::string> kWords = {
    "budget", "review", "quarter", "the",     "project", "team",   "deliver", "report",
    "figure", "market", "growth",  "and",     "plan",    "risk",   "owner",   "status",
    "scope",  "phase",  "client",  "meeting", "notes",   "action", "follow",  "update"};

// Joins the picks with single spaces and no punctuation; a count of zero gives an empty string.
// Each word takes one number from rng, so a changed count also shifts everything generated after
// it.
std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i > 0)
      out += ' ';
    out += kWords[rng() % kWords.size()];
  }
  return out;
}

// A document of a few pages: headings, body paragraphs split into runs, lists, a table,
// revisions and comments, in proportions an ordinary report might have.
std::pair<std::string, std::string> make_document(std::mt19937& rng, int sections) {
  std::string body;
  std::string comments;
  // Runs on across sections, so an id is used once per document and ties the marks in the body to
  // one entry in the comments part.
  int comment_id = 0;
  for (int s = 0; s < sections; ++s) {
    body += w_para(w_run(sentence(rng, 3)), s % 4 == 0 ? "Heading1" : "Heading2");
    for (int p = 0; p < 6; ++p) {
      std::string runs;
      const int n = 3 + static_cast<int>(rng() % 5);
      for (int r = 0; r < n; ++r) {
        // Runs hold 4 to 11 words. The trailing space keeps the last word of one run apart from
        // the first word of the next.
        const std::string text = sentence(rng, 4 + static_cast<int>(rng() % 8)) + " ";
        // Cases 0 to 4 each take about one run in ten; the other half falls to the default, plain
        // text with a font and size.
        switch (rng() % 10) {
        case 0:
          runs += w_run(text, "<w:b/>");
          break;
        case 1:
          runs += w_run(text, "<w:u w:val=\"single\"/>");
          break;
        case 2:
          runs += w_run(text, "<w:i/><w:strike/>");
          break;
        case 3:
          runs += "<w:ins w:id=\"1\" w:author=\"Ann Lee\" w:date=\"2024-01-01T00:00:00Z\">" +
                  w_run(text) + "</w:ins>";
          break;
        case 4:
          // Deleted text belongs in w:delText instead of w:t, so this run is spelled out here.
          // xml:space keeps its trailing space.
          runs += "<w:del w:id=\"2\" w:author=\"Bo Chen\" w:date=\"2024-01-01T00:00:00Z\"><w:r>"
                  "<w:delText xml:space=\"preserve\">" +
                  text + "</w:delText></w:r></w:del>";
          break;
        default:
          runs += w_run(text, "<w:rFonts w:ascii=\"Calibri\"/><w:sz w:val=\"22\"/>");
        }
      }
      // About one paragraph in four gets a comment. The wrapping waits until the runs are
      // complete, so the range covers the whole paragraph, revisions included.
      if (rng() % 4 == 0) {
        const std::string id = std::to_string(comment_id++);
        runs = "<w:commentRangeStart w:id=\"" + id + "\"/>" + runs + "<w:commentRangeEnd w:id=\"" +
               id + "\"/><w:r><w:commentReference w:id=\"" + id + "\"/></w:r>";
        comments += "<w:comment w:id=\"" + id +
                    "\" w:author=\"Ann Lee\" w:date=\"2024-01-01T00:00:00Z\"><w:p>" +
                    w_run(sentence(rng, 6)) + "</w:p></w:comment>";
      }
      body += w_para(runs);
    }
    for (int i = 0; i < 4; ++i)
      body += w_para(w_run(sentence(rng, 6)), "ListBullet");
    // Odd sections get a table: a document of 4 sections has two, in sections 1 and 3.
    if (s % 2 == 1) {
      body += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid>"
              "<w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>";
      for (int r = 0; r < 5; ++r) {
        body += "<w:tr>";
        for (int c = 0; c < 3; ++c)
          body += "<w:tc>" + w_para(w_run(sentence(rng, 2))) + "</w:tc>";
        body += "</w:tr>";
      }
      body += "</w:tbl>";
    }
  }
  // The section properties must be the last child of the body. Sizes are in twentieths of a point,
  // so 12240 by 15840 is 8.5 by 11 inches.
  body += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr>";
  return {testing::docx_document_xml(body), testing::docx_comments_xml(comments)};
}

int generate(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  // One generator with a fixed seed serves all documents, so a repeated run writes the same text,
  // and a larger count adds documents without altering the earlier ones.
  std::mt19937 rng(12345);
  for (int i = 0; i < count; ++i) {
    // Lengths cycle from 4 to 15 sections: document 0 has 4, document 11 has 15 and document 12
    // has 4 again.
    const auto [document, comments] = make_document(rng, 4 + i % 12);
    char name[32];
    std::snprintf(name, sizeof name, "doc-%04d.docx", i);
    if (!utils::write_file(dir / name, testing::docx_package(document, comments)))
      return 1;
  }
  return 0;
}

int convert(const std::filesystem::path& dir, int passes) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".docx")
      files.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives each pass and each run the same sequence.
  std::sort(files.begin(), files.end());
  vellumark::convert::ConvertArgs args;
  args.profile = "llm_full";
  // Larger than any real pass, so the first pass replaces it.
  double best = 1e300;
  std::size_t bytes = 0;
  for (int p = 0; p < passes; ++p) {
    // Reset for each pass, so the total reported is that of one pass and not the sum of them all.
    bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& f : files) {
      const auto r = vellumark::convert::convert_docx_file_to_result(f, args);
      // One failed document ends the run before a time is printed, so a figure on standard output
      // stands for the full set.
      if (r.conversion_issue) {
        std::fprintf(stderr, "failed: %s (%s)\n", f.c_str(), r.conversion_issue->c_str());
        return 1;
      }
      bytes += r.markdown.size();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  // The summary goes to standard error, leaving the seconds alone on standard output for a script
  // to read.
  std::fprintf(stderr, "converted %zu files, %zu bytes of Markdown\n", files.size(), bytes);
  std::printf("%.6f\n", best);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4)
    return generate(argv[2], std::stoi(argv[3]));
  if (mode == "convert" && (argc == 3 || argc == 4))
    return convert(argv[2], argc == 4 ? std::stoi(argv[3]) : 3);
  std::fprintf(stderr, "usage: %s generate DIR N | convert DIR [PASSES]\n", argv[0]);
  return 2;
}
