/*
 * Runs the export of a project's pack to a folder and reads the written files back to check names,
 * front matter, parts, progress, warnings and the provenance archive. The fixture creates a
 * project that selects a folder with two files; each test then puts combined documents, and where
 * needed manifests or a navigation file, into the pack by hand. These must be in place before
 * write(), which clears the default export folder, fixes the clock and calls the exporter.
 * Progress comes back with each call, while app events gather in one recorder for the whole test.
 * The remaining tests call the archive, marker and part-order helpers without a project.
 */
#include "export/bundle.hpp"

#include "pack/output/combined_collection.hpp"

#include "convert/archive/zip.hpp"
#include "export/export.hpp"
#include "export/front_matter.hpp"
#include "pack/output/navigation.hpp"
#include "sources/scan_local_path.hpp"
#include "store/metadata.hpp"
#include "support/home_fixture.hpp"
#include "support/resident_peak.hpp"
#include "support/sanitizers.hpp"
#include "support/table_call.hpp"
#include "utils/fs.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <mutex>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps emitted events in the order they arrive. The lock lets emit be called from several
// threads, but warnings() reads the list without it, so it should run only when no export is under
// way.
class RecordingApp : public handler::AppHandle {
public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events;
};

// Progress is kept beside the result, so a test can also see which steps were sent before an
// export failed.
struct Written {
  std::expected<ExportLlmContextResult, std::string> result;
  std::vector<json> progress;
};

// Returns a value, so it cannot use the ASSERT macros, which return nothing. A document that does
// not parse is recorded as a failure and gives default front matter, and the caller's later checks
// run against that.
ExportV3Frontmatter front_matter_of(const std::string& document) {
  auto split = split_v3_frontmatter_yaml_and_body(document);
  EXPECT_TRUE(split) << (split ? "" : split.error());
  if (!split)
    return {};
  auto parsed = parse_export_v3_frontmatter_yaml(split->first);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : ExportV3Frontmatter{};
}

// Sorted because a directory iterator promises no order. The order is by bytes, so "part10" would
// come before "part2". A folder that cannot be opened gives an empty list, not an error.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A project whose pack is written by hand: its combined documents, manifests and navigation.
class BundleWriter : public testing::HomeTest {
protected:
  // The base SetUp has to run first, since home_ and the library are used right after it. The
  // whole Docs folder is selected, so q3.txt and notes.txt are the two files that later tests
  // count. The combined folder is created empty: no build runs here, and each test writes the
  // documents it needs.
  void SetUp() override {
    HomeTest::SetUp();
    home_.write("Docs/Reports/q3.txt", "Quarter three.");
    home_.write("Docs/notes.txt", "Notes.");
    auto created = testing::call_ok("create_project", {{"name", "Field Notes"}});
    id_ = created["project_id"];
    set_project(
        [&](store::ProjectMetadata& m) { m.selected_paths = {(home_.path() / "Docs").string()}; });
    pack_ = library() / store::read_project_metadata(id_)->internal_folder_name;
    fs::create_directories(pack_ / "combined");
  }

  // Reads the stored metadata, lets `change` edit it and stores it again, so the next write() sees
  // the change. A failed ASSERT in here leaves only this function; the test that called it goes
  // on.
  template <class F> void set_project(F&& change) {
    auto m = store::read_project_metadata(id_);
    ASSERT_TRUE(m);
    change(*m);
    ASSERT_TRUE(store::write_project_metadata(id_, *m));
  }
  void combined(const std::string& name, const std::string& text) {
    ASSERT_TRUE(utils::write_file(pack_ / "combined" / name, text));
  }
  // Each export goes into a new folder: an existing one would ask the person what to do.
  Written write(std::optional<std::string> save_path = std::nullopt) {
    // Only the default location is cleared. A test that passes save_path has to clear its own
    // target between exports, as the one for save paths does.
    fs::remove_all(pack_ / "Field Notes");
    Written w;
    // The fixed time lasts until this function returns. It gives the date 2025-03-09 in the file
    // names and the generated_at value that the tests compare exactly.
    utils::ScopedFixedClock clock(utils::parse_rfc3339("2025-03-09T10:00:00Z").value());
    const auto project = store::read_project_metadata(id_);
    EXPECT_TRUE(project) << project.error();
    // The selection is walked from metadata read just now, so edits made through set_project
    // count. The progress callback refers to the local `w`, so it must not be called once the
    // export has returned.
    w.result = write_export_bundle(app_, id_, *project, pack::walk_export_selection(*project),
                                   save_path, [&w](json v) { w.progress.push_back(std::move(v)); });
    return w;
  }
  std::string read(const fs::path& p) {
    auto text = utils::read_file(p);
    EXPECT_TRUE(text) << p;
    return text.value_or("");
  }
  // Events are not cleared between exports, so this gives the warnings of all write() calls in the
  // test so far.
  std::vector<json> warnings() {
    std::vector<json> out;
    for (const auto& [name, payload] : app_.events)
      if (name == "sv://export-warning")
        out.push_back(payload);
    return out;
  }

  std::string id_;
  fs::path pack_;
  RecordingApp app_;
};

TEST_F(BundleWriter, OnePartWithoutManifestsOrNavigation) {
  combined("files.md", std::string(kCorpusMarker) + "# notes.txt\n\nNotes.\n");
  auto w = write();
  ASSERT_TRUE(w.result) << w.result.error();
  const fs::path folder = pack_ / "Field Notes";
  EXPECT_EQ(w.result->export_dir, folder.string());
  EXPECT_EQ(w.result->primary_output_path,
            (folder / "Field Notes_context_2025-03-09-v1.md").string());
  EXPECT_THAT(names_in(folder), ElementsAre("Field Notes_context_2025-03-09-v1.md"));
  // One document makes two steps, the document and the completion: 0 of 2 is 0 %, 1 of 2 is 50 %
  // and 2 of 2 is 100 %.
  EXPECT_EQ(w.progress, (std::vector<json>{export_progress_object("context", 0, 0),
                                           export_progress_object("context", 1, 50),
                                           export_progress_object("complete", 2, 100)}));
  // The calls above pass no total, so the literal object pins the field names and the total of 2
  // that they would otherwise leave unchecked.
  EXPECT_EQ(w.progress[0],
            json({{"stage", "context"}, {"current", 0}, {"total", 2}, {"percent", 0}}));

  const std::string doc = read(w.result->primary_output_path);
  // The combined file opened with the corpus marker, which the export takes out of the body.
  EXPECT_THAT(doc, Not(HasSubstr("role: corpus")));
  EXPECT_THAT(doc, HasSubstr("# notes.txt\n\nNotes."));
  EXPECT_TRUE(doc.ends_with("\n"));
  const auto fm = front_matter_of(doc);
  EXPECT_EQ(fm.vellumark.project_name, "Field Notes");
  EXPECT_EQ(fm.vellumark.context_pack_id, id_ + "-" + pack_.filename().string());
  EXPECT_EQ(fm.vellumark.generated_at, "2025-03-09T10:00:00+00:00");
  EXPECT_EQ(fm.vellumark.version, 1u);
  // The part fields are set only when the body is split; a single document leaves both empty.
  EXPECT_FALSE(fm.vellumark.part);
  EXPECT_FALSE(fm.vellumark.total_parts);
  // The count comes from the selected files, q3.txt and notes.txt, although the combined document
  // holds a section for notes.txt alone.
  EXPECT_EQ(fm.vellumark.source_summary.file_count, 2u);
  EXPECT_EQ(fm.vellumark.source_summary.email_thread_count, 0u);
  EXPECT_EQ(fm.vellumark.consent, (ConsentMetadataV3{false, false, true}));
  EXPECT_TRUE(fm.vellumark.authorship.empty());
  EXPECT_EQ(fm.vellumark_instructions.consent_directive, kConsentDirectiveWithoutManifest);
  EXPECT_FALSE(fm.vellumark_instructions.image_only_pdfs);
  EXPECT_TRUE(fm.vellumark_index.empty());
  // Without navigation the tree is drawn from the selection.
  EXPECT_THAT(doc, HasSubstr("q3.txt"));
}

// The count is of the files the pack holds: an earlier export and a file over the size limit,
// both selected, are left out by the build and so by the count.
TEST_F(BundleWriter, TheFileCountLeavesOutWhatTheBuildLeavesOut) {
  home_.write("Docs/Field Notes_context_2025-03-01-v1.md",
              "---\nvellumark:\n  schema_version: v3\n---\n# An earlier export\n");
  home_.write("huge.txt", "");
  // Growing the empty file to one byte over the limit gives it the size needed without the test
  // having to write that much content.
  fs::resize_file(home_.path() / "huge.txt", std::uintmax_t{sources::kMaxSourceFileBytes} + 1);
  // huge.txt lies beside Docs, not in it, so it has to be selected by its own path.
  set_project([&](store::ProjectMetadata& m) {
    m.selected_paths.push_back((home_.path() / "huge.txt").string());
  });
  combined("files.md", "# notes.txt\n\nNotes.\n");
  const auto walk = pack::walk_export_selection(*store::read_project_metadata(id_));
  // The walk still finds all four files: the two notes, the earlier export and the huge file. The
  // count of 2 below therefore shows that two of them are dropped after the walk.
  ASSERT_EQ(walk.local.files.size(), 4u);
  auto w = write();
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(
      front_matter_of(read(w.result->primary_output_path)).vellumark.source_summary.file_count, 2u);
}

TEST_F(BundleWriter, SourceSummaryFoldersNeverShowWhereTheFilesLive) {
  combined("files.md", "# notes.txt\n\nNotes.\n");
  auto w = write();
  ASSERT_TRUE(w.result) << w.result.error();
  const std::string doc = read(w.result->primary_output_path);
  // The selected path is absolute, but the summary keeps only the folder's own name. The check
  // after it covers the whole document, file tree included.
  EXPECT_EQ(front_matter_of(doc).vellumark.source_summary.folder_paths,
            std::vector<std::string>{"Docs"});
  EXPECT_THAT(doc, Not(HasSubstr(home_.path().string())));
}

TEST_F(BundleWriter, SavePathChoosesTheParentFolder) {
  combined("files.md", "# a\n\nA\n");
  const fs::path out = home_.path() / "out";
  struct Case {
    std::string save_path;
    fs::path parent;
    bool existing_folder = false;
  };
  // A name with a dot is a file name unless a folder of that name is there: the window passes
  // the folder the user picked.
  const std::vector<Case> cases = {
      {(out / "notes.md").string(), out},
      {(out / "plain").string(), out / "plain"},
      {(out / "My.Exports").string(), out},
      {(out / "My.Exports").string(), out / "My.Exports", true},
      {(out / "deep/er/x.txt").string(), out / "deep/er"},
  };
  for (const auto& c : cases) {
    // Without this, a folder left by one case would decide how the next one reads the same path.
    // It also means the export has to create the missing parents, as for "deep/er".
    fs::remove_all(out);
    if (c.existing_folder)
      fs::create_directories(c.save_path);
    auto w = write(c.save_path);
    ASSERT_TRUE(w.result) << c.save_path << ": " << w.result.error();
    EXPECT_EQ(w.result->export_dir, (c.parent / "Field Notes").string()) << c.save_path;
  }
}

TEST_F(BundleWriter, MoreThanTenCombinedDocumentsWarnOnce) {
  // Ten documents are the most that pass without a warning; the eleventh, added below, crosses the
  // limit.
  for (int i = 1; i <= 10; ++i)
    combined("files_part" + std::to_string(i) + ".md", "# f" + std::to_string(i) + "\n\nx\n");
  ASSERT_TRUE(write().result);
  EXPECT_TRUE(warnings().empty());

  combined("files_part11.md", "# f11\n\nx\n");
  auto w = write();
  ASSERT_TRUE(w.result) << w.result.error();
  // The recorder still holds whatever the first export sent, so equality with a single entry
  // covers both exports together.
  EXPECT_EQ(warnings(), (std::vector<json>{{{"message", kManyCombinedFilesWarning}}}));
}

TEST_F(BundleWriter, ConsentManifestDecidesTheConsentValues) {
  combined("files.md", "# a\n\nA\n");
  struct Case {
    std::string manifest;
    ConsentMetadataV3 consent;
    std::string_view directive;
  };
  // A manifest that parses sets the first flag, whatever it holds: the string "true" is not the
  // boolean and leaves the second flag false, and so does an array with no default_consent. Text
  // that is not JSON counts as no manifest, for the flags and the directive alike.
  const std::vector<Case> cases = {
      {R"({"default_consent": {"training_allowed": true}})",
       {true, true, true},
       kConsentDirectiveWithManifest},
      {R"({"default_consent": {"training_allowed": "true"}})",
       {true, false, true},
       kConsentDirectiveWithManifest},
      {R"([1, 2])", {true, false, true}, kConsentDirectiveWithManifest},
      {R"({"default_consent": )", {false, false, true}, kConsentDirectiveWithoutManifest},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(utils::write_file(pack_ / "consent-manifest.json", c.manifest));
    auto w = write();
    ASSERT_TRUE(w.result) << w.result.error();
    const auto fm = front_matter_of(read(w.result->primary_output_path));
    EXPECT_EQ(fm.vellumark.consent, c.consent) << c.manifest;
    EXPECT_EQ(fm.vellumark_instructions.consent_directive, c.directive) << c.manifest;
  }
}

TEST_F(BundleWriter, CtxDeclarationsWithoutNavigationFailAfterTheFolderIsMade) {
  // A declaration in the body makes it an indexed one, which needs the navigation file beside the
  // combined documents. The other tests that leave that file out have no declarations in their
  // text.
  combined("files.md", pack::ctx_declaration("ctx_001", "a.txt") + "A\n");
  auto w = write();
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error(), kNavigationMissingError);
  EXPECT_TRUE(names_in(pack_ / "Field Notes").empty());
  EXPECT_EQ(w.progress.size(), 1u); // only the 0 % step was sent
}

// A body of about 2.5 MB without context identifiers: three parts, and no navigation layout even
// though a navigation file is there; the export then writes as many part files as the shape said.
TEST_F(BundleWriter, ShapeCountsPartsAndTakesTheLayoutOnlyFromAnIndexedBody) {
  // The emitter takes each document as begin_doc followed by finish_doc. Turning it into
  // navigation consumes it, so that comes after the last document.
  pack::CombineNavEmitter nav("TREE");
  auto decl = nav.begin_doc("f1", "a.txt", "text", "a.txt");
  ASSERT_TRUE(decl);
  ASSERT_TRUE(nav.finish_doc("Alpha."));
  auto navigation = std::move(nav).into_navigation_v1();
  ASSERT_TRUE(navigation);
  ASSERT_TRUE(utils::write_file(pack_ / "combined" / std::string(pack::kPackNavigationFileName),
                                *pack::navigation_file_text(*navigation)));
  std::string body;
  // A section is 10,004 bytes plus the digits of its number, so 250 of them make 2,501,640 bytes.
  const std::string paragraph(9990, 'w');
  for (int i = 0; i < 250; ++i)
    body += "# Section " + std::to_string(i) + "\n\n" + paragraph + "\n\n";
  combined("files.md", body);

  const auto shape = compute_export_shape(*store::read_project_metadata(id_));
  ASSERT_TRUE(shape) << shape.error();
  // The body has no declarations, so the layout flag stays false even though a valid navigation
  // file was written above.
  EXPECT_EQ(*shape, (ExportLlmContextShape{3, false}));
  const auto w = write();
  ASSERT_TRUE(w.result) << w.result.error();
  std::size_t documents = 0;
  for (const auto& name : names_in(w.result->export_dir))
    documents += name.ends_with(".md") ? 1 : 0;
  EXPECT_EQ(documents, 3u);
}

TEST_F(BundleWriter, NavigationGivesIndexAuthorsAndTree) {
  pack::CombineNavEmitter nav("FILE TREE FROM THE BUILD");
  std::string body;
  for (const auto& [file, title, text] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"f1", "a.txt", "Alpha text."},
           {"f2", "scan.pdf",
            "This PDF appears to contain only scanned images. OCR is required."}}) {
    // The declaration that begin_doc returns goes into the body right before the text, and
    // finish_doc gets the same text. That keeps the body and the navigation describing the same
    // documents in the same order.
    auto decl = nav.begin_doc(file, title, "text", title);
    ASSERT_TRUE(decl);
    body += *decl + text;
    ASSERT_TRUE(nav.finish_doc(text));
  }
  auto navigation = std::move(nav).into_navigation_v1();
  ASSERT_TRUE(navigation);
  ASSERT_TRUE(utils::write_file(pack_ / "combined" / std::string(pack::kPackNavigationFileName),
                                *pack::navigation_file_text(*navigation)));
  combined("files.md", body + "\n");
  ASSERT_TRUE(
      utils::write_file(pack_ / "contribution-manifest.json",
                        R"({"authors": [{"author_id": "u1", "name": "Ada", "files": ["f1"]}],
                                   "files": [],
                                   "sections": [{"section_id": "s1", "file_id": "f1",
                                     "section_index": 0, "token_estimate": 7, "hash": "h",
                                     "author_id": "u1"}]})"));
  auto w = write();
  ASSERT_TRUE(w.result) << w.result.error();
  const std::string doc = read(w.result->primary_output_path);
  const auto fm = front_matter_of(doc);
  // Two documents give two index entries in build order, with identifiers counted from ctx_001.
  ASSERT_EQ(fm.vellumark_index.size(), 2u);
  EXPECT_EQ(fm.vellumark_index[0].id, "ctx_001");
  EXPECT_EQ(fm.vellumark_index[1].name, "scan.pdf");
  // The author comes from the contribution manifest, whose file id f1 is the one passed to
  // begin_doc for a.txt.
  EXPECT_EQ(fm.vellumark.authorship, (std::vector<AuthorshipEntryV3>{{"u1", "Ada"}}));
  // The text of scan.pdf is the notice for a PDF of scanned images, and that sets this
  // instruction; in the test without such a document it is empty.
  EXPECT_EQ(fm.vellumark_instructions.image_only_pdfs, std::string(kImageOnlyPdfsNotice));
  // The tree stored in the navigation is used in place of one drawn from the selection.
  EXPECT_THAT(doc, HasSubstr("FILE TREE FROM THE BUILD"));
  EXPECT_THAT(doc, HasSubstr("| f1 |"));
}

TEST_F(BundleWriter, LargeBodyIsWrittenInPartsThatShareIndexAndAppendix) {
  std::string body;
  const std::string para(1000, 'w');
  // Each document has 500 paragraphs of 1,002 bytes, so the five make about 2,505,000 bytes.
  for (int doc = 0; doc < 5; ++doc) {
    body += "# Document " + std::to_string(doc) + "\n\n";
    for (int i = 0; i < 500; ++i)
      body += para + "\n\n";
  }
  combined("files.md", body); // about 2.5 MB: three parts
  auto w = write();
  ASSERT_TRUE(w.result) << w.result.error();
  const fs::path folder = pack_ / "Field Notes";
  EXPECT_THAT(names_in(folder), ElementsAre("Field Notes_context_2025-03-09-v1_part1.md",
                                            "Field Notes_context_2025-03-09-v1_part2.md",
                                            "Field Notes_context_2025-03-09-v1_part3.md"));
  EXPECT_EQ(w.result->primary_output_path,
            (folder / "Field Notes_context_2025-03-09-v1_part1.md").string());
  std::optional<ExportV3Frontmatter> first;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    const std::string doc =
        read(folder / ("Field Notes_context_2025-03-09-v1_part" + std::to_string(i) + ".md"));
    auto fm = front_matter_of(doc);
    EXPECT_EQ(fm.vellumark.part, i);
    EXPECT_EQ(fm.vellumark.total_parts, 3u);
    EXPECT_THAT(doc, HasSubstr("## Machine-Oriented Appendix"));
    // The part number is the one field that may differ, so it is dropped before the comparison.
    // total_parts stays in, and every later part is compared with the first.
    fm.vellumark.part.reset();
    if (!first)
      first = fm;
    else
      EXPECT_EQ(fm, *first) << "part " << i;
  }
}

// The export holds a window of the pack and the parts being written, never the whole pack: 128
// combined documents of 1 MB raise the process's peak memory by well under the 128 MB they make.
// The peak depends on how many cores run the export's threads (29-33 MB with four or more,
// 43-44 MB with two), so the line is half the pack: a whole pack held would be 128 MB or more.
TEST_F(BundleWriter, ExportingHoldsNoWholePack) {
  if (testing::kUnderSanitizerAllocator)
    GTEST_SKIP() << "the sanitizers' allocators keep what is freed";
  constexpr int kDocuments = 128;
  {
    // This text and the emitter live in an inner block, so they are freed before the memory peak
    // is reset and do not count as the export's.
    std::string lines;
    while (lines.size() < (1u << 20))
      lines += "Some words of an ordinary document, one line after another.\n";
    pack::CombineNavEmitter nav("TREE");
    for (int i = 0; i < kDocuments; ++i) {
      const std::string name = "note" + std::to_string(i) + ".txt";
      auto decl = nav.begin_doc("f" + std::to_string(i), name, "text", name);
      ASSERT_TRUE(decl);
      ASSERT_TRUE(nav.finish_doc(lines));
      // Three padded digits make the order by name, files_000 to files_127, the order in which the
      // navigation lists the documents.
      combined(fmt::format("files_{:03}.md", i), std::string(kCorpusMarker) + *decl + lines);
    }
    auto navigation = std::move(nav).into_navigation_v1();
    ASSERT_TRUE(navigation);
    ASSERT_TRUE(utils::write_file(pack_ / "combined" / std::string(pack::kPackNavigationFileName),
                                  *pack::navigation_file_text(*navigation)));
  }
  // The reset has to follow the setup, or the peak reached while building the pack would hide what
  // the export adds.
  ASSERT_TRUE(testing::reset_resident_peak());
  const std::size_t before = testing::resident_peak();
  auto w = write();
  const std::size_t after = testing::resident_peak();
  // The values are unsigned, so a peak that did not rise is taken as 0 instead of wrapping round
  // to a huge number.
  const std::size_t grown = after > before ? after - before : 0;
  ASSERT_TRUE(w.result) << w.result.error();
  // One index entry per document shows that the low peak was not reached by exporting less of the
  // pack.
  EXPECT_EQ(front_matter_of(read(w.result->primary_output_path)).vellumark_index.size(),
            std::size_t{kDocuments});
  // 128 / 2 shifted left by 20 is 64 MB, half of what the documents hold.
  EXPECT_LT(grown, std::size_t{kDocuments / 2} << 20) << grown / 1024 / 1024 << " MB";
}

TEST_F(BundleWriter, FailuresBeforeWritingAreClearAndSendNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // The cases share one pack and run in this order: the first finds the combined folder still
  // empty from SetUp, and the second then removes it.
  const std::vector<Case> cases = {
      {"no combined documents", [] {}, "No markdown files found in combined directory"},
      {"no combined folder", [&] { fs::remove_all(pack_ / "combined"); },
       "Combined directory does not exist. Run vellumark first."},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto w = write();
    ASSERT_FALSE(w.result) << c.name;
    EXPECT_EQ(w.result.error(), c.error) << c.name;
    EXPECT_TRUE(w.progress.empty()) << c.name;
  }
}

TEST_F(BundleWriter, ParentThatCannotBeCreatedFailsWithoutTouchingThePack) {
  combined("files.md", "# a\n\nA\n");
  // "blocker" is a regular file, so no folder can be created beneath it.
  home_.write("blocker", "a file where a folder should go");
  const auto before = names_in(pack_);
  auto w = write((home_.path() / "blocker" / "sub").string());
  ASSERT_FALSE(w.result);
  // Only the start is compared, because the rest of the message may depend on the system's own
  // error text.
  EXPECT_THAT(w.result.error(), ::testing::StartsWith("Failed to create export directory: "));
  EXPECT_EQ(names_in(pack_), before);
  EXPECT_THAT(names_in(pack_ / "combined"), ElementsAre("files.md"));
}

// The entries of an archive as libzip reads them back: name, Unix mode, method.
std::vector<std::tuple<std::string, unsigned, int>> zip_listing(const fs::path& path) {
  std::vector<std::tuple<std::string, unsigned, int>> out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(z, nullptr) << error;
  if (z == nullptr)
    return out;
  // Entries are listed by index, in the order the archive stores them, so callers can check that
  // order too.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, i, 0, &os, &attributes);
    // The upper 16 bits of the external attributes hold the Unix mode and the mask keeps its
    // permission bits: a mode of 0100644 gives 0644.
    out.emplace_back(st.name, (attributes >> 16) & 0777, st.comp_method);
  }
  zip_close(z);
  return out;
}

TEST_F(BundleWriter, ProvenanceKitHoldsTheReadableSourcesInNameOrder) {
  combined("files.md", "# a\n\nA\n");
  // This is the only kit file the test writes itself; the other three entries are expected without
  // it.
  ASSERT_TRUE(utils::write_file(pack_ / "contribution-manifest.json",
                                R"({"authors": [], "files": [], "sections": []})"));
  set_project([](store::ProjectMetadata& m) { m.export_with_provenance = true; });
  auto w = write();
  ASSERT_TRUE(w.result) << w.result.error();
  const fs::path kit = fs::path(w.result->export_dir) / "project_provenance_kit.zip";
  const auto listing = zip_listing(kit);
  using E = std::tuple<std::string, unsigned, int>;
  // ElementsAre compares in sequence, so this checks the order of the entries as well as their
  // names, permissions and compression.
  EXPECT_THAT(listing, ElementsAre(E{"anonymization_rules.json", 0644, ZIP_CM_DEFLATE},
                                   E{"contribution-manifest.json", 0644, ZIP_CM_DEFLATE},
                                   E{"redaction_map.json", 0644, ZIP_CM_DEFLATE},
                                   E{"version_metadata.json", 0644, ZIP_CM_DEFLATE}));
  auto archive = convert::ZipArchive::open_file(kit);
  ASSERT_TRUE(archive) << archive.error();
  auto manifest = archive->read("contribution-manifest.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, R"({"authors": [], "files": [], "sections": []})");
}

TEST(ProvenanceKitZip, EmptyArchiveIsWrittenAndAMissingFolderIsACreateError) {
  testing::TempDir dir;
  const fs::path empty = dir / "kit.zip";
  // The old content is no archive, so the listing below can open the file only if it was replaced
  // and not added to.
  ASSERT_TRUE(utils::write_file(empty, "old content"));
  ASSERT_TRUE(write_provenance_kit_zip(empty, {}));
  EXPECT_TRUE(zip_listing(empty).empty());

  // The archive's parent folder is not created for it; its absence is reported as an error.
  auto failed = write_provenance_kit_zip(dir / "missing" / "kit.zip", {{"a.json", "{}"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("Failed to create provenance ZIP: "));
}

TEST(ExportBodyHelpers, CorpusMarkersAreRemovedWherePresent) {
  const std::string marker(kCorpusMarker);
  EXPECT_EQ(remove_corpus_markers(marker + "A\n\n" + marker + "B\n"), "A\n\nB\n");
  EXPECT_EQ(remove_corpus_markers("no marker"), "no marker");
  EXPECT_EQ(remove_corpus_markers(marker), "");
  // One pass over the text as it was: a marker that only forms once its middle neighbour is
  // removed stays, and so does everything between markers.
  const std::string head = marker.substr(0, 3);
  const std::string tail = marker.substr(3);
  // Taking out the middle marker joins the three characters of `head` to `tail`, which spells a
  // marker again. A second pass would remove it and leave only "x".
  EXPECT_EQ(remove_corpus_markers(head + marker + tail + "x"), marker + "x");
  // Two markers side by side both go, as does one at the very end.
  EXPECT_EQ(remove_corpus_markers("a" + marker + marker + "b" + marker), "ab");
}

} // namespace
} // namespace vellumark::export_
namespace vellumark::export_ {
namespace {

// A large pack is split into more than nine parts; the export must read them in part order, or
// the body no longer pairs with the navigation.
TEST(CombinedPartsOrder, PartTenComesAfterPartNine) {
  testing::TempDir dir;
  for (int i = 1; i <= 11; ++i)
    dir.write("files_part" + std::to_string(i) + ".md", "x");
  // These are written after the parts, so the expected list cannot come from the order of
  // creation.
  dir.write("emails.md", "x");
  dir.write("files.md", "x");
  auto paths = pack::collect_combined_export_md_paths(dir.path());
  ASSERT_TRUE(paths);
  std::vector<std::string> names;
  for (const auto& p : *paths)
    names.push_back(p.filename().string());
  // Part numbers compare as numbers: by plain text, files_part10.md and files_part11.md would come
  // before files_part2.md. The file without a number precedes its parts.
  EXPECT_EQ(names,
            (std::vector<std::string>{"emails.md", "files.md", "files_part1.md", "files_part2.md",
                                      "files_part3.md", "files_part4.md", "files_part5.md",
                                      "files_part6.md", "files_part7.md", "files_part8.md",
                                      "files_part9.md", "files_part10.md", "files_part11.md"}));
}

} // namespace
} // namespace vellumark::export_
