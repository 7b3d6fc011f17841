#include "app/command_table.hpp"
#include "convert/summary/local_ai.hpp"
#include "convert/types.hpp"
#include "pack/build_state.hpp"
#include "pack/stages/local_files.hpp"
#include "pack/stages/records.hpp"
#include "store/file_metadata.hpp"
#include "store/metadata.hpp"
#include "support/build_commands.hpp"
#include "support/home_fixture.hpp"
#include "support/http_server.hpp"
#include "support/invoke_tool.hpp"
#include "support/sanitizers.hpp"
#include "support/store_fixture.hpp"
#include "support/zip_writer.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include <unistd.h>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BuildCommands;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::payloads;
using testing::percents;
using testing::stages;
using ::testing::StartsWith;

TEST_F(BuildCommands, FirstBuildWritesDocumentsRecordsAndEventsThenReusesUnchangedFiles) {
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/Q1 Notes/plan.final.txt", "Plan for the first quarter.");
  home_.write("Docs/data.csv", "name,qty\napple,3\n");
  home_.write("Docs/page.html", "<html><head><title>Page</title></head><body><p>Hello from the "
                                "web page.</p></body></html>");
  home_.write("Docs/archive.zip", "PK");
  home_.write("Docs/node_modules/skip.txt", "ignored");
  for (const char* f : {"Q1 Notes/plan.final.txt", "data.csv", "page.html"})
    set_mtime(docs / f, 100);
  const std::string id = new_project({docs.string()});

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->is_null());
  auto events = app_.take();

  EXPECT_THAT(stages(events),
              ElementsAre("scanning|Scanning selected items", "checking|Checking for changes",
                          "processing|Processing new or modified files",
                          "finalizing|Converted 3 files (0 skipped)", "combining|Combining files",
                          "splitting|Splitting large outputs", "finalizing|Finalizing"));
  // Checking at 10, then for the first and the last of three files, then 10 + trunc(70 i / 3)
  // before and after.
  EXPECT_THAT(percents(events), ElementsAre(10, 10, 16, 10, 33, 33, 56, 56, 80, 85, 90, 95, 100));
  const auto files = payloads(events, "sv://progress-file");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], json({{"current", 0}, {"total", 3}, {"file", ""}}));
  const std::string csv_key = fs::canonical(docs / "data.csv").string();
  const std::string plan_key = fs::canonical(docs / "Q1 Notes/plan.final.txt").string();
  EXPECT_EQ(files[1], json({{"current", 1},
                            {"total", 3},
                            {"file_name", "plan.final.txt"},
                            {"file_path", plan_key},
                            {"file_type", "txt"}}));
  EXPECT_EQ(files[3]["file_path"], fs::canonical(docs / "page.html").string());
  EXPECT_EQ(payloads(events, "vellumark-complete"), (std::vector<json>{json{{"project_id", id}}}));
  EXPECT_TRUE(payloads(events, "vellumark-error").empty());

  EXPECT_THAT(individual_names(id), ElementsAre("data.md", "page.md", "q1-notes-plan-final.md"));
  const auto plan = utils::read_file(pack_folder(id) / "individual" / "q1-notes-plan-final.md");
  ASSERT_TRUE(plan);
  EXPECT_THAT(*plan, StartsWith("---\nvellumark:\n"));
  EXPECT_THAT(*plan, HasSubstr("    type: \"file\"\n    title: \"plan.final.txt\"\n"
                               "    uri: \"Q1 Notes/plan.final.txt\"\n"));
  EXPECT_THAT(*plan, HasSubstr("source_modified: \"" + *utils::get_file_modified_time(plan_key) +
                               "\"\n---\n\n"));
  EXPECT_TRUE(plan->ends_with("Plan for the first quarter.")) << *plan;

  auto record = store::get_file_metadata(id, plan_key);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->version_number, 1);
  EXPECT_EQ((*record)->checksum, utils::compute_file_hash(plan_key).value());
  EXPECT_EQ((*record)->output_filename, "q1-notes-plan-final");
  EXPECT_EQ((*record)->source_uri, "file://" + plan_key);
  EXPECT_EQ((*record)->file_id, store::compute_file_id(id, plan_key));
  auto sections = store::list_sections_for_project(id);
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->size(), 3u);

  auto project = store::read_project_metadata(id);
  EXPECT_EQ(project->vellumark_status, "complete");
  EXPECT_EQ(project->last_synced_paths, std::vector<std::string>{docs.string()});
  EXPECT_EQ(utils::read_file(pack_folder(id) / "combined" / "vellumark_context_schema.txt"),
            std::string("v3"));
  EXPECT_TRUE(fs::exists(pack_folder(id) / "combined" / "vellumark_kilnar_inputs_snapshot.json"));

  // Nothing changed: nothing is converted, documents and versions stay.
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  events = app_.take();
  EXPECT_EQ(payloads(events, "sv://progress-file").size(), 1u);
  EXPECT_THAT(stages(events)[3], "finalizing|Converted 3 files (0 skipped)");
  EXPECT_THAT(individual_names(id), ElementsAre("data.md", "page.md", "q1-notes-plan-final.md"));
  EXPECT_EQ(store::get_file_metadata(id, plan_key).value()->version_number, 1);

  // One file touched: only it is converted, under its old name and with the next version.
  const std::string old_checksum = *(*record)->checksum;
  home_.write("Docs/Q1 Notes/plan.final.txt", "Plan, revised.");
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  events = app_.take();
  const auto touched = payloads(events, "sv://progress-file");
  ASSERT_EQ(touched.size(), 2u);
  EXPECT_EQ(touched[1]["file_path"], plan_key);
  EXPECT_EQ(touched[1]["total"], 1);
  record = store::get_file_metadata(id, plan_key);
  EXPECT_EQ((*record)->version_number, 2);
  EXPECT_EQ((*record)->previous_checksum, old_checksum);
  EXPECT_EQ(store::get_file_metadata(id, csv_key).value()->version_number, 1);
  EXPECT_TRUE(utils::read_file(pack_folder(id) / "individual" / "q1-notes-plan-final.md")
                  ->ends_with("Plan, revised."));

  // A file gone from the selection loses its document; forceFull converts everything again.
  fs::remove(docs / "data.csv");
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}, {"forceFull", true}}));
  events = app_.take();
  EXPECT_EQ(payloads(events, "sv://progress-file").size(), 3u);
  EXPECT_THAT(individual_names(id), ElementsAre("page.md", "q1-notes-plan-final.md"));
}

// A file's version stands for its content: rebuilds that convert it again unchanged (forced, as
// the export gate's are) keep its version and its previous checksum, and only a change of its
// bytes gives the next version.
TEST_F(BuildCommands, VersionsRiseOnlyWhenTheContentChanges) {
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/a.txt", "First words.");
  home_.write("Docs/b.txt", "Other words.");
  for (const char* f : {"a.txt", "b.txt"})
    set_mtime(docs / f, 100);
  const std::string id = new_project({docs.string()});
  const std::string a = fs::canonical(docs / "a.txt").string();
  const std::string b = fs::canonical(docs / "b.txt").string();
  const auto stored = [&](const std::string& key) {
    auto record = store::get_file_metadata(id, key);
    EXPECT_TRUE(record && *record) << key;
    return record.value().value_or(store::FileMetadata{});
  };
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  app_.take();
  const auto first = stored(a);
  ASSERT_EQ(first.version_number, 1);

  // Nothing changed: the files of the pack are its reused documents.
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  EXPECT_THAT(stages(app_.take()), ::testing::Contains("finalizing|Converted 2 files (0 skipped)"));

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(call("vellumark_project", {{"projectId", id}, {"forceFull", true}}));
    EXPECT_EQ(payloads(app_.take(), "sv://progress-file").size(), 3u);
    for (const auto& key : {a, b}) {
      const auto now = stored(key);
      EXPECT_EQ(now.version_number, 1) << key;
      EXPECT_EQ(now.previous_checksum, std::nullopt) << key;
    }
    EXPECT_EQ(stored(a).version_timestamp, first.version_timestamp);
  }

  home_.write("Docs/a.txt", "Second words.");
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}, {"forceFull", true}}));
  EXPECT_EQ(stored(a).version_number, 2);
  EXPECT_EQ(stored(a).previous_checksum, first.checksum);
  EXPECT_NE(stored(a).checksum, first.checksum);
  EXPECT_EQ(stored(b).version_number, 1);
  EXPECT_EQ(stored(b).previous_checksum, std::nullopt);
}

// New content under the time the pack recorded (a copy that keeps times, a restore): of the same
// size or not, the file is converted again; a file only touched the same way keeps its document.
TEST_F(BuildCommands, AChangeUnderARestoredTimeIsConvertedAgain) {
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/same.txt", "First words.");
  home_.write("Docs/longer.txt", "First words.");
  home_.write("Docs/kept.txt", "Kept words.");
  for (const char* f : {"same.txt", "longer.txt", "kept.txt"})
    set_mtime(docs / f, 100);
  const std::string id = new_project({docs.string()});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  app_.take();
  const fs::path individual = pack_folder(id) / "individual";
  const auto kept_before = fs::last_write_time(individual / "kept.md");

  const struct {
    const char* name;
    const char* text;
  } changes[] = {{"same.txt", "Other words."}, {"longer.txt", "Quite other words."}};
  for (const auto& c : changes) {
    const auto time = fs::last_write_time(docs / c.name);
    home_.write(std::string("Docs/") + c.name, c.text);
    fs::last_write_time(docs / c.name, time);
  }
  const auto kept_time = fs::last_write_time(docs / "kept.txt");
  fs::last_write_time(docs / "kept.txt", kept_time);

  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  const auto files = utils::read_file(pack_folder(id) / "combined/files.md").value_or("");
  for (const auto& c : changes) {
    EXPECT_THAT(
        utils::read_file(individual / (fs::path(c.name).stem().string() + ".md")).value_or(""),
        HasSubstr(c.text))
        << c.name;
    EXPECT_THAT(files, HasSubstr(c.text)) << c.name;
  }
  EXPECT_EQ(fs::last_write_time(individual / "kept.md"), kept_before);
  EXPECT_THAT(files, HasSubstr("Kept words."));
}

// Records of files that left the selection go when the next build ends; a failed build keeps them.
TEST_F(BuildCommands, RecordsOfDeselectedFilesArePrunedWhenABuildEnds) {
  const fs::path docs = home_.path() / "Docs";
  for (const char* f : {"a.txt", "b.txt", "c.txt"})
    home_.write(std::string("Docs/") + f, std::string("Words of ") + f);
  const std::string id = new_project({docs.string()});
  const auto key = [&](const char* f) { return fs::canonical(docs / f).string(); };
  const auto has_record = [&](const char* f) {
    auto record = store::get_file_metadata(id, key(f));
    EXPECT_TRUE(record) << record.error();
    return record && record->has_value();
  };
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  for (const char* f : {"a.txt", "b.txt", "c.txt"})
    EXPECT_TRUE(has_record(f)) << f;

  ASSERT_TRUE(call("update_project",
                   {{"projectId", id}, {"updates", {{"selected_paths", {key("a.txt")}}}}}));
  // A build that fails keeps every record.
  app_.on_stage = [&](const json& p) {
    if (p["stage"] == "splitting")
      fs::create_directories(pack_folder(id) /
                             ".build-staging/combined/vellumark_pack_navigation.json");
  };
  ASSERT_FALSE(call("vellumark_project", {{"projectId", id}}));
  app_.on_stage = nullptr;
  EXPECT_TRUE(has_record("b.txt"));

  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  EXPECT_TRUE(has_record("a.txt"));
  EXPECT_FALSE(has_record("b.txt"));
  EXPECT_FALSE(has_record("c.txt"));
  const auto project = store::read_project_metadata(id);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->checksums.size(), 1u);
}

// Enough files for checking to take them in several runs: every file is taken in its order, each
// record holds its own file's checksum, and one touched file among them is the only one converted
// again.
TEST_F(BuildCommands, ManyFilesAreCheckedInOrderWithTheirOwnChecksums) {
  const fs::path docs = home_.path() / "Many";
  std::vector<std::string> keys;
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Many/f%03d.txt", i);
    std::string text = "File " + std::to_string(i) + "\n";
    text += std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26));
    keys.push_back(fs::canonical(home_.write(name, text)).string());
    set_mtime(home_.path() / name, 100);
  }
  const std::string id = new_project({docs.string()});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  auto files = payloads(app_.take(), "sv://progress-file");
  ASSERT_EQ(files.size(), keys.size() + 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(files[i + 1]["file_path"], keys[i]);
    auto record = store::get_file_metadata(id, keys[i]);
    ASSERT_TRUE(record && *record) << keys[i];
    EXPECT_EQ((*record)->checksum, utils::compute_file_hash(keys[i]).value()) << keys[i];
  }

  home_.write("Many/f097.txt", "Changed.");
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  files = payloads(app_.take(), "sv://progress-file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1]["file_path"], keys[97]);
  EXPECT_EQ(store::get_file_metadata(id, keys[97]).value()->checksum,
            utils::compute_file_hash(keys[97]).value());
}

TEST_F(BuildCommands, BuildThatFailsWhileCombiningKeepsTheStoredFileRecordsAndTheLastPack) {
  home_.write("Docs/a.txt", "First words.");
  const std::string key = fs::canonical(home_.path() / "Docs/a.txt").string();
  const std::string id = new_project({(home_.path() / "Docs").string()});
  const fs::path pack = pack_folder(id);
  // The navigation file cannot be written once the splitting stage has begun.
  const auto block_navigation = [&](const json& p) {
    if (p["stage"] == "splitting")
      fs::create_directories(pack / ".build-staging/combined/vellumark_pack_navigation.json");
  };
  app_.on_stage = block_navigation;
  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error(), HasSubstr("vellumark_pack_navigation.json"));
  EXPECT_EQ(store::get_file_metadata(id, key).value(), std::nullopt);
  EXPECT_EQ(store::read_project_metadata(id)->vellumark_status, "not_started");
  EXPECT_FALSE(fs::exists(pack / ".build-staging"));

  // The store is free again: the next build keeps its records.
  app_.on_stage = nullptr;
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  auto record = store::get_file_metadata(id, key);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->version_number, 1);
  const auto files = utils::read_file(pack / "combined/files.md");
  ASSERT_TRUE(files);
  const auto consent = utils::read_file(pack / "consent-manifest.json");
  ASSERT_TRUE(consent);

  // A changed file whose build fails: the pack, its manifests, records and status stay.
  home_.write("Docs/a.txt", "Second words.");
  app_.on_stage = block_navigation;
  ASSERT_FALSE(call("vellumark_project", {{"projectId", id}}));
  app_.on_stage = nullptr;
  EXPECT_EQ(utils::read_file(pack / "combined/files.md"), files);
  EXPECT_EQ(utils::read_file(pack / "consent-manifest.json"), consent);
  EXPECT_EQ(store::get_file_metadata(id, key).value()->version_number, 1);
  EXPECT_EQ(store::read_project_metadata(id)->vellumark_status, "complete");
  EXPECT_FALSE(fs::exists(pack / ".build-staging"));
  EXPECT_THAT(*files, HasSubstr("First words."));
}

TEST_F(BuildCommands, ConcurrentRenameAndSelectionDuringABuildAreKept) {
  home_.write("Docs/a.txt", "First words.");
  home_.write("Other/b.txt", "Other words.");
  const std::string docs = (home_.path() / "Docs").string();
  const std::string other = (home_.path() / "Other").string();
  const std::string id = new_project({docs});
  // The person renames the project and changes its selection at each stage the build reports,
  // from its start to its last write. The hook runs on the build's own thread, so an edit that
  // had to wait for a lock the build holds would fail.
  int edits = 0;
  app_.on_stage = [&](const json& p) {
    ++edits;
    auto updated = call("update_project",
                        {{"projectId", id},
                         {"updates",
                          {{"project_name", "Renamed " + std::to_string(edits)},
                           {"selected_paths", {docs, other + "/" + p["stage"].get<std::string>()}},
                           {"custom_instructions", "edited"}}}});
    EXPECT_TRUE(updated) << p["stage"] << ": " << updated.error();
  };
  auto built = call("vellumark_project", {{"projectId", id}});
  app_.on_stage = nullptr;
  ASSERT_TRUE(built) << built.error();
  ASSERT_GE(edits, 5);

  const auto record = store::read_project_metadata(id, store::ProjectFiles::skip);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->project_name, "Renamed " + std::to_string(edits));
  EXPECT_EQ(record->selected_paths, (std::vector<std::string>{docs, other + "/finalizing"}));
  EXPECT_EQ(record->custom_instructions, "edited");
  // What the build owns is its own: the selection it built, its status, time and outputs.
  // The build read the record after the edit at its first stage.
  EXPECT_EQ(record->last_synced_paths, (std::vector<std::string>{docs, other + "/scanning"}));
  EXPECT_EQ(record->vellumark_status, "complete");
  EXPECT_TRUE(record->last_processed_at);
  ASSERT_TRUE(record->combined_outputs_info);
  EXPECT_FALSE(record->combined_outputs_info->files.empty());
}

TEST_F(BuildCommands, UnreadableStoredFileRowEndsTheBuildWithItsError) {
  home_.write("Docs/a.txt", "words");
  const std::string id = new_project({(home_.path() / "Docs").string()});
  store::store_testing::exec_in(id, "INSERT INTO file_metadata (project_id, file_path, file_size) "
                                    "VALUES ('" +
                                        id + "', '/elsewhere', -1)");
  const auto whole = store::read_project_metadata(id);
  ASSERT_FALSE(whole);
  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), whole.error());
  const auto errors = payloads(app_.take(), "vellumark-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], whole.error());
  const auto record = store::read_project_metadata(id, store::ProjectFiles::skip);
  ASSERT_TRUE(record);
  EXPECT_FALSE(fs::exists(library() / record->internal_folder_name / "individual" / "a.md"));
}

// Markdown the program wrote is left out of a build, told apart from a person's Markdown by the
// bytes that also give each changed file its checksum.
TEST_F(BuildCommands, OwnMarkdownIsSkippedAndOtherFilesKeepTheirChecksums) {
  const fs::path docs = home_.path() / "Docs";
  const std::string own = "---\ntitle: x\ngenerated_by_vellumark: true\n---\nbody\n";
  home_.write("Docs/own.md", own);
  home_.write("Docs/own.txt", own);
  home_.write("Docs/note.md", "# A note of my own\n");
  const std::string id = new_project({docs.string()});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  const auto unsupported = payloads(app_.take(), "sv://progress-unsupported");
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0]["file_name"], "own.md");
  EXPECT_EQ(unsupported[0]["reason"], "Skipped: Vellumark export or intermediate markdown");
  for (const char* name : {"own.txt", "note.md"}) {
    const fs::path path = fs::canonical(docs / name);
    const auto stored = store::get_file_metadata(id, path.string());
    ASSERT_TRUE(stored && *stored) << name;
    EXPECT_EQ((*stored)->checksum, utils::compute_file_hash(path).value()) << name;
  }
  EXPECT_FALSE(store::get_file_metadata(id, fs::canonical(docs / "own.md").string()).value());
}

TEST_F(BuildCommands, FailedFilesGetPlaceholdersAndCountOnlyAsSkipped) {
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/a.txt", "alpha");
  home_.write("Docs/b.md", "# beta");
  const std::string id = new_project({docs.string()});
  auto m = store::read_project_metadata(id);
  m->anonymization_enabled = true;
  ASSERT_TRUE(store::write_project_metadata(id, *m));

  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  const auto events = app_.take();
  const auto unsupported = payloads(events, "sv://progress-unsupported");
  ASSERT_EQ(unsupported.size(), 2u);
  const std::string a_key = fs::canonical(docs / "a.txt").string();
  const std::string error = "anonymization_not_supported_in_inhouse_only: \"" + a_key + "\"";
  EXPECT_EQ(unsupported[0]["file_name"], "a.txt");
  EXPECT_EQ(unsupported[0]["reason"],
            "Conversion failed: " + std::string(utils::truncate_chars(error, 100)));
  // Placeholders are written but are not converted files.
  EXPECT_EQ(stages(events)[3],
            "finalizing|No files produced output (all files were skipped or unsupported)");
  // The placeholder shows the file the way every local path of a pack is shown, in the per-item
  // document, the combined local documents and the export.
  const std::string placeholder =
      "# Conversion Failed\n\n- Original filename: a.txt\n- Status: failed\n- Error code: "
      "Unknown\n- Reason: anonymization_not_supported_in_inhouse_only: \"a.txt\"\n";
  EXPECT_EQ(utils::read_file(pack_folder(id) / "individual" / "a.md"), placeholder);
  const auto files = utils::read_file(pack_folder(id) / "combined" / "files.md");
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, HasSubstr("Reason: anonymization_not_supported_in_inhouse_only: \"a.txt\""));
  EXPECT_THAT(*files, ::testing::Not(HasSubstr(home_.path().string())));
  auto exported = call("export_llm_context", {{"projectId", id}});
  ASSERT_TRUE(exported) << exported.error();
  const auto doc = utils::read_file((*exported)["primary_output_path"].get<std::string>());
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, HasSubstr("Reason: anonymization_not_supported_in_inhouse_only: \"a.txt\""));
  EXPECT_THAT(*doc, ::testing::Not(HasSubstr(home_.path().string())));
  // No record, so the next build tries the file again.
  EXPECT_FALSE(store::get_file_metadata(id, a_key).value().has_value());
  EXPECT_THAT(logs_containing("[ERROR] Failed to convert file"), ::testing::SizeIs(2));
  EXPECT_EQ(logs_containing("2 file(s) could not be converted").size(), 1u);
}

// A folder of a broken PDF, a broken DOCX and a good text file: the completion event names the
// two that the pack lacks, each with its reason, and not the one that converted.
TEST_F(BuildCommands, CompletionNamesEveryItemThePackLacks) {
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/broken.pdf", "%PDF-1.4\nthis is not a PDF body\n");
  home_.write("Docs/broken.docx", std::string("PK\x03\x04not a zip archive", 24));
  home_.write("Docs/good.txt", "A good text file.");
  const std::string id = new_project({docs.string()});

  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  const auto complete = payloads(app_.take(), "vellumark-complete");
  ASSERT_EQ(complete.size(), 1u);
  ASSERT_TRUE(complete[0].contains("failed")) << complete[0];
  std::map<std::string, json> failed;
  for (const auto& f : complete[0]["failed"])
    failed[f.value("name", "")] = f;
  ASSERT_EQ(failed.size(), 2u) << complete[0];
  for (const char* name : {"broken.pdf", "broken.docx"}) {
    ASSERT_TRUE(failed.contains(name)) << complete[0];
    EXPECT_EQ(failed[name]["item"], fs::canonical(docs / name).string());
    EXPECT_FALSE(failed[name]["reason"].get<std::string>().empty());
  }
}

TEST_F(BuildCommands, PdfWithAReferenceLoopEndsAsOneItemAndTheBuildGoesOn) {
  // The page tree names itself as its own kid, and the page's contents name themselves.
  const std::string loop =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >> endobj\n"
      "4 0 obj 4 0 R endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/loop.pdf", loop);
  home_.write("Docs/notes.txt", "alpha beta");
  const std::string id = new_project({docs.string()});

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  const auto notes = utils::read_file(pack_folder(id) / "individual" / "notes.md");
  ASSERT_TRUE(notes);
  EXPECT_THAT(*notes, ::testing::EndsWith("\nalpha beta"));
  // The loops are cut: the file gives what its pages hold, which is no text.
  const auto doc = utils::read_file(pack_folder(id) / "individual" / "loop.md");
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, ::testing::EndsWith("\nNo extractable text was found in this PDF."));
}

TEST_F(BuildCommands, TooManyItemsEndTheBuildBeforeAnyFileIsExamined) {
  std::vector<std::string> selected;
  for (int i = 0; i < 5001; ++i)
    selected.push_back("web://s" + std::to_string(i));
  const std::string id = new_project(selected);
  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Too many items selected (5001). Maximum allowed is 5000. Please reduce "
                           "your selection before converting.");
  const auto events = app_.take();
  EXPECT_TRUE(payloads(events, "vellumark-error").empty());
  EXPECT_TRUE(payloads(events, "vellumark-complete").empty());
  // The build did not begin: the record keeps its status.
  EXPECT_EQ(store::read_project_metadata(id)->vellumark_status, "not_started");
}

TEST_F(BuildCommands, UnknownProjectIsReportedAsErrorEventAndReply) {
  auto built = call("vellumark_project", {{"projectId", "no-such-project"}});
  ASSERT_FALSE(built);
  const auto errors = payloads(app_.take(), "vellumark-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], built.error());
  EXPECT_TRUE(call("cancel_vellumark", json::object()).value().get<bool>());
}

// The local-file stage's state for items under `folder`, its documents in `individual`.
void prepare_local_stage(BuildState& state, handler::AppHandle& app, const fs::path& individual,
                         const fs::path& folder) {
  kilnar_cancelled().store(false); // a build clears it before this stage
  state.app = &app;
  state.project_id = "p";
  state.individual_dir = individual;
  fs::create_directories(state.individual_dir);
  state.project.selected_paths = {folder.string()};
}

// Docs/<name>.txt under `home`, each "Note <name>.", queued for the stage with its name as slug.
void queue_notes(BuildState& state, const testing::TempDir& home,
                 std::initializer_list<const char*> names) {
  for (const char* name : names) {
    home.write(std::string("Docs/") + name + ".txt", std::string("Note ") + name + ".");
    LocalItem item;
    item.path = home.path() / "Docs" / (std::string(name) + ".txt");
    item.key = item.path.string();
    item.slug = name;
    state.to_convert.push_back(item);
  }
  state.total = names.size();
}

// A file that can no longer be read when its turn comes fails alone; the next file converts.
TEST_F(BuildCommands, UnreadableFileFailsAsOneItem) {
  home_.write("Docs/ok.txt", "fine");
  BuildState state;
  prepare_local_stage(state, app_, home_.path() / "individual", home_.path() / "Docs");
  for (const char* name : {"gone.txt", "ok.txt"}) {
    LocalItem item;
    item.path = home_.path() / "Docs" / name;
    item.key = item.path.string();
    state.to_convert.push_back(item);
  }
  state.total = 2;
  ASSERT_TRUE(process_local_files(state));
  EXPECT_EQ(state.failed_items, std::vector<std::string>{state.to_convert[0].key});
  EXPECT_EQ(state.file_metadata_records.size(), 1u);
  EXPECT_EQ(state.file_metadata_records[0].first, state.to_convert[1].key);
  EXPECT_THAT(utils::read_file(state.individual_dir / "gone.md").value(),
              HasSubstr("- Reason: Failed to open file"));
  EXPECT_EQ(payloads(app_.take(), "sv://progress-unsupported").size(), 1u);
}

// A failed item is reported for what failed, whatever words its path holds: the folder's name
// reads like the texts of other failures.
TEST_F(BuildCommands, AFailedItemsReasonIsWhatFailedNotWordsOfItsPath) {
  const fs::path folder = home_.path() / "Docs" / "Unsupported permission typer not found";
  home_.write("Docs/Unsupported permission typer not found/archive.zip", "PK");
  BuildState state;
  prepare_local_stage(state, app_, home_.path() / "individual", folder);
  struct Case {
    const char* name;
    std::string reason; // the start of the reported reason
    convert::ConversionErrorCode code;
  };
  std::vector<Case> cases = {
      {"gone.txt", "Conversion failed: Failed to open file", convert::ConversionErrorCode::Unknown},
      {"archive.zip", "Unsupported file type: unsupported_file_type_in_inhouse_only",
       convert::ConversionErrorCode::UnsupportedFileType},
  };
  // The superuser reads every file.
  if (::geteuid() != 0) {
    const fs::path locked =
        home_.write("Docs/Unsupported permission typer not found/locked.md", "x");
    fs::permissions(locked, fs::perms::none);
    cases.push_back({"locked.md", "Permission denied: ", convert::ConversionErrorCode::Unknown});
  }
  for (const auto& c : cases) {
    LocalItem item;
    item.path = folder / c.name;
    item.key = item.path.string();
    state.to_convert.push_back(item);
  }
  state.total = cases.size();
  ASSERT_TRUE(process_local_files(state));
  const auto reported = payloads(app_.take(), "sv://progress-unsupported");
  ASSERT_EQ(reported.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reported[i]["file_name"], cases[i].name);
    EXPECT_THAT(reported[i]["reason"].get<std::string>(), StartsWith(cases[i].reason));
    EXPECT_EQ(state.manifest_file_status.at(state.to_convert[i].key).error_code, cases[i].code)
        << cases[i].name;
  }
  EXPECT_THAT(logs_containing("[ERROR] Failed to convert file"), ::testing::SizeIs(cases.size()));
  EXPECT_THAT(logs_containing("Dependency error"), ::testing::IsEmpty());
}

// A document that cannot be written ends the stage with the writer's error, after the items
// before it were recorded and before any item after it is.
TEST_F(BuildCommands, DocumentThatCannotBeWrittenEndsTheStage) {
  BuildState state;
  prepare_local_stage(state, app_, home_.path() / "individual", home_.path() / "Docs");
  fs::create_directories(state.individual_dir / "b.md"); // a folder where the document goes
  queue_notes(state, home_, {"a", "b", "c"});
  const auto processed = process_local_files(state);
  ASSERT_FALSE(processed);
  EXPECT_EQ(processed.error(), "Failed to write individual file: Is a directory");
  ASSERT_EQ(state.file_metadata_records.size(), 1u);
  EXPECT_EQ(state.file_metadata_records[0].first, state.to_convert[0].key);
  EXPECT_THAT(utils::read_file(state.individual_dir / "a.md").value(), HasSubstr("Note a."));
  EXPECT_TRUE(state.failed_items.empty());
}

// A document that is gone once it was written is reported, and the other files go on.
TEST_F(BuildCommands, DocumentGoneAfterItsWriteIsReportedAndTheStageGoesOn) {
  kilnar_cancelled().store(false);
  BuildState state;
  state.app = &app_;
  state.project_id = "p";
  state.individual_dir = home_.path() / "individual";
  fs::create_directories(state.individual_dir);
  queue_notes(state, home_, {"a", "b"});
  const fs::path gone = state.individual_dir / "a.md";
  set_document_placed_hook_for_tests([&](const fs::path& document) {
    if (document == gone)
      fs::remove(document);
  });
  const auto processed = process_local_files(state);
  set_document_placed_hook_for_tests({});
  ASSERT_TRUE(processed) << processed.error();
  EXPECT_EQ(logs_containing("[ERROR] [vellumark] Individual file was not created: " + gone.string())
                .size(),
            1u);
  EXPECT_EQ(state.file_metadata_records.size(), 2u);
  EXPECT_THAT(utils::read_file(state.individual_dir / "b.md").value(), HasSubstr("Note b."));
}

TEST(VellumarkProgress, ProcessingPercentTruncatesOverTheRunningPosition) {
  BuildState state;
  state.total = 3;
  std::vector<std::uint64_t> got;
  for (std::size_t n = 0; n <= 3; ++n)
    got.push_back(processing_percent(state, n));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{10, 33, 56, 80}));
  state.total = 0;
  EXPECT_EQ(processing_percent(state, 0), 10u);
}

TEST(VellumarkRouting, RefusalsComeBeforeConversion) {
  testing::TempDir dir;
  const auto txt = dir.write("REPORT.TXT", "words here");
  const auto zip = dir.write("a.zip", "PK");
  const auto bare = dir.write("noext", "x");
  const store::AnonymizationRule rule{"p", "r1", "x", "[X]", false};
  struct Case {
    fs::path path;
    bool anonymize;
    std::vector<store::AnonymizationRule> rules;
    std::string prefix; // empty: converts
    utils::FailureKind kind = utils::FailureKind::Other;
  };
  const std::vector<Case> cases = {
      {txt, false, {}, ""},
      {txt, true, {}, "anonymization_not_supported_in_inhouse_only: \""},
      {txt, false, {rule}, "anonymization_not_supported_in_inhouse_only: \""},
      {zip,
       false,
       {},
       "unsupported_file_type_in_inhouse_only: \"",
       utils::FailureKind::Unsupported},
      {bare,
       false,
       {},
       "unsupported_file_type_in_inhouse_only: \"",
       utils::FailureKind::Unsupported},
  };
  for (const auto& c : cases) {
    const auto before = inhouse_primary_invocations().load();
    auto r =
        convert_local_file_inhouse_primary_core(c.path, "llm_body", std::nullopt, std::nullopt,
                                                c.anonymize, c.rules, std::nullopt, std::nullopt);
    if (c.prefix.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->markdown, "words here");
      EXPECT_EQ(inhouse_primary_invocations().load(), before + 1);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_THAT(r.error().text, StartsWith(c.prefix + c.path.string()));
      EXPECT_EQ(r.error().kind, c.kind) << c.path;
      EXPECT_EQ(inhouse_primary_invocations().load(), before);
    }
  }
}

// Bytes the build read whole go through the content check and the conversion in place of the
// file's; a kind converted apart from the build reads its own file.
TEST(VellumarkRouting, BytesReadByTheBuildAreCheckedAndConverted) {
  testing::TempDir dir;
  const auto txt = dir.write("note.txt", "Words on disk.");
  const auto csv = dir.write("table.csv", "a,b\n1,2\n");
  struct Case {
    fs::path path;
    std::string content;
    std::string markdown; // empty: fails
  };
  const std::vector<Case> cases = {
      {txt, "  Words read once.\n", "Words read once."},
      {txt, "PK\x03\x04 zipped", ""},
      {txt, std::string(64, '\0'), ""},
      {csv, "x,y\n", "| a | b |\n| --- | --- |\n| 1 | 2 |"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converts_from_bytes(c.path), c.path == txt);
    LocalConversionRequest request;
    request.path = c.path;
    const auto r = convert_local_file_inhouse_primary(request, c.content);
    if (c.markdown.empty()) {
      EXPECT_FALSE(r) << c.path;
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->markdown, c.markdown) << c.path;
    }
  }
}

// With both switches on, the local model's summary follows the converted text after the marker
// the export looks for; with either off the text is the converter's alone.
TEST(VellumarkRouting, ASummaryIsAppendedAfterItsMarker) {
  testing::TestHttpServer ollama;
  ollama.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  ollama.server().Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"response":"  A plan for the field study.  ","done":true})",
                    "application/json");
  });
  ollama.start();
  convert::ScopedOllamaBaseUrl base(ollama.base());
  testing::TempDir dir;
  LocalConversionRequest request;
  request.path = dir.write("plan.txt", "Field study plan.");
  const std::vector<std::pair<std::pair<bool, bool>, std::string>> cases = {
      {{true, true}, "Field study plan.\n\n---\n\n**AI Summary**\n\nA plan for the field study."},
      {{false, true}, "Field study plan."},
      {{true, false}, "Field study plan."},
  };
  for (const auto& [switches, markdown] : cases) {
    request.enable_summaries = switches.first;
    request.use_local_ai = switches.second;
    const auto r = convert_local_file_inhouse_primary(request);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->markdown, markdown) << switches.first << switches.second;
  }
}

TEST(VellumarkPostprocess, SwitchValues) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {" TRUE ", true}, {"enabled", true}, {"1", true},
      {"0", false},         {"off", false},   {"", false},       {"maybe", false}};
  for (const auto& [value, on] : cases)
    EXPECT_EQ(parse_postprocess_switch(value), on) << value.value_or("<unset>");
}

TEST(VellumarkDedupe, OnePhysicalFileSurvivesAndTheResultIsSortedByKey) {
  testing::TempDir dir;
  const auto real = dir.write("a/x.md", "x");
  fs::create_directories(dir.path() / "b");
  fs::create_symlink(real, dir.path() / "b/link.md");
  const std::string a = real.string();
  const std::string link = (dir.path() / "b/link.md").string();
  const auto kept = dedupe_local_file_paths_for_pack(
      {{"web://s1", "w"}, {link, "via link"}, {"file://" + a, "file form"}, {a, "plain"}});
  // Equal times: the byte-wise smallest key wins among the three forms of the one file.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first, a < link ? a : link);
  EXPECT_EQ(kept[1].first, "web://s1");
  EXPECT_EQ(canonical_uri_for_local_pack_dedup("file://" + a), "file://" + a);
  EXPECT_FALSE(canonical_uri_for_local_pack_dedup("calibre://fp/1"));
  EXPECT_FALSE(canonical_uri_for_local_pack_dedup(dir.path().string() + "/missing.md"));
}

TEST(VellumarkRecords, SelectionSplitsIntoItsFourKinds) {
  const auto split = split_selection(
      {"", "/a", "file:///a", "notes/x.md", "gmail://acct/msg", "email-thread://google/acct/t1",
       "cloud://google/acct/f1", "web://s1", "calibre://fp/12", "epub://fp/3",
       "email-thread://microsoft/acct/c1", "email-thread://google/", "web://"});
  EXPECT_THAT(split.local, ElementsAre("", "/a", "file:///a", "notes/x.md"));
  EXPECT_THAT(split.google_mail, ElementsAre("gmail://acct/msg", "email-thread://google/acct/t1"));
  EXPECT_THAT(split.cloud, ElementsAre("cloud://google/acct/f1"));
  EXPECT_THAT(split.knowledge, ElementsAre("web://s1", "calibre://fp/12", "epub://fp/3", "web://"));
}

class VellumarkSections : public testing::HomeTest {};

TEST_F(VellumarkSections, ResultWithoutSectionsKeepsEarlierRows) {
  store::store_testing::seed_project("p1");
  auto created = store::get_or_create_default_author("p1");
  ASSERT_TRUE(created) << created.error();
  convert::ConvertArgs args{"llm_body", "f1", *created, 1, std::nullopt};
  auto first = convert::success_result("one two three", args);
  ASSERT_EQ(first.sections.size(), 1u);
  first.redactions.push_back({"secret", "[X]", "r1", 0});
  store_item_sections("p1", *created, "f1", first, 1);
  EXPECT_EQ(store::list_sections_for_project("p1")->size(), 1u);

  convert::ConvertFileResult empty;
  store_item_sections("p1", *created, "f1", empty, 2);
  auto rows = store::list_sections_for_project("p1");
  ASSERT_EQ(rows->size(), 1u);

  auto second = convert::success_result("four five", args);
  store_item_sections("p1", *created, "f1", second, 2);
  rows = store::list_sections_for_project("p1");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].section_hash, second.sections[0].section_hash);
}

// The clock of the builds whose outputs are compared byte for byte.
utils::TimePoint build_clock_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 3 / 14} + hours{9} + minutes{26};
}

// Unchanged files are combined from the documents the checking step already read: a small one
// it read whole and one larger than the part it reads first give what the first build gave.
// Deflated bytes of `copies` times `unit`, compressed piece by piece so the whole never exists.
std::string deflate_repeated(std::string_view unit, std::size_t copies, std::uint32_t& crc) {
  std::string block;
  while (block.size() < (1u << 20) && copies > 0) {
    block += unit;
    --copies;
  }
  const std::size_t per_block = block.size() / unit.size();
  testing::DeflateStream z(Z_BEST_SPEED);
  z.feed(block);
  for (; copies >= per_block; copies -= per_block)
    z.feed(block);
  z.feed(block.substr(0, copies * unit.size()), Z_FINISH);
  crc = z.crc;
  return std::move(z.out);
}

// A ZIP bomb and a sheet of a million rows beside an ordinary file: the bomb fails alone with its
// reason, the sheet gives a bounded document, and the ordinary file converts.
TEST_F(BuildCommands, HostileFilesFailOrStayBoundedAlone) {
  const fs::path docs = home_.path() / "Hostile";
  home_.write("Hostile/ok.txt", "An ordinary note.\n");
  {
    // A document part of 400 MiB of empty paragraphs, in a few MiB of archive.
    std::uint32_t crc = 0;
    const std::size_t copies = (400u << 20) / 6;
    std::string bomb = deflate_repeated("<w:p/>", copies, crc);
    testing::ZipWriter zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add_compressed("word/document.xml", testing::ZipWriter::Method::Deflate, std::move(bomb),
                       crc, static_cast<std::uint32_t>(copies * 6));
    home_.write("Hostile/bomb.docx", zip.finish());
  }
  std::string text;
  while (text.size() < 100)
    text += "a long line of text that each row shows ";
  {
    // A million rows that each show a long shared string: the sheet is cut long before its end.
    const std::string one_row = "<row><c t=\"s\"><v>0</v></c><c><v>7</v></c></row>";

    std::string rows;
    rows.reserve(one_row.size() * 1000000);
    for (int r = 0; r < 1000000; ++r)
      rows += one_row;
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    testing::ZipWriter zip;
    zip.add("_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                           "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                               rel +
                               "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    zip.add("xl/workbook.xml", "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel +
                                   "\"><sheets><sheet name=\"Rows\" sheetId=\"1\" r:id=\"rId1\"/>"
                                   "</sheets></workbook>");
    zip.add("xl/_rels/workbook.xml.rels",
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" Type=\"" +
                rel +
                "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                "Type=\"" +
                rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
    zip.add("xl/sharedStrings.xml", "<sst xmlns=\"" + ns + "\"><si><t>" + text + "</t></si></sst>");
    zip.add("xl/worksheets/sheet1.xml",
            "<worksheet xmlns=\"" + ns + "\"><sheetData>" + rows + "</sheetData></worksheet>");
    home_.write("Hostile/rows.xlsx", zip.finish());
  }
  const std::string id = new_project({docs.string()});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  EXPECT_EQ(payloads(app_.take(), "vellumark-complete").size(), 1u);
  EXPECT_THAT(utils::read_file(pack_folder(id) / "individual" / "bomb.md").value(),
              HasSubstr("inflates past the size limit of one part"));
  const auto sheet = utils::read_file(pack_folder(id) / "individual" / "rows.md");
  ASSERT_TRUE(sheet);
  EXPECT_LT(sheet->size(), 20u << 20);
  if (!testing::kUnderSanitizerAllocator) {
    // The sheet is cut within the default memory budget (see
    // kBudgetOutcomesNeedTheOrdinaryAllocator).
    EXPECT_THAT(*sheet, HasSubstr("| " + std::string(utils::trim(text)) + " | 7 |"));
    EXPECT_THAT(*sheet, HasSubstr("*The rest of this sheet is left out"));
  }
  // The combined files document, whole or in parts, still holds the ordinary file.
  bool ordinary_combined = false;
  for (const auto& e : fs::directory_iterator(pack_folder(id) / "combined")) {
    if (e.path().filename().string().starts_with("files"))
      ordinary_combined |= utils::read_file(e.path()).value().contains("An ordinary note.");
  }
  EXPECT_TRUE(ordinary_combined);
}

TEST_F(BuildCommands, NoChangeRebuildCombinesTheSameDocuments) {
  utils::ScopedFixedClock clock(build_clock_time());
  const fs::path docs = home_.path() / "Notes";
  home_.write("Notes/small.txt", "A short note.\n");
  std::string large;
  for (int i = 0; large.size() < 200 * 1024; ++i)
    large += "Line " + std::to_string(i) + " of a long note that runs past the first read.\n";
  home_.write("Notes/large.txt", large);
  const std::string id = new_project({docs.string()});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  const fs::path files_md = pack_folder(id) / "combined" / "files.md";
  const auto first = utils::read_file(files_md);
  ASSERT_TRUE(first);
  ASSERT_THAT(*first, HasSubstr("A short note."));
  ASSERT_THAT(*first, HasSubstr("Line 3000 of a long note"));
  app_.take();

  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  EXPECT_EQ(payloads(app_.take(), "sv://progress-file").size(), 1u); // nothing converted
  EXPECT_EQ(utils::read_file(files_md), first);
}

// The combined outputs of a small folder of text files, end to end through the command: the
// files document, the navigation file, the knowledge index and both manifests, with the clock and
// the files' times fixed. Values that differ from run to run (the temporary home, the project id,
// identifiers derived from it) are replaced by names before the comparison.
TEST_F(BuildCommands, CombinedOutputsOfAFolderOfTextFilesMatchGoldenFiles) {
  using namespace std::chrono;
  const utils::TimePoint fixed = build_clock_time();
  utils::ScopedFixedClock clock(fixed);
  const fs::path docs = home_.path() / "Notes";
  home_.write("Notes/alpha.txt", "Alpha is the first note of the folder.\n");
  home_.write("Notes/beta.md", "# Beta\n\nThe second note, with a heading.\n");
  home_.write("Notes/deep/gamma.txt", "Gamma sits one folder down.\n");
  for (const char* f : {"alpha.txt", "beta.md", "deep/gamma.txt"})
    fs::last_write_time(docs / f, fs::file_time_type::clock::from_sys(fixed - hours{1}));
  const std::string id = new_project({docs.string()});
  ASSERT_TRUE(call("update_project",
                   {{"projectId", id}, {"updates", {{"convert_markdown_sources", true}}}}));

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  app_.take();

  const fs::path pack = pack_folder(id);
  auto project = store::read_project_metadata(id);
  ASSERT_TRUE(project);
  ASSERT_TRUE(project->combined_outputs_info);
  ASSERT_EQ(project->combined_outputs_info->files.size(), 1u);
  EXPECT_TRUE(project->combined_outputs_info->email.empty());

  // The navigation names every document once, under the identifiers declared in files.md.
  const auto files_md = utils::read_file(pack / "combined" / "files.md");
  ASSERT_TRUE(files_md);
  const auto nav = json::parse(
      utils::read_file(pack / "combined" / "vellumark_pack_navigation.json").value_or("{}"));
  ASSERT_TRUE(nav.contains("entries")) << nav.dump();
  ASSERT_EQ(nav["entries"].size(), 3u);
  for (const auto& entry : nav["entries"]) {
    const std::string ctx = entry["ctx_id"];
    EXPECT_THAT(*files_md, HasSubstr("[id: " + ctx + "]")) << ctx;
  }

  const auto author = store::get_or_create_default_author(id);
  ASSERT_TRUE(author);
  const auto normalise = [&](std::string text) {
    const std::pair<std::string, std::string> names[] = {
        {fs::canonical(home_.path()).string(), "<home>"},
        {home_.path().string(), "<home>"},
        {id, "<project>"},
        {*author, "<author>"},
        {project->internal_folder_name, "<folder>"},
    };
    for (const auto& [from, to] : names)
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to);
    for (const char* f : {"alpha.txt", "beta.md", "deep/gamma.txt"}) {
      const std::string file_id = store::compute_file_id(id, fs::canonical(docs / f).string());
      for (auto at = text.find(file_id); at != std::string::npos; at = text.find(file_id, at))
        text.replace(at, file_id.size(), std::string("<file:") + f + ">");
    }
    return text;
  };
  const std::pair<fs::path, std::string> outputs[] = {
      {pack / "combined" / "files.md", "files.md"},
      {pack / "combined" / "vellumark_pack_navigation.json", "vellumark_pack_navigation.json"},
      {pack / "combined" / "knowledge-index.md", "knowledge-index.md"},
      {pack / "consent-manifest.json", "consent-manifest.json"},
      {pack / "contribution-manifest.json", "contribution-manifest.json"},
  };
  const std::string golden_dir = std::string(VELLUMARK_FIXTURES_DIR) + "/pack_build/";
  const bool update = std::getenv("VELLUMARK_UPDATE_GOLDEN") != nullptr;
  for (const auto& [produced, golden] : outputs) {
    const auto text = utils::read_file(produced);
    ASSERT_TRUE(text) << produced;
    std::string normalised = normalise(*text);
    if (golden == "contribution-manifest.json") {
      // Its lists follow the order of the file identifiers, which depend on the project id.
      auto manifest = json::parse(normalised);
      for (auto& author : manifest["authors"])
        std::sort(author["files"].begin(), author["files"].end());
      std::sort(manifest["sections"].begin(), manifest["sections"].end(),
                [](const json& a, const json& b) { return a["file_id"] < b["file_id"]; });
      normalised = manifest.dump(2) + "\n";
    }
    if (update) {
      ASSERT_TRUE(utils::write_file(golden_dir + golden, normalised));
      continue;
    }
    EXPECT_EQ(normalised, utils::read_file(golden_dir + golden).value_or("")) << golden;
  }
}

} // namespace
} // namespace vellumark::pack
namespace vellumark::pack {
namespace {

// Runs the test tool with HOME at `home` on the given lines and returns its output lines.
std::vector<json> run_invoke(const fs::path& home, const std::string& input) {
  std::vector<json> lines;
  for (const auto& line : testing::run_invoke(home, input))
    lines.push_back(json::parse(line));
  return lines;
}

// A new project made through the test tool: its id, or empty (reported) when none was made.
std::string invoke_create_project(const fs::path& home) {
  const auto created = run_invoke(home, R"({"cmd": "create_project"})"
                                        "\n");
  EXPECT_EQ(created.size(), 1u);
  return created.size() == 1 ? created[0]["value"]["project_id"].get<std::string>() : "";
}

// The test tool's line that makes `folder` the project's whole selection.
json invoke_select(const std::string& id, const fs::path& folder) {
  return {{"cmd", "update_project"},
          {"args", {{"projectId", id}, {"updates", {{"selected_paths", {folder.string()}}}}}}};
}

// The page's view of change detection, through the test tool: a first build converts every
// supported file, a second converts nothing, and touching one file converts only it again.
TEST(VellumarkInvoke, RebuildsConvertOnlyWhatChanged) {
  testing::TempDir home;
  const std::string id = invoke_create_project(home.path());
  ASSERT_FALSE(id.empty());
  home.write("Mixed/notes.txt", "Plain notes.");
  home.write("Mixed/table.csv", "a,b\n1,2\n");
  home.write("Mixed/page.html", "<html><body><p>A page.</p></body></html>");
  home.write("Mixed/feed.xml", "<rss><channel><title>Feed</title></channel></rss>");
  home.write("Mixed/binary.exe", "MZ");
  const json select = invoke_select(id, home.path() / "Mixed");
  const std::string build =
      json({{"cmd", "vellumark_project"}, {"args", {{"projectId", id}}}}).dump() + "\n";
  // The files converted by one run of the tool, from its file events.
  const auto converted = [&](const std::vector<json>& lines) {
    std::vector<std::string> names;
    bool replied = false;
    for (const auto& l : lines) {
      if (l.value("event", "") == "sv://progress-file" && l["payload"].contains("file_name"))
        names.push_back(l["payload"]["file_name"]);
      if (l.contains("ok") && l["ok"] == true && l["value"].is_null())
        replied = true;
    }
    EXPECT_TRUE(replied);
    std::sort(names.begin(), names.end());
    return names;
  };

  auto first = run_invoke(home.path(), select.dump() + "\n" + build);
  EXPECT_THAT(converted(first), ElementsAre("feed.xml", "notes.txt", "page.html", "table.csv"));
  EXPECT_THAT(converted(run_invoke(home.path(), build)), ::testing::IsEmpty());
  home.write("Mixed/notes.txt", "Plain notes, edited.");
  EXPECT_THAT(converted(run_invoke(home.path(), build)), ElementsAre("notes.txt"));
}

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    out[e.path().filename().string()] = utils::read_file(e.path()).value_or("<unreadable>");
  return out;
}

// A cancel while files convert: the reply and the stage say so, no completion is sent, every
// per-item document left is one the page was told about, and the pack of the last good build
// (combined documents, manifests, status) is kept whole, so an export needs no rebuild.
TEST(VellumarkInvoke, ACancelledBuildLeavesOnlyReportedDocumentsAndTheLastPackWhole) {
  testing::TempDir home;
  const std::string id = invoke_create_project(home.path());
  ASSERT_FALSE(id.empty());
  // Enough files that the cancel arrives while they are converted, even on a busy machine.
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i)
    home.write("Docs/f" + std::to_string(i) + ".txt", "text of file " + std::to_string(i));

  const json select = invoke_select(id, home.path() / "Docs");
  const auto build = [&](bool force) {
    return json({{"cmd", "vellumark_project"},
                 {"args", {{"projectId", id}, {"forceFull", force}}},
                 {"async", true}})
        .dump();
  };
  // The opening event and the first file's event: the build is inside its item loop.
  const std::string wait_and_cancel =
      json({{"wait_event", "sv://progress-file"}, {"count", 2}}).dump() + "\n" +
      json({{"cmd", "cancel_vellumark"}}).dump() + "\n";
  const auto load = [&] {
    const auto lines = run_invoke(
        home.path(), json({{"cmd", "load_project"}, {"args", {{"projectId", id}}}}).dump() + "\n");
    EXPECT_EQ(lines.size(), 1u);
    return lines.at(0)["value"];
  };
  const fs::path pack = home.path() / "Documents/Vellumark Library" /
                        load()["internal_folder_name"].get<std::string>();
  const auto expect_cancelled = [](const std::vector<json>& lines) {
    bool cancelled_reply = false, cancelled_stage = false, completed = false;
    std::size_t reported = 0;
    for (const auto& l : lines) {
      if (l.contains("error") && l["error"] == "Conversion cancelled by user")
        cancelled_reply = true;
      const std::string event = l.value("event", "");
      if (event == "sv://progress-stage" && l["payload"]["stage"] == "cancelled") {
        cancelled_stage = true;
        EXPECT_EQ(l["payload"]["message"], "Conversion cancelled by user");
      }
      if (event == "sv://progress-file" && !l["payload"].value("file_path", "").empty())
        ++reported;
      completed = completed || event == "vellumark-complete";
    }
    EXPECT_TRUE(cancelled_reply);
    EXPECT_TRUE(cancelled_stage);
    EXPECT_FALSE(completed);
    return reported;
  };
  const auto individual_names = [&] {
    std::vector<std::string> names;
    for (const auto& [name, text] : folder_files(pack / "individual"))
      names.push_back(name);
    return names;
  };

  // A first build, cancelled: the documents left are those of the files reported.
  const std::size_t reported = expect_cancelled(
      run_invoke(home.path(), select.dump() + "\n" + build(false) + "\n" + wait_and_cancel));
  EXPECT_GE(reported, 1u);
  EXPECT_LT(reported, static_cast<std::size_t>(kFiles));
  const auto first_names = individual_names();
  EXPECT_EQ(first_names.size(), reported);
  for (const auto& name : first_names)
    EXPECT_TRUE(name.ends_with(".md")) << name;
  EXPECT_EQ(load()["vellumark_status"], "not_started");
  EXPECT_FALSE(fs::exists(pack / ".build-staging"));

  // A whole build, then a forced one, cancelled.
  const auto built =
      run_invoke(home.path(),
                 json({{"cmd", "vellumark_project"}, {"args", {{"projectId", id}}}}).dump() + "\n");
  ASSERT_EQ(built.back().value("ok", false), true) << built.back().dump();
  const auto combined = folder_files(pack / "combined");
  ASSERT_TRUE(combined.contains("files_part1.md"));
  const auto manifests = folder_files(pack);
  ASSERT_TRUE(manifests.contains("consent-manifest.json"));
  ASSERT_EQ(individual_names().size(), static_cast<std::size_t>(kFiles));

  expect_cancelled(run_invoke(home.path(), build(true) + "\n" + wait_and_cancel));
  EXPECT_EQ(load()["vellumark_status"], "complete");
  EXPECT_EQ(folder_files(pack / "combined"), combined);
  EXPECT_EQ(folder_files(pack), manifests);
  EXPECT_EQ(individual_names().size(), static_cast<std::size_t>(kFiles));
  EXPECT_FALSE(fs::exists(pack / ".build-staging"));

  // The pack is the one the inputs were built into: the export takes it as it is.
  const auto exported = run_invoke(
      home.path(),
      json({{"cmd", "export_llm_context"}, {"args", {{"projectId", id}}}}).dump() + "\n");
  ASSERT_FALSE(exported.empty());
  EXPECT_EQ(exported.back().value("ok", false), true) << exported.back().dump();
  for (const auto& l : exported)
    EXPECT_NE(l.value("event", ""), "vellumark-complete") << "the export rebuilt the pack";
}

} // namespace
} // namespace vellumark::pack