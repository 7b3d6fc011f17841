/*
 * Checks the scan that turns a mixed selection of paths, file URIs and source addresses into
 * sorted lists of work. The first tests take the building blocks one at a time: path resolution,
 * ignore and exclusion rules, supported extensions, and the keys used for ordering and duplicates.
 * The SelectionScan tests then run the whole scan on temporary folders and compare files,
 * unsupported records and skip counts. Two tests tie the supported extensions to the converter's
 * router and to the interface's own list, so the three cannot drift apart unnoticed.
 */
#include "sources/scan_local_path.hpp"

#include "convert/parsing.hpp"
#include "support/temp_dir.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace vellumark::sources {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Collects log lines for as long as the object lives. The sink holds a pointer to this object, so
// the destructor must remove it. There is one sink to set, and removing it does not bring back an
// earlier one, so two captures must not overlap.
class LogCapture {
public:
  LogCapture() {
    // Each line is copied into a string, because the view need not stay valid after the sink
    // returns.
    utils::set_log_sink_for_tests([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { utils::set_log_sink_for_tests(nullptr); }
  std::vector<std::string> lines;
};

// Gives the found files relative to `base`, in the order the result holds them. lexically_relative
// works on the text alone, so a file reached through a link keeps the name of the link.
std::vector<std::string> names_of(const SelectionScanResult& r, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : r.local_files) {
    out.push_back(p.lexically_relative(base).generic_string());
  }
  return out;
}

TEST(ScanPaths, ResolvesFileUriForms) {
  struct Case {
    std::string in, out;
  };
  // The host `localhost` is dropped in any case, and outer blanks are trimmed. The slash before a
  // drive letter goes, so `/C:/Docs` becomes `C:/Docs`, while `/Users/ann` keeps its slash.
  // Percent escapes are not decoded, and `file:/x`, with a single slash, is taken as an ordinary
  // path.
  const std::vector<Case> cases = {
      {"file:///Users/ann/notes.txt", "/Users/ann/notes.txt"},
      {"file://localhost/Users/ann/notes.txt", "/Users/ann/notes.txt"},
      {"file:///Users/ann/a.txt  ", "/Users/ann/a.txt"},
      {"FILE://LOCALHOST/Users/ann", "/Users/ann"},
      {"file://localhost/C:\\Docs", "C:\\Docs"},
      {"file:///C:/Docs", "C:/Docs"},
      {"file://C:/Docs", "C:/Docs"},
      {"file:///Users/ann/My%20Docs", "/Users/ann/My%20Docs"},
      {"file://", ""},
      {"  /plain/path ", "/plain/path"},
      {"file:/x", "file:/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_local_path_for_scan(c.in), c.out) << c.in;
  }
}

TEST(ScanPaths, ExistingPathIsUsedUntrimmed) {
  TempDir dir;
  const auto with_blank = dir.write("a.txt ", "x");
  // The name really ends in a blank. The path as given is tried before any trimming; trimming
  // first would look for `a.txt`, which does not exist.
  EXPECT_EQ(effective_scan_path(with_blank.string()), with_blank);
  const auto plain = dir.write("b.txt", "x");
  EXPECT_EQ(effective_scan_path("file://" + plain.string() + "  "), plain);
  // Here the path with the blank does not exist, so the trimmed form is used.
  EXPECT_EQ(effective_scan_path(plain.string() + " "), plain);
}

TEST(ScanPaths, TruncatesLogPathsOnCharacterBoundaries) {
  const std::string long_path(600, 'a');
  // 600 bytes less the 512 kept leaves 88. The text after the cut comes on top of the 512, so a
  // shortened path is longer than the limit.
  EXPECT_EQ(truncate_path_for_log_default(long_path), std::string(512, 'a') + "\u2026(+88 chars)");
  const std::string exact(512, 'b');
  EXPECT_EQ(truncate_path_for_log_default(exact), exact);
  // The 512th byte falls inside a two-byte character: the whole character goes.
  const std::string split = std::string(511, 'c') + "\xC3\xA9" + "zz";
  // The input has 511 + 2 + 2 = 515 bytes. Cutting at 512 would split the accented letter, so 511
  // are kept and 4 reported: the count is in bytes, although the text says chars.
  EXPECT_EQ(truncate_path_for_log_default(split), std::string(511, 'c') + "\u2026(+4 chars)");
}

TEST(ScanRules, IgnoreTestLooksAtEveryNormalComponent) {
  struct Case {
    std::string path;
    bool ignored;
  };
  // Names are compared whole and without regard to case: `Build` and `THUMBS.DB` are ignored,
  // `builds` is not. The last component counts like the others. A leading dot marks a hidden name,
  // but `.` and `..` are steps in a path and do not count.
  const std::vector<Case> cases = {
      {"/p/notes.txt", false},
      {"/p/node_modules/a.txt", true},
      {"/p/Build/a.txt", true},
      {"/p/.hidden/a.txt", true},
      {"/p/.env.txt", true},
      {"/p/../q/a.txt", false},
      {"./a.txt", false},
      {"/p/THUMBS.DB", true},
      {"/p/builds/a.txt", false},
      {"/p/Vendor", true},
      {"/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_ignore_path(c.path), c.ignored) << c.path;
  }
  // Below a selected folder only the components under it count.
  EXPECT_FALSE(should_ignore_below("/home/a/tmp/proj", "/home/a/tmp/proj/x.txt"));
  // A trailing separator on the folder must not change which components count as below it.
  EXPECT_FALSE(should_ignore_below("/home/a/tmp/proj/", "/home/a/tmp/proj/x.txt"));
  EXPECT_TRUE(should_ignore_below("/home/a/tmp/proj", "/home/a/tmp/proj/.git/x"));
  // The file is not below the given folder, so there is nothing to strip and the whole path is
  // tested, `tmp` included.
  EXPECT_TRUE(should_ignore_below("/other", "/home/a/tmp/proj/x.txt"));
}

TEST(ScanRules, ExclusionFormAndPrefixRule) {
  EXPECT_EQ(utils::local_path_key("C:\\Docs\\"), "C:/Docs");
  EXPECT_EQ(utils::local_path_key("/x/Y//"), "/x/Y");
  // The root loses its only slash and becomes an empty key, the kind of entry that the prefix rule
  // below has to pass over.
  EXPECT_EQ(utils::local_path_key("/"), "");
  // A byte that is not valid UTF-8 becomes the replacement character, so a key is always valid
  // text.
  EXPECT_EQ(utils::local_path_key("/a\xFF"), "/a\xEF\xBF\xBD");

  // An entry covers itself and what follows it after a separator: `/p/skip` covers
  // `/p/skip/deep/a.txt` but not `/p/skipped/a.txt`. Case counts here, unlike in the key for
  // duplicates.
  const std::vector<std::string> excluded = {"/p/skip", "/q"};
  EXPECT_TRUE(path_under_excluded("/p/skip", excluded));
  EXPECT_TRUE(path_under_excluded("/p/skip/", excluded));
  EXPECT_TRUE(path_under_excluded("/p/skip/deep/a.txt", excluded));
  EXPECT_FALSE(path_under_excluded("/p/skipped/a.txt", excluded));
  EXPECT_FALSE(path_under_excluded("/p/Skip/a.txt", excluded));
  EXPECT_TRUE(path_under_excluded("/q/x", excluded));
  EXPECT_FALSE(path_under_excluded("/p/skip", {}));
  // An empty entry would otherwise match every absolute path.
  EXPECT_FALSE(path_under_excluded("/p/a.txt", {""}));

  // The key for duplicates lowers letters beyond ASCII as well and drops the trailing slash. The
  // test of extensions lowers ASCII only.
  EXPECT_EQ(normalize_file_dedupe_key("/P/\xC3\x84rger.TXT/"), "/p/\xC3\xA4rger.txt");
}

TEST(ScanRules, SupportedExtensions) {
  struct Case {
    std::string path;
    bool plain, with_markdown;
  };
  // Only the last extension counts, so `a.tar.gz` is judged as `gz`, and a name that merely starts
  // with a dot has none. `.env.txt` is supported here because ignoring hidden names is a separate
  // rule. The Kelvin literal is split because a hex escape swallows every hex digit after it, and
  // the D of DOWN is one.
  const std::vector<Case> cases = {
      {"/x/Report.PDF", true, true},
      {"/x/notes.md", false, true},
      {"/x/notes.Markdown", false, true},
      {"/x/Makefile", false, false},
      {"/x/.bashrc", false, false},
      {"/x/a.tar.gz", false, false},
      {"/x/photo.PNG", false, false},
      {"/x/.DS_Store", false, false},
      {"/x/DS_Store", false, false},
      {"/x/script.applescript", true, true},
      {"/x/page.liquid", true, true},
      {"/x/trailing.", false, false},
      {"/x/.env.txt", true, true},
      {"/x/..", false, false},
      {"/x/.", false, false},
      // Only ASCII letters are lowered, as the router does: the Kelvin sign is not a "k".
      {"/x/notes.MAR\xE2\x84\xAA"
       "DOWN",
       false, false},
      {"/x/feed.RSS", true, true},
      {"/x/feed.atom", true, true},
      {"/x/data.json", true, true},
      {"/x/server.LOG", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_supported_source_file(c.path, false), c.plain) << c.path;
    EXPECT_EQ(is_supported_source_file(c.path, true), c.with_markdown) << c.path;
  }
}

// The scan selects exactly the files that the router hands to a converter, so no selected file
// ends as a failed conversion; Markdown sources wait for the project's switch.
TEST(ScanRules, ScanSelectsWhatTheRouterConverts) {
  struct Case {
    std::string name;
    convert::LocalRoute route;
    // Such a file has a converter but is selected only when the project converts Markdown sources.
    bool markdown_source;
    bool read = true; // the route's converter reads it
  };
  const std::vector<Case> cases = {
      {"a.txt", convert::LocalRoute::Text, false},
      {"a.md", convert::LocalRoute::Text, true},
      {"a.MARKDOWN", convert::LocalRoute::Text, true},
      {"a.csv", convert::LocalRoute::Text, false},
      {"a.tsv", convert::LocalRoute::Text, false},
      {"a.liquid", convert::LocalRoute::Text, false},
      {"a.json", convert::LocalRoute::Text, false},
      {"a.log", convert::LocalRoute::Text, false},
      {"a.js", convert::LocalRoute::Text, false},
      {"a.jsx", convert::LocalRoute::Text, false},
      {"a.ts", convert::LocalRoute::Text, false},
      {"a.tsx", convert::LocalRoute::Text, false},
      {"a.css", convert::LocalRoute::Text, false},
      {"a.vbs", convert::LocalRoute::Text, false},
      {"a.AppleScript", convert::LocalRoute::Text, false},
      {"a.htm", convert::LocalRoute::Html, false},
      {"a.html", convert::LocalRoute::Html, false},
      {"a.xml", convert::LocalRoute::Xml, false},
      {"a.rss", convert::LocalRoute::Xml, false},
      {"a.Atom", convert::LocalRoute::Xml, false},
      {"a.pdf", convert::LocalRoute::Pdf, false},
      {"a.docx", convert::LocalRoute::Docx, false},
      {"a.xlsx", convert::LocalRoute::Xlsx, false},
      // A legacy workbook reaches the spreadsheet converter only to be refused: never selected.
      {"a.xls", convert::LocalRoute::Xlsx, false, false},
      {"a.epub", convert::LocalRoute::Epub, false},
      {"a.text", convert::LocalRoute::Unsupported, false},
      {"a.docm", convert::LocalRoute::Unsupported, false},
      {"a.py", convert::LocalRoute::Unsupported, false},
      {"a.png", convert::LocalRoute::Unsupported, false},
      {"a.", convert::LocalRoute::Unsupported, false},
      {"README", convert::LocalRoute::Unsupported, false},
      {".json", convert::LocalRoute::Unsupported, false},
  };
  for (const auto& c : cases) {
    // None of these files exists: both the route and the selection are decided from the name
    // alone.
    const fs::path path = "/x/" + c.name;
    EXPECT_EQ(convert::classify_local_route(path), c.route) << c.name;
    // For `a.xls` the route is Xlsx but `read` is false, so it is expected under neither setting.
    // For `a.md` this is true, and the Markdown flag then takes it out of the run without the
    // switch.
    const bool converted = c.route != convert::LocalRoute::Unsupported && c.read;
    EXPECT_EQ(is_supported_source_file(path, true), converted) << c.name;
    EXPECT_EQ(is_supported_source_file(path, false), converted && !c.markdown_source) << c.name;
  }
  // Every row of the table is in the cases above.
  for (const auto& row : convert::local_extensions()) {
    // A row added to the table without a case fails here. Names in the cases may have capitals, so
    // the extension is lowered first, and the table stores extensions without the dot.
    EXPECT_TRUE(std::ranges::any_of(cases, [&](const Case& c) {
      return utils::ascii_lower(fs::path(c.name).extension().string()) ==
             "." + std::string(row.extension);
    })) << row.extension;
  }
}

// The interface marks files as convertible from its own list; it must name the same extensions
// as the table that the scan and the router use, less those the router only refuses.
TEST(ScanRules, InterfaceListMatchesTheTable) {
  const auto source =
      utils::read_file(std::string(VELLUMARK_FIXTURES_DIR) + "/../../ui/src/browser/model.ts");
  ASSERT_TRUE(source) << source.error();
  // The marker is matched as exact text, so renaming or reformatting the declaration in the
  // interface fails this test at the assertion below.
  const std::string_view start_marker = "export const SUPPORTED_EXTENSIONS = [";
  const auto start = source->find(start_marker);
  ASSERT_NE(start, std::string::npos);
  const auto end = source->find("];", start);
  ASSERT_NE(end, std::string::npos);
  const std::string list =
      source->substr(start + start_marker.size(), end - start - start_marker.size());
  std::set<std::string> in_interface;
  // Walks over the double-quoted strings of the list. For `".a", ".b"` the first quote is at 0 and
  // its partner at 3; the entry is the two characters between them, and the search goes on from 4
  // to the next opening quote at 6.
  for (std::size_t at = list.find('"'); at != std::string::npos; at = list.find('"', at)) {
    const auto close = list.find('"', at + 1);
    // Without this check an unclosed quote would wrap `close + 1` round to 0 and start the loop
    // again from the beginning, without end.
    ASSERT_NE(close, std::string::npos);
    in_interface.insert(list.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  std::set<std::string> in_table;
  for (const auto& row : convert::local_extensions()) {
    // Rows that the router only refuses are left out, and the dot is added because the interface
    // writes it. Comparing sets makes order and repeats irrelevant.
    if (row.converted)
      in_table.insert("." + std::string(row.extension));
  }
  EXPECT_EQ(in_interface, in_table);
}

TEST(ScanRules, OrderKeysOrderAsPathsDo) {
  // The texts mix spellings whose order as bytes differs from their order as paths. In bytes
  // `/x/a-b.txt` comes before `/x/a/z.txt`, as a hyphen is below a slash; by components `a` is
  // shorter than `a-b.txt` and comes first.
  std::vector<std::string> texts = {
      "/x/a-b.txt", "/x/a/z.txt",   "/x/a",     "/x/a/", "/x//a/b", "/x/a//b",
      "/x/a.b",     "/x/a\xC3\xA4", "/x/A",     "x/a",   "",        "/",
      "//",         "/x",           "/x/",      "./x",   "/x/./a",  "/x/a b",
      "/x/ab",      "/x/a/b/c",     "/x/a/b-c", "/y",    "/x0",     "/x/\xFF"};
  // A fixed seed gives the same rounds on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(texts.begin(), texts.end(), random);
    auto by_path = texts;
    auto by_key = texts;
    // Some texts are equal as paths, such as `/x//a/b` and `/x/a//b`. A stable sort leaves them in
    // their shuffled order on both sides; otherwise the lists could differ although the orders
    // agree.
    std::stable_sort(by_path.begin(), by_path.end(),
                     [](const auto& a, const auto& b) { return fs::path(a) < fs::path(b); });
    std::stable_sort(by_key.begin(), by_key.end(), [](const auto& a, const auto& b) {
      return path_order_key(a) < path_order_key(b);
    });
    ASSERT_EQ(by_key, by_path);
  }
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      // The key must also keep apart what the path keeps apart: `/x/a` and `/x/a/` are different
      // paths, since a trailing separator adds an empty last component.
      EXPECT_EQ(path_order_key(a) == path_order_key(b), fs::path(a) == fs::path(b))
          << a << " " << b;
    }
  }
}

TEST(ScanRules, PathRootsSortComponentWise) {
  EXPECT_EQ(dedupe_sort_path_roots({"/b", "/a", "/b"}), (std::vector<fs::path>{"/a", "/b"}));
  // Sorting the plain strings would give the reverse order here.
  EXPECT_EQ(dedupe_sort_path_roots({"/x/a-b.txt", "/x/a/z.txt"}),
            (std::vector<fs::path>{"/x/a/z.txt", "/x/a-b.txt"}));
}

TEST(SelectionScan, EmptySelection) {
  const auto r = run_selection_scan({}, {}, false);
  EXPECT_TRUE(r.local_files.empty());
  EXPECT_TRUE(r.email_threads.empty());
  EXPECT_TRUE(r.unsupported_files.empty());
  EXPECT_EQ(r.total_unsupported_count, 0u);
  EXPECT_EQ(r.excluded_skip_count, 0u);
}

TEST(SelectionScan, SortsUrisByKindAndDropsExactRepeats) {
  LogCapture log;
  const auto r = run_selection_scan(
      {"gmail-thread://a/t", "email-thread://google/a/t", "gmail-thread://a/t",
       "email-thread://microsoft/acc/conv", "gmail://a/m", "gmail://a/m", "cloud://google/a/f",
       "gdrive://a/f", "cloud://google/a/f", "web://w1", "calibre://fp/1", "epub://fp/e",
       "epub://fp/e", "email-thread://google/abc", "email-thread://microsoft/"},
      {}, false);
  ASSERT_EQ(r.email_threads.size(), 3u);
  EXPECT_EQ(r.email_threads[0], (MailThreadRow{"gmail-thread://a/t", "a", "t"}));
  EXPECT_EQ(r.email_threads[1], (MailThreadRow{"email-thread://google/a/t", "a", "t"}));
  EXPECT_EQ(r.email_threads[2], (MailThreadRow{"email-thread://microsoft/acc/conv", "acc", "conv",
                                               convert::MailProvider::Outlook}));
  EXPECT_EQ(r.gmail_message_uris, std::vector<std::string>{"gmail://a/m"});
  // The same holds here: the two forms of a file address are kept side by side, and only the
  // second copy of the first one goes.
  EXPECT_EQ(r.cloud_file_uris, (std::vector<std::string>{"cloud://google/a/f", "gdrive://a/f"}));
  EXPECT_EQ(r.web_uris, std::vector<std::string>{"web://w1"});
  EXPECT_EQ(r.calibre_uris, std::vector<std::string>{"calibre://fp/1"});
  EXPECT_EQ(r.epub_uris, std::vector<std::string>{"epub://fp/e"});
  // Malformed thread strings are local paths that do not exist: logged, counted nowhere.
  EXPECT_EQ(
      log.lines,
      (std::vector<std::string>{
          "[WARN] [selection_scan] path not found on disk (skipped): email-thread://google/abc",
          "[WARN] [selection_scan] path not found on disk (skipped): "
          "email-thread://microsoft/"}));
  EXPECT_EQ(r.total_unsupported_count, 0u);
}

TEST(SelectionScan, WalksFoldersWithIgnoreRulesExclusionsAndDuplicates) {
  TempDir dir;
  // The selection lies below an ignored folder name; only what is below it counts.
  const auto root = dir / "build" / "proj";
  dir.write("build/proj/b.txt", "x");
  dir.write("build/proj/a/z.txt", "x");
  dir.write("build/proj/a-b.txt", "x");
  dir.write("build/proj/Report.PDF", "x");
  dir.write("build/proj/notes.md", "x");
  dir.write("build/proj/photo.PNG", "x");
  dir.write("build/proj/Makefile", "x");
  dir.write("build/proj/node_modules/lib.js", "x");
  dir.write("build/proj/Build/out.txt", "x");
  dir.write("build/proj/.hidden/secret.txt", "x");
  dir.write("build/proj/.env.txt", "x");
  dir.write("build/proj/skip/one.txt", "x");
  dir.write("build/proj/skip/two.txt", "x");
  dir.write("outside/linked.txt", "x");
  // Neither link is followed during a walk, so `linked.txt` must not turn up under either name.
  fs::create_directory_symlink(dir / "outside", root / "link_dir");
  fs::create_symlink(dir / "outside" / "linked.txt", root / "link_file.txt");
  // A file of the same name inside the folder is ignored as hidden; selected directly, it is
  // taken.
  const auto direct = dir.write("elsewhere/.env.txt", "x");

  // Exclusions are compared as keys, so they have to be passed in the form that local_path_key
  // makes.
  const std::vector<std::string> excluded = {utils::local_path_key(root / "skip")};
  const auto r = run_selection_scan(
      {root.string(), root.string(), (root / "b.txt").string(), direct.string()}, excluded, false);

  EXPECT_EQ(
      names_of(r, dir.path()),
      (std::vector<std::string>{"build/proj/Report.PDF", "build/proj/a/z.txt", "build/proj/a-b.txt",
                                "build/proj/b.txt", "elsewhere/.env.txt"}));
  // The folder was walked twice: the excluded subfolder counts once per walk.
  EXPECT_EQ(r.excluded_skip_count, 2u);
  // Makefile, notes.md and photo.PNG each appear once despite the second walk. The fourth record
  // sums up all exclusions.
  ASSERT_EQ(r.unsupported_files.size(), 4u);
  EXPECT_EQ(to_json(r.unsupported_files[0]).dump(),
            nlohmann::ordered_json({{"file_name", "Makefile"},
                                    {"file_path", (root / "Makefile").string()},
                                    {"file_type", "unknown"},
                                    {"reason", "Unsupported file type"}})
                .dump());
  EXPECT_EQ(r.unsupported_files[1].file_name, "notes.md");
  EXPECT_EQ(r.unsupported_files[2].file_type, "PNG");
  EXPECT_EQ(
      r.unsupported_files[3],
      (UnsupportedFileInfo{"2 excluded path items", "(excluded by project settings)", "excluded",
                           "2 selected file(s) were skipped because they are under excluded "
                           "paths."}));
  // Three unsupported files plus two excluded items: the total counts each exclusion, although the
  // list has one record for them all.
  EXPECT_EQ(r.total_unsupported_count, 5u);

  const auto md = run_selection_scan({root.string()}, {}, true);
  EXPECT_EQ(md.local_files.count(root / "notes.md"), 1u);
  // Without exclusions the folder `skip` is walked like the others.
  EXPECT_EQ(md.local_files.count(root / "skip" / "one.txt"), 1u);
}

// The folders of a selected folder are walked side by side; the result is that of one walk in
// listing order: of two files whose keys differ only in case, the one listed first stays, and
// exclusions deep in any folder count.
TEST(SelectionScan, FoldersWalkedSideBySideGiveOneWalksResult) {
  TempDir dir;
  const auto root = dir / "p";
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string d = "p/d" + std::to_string(10 + i);
    dir.write(d + "/f.txt", "x");
    dir.write(d + "/sub/g.txt", "x");
    // Folder numbers start at 10, so i = 7 is `d17`, whose `f.txt` is excluded below, and i = 5 is
    // `d15`, whose `sub` is excluded.
    if (i != 7)
      expected.push_back(d + "/f.txt");
    if (i != 5)
      expected.push_back(d + "/sub/g.txt");
  }
  dir.write("p/d13/x.bin", "x");
  dir.write("p/top.txt", "x");
  expected.push_back("p/top.txt");
  dir.write("p/Case/same.txt", "x");
  dir.write("p/case/same.txt", "x");
  // The order of a directory listing is unspecified, so the test reads the listing itself:
  // whichever of `Case` and `case` comes first is the one the scan has to keep.
  for (const auto& e : fs::directory_iterator(root)) {
    const auto name = e.path().filename().string();
    if (name == "Case" || name == "case") {
      expected.push_back("p/" + name + "/same.txt");
      break;
    }
  }
  // The winner was appended last, so the list is put into path order, the order in which the
  // result is compared.
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });

  const std::vector<std::string> excluded = {utils::local_path_key(root / "d15" / "sub"),
                                             utils::local_path_key(root / "d17" / "f.txt")};
  const auto r = run_selection_scan({root.string()}, excluded, false);
  EXPECT_EQ(names_of(r, dir.path()), expected);
  // One excluded folder and one excluded file, found in different folders of the walk. A folder
  // counts once, whatever it holds.
  EXPECT_EQ(r.excluded_skip_count, 2u);
  ASSERT_EQ(r.unsupported_files.size(), 2u);
  EXPECT_EQ(r.unsupported_files[0].file_name, "x.bin");
  EXPECT_EQ(r.unsupported_files[1].file_name, "2 excluded path items");
}

TEST(SelectionScan, ExcludedSelectionsAndCaseDuplicates) {
  TempDir dir;
  dir.write("p/A.txt", "x");
  dir.write("p/a.txt", "x");
  const auto file = dir.write("q/one.txt", "x");
  const std::vector<std::string> excluded = {utils::local_path_key(dir / "q")};
  const auto r = run_selection_scan({(dir / "p").string(), file.string(), (dir / "q").string()},
                                    excluded, false);
  // Duplicate keys ignore case: whichever the listing gives first wins.
  EXPECT_EQ(r.local_files.size(), 1u);
  // The selected file under `q` and the folder `q` itself are skipped as one item each; the folder
  // is never walked, so its file is not counted again.
  EXPECT_EQ(r.excluded_skip_count, 2u);
  ASSERT_EQ(r.unsupported_files.size(), 1u);
  EXPECT_EQ(r.unsupported_files[0].file_name, "2 excluded path items");

  const auto one = run_selection_scan({file.string()}, excluded, false);
  ASSERT_EQ(one.unsupported_files.size(), 1u);
  // With a single exclusion the record uses the singular.
  EXPECT_EQ(one.unsupported_files[0].file_name, "1 excluded path item");
  EXPECT_EQ(one.total_unsupported_count, 1u);
}

TEST(SelectionScan, UnsupportedSampleIsCutAtOneHundred) {
  TempDir dir;
  for (int i = 0; i < 150; ++i) {
    // Starting at 1000 keeps the numbers at four digits, so the names sort in number order and the
    // sample ends at img1099.
    dir.write("p/img" + std::to_string(1000 + i) + ".png", "x");
  }
  dir.write("p/ex1/a.txt", "x");
  dir.write("p/ex2/a.txt", "x");
  dir.write("p/ex3/a.txt", "x");
  std::vector<std::string> excluded;
  for (const char* e : {"ex1", "ex2", "ex3"}) {
    excluded.push_back(utils::local_path_key(dir / "p" / e));
  }
  const auto r = run_selection_scan({(dir / "p").string()}, excluded, false);
  ASSERT_EQ(r.unsupported_files.size(), 100u);
  // 150 images and 3 excluded folders. The total is not affected by the cut.
  EXPECT_EQ(r.total_unsupported_count, 153u);
  EXPECT_EQ(r.unsupported_files.front().file_name, "img1000.png");
  EXPECT_EQ(r.unsupported_files.back().file_name, "img1099.png");
  // The images already fill the hundred places, so the record for the exclusions falls away and
  // only the total still shows them.
  EXPECT_TRUE(std::none_of(r.unsupported_files.begin(), r.unsupported_files.end(),
                           [](const auto& u) { return u.file_type == "excluded"; }));
}

TEST(SelectionScan, SelectedFolderLinkIsEnteredAndFileUrisResolve) {
  TempDir dir;
  dir.write("real/x.txt", "x");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  const auto r = run_selection_scan({"file://" + (dir / "alias").string()}, {}, false);
  // The file keeps the path through the link that was selected, not the path of the real folder.
  EXPECT_EQ(names_of(r, dir.path()), std::vector<std::string>{"alias/x.txt"});
}

// A chain of folders whose full path is longer than the system allows: it can be made and
// removed only relative to open folders, and opening its deepest folder by path fails.
class TooDeepChain {
public:
  // Goes down one level at a time, relative to the open folder, and closes the parent only once
  // the child is open. If a step fails, `fd` is negative and the loop ends.
  explicit TooDeepChain(const fs::path& parent) : parent_(parent) {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kDepth && fd >= 0; ++i) {
      ::mkdirat(fd, name().c_str(), 0755);
      const int next = ::openat(fd, name().c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) {
      const int file = ::openat(fd, "deep.txt", O_CREAT | O_WRONLY, 0644);
      ::close(file);
      ::close(fd);
    }
  }
  // The opened parent is handed over to remove_below, which closes it.
  ~TooDeepChain() { remove_below(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY), 0); }
  static std::string name() { return std::string(250, 'd'); }

private:
  // Each name has 250 bytes, within the usual limit of 255, but twenty of them with separators
  // make 20 * 251 = 5020 bytes, more than the 4096 that Linux allows for a path.
  static constexpr int kDepth = 20;
  // Owns `fd` and closes it. Depth 0 is the parent and depth 20 the deepest folder, which holds
  // the file. The recursion empties a folder before unlinkat removes it, as only an empty folder
  // can be removed; up to 21 folders are open at once.
  static void remove_below(int fd, int depth) {
    if (fd < 0) {
      return;
    }
    if (depth < kDepth) {
      remove_below(::openat(fd, name().c_str(), O_RDONLY | O_DIRECTORY), depth + 1);
      ::unlinkat(fd, name().c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, "deep.txt", 0);
    }
    ::close(fd);
  }
  fs::path parent_;
};

TEST(SelectionScan, UnreadableFolderIsLoggedAndTheWalkGoesOn) {
  TempDir dir;
  dir.write("p/a.txt", "x");
  dir.write("p/z.txt", "x");
  // Declared after `dir` so that it is destroyed first: the chain has to be gone before the
  // temporary folder is cleaned up, since it cannot be reached by its full path.
  TooDeepChain chain(dir / "p");
  LogCapture log;
  const auto r = run_selection_scan({(dir / "p").string()}, {}, false);
  EXPECT_EQ(names_of(r, dir.path()), (std::vector<std::string>{"p/a.txt", "p/z.txt"}));
  // One failure gives one line, and the line names the selected folder, not the folder that could
  // not be opened.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("[WARN] [selection_scan] walk error under \"" +
                                       (dir / "p").string() + "\": "))
      << log.lines[0];
  EXPECT_NE(log.lines[0].find("File name too long"), std::string::npos) << log.lines[0];
}

TEST(SelectionScan, ItemLimitCountsEveryKind) {
  SelectionScanResult scan;
  for (int i = 0; i < 4998; ++i) {
    scan.local_files.insert("/f" + std::to_string(i));
  }
  scan.gmail_message_uris.push_back("gmail://a/m");
  scan.epub_uris.push_back("epub://f/e");
  // 4998 files, one message and one book make exactly 5000, which is still allowed. The web
  // address added next makes 5001 and is refused.
  EXPECT_TRUE(check_selection_item_limit(scan));
  scan.web_uris.push_back("web://w");
  EXPECT_EQ(check_selection_item_limit(scan).error(),
            "Too many items selected (5001). Maximum allowed is 5000. Please reduce your "
            "selection before converting.");
}

} // namespace
} // namespace vellumark::sources
