/*
 * Checks the settings record at three levels: decoding from text or parsed JSON, encoding back to
 * text, and the `settings.json` file under a test home. Decoding starts from a default record and
 * overwrites the keys it finds, so many tests compare against `GlobalSettings{}`. The file tests
 * build on this, since a file that does not decode makes reading and modifying fail alike. The
 * last test runs `modify_settings` from several threads on one file.
 */
#include "store/settings.hpp"

#include "support/home_fixture.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vellumark::store {
namespace {

// Comparing with `GlobalSettings{}` shows that nothing is required in the text; the literal checks
// after it pin the default values themselves, which the comparison alone would let change
// unnoticed.
TEST(SettingsDecoding, EmptyObjectIsTheDefaultRecord) {
  const auto s = utils::json::decode_text<GlobalSettings>("{}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, GlobalSettings{});
  EXPECT_FALSE(s->last_project_id);
  EXPECT_EQ(s->theme, "system");
  EXPECT_EQ(s->default_local_ai, "ollama");
  EXPECT_TRUE(s->consent.include_metadata);
  EXPECT_FALSE(s->consent.include_notice);
  EXPECT_TRUE(s->consent.defaults.attribution_required);
  EXPECT_EQ(s->consent.defaults.derivative_use_conditions,
            "no redistribution or model training without consent");
  EXPECT_EQ(s->consent.notice_template,
            "**Consent & Attribution Notice**\nThis content is derived from private, user-owned "
            "materials.\nOriginal authorship is retained where known.\nThe owner of this content "
            "does not consent to its use in training machine learning models or derivative "
            "systems without explicit permission.");
}

// Defaults apply at each depth: giving `owner_name` leaves `include_metadata` at true, and giving
// `training_allowed` leaves `attribution_required` at true. Keys are case-sensitive, so `Theme` is
// skipped as unknown and `theme` stays `system`. Null is accepted here because `last_project_id`
// and `client_id` are optional. An empty object for `email` is a present policy full of defaults,
// unlike `files` and `web`, which are not mentioned and stay absent.
TEST(SettingsDecoding, PartialNestedRecordsKeepTheirOtherDefaults) {
  const auto s = utils::json::decode_text<GlobalSettings>(
      R"({"Theme":"dark","unknown":{"a":[1,{"b":null}]},"last_project_id":null,)"
      R"("google_oauth":{"client_id":null},)"
      R"("consent":{"owner_name":"Ann","defaults":{"training_allowed":true},)"
      R"("overrides":{"email":{}}}})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->theme, "system");
  EXPECT_FALSE(s->google_oauth.client_id);
  EXPECT_EQ(s->consent.owner_name, "Ann");
  EXPECT_TRUE(s->consent.include_metadata);
  EXPECT_TRUE(s->consent.defaults.training_allowed);
  EXPECT_TRUE(s->consent.defaults.attribution_required);
  ASSERT_TRUE(s->consent.overrides.email);
  EXPECT_EQ(*s->consent.overrides.email, ConsentPolicy{});
  EXPECT_FALSE(s->consent.overrides.files);
  EXPECT_FALSE(s->consent.overrides.web);
}

TEST(SettingsDecoding, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the last character read. In `{"theme":null}` the value fills
  // columns 10 to 13, so the error says 13; for the repeated key it is 20, the closing quote of
  // the second `theme`. Null is refused for strings, booleans and nested records that are not
  // optional, and neither `"true"` nor `1` is converted to a boolean.
  const std::vector<Case> cases = {
      {R"({"theme":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"theme":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"theme":"a","theme":"b"})", "duplicate field `theme` at line 1 column 20"},
      {R"({"consent":null})",
       "invalid type: null, expected struct ConsentSettings at line 1 column 15"},
      {R"({"google_oauth":null})",
       "invalid type: null, expected struct GoogleOAuthSettings at line 1 column 20"},
      {R"({"use_local_ai_automatically":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 36"},
      {R"({"use_local_ai_automatically":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 31"},
      {R"({"consent":{"defaults":{"attribution_required":null}}})",
       "invalid type: null, expected a boolean at line 1 column 51"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", ""},
      {R"([])", "invalid type: sequence, expected struct GlobalSettings at line 1 column 2"},
  };
  for (const auto& c : cases) {
    const auto s = utils::json::decode_text<GlobalSettings>(c.text);
    ASSERT_FALSE(s) << c.text;
    // An empty expected text means that only the failure is checked, not its wording; the input
    // that starts with a byte order mark uses this.
    if (!c.error.empty()) {
      EXPECT_EQ(s.error(), c.error) << c.text;
    }
  }
  // Whitespace after the closing brace is not counted as trailing characters.
  EXPECT_TRUE(utils::json::decode_text<GlobalSettings>("{}\n \r\t"));
}

// A parsed value no longer knows where it stood in the text, so the same kind of mistake is
// reported without the line and column suffix.
TEST(SettingsDecoding, ParsedValuesDecodeWithoutPositions) {
  const auto s =
      utils::json::decode_value<GlobalSettings>(utils::json::Json::parse(R"({"theme":true})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid type: boolean `true`, expected a string");
}

// Absent optional values are written as null instead of being left out, so the text lists the full
// set of keys in a fixed order. The owner name holds a quote and a control character to prove that
// escaping survives the round trip, and only `books` is set so that null and filled overrides
// stand side by side.
TEST(SettingsEncoding, BothLayoutsListEveryKeyAndReadBack) {
  GlobalSettings s;
  s.consent.overrides.books = ConsentPolicy{};
  s.consent.owner_name = "Quote \" and \x01";
  const std::string compact = to_json(s).dump();
  EXPECT_TRUE(compact.starts_with(R"({"last_project_id":null,"use_local_ai_automatically":false,)"
                                  R"("theme":"system",)"));
  EXPECT_TRUE(compact.ends_with(R"("google_oauth":{"client_id":null,"redirect_base":null},)"
                                R"("shortcuts_migrated_from_projects":false})"));
  EXPECT_NE(compact.find(R"("owner_name":"Quote \" and \u0001")"), std::string::npos);
  EXPECT_NE(compact.find(R"("overrides":{"files":null,"email":null,"books":{"training_allowed")"),
            std::string::npos);
  const std::string indented = to_json(s).dump(2);
  EXPECT_TRUE(indented.starts_with("{\n  \"last_project_id\": null,\n"));
  EXPECT_NE(indented.find("\n  \"consent\": {\n    \"version\": \"1.0\","), std::string::npos);
  EXPECT_TRUE(indented.ends_with("\n  \"shortcuts_migrated_from_projects\": false\n}"));
  // Indentation must make no difference to the decoder, so each layout has to give back an equal
  // record.
  for (const auto& text : {compact, indented}) {
    const auto back = utils::json::decode_text<GlobalSettings>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
}

// Names the settings file inside the fixture's support folder without creating either, so tests
// that place their own text there make the folder first.
class SettingsFile : public testing::HomeTest {
protected:
  std::filesystem::path file() const { return support() / "settings.json"; }
};

// Reading has no side effects: a missing file is not an error, and even the support folder is
// still absent afterwards.
TEST_F(SettingsFile, MissingFileReadsAsDefaultsAndCreatesNothing) {
  const auto s = read_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, GlobalSettings{});
  EXPECT_FALSE(std::filesystem::exists(support()));
}

TEST_F(SettingsFile, WritesKeepThePreviousFileAsBackup) {
  GlobalSettings first;
  first.theme = "dark";
  ASSERT_TRUE(write_settings(first));
  // The first write has no earlier file to keep, so there is no backup, and no temporary file may
  // remain once the write has returned.
  EXPECT_FALSE(std::filesystem::exists(support() / "settings.json.bak"));
  EXPECT_FALSE(std::filesystem::exists(support() / "settings.json.tmp"));
  EXPECT_EQ(*utils::read_file(file()), to_json(first).dump(2));

  GlobalSettings second;
  second.last_project_id = "abc";
  ASSERT_TRUE(write_settings(second));
  // The backup holds the exact bytes of the write before, while the main file already has the
  // second record.
  EXPECT_EQ(*utils::read_file(support() / "settings.json.bak"), to_json(first).dump(2));
  EXPECT_EQ(*read_settings(), second);
}

// The record has no place for keys it does not know, so reading forgets `future_key` and writing
// the record back removes it from the file.
TEST_F(SettingsFile, UnknownKeysAreDroppedByTheNextWrite) {
  std::filesystem::create_directories(support());
  ASSERT_TRUE(utils::write_file(file(), R"({"theme":"light","future_key":[1,2]})"));
  auto s = read_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->theme, "light");
  ASSERT_TRUE(write_settings(*s));
  EXPECT_EQ(utils::read_file(file())->find("future_key"), std::string::npos);
}

TEST_F(SettingsFile, UndecodableFileIsAnErrorAndIsNotReplaced) {
  std::filesystem::create_directories(support());
  ASSERT_TRUE(utils::write_file(file(), R"({"theme":7})"));
  const auto s = read_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "Failed to parse settings JSON: invalid type: integer `7`, expected a string at line 1 "
            "column 10");
  // The callback reports a change, yet nothing is written, because the read that comes before it
  // has already failed.
  const auto m = modify_settings([](GlobalSettings&) { return true; });
  ASSERT_FALSE(m);
  EXPECT_EQ(*utils::read_file(file()), R"({"theme":7})");
}

// The byte 0xFF cannot occur in UTF-8. The encoding is checked before parsing, so the message
// speaks of reading the file and gives no position.
TEST_F(SettingsFile, TextThatIsNotUtf8CannotBeRead) {
  std::filesystem::create_directories(support());
  ASSERT_TRUE(utils::write_file(file(), "{\"theme\":\"\xFF\"}"));
  EXPECT_EQ(read_settings().error(), "Failed to read settings file: the file is not valid UTF-8");
}

// Without `HOME` there is no place for the file, and both reading and writing return the error
// instead of falling back to another folder.
TEST_F(SettingsFile, MissingHomeIsReported) {
  ::unsetenv("HOME");
  EXPECT_EQ(read_settings().error(), "HOME environment variable not set");
  EXPECT_EQ(write_settings(GlobalSettings{}).error(), "HOME environment variable not set");
}

// Read-modify-write steps from several threads must not lose one another's changes.
TEST_F(SettingsFile, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  ASSERT_TRUE(write_settings(GlobalSettings{}));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        // Appending makes a lost update visible: if two threads read the same text and both wrote
        // it back, one `x` would be missing at the end.
        const auto r = modify_settings([](GlobalSettings& s) {
          s.theme += "x";
          return true;
        });
        EXPECT_TRUE(r) << r.error();
      }
    });
  }
  // All threads must be joined before the file is read, otherwise the count could be taken while
  // writes are still under way.
  for (auto& t : threads)
    t.join();
  const auto s = read_settings();
  ASSERT_TRUE(s);
  // Six threads of 15 rounds must leave exactly 90 letters after `system`, in whichever order the
  // threads ran.
  EXPECT_EQ(s->theme, "system" + std::string(kThreads * kRounds, 'x'));
}

} // namespace
} // namespace vellumark::store
