// HTML and EPUB conversion over a folder of generated files.
//
//   convert_html_epub_bench generate DIR [pages] [books]   writes DIR/html/*.html, DIR/epub/*.epub
//   convert_html_epub_bench run DIR [repeats]              converts them all, best of `repeats`
//
// `run` prints "html_ms <ms> <files>" and "epub_ms <ms> <files>"; convert_html_epub_bench.sh puts
// the figures beside other converters run over the same folder.

#include "convert/web/epub.hpp"
#include "convert/web/html.hpp"

#include "support/zip_writer.hpp"
#include "utils/fs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vellumark;

namespace {

// Each word must start with a lowercase ASCII letter, because sentence() capitalises the first one
// by arithmetic.
const std::vector<std::string> kWords = {
    "archive", "river",   "lantern", "harbour", "quiet",   "signal", "meadow",  "copper",
    "thread",  "window",  "garden",  "paper",   "winter",  "bridge", "marble",  "orbit",
    "story",   "measure", "planet",  "candle",  "journey", "north",  "library", "engine"};

// Joins random words with spaces, capitalises the first and adds a full stop. The count must be at
// least 1, since the first character is rewritten without a check.
std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i > 0)
      s += ' ';
    s += kWords[rng() % kWords.size()];
  }
  // Moves a lowercase letter to its capital by the fixed ASCII distance: 'r' is 114, and 114 - 97
  // + 65 gives 82, 'R'.
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s + ".";
}

// A page body: headings, paragraphs with inline markup and links, lists, a table, some noise.
std::string page_body(std::mt19937& rng, int sections) {
  std::string b;
  for (int s = 0; s < sections; ++s) {
    b += "<h2>" + sentence(rng, 4) + "</h2>\n";
    for (int p = 0; p < 4; ++p) {
      b += "<p>" + sentence(rng, 12) + " <a href=\"/doc/" + std::to_string(rng() % 1000) +
           ".html\">" + sentence(rng, 3) + "</a> <em>" + sentence(rng, 5) + "</em> <strong>" +
           sentence(rng, 4) + "</strong> " + sentence(rng, 10) + "</p>\n";
    }
    b += "<ul>";
    for (int i = 0; i < 5; ++i)
      b += "<li>" + sentence(rng, 6) + "</li>";
    b += "</ul>\n";
    // Even sections get a table, so a page of 8 sections has four and a book chapter of 3 sections
    // has two.
    if (s % 2 == 0) {
      b += "<table><thead><tr><th>Name</th><th>Value</th><th>Note</th></tr></thead><tbody>";
      for (int r = 0; r < 6; ++r) {
        b += "<tr><td>" + sentence(rng, 2) + "</td><td>" + std::to_string(rng() % 10000) +
             "</td><td>" + sentence(rng, 4) + "</td></tr>";
      }
      b += "</tbody></table>\n";
    }
    // The noise: prose in a span with a script right beside it, so that text and code share one
    // parent element.
    b += "<div class=\"aside\"><span>" + sentence(rng, 8) + "</span><script>track(" +
         std::to_string(s) + ")</script></div>\n";
  }
  return b;
}

// Puts 8 generated sections in an article and surrounds it with a style sheet, navigation and a
// footer, the parts of a page that are not its main text. The number n appears only in the title.
std::string html_page(std::mt19937& rng, int n) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Page " + std::to_string(n) +
         "</title><style>body{margin:0}</style></head><body><nav><a href=\"/\">Home</a></nav>"
         "<main><article><h1>" +
         sentence(rng, 5) + "</h1>\n" + page_body(rng, 8) +
         "</article></main><footer><p>Footer text here</p></footer></body></html>\n";
}

std::string epub_book(std::mt19937& rng, int n, int chapters) {
  using testing::ZipWriter;
  ZipWriter w;
  // The EPUB container format wants this entry first in the archive and uncompressed, so that a
  // reader can recognise the file from its opening bytes. Keep it ahead of the other add calls.
  w.add("mimetype", "application/epub+zip", ZipWriter::Method::Stored);
  // Readers find the package document through full-path, which counts from the archive root and
  // must match the name given to content.opf below.
  w.add("META-INF/container.xml",
        "<?xml version=\"1.0\"?><container version=\"1.0\" "
        "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
        "full-path=\"OEBPS/content.opf\" "
        "media-type=\"application/oebps-package+xml\"/></rootfiles></container>");
  // Both lists grow as the chapters are written, which is why the package document that holds them
  // is added after the loop.
  std::string manifest, spine;
  for (int c = 1; c <= chapters; ++c) {
    const std::string id = fmt::format("ch{}", c);
    // The href is relative to the folder of content.opf: Text/ch1.xhtml there means the entry
    // OEBPS/Text/ch1.xhtml. The two names have to change together.
    manifest += fmt::format(
        "<item id=\"{}\" href=\"Text/{}.xhtml\" media-type=\"application/xhtml+xml\"/>", id, id);
    // The spine sets the reading order and refers to chapters by manifest id, so both lists must
    // use the same id.
    spine += fmt::format("<itemref idref=\"{}\"/>", id);
    w.add("OEBPS/Text/" + id + ".xhtml",
          "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE html><html "
          "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Chapter " +
              std::to_string(c) + "</title></head><body><h1>" + sentence(rng, 4) + "</h1>" +
              page_body(rng, 3) + "</body></html>");
  }
  // The unique-identifier attribute names the id of the dc:identifier element, so those two values
  // must agree. The book number n makes the identifier, title and creator differ between books.
  w.add("OEBPS/content.opf",
        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><package "
                    "xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
                    "unique-identifier=\"id\"><metadata "
                    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier "
                    "id=\"id\">book-{}</dc:identifier><dc:title>Book {}</dc:title><dc:creator>"
                    "Writer {}</dc:creator><dc:language>en</dc:language></metadata><manifest>{}"
                    "</manifest><spine>{}</spine></package>",
                    n, n, n, manifest, spine));
  return w.finish();
}

// Takes each entry directly in the folder, whatever its extension, so the folder should hold only
// files meant for conversion. Sorting fixes the order, which the directory iterator leaves open.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

int generate(const fs::path& dir, int pages, int books) {
  // Pages and books draw on one generator in turn, so a different number of pages also changes the
  // text of the books, while pages already covered by a smaller count stay the same.
  std::mt19937 rng(42);
  fs::create_directories(dir / "html");
  fs::create_directories(dir / "epub");
  for (int i = 0; i < pages; ++i) {
    if (!utils::write_file(dir / "html" / fmt::format("page_{:04}.html", i), html_page(rng, i))) {
      return 1;
    }
  }
  for (int i = 0; i < books; ++i) {
    if (!utils::write_file(dir / "epub" / fmt::format("book_{:03}.epub", i),
                           epub_book(rng, i, 30))) {
      return 1;
    }
  }
  return 0;
}

// Times each call of fn and returns the shortest in milliseconds, the one least disturbed by other
// work on the machine. The return value of fn is dropped, so results must leave through its
// captures, as bytes does in run().
template <class Fn> double best_ms(int repeats, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

int run(const fs::path& dir, int repeats) {
  const auto pages = files_in(dir / "html");
  const auto books = files_in(dir / "epub");
  convert::ConvertArgs args;
  args.profile = "llm_full";
  std::size_t bytes = 0;
  const double html_ms = best_ms(repeats, [&] {
    // Cleared at the start of each repeat, so after the last one it holds the output of a single
    // pass.
    bytes = 0;
    for (const auto& p : pages) {
      // A page without a result adds no bytes, though its time still counts and the printed number
      // is of the pages found.
      auto r = convert::convert_html_file_to_result(p, args);
      if (r)
        bytes += r->markdown.size();
    }
  });
  std::printf("html_ms %.1f %zu (%zu bytes of Markdown)\n", html_ms, pages.size(), bytes);
  // The EPUB passes reuse bytes, so the HTML line has to be printed before they start.
  const double epub_ms = best_ms(repeats, [&] {
    bytes = 0;
    for (const auto& p : books)
      bytes += convert::convert_epub_file_to_result(p, args).markdown.size();
  });
  std::printf("epub_ms %.1f %zu (%zu bytes of Markdown)\n", epub_ms, books.size(), bytes);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The optional numbers are read by position, so giving a book count means giving a page count
  // first. Without them the folder gets 200 pages and 20 books.
  if (mode == "generate" && argc >= 3) {
    return generate(argv[2], argc > 3 ? std::stoi(argv[3]) : 200,
                    argc > 4 ? std::stoi(argv[4]) : 20);
  }
  if (mode == "run" && argc >= 3)
    return run(argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
  std::fprintf(stderr, "usage: %s generate DIR [pages] [books] | run DIR [repeats]\n", argv[0]);
  return 2;
}
