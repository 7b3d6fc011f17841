// Builds a pack of one hostile file through the command table and reports the time and the
// peak memory of the process (target: under 500 MB each). The inputs are generated, never kept:
//   hostile_build_bench generate DIR    writes every input into DIR
//   hostile_build_bench build FILE      builds a project of FILE alone
// Run each build in a process of its own (hostile_build_bench.sh does), so that every peak is
// that file's own.

#include "app/command_table.hpp"
#include "bench_app.hpp"
#include "support/zip_writer.hpp"
#include "utils/fs.hpp"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using bench::QuietApp;
using nlohmann::json;
using vellumark::testing::ZipWriter;

constexpr const char* kSheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPackageRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

void write_or_die(const fs::path& path, const std::string& bytes) {
  if (!vellumark::utils::write_file(path, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Deflates what `next` produces, piece by piece, until it returns an empty piece.
std::string deflate_stream(const std::function<std::string()>& next, std::uint32_t& crc,
                           std::uint64_t& size) {
  vellumark::testing::DeflateStream z(Z_DEFAULT_COMPRESSION);
  while (true) {
    const std::string piece = next();
    z.feed(piece, piece.empty() ? Z_FINISH : Z_NO_FLUSH);
    if (piece.empty())
      break;
  }
  crc = z.crc;
  size = z.size;
  return std::move(z.out);
}

std::string workbook(const std::string& sheet_xml) {
  ZipWriter zip;
  zip.add("_rels/.rels", std::string("<Relationships xmlns=\"") + kPackageRelNs +
                             "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
                             "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  zip.add("xl/workbook.xml", std::string("<workbook xmlns=\"") + kSheetNs + "\" xmlns:r=\"" +
                                 kRelNs +
                                 "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
                                 "</sheets></workbook>");
  zip.add("xl/_rels/workbook.xml.rels",
          std::string("<Relationships xmlns=\"") + kPackageRelNs +
              "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
              "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>");
  zip.add("xl/worksheets/sheet1.xml", std::string("<worksheet xmlns=\"") + kSheetNs +
                                          "\"><sheetData>" + sheet_xml +
                                          "</sheetData></worksheet>");
  return zip.finish();
}

void generate(const fs::path& dir) {
  fs::create_directories(dir);
  {
    // One file 2,000 folders deep, its folders made one at a time: the standard library's
    // create_directories refuses to make more than a thousand at once.
    fs::path deep = dir / "deep_tree";
    fs::create_directory(deep);
    for (int level = 0; level < 2000; ++level)
      fs::create_directory(deep /= "d");
    write_or_die(deep / "deep.txt", "A file at the bottom of a deep tree.\n");
  }
  {
    // An ordinary long table: 3,000,000 short rows, 29 MB.
    std::string csv = "id,code,score\n";
    for (int r = 0; r < 3000000; ++r)
      csv +=
          std::to_string(r) + ",c" + std::to_string(r % 1000) + "," + std::to_string(r % 7) + "\n";
    write_or_die(dir / "long_table.csv", csv);
  }
  {
    // An ordinary long list: 1,000,000 short elements, 8 MB.
    std::string xml = "<list>";
    for (int i = 0; i < 1000000; ++i)
      xml += "<v>" + std::to_string(i % 10) + "</v>";
    write_or_die(dir / "long_list.xml", xml + "</list>\n");
  }
  {
    // One inline cell of 10 MiB among ordinary ones.
    const std::string huge(std::size_t{10} << 20, 'x');
    write_or_die(dir / "huge_cell.xlsx",
                 workbook("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + huge +
                          "</t></is></c><c r=\"B1\"><v>1</v></c></row><row r=\"2\"><c "
                          "r=\"A2\"><v>2</v></c></row>"));
  }
  {
    // 20,000 rows of one cell, and one cell in the last column.
    std::string rows = "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"XFD1\"><v>2</v></c></row>";
    for (int r = 2; r <= 20000; ++r) {
      const std::string n = std::to_string(r);
      rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c></row>";
    }
    write_or_die(dir / "xfd.xlsx", workbook(rows));
  }
  {
    std::string rows;
    for (int r = 1; r <= 1000000; ++r) {
      const std::string n = std::to_string(r);
      rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n +
              "\" t=\"inlineStr\"><is><t>row " + n + "</t></is></c><c r=\"C" + n + "\"><v>" + n +
              ".5</v></c></row>";
    }
    write_or_die(dir / "million_rows.xlsx", workbook(rows));
  }
  for (int levels : {2000, 4000}) {
    std::string html = "<html><body>";
    for (int i = 0; i < levels; ++i)
      html += "<table><tr><td>c" + std::to_string(i);
    html += "</body></html>";
    write_or_die(dir / ("nested_tables_" + std::to_string(levels) + ".html"), html);
  }
  {
    std::string lists = "<html><body>", divs = "<html><body>";
    for (int i = 0; i < 100000; ++i) {
      lists += "<ul><li>item " + std::to_string(i);
      divs += "<div>block " + std::to_string(i);
    }
    write_or_die(dir / "nested_lists.html", lists);
    write_or_die(dir / "nested_divs.html", divs);
  }
  {
    // 250 MB of small paragraphs, as a word processor writes them.
    constexpr std::uint64_t kTarget = 250ull * 1000 * 1000;
    std::uint64_t written = 0;
    int paragraph = 0;
    bool started = false, ended = false;
    auto next = [&]() -> std::string {
      std::string piece;
      if (!started) {
        started = true;
        piece = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
                "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
      }
      while (!ended && piece.size() < (1u << 20)) {
        if (written >= kTarget) {
          piece += "</w:body></w:document>";
          ended = true;
          break;
        }
        const std::string p = "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00D4E5F6\"><w:pPr>"
                              "<w:spacing w:after=\"0\"/></w:pPr><w:r><w:rPr><w:lang "
                              "w:val=\"en-GB\"/></w:rPr><w:t>Paragraph " +
                              std::to_string(++paragraph) +
                              " of a long report, in a few words.</w:t></w:r></w:p>";
        written += p.size();
        piece += p;
      }
      return piece;
    };
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::string deflated = deflate_stream(next, crc, size);
    ZipWriter zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add_compressed("word/document.xml", ZipWriter::Method::Deflate, std::move(deflated), crc,
                       static_cast<std::uint32_t>(size));
    write_or_die(dir / "large_document.docx", zip.finish());
  }
}

int build(const fs::path& file) {
  std::random_device rd;
  const fs::path home =
      fs::temp_directory_path() / ("vellumark_hostile_bench_" + std::to_string(rd()));
  const fs::path selected = home / "material";
  fs::create_directories(selected);
  // A folder is copied whole: a tree is the input.
  fs::copy(file, selected / file.filename(), fs::copy_options::recursive);
  bench::use_home(home.string());

  QuietApp app;
  vellumark::app::Dispatcher dispatcher;
  const std::string id = bench::project_selecting(dispatcher, app, selected.string());
  const double total =
      bench::timed(dispatcher, app, "vellumark_project", {{"projectId", id}}, "stages");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  // What became of the file: its document's size, or the reason it failed with.
  std::string outcome = "no document";
  for (const auto& e : fs::recursive_directory_iterator(home / "Documents")) {
    std::error_code dec;
    if (e.is_directory(dec) || e.path().parent_path().filename() != "individual" ||
        e.path().extension() != ".md")
      continue;
    const std::string text = vellumark::utils::read_file(e.path()).value_or("");
    const auto reason = text.find("- Reason: ");
    outcome = reason == std::string::npos
                  ? "document " + std::to_string(text.size() / 1024) + " KB"
                  : "failed: " + text.substr(reason + 10, text.find('\n', reason) - reason - 10);
  }
  std::printf("%s: build %.1f s, peak memory %.1f MB, largest conversion child %.1f MB, %s\n",
              file.filename().c_str(), total / 1000.0,
              static_cast<double>(usage.ru_maxrss) / 1024.0,
              static_cast<double>(children.ru_maxrss) / 1024.0, outcome.c_str());
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "generate") {
    generate(argv[2]);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "build")
    return build(argv[2]);
  std::fprintf(stderr, "usage: %s generate DIR | build FILE\n", argv[0]);
  return 2;
}
