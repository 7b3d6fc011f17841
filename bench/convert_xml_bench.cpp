// XML conversion in the calling process, over generated documents of a few shapes.
//
//   convert_xml_bench generate DIR         writes DIR/*.xml
//   convert_xml_bench run FILE [repeats]   converts FILE, best of `repeats`
//
// `run` prints "<file> <best ms> <peak MB> <Markdown bytes>"; the peak is the process's own, so
// run each file in a process of its own to compare them.

#include "convert/web/xml.hpp"

#include "utils/fs.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace vellumark;

namespace {

// Ends the whole process with status 1 on the first failed write, so generate() needs no error
// path and main's return of 0 after it means that each file was written.
void write_or_die(const fs::path& path, const std::string& bytes) {
  if (!utils::write_file(path, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

const char* const kWords[] = {"archive", "river",  "lantern", "harbour", "quiet",  "signal",
                              "meadow",  "copper", "thread",  "window",  "garden", "paper"};

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0)
      s += ' ';
    // The modulus follows the table's length, so words can be added to kWords freely, though that
    // changes the generated feed. Each call advances the caller's generator, so a phrase depends
    // on the draws made before it.
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

void generate(const fs::path& dir) {
  fs::create_directories(dir);
  // A fixed seed lets the same program write the same feed on each run, which keeps timings
  // comparable. The other three documents draw nothing from it.
  std::mt19937 rng(47);
  {
    // 1,000,000 short elements, 8 MB.
    std::string xml = "<list>";
    // The value stays a single digit, so each element is exactly 8 bytes and a million of them
    // make the 8 MB.
    for (int i = 0; i < 1'000'000; ++i)
      xml += "<v>" + std::to_string(i % 10) + "</v>";
    write_or_die(dir / "long_list.xml", xml + "</list>\n");
  }
  {
    // A feed of 20,000 items with attributes, entities and CDATA, about 8 MB.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel><title>News</title>";
    for (int i = 0; i < 20'000; ++i) {
      // The day is i % 9 + 1, from 1 to 9, because the format text already holds the leading zero:
      // item 8 gives 09 and item 9 gives 01 again.
      xml += fmt::format("<item id=\"{}\" kind=\"post\"><title>{} &amp; {}</title><link>"
                         "https://example.org/p/{}?a=1&amp;b=2</link><dc:creator>{}</dc:creator>"
                         "<description><![CDATA[<p>{}</p>]]></description><category "
                         "domain=\"tags\">{}</category><pubDate>Mon, 0{} Jan 2024 10:00:00 "
                         "GMT</pubDate></item>\n",
                         i, words(rng, 4), words(rng, 3), i, words(rng, 2), words(rng, 40),
                         words(rng, 1), i % 9 + 1);
    }
    write_or_die(dir / "feed.xml", xml + "</channel></rss>\n");
  }
  {
    // A sitemap of 100,000 URLs.
    std::string xml = "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
    for (int i = 0; i < 100'000; ++i) {
      // Days run from 01 to 28 and then start over.
      xml += fmt::format("<url><loc>https://example.org/page/{}</loc><lastmod>2024-01-{:02}"
                         "</lastmod><priority>0.{}</priority></url>\n",
                         i, i % 28 + 1, i % 10);
    }
    write_or_die(dir / "sitemap.xml", xml + "</urlset>\n");
  }
  {
    // 100,000 levels of nesting.
    std::string xml;
    for (int i = 0; i < 100'000; ++i)
      xml += "<n a=\"" + std::to_string(i) + "\">";
    // The only text sits in the innermost element, below all the opening tags.
    xml += "bottom";
    for (int i = 0; i < 100'000; ++i)
      xml += "</n>";
    write_or_die(dir / "deep.xml", xml);
  }
}

int run(const fs::path& file, int repeats) {
  convert::ConvertArgs args;
  args.profile = "llm_full";
  // Larger than any real time, so the first round replaces it.
  double best = 1e300;
  std::size_t size = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // The result is local to the round, so it is gone before the next one starts, and its
    // destruction falls outside the measured time.
    auto result = convert::convert_xml_file_to_result(file, args);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), result.error().display().c_str());
      return 1;
    }
    size = result->markdown.size();
    best = std::min(best, ms);
  }
  rusage usage{};
  // The peak covers all rounds, not just the best one. Linux gives ru_maxrss in KiB, so 204800
  // prints as 200.0.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %.1f %.1f %zu\n", file.filename().c_str(), best,
              static_cast<double>(usage.ru_maxrss) / 1024.0, size);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "generate") {
    generate(argv[2]);
    return 0;
  }
  // A count of zero or less is raised to 1, since run() would otherwise print its starting value
  // as the best time.
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "run")
    return run(argv[2], argc == 4 ? std::max(1, std::stoi(argv[3])) : 5);
  std::fprintf(stderr, "usage: %s generate DIR | run FILE [repeats]\n", argv[0]);
  return 2;
}
