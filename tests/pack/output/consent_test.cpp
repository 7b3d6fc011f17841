/*
 * Checks the text that records consent for exported documents: the YAML block, the generated
 * header, the documents composed from them and the JSON manifest. A policy chosen by source type
 * supplies the consent values of a block or a manifest entry, and the compose functions then put
 * the block, header, body and notice in a fixed order. Most results are compared as exact text, so
 * tests that compare a generation time first install a ScopedFixedClock, which has to stay alive
 * during those calls.
 */
#include "pack/output/consent.hpp"

#include "support/temp_dir.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The instant is 2023-11-14 22:13:20 UTC plus 250 million nanoseconds. The fraction shows up as
// .250 in the YAML timestamps and is absent from the header's time, which stops at seconds.
utils::TimePoint fixed_time() {
  return utils::from_unix_seconds(1700000000, 250000000);
}

// Tab, newline, carriage return, double quote and backslash are escaped. Everything else passes
// through unchanged, including UTF-8 bytes and the control byte 0x01; a colon or hash needs no
// escape inside the quotes.
TEST(Consent, YamlQuoteEscapesFiveCharacters) {
  EXPECT_EQ(yaml_quote(""), "\"\"");
  EXPECT_EQ(yaml_quote("a\tb\nc\rd\"e\\f"), "\"a\\tb\\nc\\rd\\\"e\\\\f\"");
  EXPECT_EQ(yaml_quote("caf\xC3\xA9 \x01: #x"), "\"caf\xC3\xA9 \x01: #x\"");
}

TEST(Consent, PolicyOverridesReplaceDefaultsWhole) {
  store::ConsentSettings s;
  store::ConsentPolicy email;
  email.training_allowed = true;
  email.training_scope = "research";
  s.overrides.email = email;
  // The whole override comes back, including the fields left at their initial values, so nothing
  // is merged in from the defaults.
  EXPECT_EQ(consent_policy_for_source(s, "email"), email);
  // Source types match by exact case, so "Email" misses the override. A known type without an
  // override and an unknown type both end at the defaults as well.
  EXPECT_EQ(consent_policy_for_source(s, "Email"), s.defaults);
  EXPECT_EQ(consent_policy_for_source(s, "file"), s.defaults);
  EXPECT_EQ(consent_policy_for_source(s, "other"), s.defaults);
}

TEST(Consent, BlockLayout) {
  utils::ScopedFixedClock clock(fixed_time());
  store::ConsentSettings s;
  // The values in order are training allowed, its scope, derivative use allowed, its conditions,
  // attribution required and commercial use allowed. All six appear in the consent section
  // expected below, under the source type "file".
  s.overrides.files = store::ConsentPolicy{true, "all", true, "none", false, true};
  const std::vector<fs::path> anchors = {"/Users/a/Docs"};
  const auto block = build_consent_yaml_block(
      s, "p-1", "file", "Title \"x\"\nsecond", "file:///Users/a/Docs/r/x.pdf", std::nullopt,
      "unknown", std::string("2023-11-14T22:13:20+00:00"), &anchors);
  // The whole block is compared because indentation, blank lines and key order are part of the
  // format. The newline in the title is escaped, so the title stays on one YAML line.
  EXPECT_EQ(block, "---\n"
                   "vellumark:\n"
                   "  version: \"1.0\"\n"
                   "\n"
                   "  source:\n"
                   "    type: \"file\"\n"
                   "    title: \"Title \\\"x\\\"\\nsecond\"\n"
                   "    uri: \"r/x.pdf\"\n"
                   "\n"
                   "  authorship:\n"
                   "    original_author: \"Unknown\"\n"
                   "    original_author_role: \"unknown\"\n"
                   "    context_prepared_by: \"Vellumark\"\n"
                   "\n"
                   "  ownership:\n"
                   "    owner: \"user\"\n"
                   "    owner_name: \"User\"\n"
                   "    ownership_basis: \"personal_archive\"\n"
                   "\n"
                   "  consent:\n"
                   "    training:\n"
                   "      allowed: true\n"
                   "      scope: \"all\"\n"
                   "    derivative_use:\n"
                   "      allowed: true\n"
                   "      conditions: \"none\"\n"
                   "    attribution_required: false\n"
                   "    commercial_use_allowed: true\n"
                   "\n"
                   "  generated:\n"
                   "    tool: \"Vellumark\"\n"
                   "    generated_at: \"2023-11-14T22:13:20.250+00:00\"\n"
                   "    project_id: \"p-1\"\n"
                   "    source_modified: \"2023-11-14T22:13:20+00:00\"\n"
                   "---\n"
                   "\n");
  // Without anchors the URI is written as given; without a modification time the line goes.
  const auto plain = build_consent_yaml_block(s, "p-1", "web", "", "file:///x/y.txt", std::nullopt,
                                              "unknown", std::nullopt, nullptr);
  EXPECT_NE(plain.find("    uri: \"file:///x/y.txt\"\n"), std::string::npos);
  EXPECT_NE(plain.find("    title: \"\"\n"), std::string::npos);
  EXPECT_EQ(plain.find("source_modified"), std::string::npos);
  // With source_modified left out, project_id is the last key, and the closing rule still follows
  // it directly with a blank line after it.
  EXPECT_TRUE(plain.ends_with("    project_id: \"p-1\"\n---\n\n"));
}

TEST(Consent, AuthorAndVersionFallbacks) {
  struct Case {
    std::optional<std::string> author;
    std::string fallback, version;
    std::string want_author, want_version;
  };
  // A missing or blank author takes the owner's name only when the fallback is exactly "owner";
  // any other fallback here, "Owner" included, gives "Unknown". A given author is trimmed and wins
  // over the fallback. A blank version becomes "1.0", but " 2.0 " keeps its spaces, since only the
  // blank test ignores them.
  const std::vector<Case> cases = {
      {std::nullopt, "owner", "1.0", "Ann", "1.0"},
      {std::nullopt, "Owner", "1.0", "Unknown", "1.0"},
      {std::string("   "), "owner", "1.0", "Ann", "1.0"},
      {std::string("  Jane Doe "), "owner", "1.0", "Jane Doe", "1.0"},
      {std::nullopt, "unknown", " \t", "Unknown", "1.0"},
      {std::nullopt, "unknown", " 2.0 ", "Unknown", " 2.0 "},
  };
  for (const auto& c : cases) {
    store::ConsentSettings s;
    s.owner_name = "Ann";
    s.authorship_fallback = c.fallback;
    s.version = c.version;
    const auto block = build_consent_yaml_block(s, "p", "book", "t", "calibre://f/1", c.author,
                                                "author", std::nullopt, nullptr);
    // The colon and space in the search text keep it from matching the original_author_role line.
    EXPECT_NE(block.find("original_author: " + yaml_quote(c.want_author) + "\n"), std::string::npos)
        << c.want_author;
    EXPECT_NE(block.find("  version: " + yaml_quote(c.want_version) + "\n"), std::string::npos);
  }
}

TEST(Consent, EpubAuthors) {
  // The blank line does not end the author list, but the language key does, so "Not Listed" is not
  // taken as an author. Items may be in double or single quotes, and both kinds are stripped.
  const std::string front = "---\ntitle: \"Book\"\nauthors:\n  - \"Jane Doe\"\n\n  - 'Ann Roe'\n"
                            "language: en\n  - Not Listed\n---\n\nBody\n";
  EXPECT_EQ(extract_epub_author_for_consent("/b/x.epub", front), "Jane Doe, Ann Roe");
  // The extension is compared without regard to case, and it must be the last one: x.epub.md is
  // not treated as an EPUB even with the same front matter.
  EXPECT_EQ(extract_epub_author_for_consent("/b/x.EPUB", front), "Jane Doe, Ann Roe");
  EXPECT_EQ(extract_epub_author_for_consent("/b/x.epub.md", front), std::nullopt);

  // Without front matter the author comes from a bold label in the text, and the value ends where
  // the next bold label starts.
  const std::string line = "**Author:** Jane Doe **Language:** en";
  EXPECT_EQ(extract_epub_author_for_consent("/b/x.epub", "# T\r\n" + line + "\r\n"), "Jane Doe");
  std::string late;
  // Forty filler lines make the author line the 41st, which is beyond the part of the text that is
  // searched.
  for (int i = 0; i < 40; ++i) {
    late += "line\n";
  }
  EXPECT_EQ(extract_epub_author_for_consent("/b/x.epub", late + line + "\n"), std::nullopt);
  // An empty author value does not stop the search, so the second line supplies "Ann".
  EXPECT_EQ(extract_epub_author_for_consent("/b/x.epub",
                                            "**Author:**  **Language:** en\n**Author:** Ann\n"),
            "Ann");
  // An authors key without items gives no author at all rather than an empty string, so the
  // caller's fallback can apply.
  EXPECT_EQ(extract_epub_author_for_consent("/b/x.epub", "---\nauthors:\n---\n"), std::nullopt);
}

TEST(Consent, HeaderAndCorpusMarker) {
  utils::ScopedFixedClock clock(fixed_time());
  const auto header = generate_vellumark_header();
  EXPECT_TRUE(header.starts_with("# Vellumark Generated Document\n\n**Prepared by:** Vellumark\n"
                                 "**Generated on:** 2023-11-14 22:13:20\n\n## Legal Notice\n\n"));
  EXPECT_TRUE(header.ends_with("\n\n---\n\n"));
  // Nineteen lines, and no "---" line before the closing rule.
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 19);
  // The closing "\n---\n\n" is six bytes long, so a first match at size minus six proves that no
  // earlier line is a bare rule. Such a line could be read as a front matter delimiter.
  EXPECT_EQ(header.find("\n---\n"), header.size() - 6);
  EXPECT_EQ(corpus_index_yaml_block().size(), 68u);
}

TEST(Consent, CombinedDocumentLayout) {
  utils::ScopedFixedClock clock(fixed_time());
  store::ConsentSettings s;
  s.include_notice = true;
  s.notice_template = "NOTICE";
  const auto doc = compose_combined_document(s, "p1", "emails", CombinedPart{2, 3}, "BODY");
  // The expected block is built under the same fixed clock, so its generated_at value equals the
  // one inside the document. It also shows what is derived from "emails" and part 2 of 3: the
  // source type "email", the title and a URI ending in emails_part2.
  const auto block =
      build_consent_yaml_block(s, "p1", "email", "Combined Output: emails (part 2 of 3)",
                               "vellumark://project/p1/combined/emails_part2", std::nullopt,
                               "unknown", std::nullopt, nullptr);
  // The heading capitalises the kind and names the part. The notice comes last, after a blank
  // line.
  EXPECT_EQ(doc, corpus_index_yaml_block() + block + generate_vellumark_header() +
                     "# Emails (Part 2 of 3)\n\nBODY\n\nNOTICE");
  // Switching metadata off removes the consent block only; the corpus marker and the header stay.
  // A notice template of white space adds nothing even though include_notice is still true, and
  // without a part there is no heading.
  s.include_metadata = false;
  s.notice_template = "  \n";
  EXPECT_EQ(compose_combined_document(s, "p1", "files", std::nullopt, "B"),
            corpus_index_yaml_block() + generate_vellumark_header() + "B");
  // Item documents carry neither corpus marker nor header, so without metadata and notice the body
  // is returned alone.
  EXPECT_EQ(compose_item_document(s, "BLOCK", "B"), "B");
  s.include_metadata = true;
  s.notice_template = "N";
  // The block is joined to the body as it stands, with no separator added, so a block has to bring
  // its own line ending.
  EXPECT_EQ(compose_item_document(s, "BLOCK\n", "B"), "BLOCK\nB\n\nN");
}

TEST(Consent, KnowledgeIndexFrontMatter) {
  utils::ScopedFixedClock clock(fixed_time());
  // The four counts are given in the order books, web sources, files, emails. File names are
  // quoted like other YAML values, so a quote inside a name is escaped.
  EXPECT_EQ(knowledge_index_frontmatter({"a.md", "b \"c\".md"}, {1, 2, 3, 4}),
            "---\nvellumark:\n  role: index\n  scope: project\n  indexes:\n"
            "  - \"a.md\"\n  - \"b \\\"c\\\".md\"\n"
            "  traversal_priority: high\n  counts:\n    books: 1\n    web_sources: 2\n"
            "    files: 3\n    emails: 4\n  generated_on: \"2023-11-14T22:13:20.250+00:00\"\n"
            "---\n\n");
}

TEST(Consent, ManifestListsEachUriOnceInBuildOrder) {
  TempDir dir;
  const auto a = dir.write("a.txt", "x");
  store::ConsentSettings s;
  s.overrides.books = store::ConsentPolicy{true, "books", false, "c", true, false};
  ConsentManifestItems items;
  // The second path does not exist and so cannot be resolved on disk, but it is still listed under
  // the path as given.
  items.converted_local_files = {a, "/missing/b.txt"};
  // This is a.txt again through a "." component. Local paths are resolved before they are
  // compared, so it counts as a duplicate.
  items.unchanged_local_files = {dir.path() / "." / "a.txt"};
  items.email_threads = {"gmail-thread://acc/t"};
  items.cloud_files = {"cloud://google/acc/f"};
  items.web_sources = {"web://w"};
  items.calibre_books = {"calibre://fp/1"};
  // The Calibre URI is already listed above, so only the EPUB one is new. Nine inputs less two
  // duplicates leave the seven documents expected below.
  items.epub_books = {"epub://fp/e", "calibre://fp/1"};
  const auto docs = consent_manifest_documents(s, items);
  ASSERT_EQ(docs.size(), 7u);
  EXPECT_EQ(docs[0].uri, "file://" + fs::canonical(a).string());
  EXPECT_EQ(docs[1].uri, "file:///missing/b.txt");
  EXPECT_EQ(docs[2].source_type, "email");
  EXPECT_EQ(docs[3].source_type, "file");
  EXPECT_EQ(docs[4].source_type, "web");
  // The books override reaches the Calibre entry, which shows that the policy is looked up
  // separately for each kind of source.
  EXPECT_EQ(docs[5].training_scope, "books");
  EXPECT_EQ(docs[6].uri, "epub://fp/e");

  const auto json = consent_manifest_json(s, "p1", {docs[2]});
  ASSERT_TRUE(write_consent_manifest(dir.path(), json));
  // Keys come out in alphabetical order with an indent of two spaces, and the file has no newline
  // after the last brace.
  EXPECT_EQ(*utils::read_file(dir / "consent-manifest.json"),
            R"({
  "default_consent": {
    "attribution_required": true,
    "commercial_use_allowed": false,
    "derivative_use_allowed": false,
    "derivative_use_conditions": "no redistribution or model training without consent",
    "training_allowed": false,
    "training_scope": "none"
  },
  "documents": [
    {
      "attribution_required": true,
      "commercial_use_allowed": false,
      "derivative_use_allowed": false,
      "derivative_use_conditions": "no redistribution or model training without consent",
      "source_type": "email",
      "training_allowed": false,
      "training_scope": "none",
      "uri": "gmail-thread://acc/t"
    }
  ],
  "owner": "User",
  "project_id": "p1",
  "vellumark_version": "1.0"
})");

  std::vector<std::string> lines;
  utils::set_log_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  // The parent folders do not exist and are not created, so the write returns false and logs one
  // line.
  EXPECT_FALSE(write_consent_manifest(dir / "no" / "such", json));
  utils::set_log_sink_for_tests(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[vellumark] Failed to write consent-manifest.json (\""));
}

// The build's direct writer against the library's document for the same items: each URI once
// across the lists, the kinds' policies, escapes and text that is not UTF-8.
TEST(Consent, ManifestTextIsTheLibrarysIndentedDump) {
  TempDir dir;
  // The paths are resolved up front because the keys carry plain strings, while the library route
  // resolves the paths in items itself. Both then start from the same URIs.
  const std::string a = fs::canonical(dir.write("a \"q\".txt", "x")).string();
  const std::string b = fs::canonical(dir.write("b\xC3\xA9.txt", "x")).string();
  store::ConsentSettings s;
  // 0xFF is never valid in UTF-8, so both routes have to replace it in the same way.
  s.owner_name = "Own\"er\xFF";
  s.defaults.derivative_use_conditions = "tab\there";
  s.overrides.books = store::ConsentPolicy{true, "books", true, "c", false, true};
  s.overrides.web = store::ConsentPolicy{false, "web\n", false, "", true, false};
  const std::vector<std::string> converted = {a, b};
  const std::vector<std::string> unchanged = {a};
  // Duplicates occur inside one list here, and across lists below: the cloud list repeats the file
  // URI of b, and the EPUB list repeats the Calibre book.
  const std::vector<std::string> threads = {"gmail-thread://acc/t", "gmail-thread://acc/t"};
  const std::vector<std::string> cloud = {"cloud://google/acc/f", "file://" + b};
  const std::vector<std::string> webs = {"web://w"};
  const std::vector<std::string> calibre = {"calibre://fp/1"};
  const std::vector<std::string> epubs = {"epub://fp/e", "calibre://fp/1"};

  ConsentManifestItems items;
  items.converted_local_files = {a, b};
  items.unchanged_local_files = {a};
  items.email_threads = threads;
  items.cloud_files = cloud;
  items.web_sources = webs;
  items.calibre_books = calibre;
  items.epub_books = epubs;
  const ConsentManifestKeys keys{converted, unchanged, threads, cloud, webs, calibre, epubs};
  const auto library = [&](const ConsentManifestItems& i) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default strict handler would
    // throw on the owner's name. Passing false for ASCII output keeps valid UTF-8 such as the é in
    // the file name unescaped.
    return consent_manifest_json(s, "p\x01", consent_manifest_documents(s, i))
        .dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  EXPECT_EQ(consent_manifest_text(s, "p\x01", keys), library(items));
  // Empty input is compared too, since an empty documents array is laid out differently from a
  // filled one.
  EXPECT_EQ(consent_manifest_text(s, "p\x01", {}), library({}));
}

} // namespace
} // namespace vellumark::pack
