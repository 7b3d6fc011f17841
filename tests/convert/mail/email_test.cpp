/*
 * Converts email threads to Markdown with YAML front matter, given either as JSON or as typed mail
 * structures. Messages are ordered by date, then written as headers, a heading, the body and
 * attachment lines, with the bodies going through the HTML walk. Subjects and identifiers come
 * from the mail itself, so the front matter is read back with a YAML parser to show that they stay
 * inside their values. The conversion time appears in the output, which is why the tests share a
 * fixed clock.
 */
#include "convert/mail/email.hpp"

#include "utils/fs.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>
#include <libfyaml.h>

#include <map>

namespace vellumark::convert {
namespace {

using nlohmann::json;

// A missing fixture is recorded as a failure and replaced by an empty object, so parsing does not
// throw on top of it.
json fixture(const std::string& name) {
  const auto text = utils::read_file(std::string(VELLUMARK_FIXTURES_DIR) + "/email/" + name);
  EXPECT_TRUE(text) << name;
  return json::parse(text ? *text : "{}");
}

// Records a conversion error and returns an empty string, so callers can compare text directly.
// Tests that expect an error call the converter themselves.
std::string convert(const json& thread) {
  const auto md = convert_email_thread_to_markdown(thread);
  EXPECT_TRUE(md) << md.error();
  return md.value_or("");
}

// The front matter as a YAML reader sees it: keys and their scalar values (sequences as "[...]").
std::map<std::string, std::string> front_matter_keys(const std::string& md) {
  // The search starts after the four characters of the opening line. It finds the break before the
  // closing dashes, and the length end - 3 keeps that one break so the last value still ends its
  // line.
  const auto end = md.find("\n---\n", 4);
  EXPECT_TRUE(md.starts_with("---\n") && end != std::string::npos);
  const std::string yaml = md.substr(4, end - 3);
  std::map<std::string, std::string> keys;
  // Yields null when the text is not valid YAML, in which case the check fails and an empty map is
  // returned.
  fy_document* doc = fy_document_build_from_string(nullptr, yaml.c_str(), yaml.size());
  EXPECT_NE(doc, nullptr) << yaml;
  if (doc == nullptr)
    return keys;
  fy_node* root = fy_document_root(doc);
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter)) {
    size_t klen = 0;
    // The scalar is given as a pointer and a length into the document, so the length must be used
    // to find its end.
    const char* k = fy_node_get_scalar(fy_node_pair_key(pair), &klen);
    fy_node* v = fy_node_pair_value(pair);
    size_t vlen = 0;
    const char* s = fy_node_is_scalar(v) ? fy_node_get_scalar(v, &vlen) : "[...]";
    keys[std::string(k, klen)] = fy_node_is_scalar(v) ? std::string(s, vlen) : std::string(s);
  }
  // The map holds its own copies of the strings, so the document can be released before returning.
  fy_document_destroy(doc);
  return keys;
}

// Fixes the clock for the lifetime of each test. 1700000000 seconds is 2023-11-14 22:13:20 UTC,
// the time expected in converted_on and generated_on.
class EmailThread : public ::testing::Test {
protected:
  utils::ScopedFixedClock clock{utils::from_unix_seconds(1700000000)};
};

TEST_F(EmailThread, GmailThreadFixture) {
  const auto expected =
      utils::read_file(std::string(VELLUMARK_FIXTURES_DIR) + "/email/gmail_thread.md");
  ASSERT_TRUE(expected);
  EXPECT_EQ(convert(fixture("gmail_thread.json")), *expected);
}

TEST_F(EmailThread, SubjectCannotAddFrontMatterKeys) {
  const auto md = convert(fixture("outlook_thread.json"));
  const auto keys = front_matter_keys(md);
  // Comparing the whole map shows two things at once: no key was added by the subject, and none
  // was lost. The words "injected" and "tags" appear inside the title value only.
  const std::map<std::string, std::string> expected = {
      {"title", "Offsite summary: injected tags: [x]"},
      {"source_file", "outlook-thread-AAQkAGI2="},
      {"converted_on", "2023-11-14 22:13:20"},
      {"document_type", "email"},
      {"tags", "[...]"},
      {"summary", "Email thread with 1 message(s)"},
      {"generated_by_vellumark", "true"},
      {"generator", "Vellumark"},
      {"generated_on", "2023-11-14 22:13:20"},
  };
  EXPECT_EQ(keys, expected);
  // Line separators that older YAML readers take as breaks are flattened too.
  const auto separators = convert(json::parse(R"({"messages": [{"subject": "a\u2028b\u0085c"}]})"));
  // U+2028 and U+0085 each become a space, giving "a b c" on a single line.
  EXPECT_NE(separators.find("\ntitle: a b c\n"), std::string::npos) << separators;
  EXPECT_NE(md.find("\n- outlook\n"), std::string::npos);
  // A "from" that is not a string gives no header line; the VML line goes with its break.
  EXPECT_NE(md.find("---\n\nTo: team@example.org\nSubject: Offsite\nsummary: injected\n"),
            std::string::npos)
      << md;
  EXPECT_TRUE(md.ends_with("\n\nOffsite Bring <laptops>. Day one Day _two_\n\nBye")) << md;
}

// Character references are decoded once, by the HTML parser or, for plain text, by the
// converter: a body that spells out "&lt;" shows "&lt;".
TEST_F(EmailThread, CharacterReferencesDecodeOnce) {
  struct Case {
    const char* body;
    const char* shown;
  };
  // In the first case the parser turns "&amp;lt;" into "&lt;", and that must stay as it is; a
  // second decoding would show "<". The fourth has plain "&lt;", which decodes once to "<". Link
  // targets, alt text and list items follow the same rule.
  const Case cases[] = {
      {"<p>Use &amp;lt;br&amp;gt; tags</p>", "Use &lt;br&gt; tags"},
      {"<p>Tom &amp;amp; Jerry</p>", "Tom &amp; Jerry"},
      {"<p>&amp;#65; is A</p>", "&#65; is A"},
      {"<p>&lt;b&gt; &amp; &#65;</p>", "<b> & A"},
      {"<p><b>&amp;quot;bold&amp;quot;</b></p>", "**&quot;bold&quot;**"},
      {"<p><a href=\"http://x/?a=1&amp;amp;b=2\">&amp;lt;link&amp;gt;</a></p>",
       "[&lt;link&gt;](http://x/?a=1&amp;b=2)"},
      {"<p><img alt=\"&amp;lt;logo&amp;gt;\" src=\"cid:1\"></p>", "![&lt;logo&gt;](cid:1)"},
      {"<ul><li>&amp;lt;item&amp;gt;</li></ul>", "- &lt;item&gt;"},
      {"Plain &amp;lt; text", "Plain &lt; text"},
  };
  for (const auto& c : cases) {
    const json thread = {{"messages", json::array({{{"subject", "s"}, {"body", c.body}}})}};
    const std::string md = convert(thread);
    const std::string tail = std::string("# Email: s\n\n") + c.shown;
    // The body comes last in a message without attachments, so the end of the document is enough
    // to check it.
    EXPECT_TRUE(md.ends_with(tail)) << c.body << "\n" << md;
  }
}

// Subjects and thread identifiers come from outside: whatever they hold, the front matter
// reads back with the same keys and the same texts.
TEST_F(EmailThread, FrontMatterValuesReadBack) {
  struct Case {
    const char* subject;
    const char* thread_id;
    const char* title;
  };
  // These values have a meaning in YAML when left unquoted. For example, "gmail-thread-a #b" would
  // lose everything from the space before "#" as a comment, and a title starting with "[draft]"
  // would open a sequence.
  const Case cases[] = {
      {"true", "t1", "true"},
      {"[draft] *urgent*", "a #b", "[draft] *urgent*"},
      {"Re: plan", "x: y", "Re: plan"},
      {"12", "{id}", "12"},
      {"  spaced  ", "id\n---\ntitle: injected", "  spaced  "},
      {"it's \"quoted\" \\ back", "@x", "it's \"quoted\" \\ back"},
      {"tab\there", "&anchor", "tab\there"},
  };
  for (const auto& c : cases) {
    const json thread = {{"thread_id", c.thread_id},
                         {"messages", json::array({{{"subject", c.subject}}})}};
    const auto keys = front_matter_keys(convert(thread));
    // Nine is the number of keys in the full map of the Outlook test above, so an identifier that
    // carries its own "title:" line has not added or replaced one.
    EXPECT_EQ(keys.size(), 9u) << c.subject;
    EXPECT_EQ(keys.at("title"), c.title) << c.subject;
    // Line breaks in the identifier become spaces, as in the title.
    std::string id = c.thread_id;
    // Brings the expected identifier into the converter's form: "id\n---\ntitle: injected" becomes
    // "id --- title: injected".
    for (std::size_t at; (at = id.find('\n')) != std::string::npos;)
      id[at] = ' ';
    // These threads name no provider, and the prefix is then the Gmail one.
    EXPECT_EQ(keys.at("source_file"), "gmail-thread-" + id) << c.thread_id;
  }
}

TEST_F(EmailThread, MessagesArrayIsRequired) {
  // An absent, null or mistyped list and a thread that is not an object all give the same error.
  for (const char* text : {R"({})", R"({"messages": {}})", R"({"messages": null})", R"([])"}) {
    const auto md = convert_email_thread_to_markdown(json::parse(text));
    ASSERT_FALSE(md) << text;
    EXPECT_EQ(md.error(), "missing messages array");
  }
  // An empty list is valid and gives no text, not even front matter. The check inside convert
  // tells this from a failure, which would also return an empty string.
  EXPECT_EQ(convert(json::parse(R"({"messages": []})")), "");
}

TEST_F(EmailThread, DateKeysOrderMessagesStably) {
  struct Case {
    const char* message;
    int64_t key;
  };
  // A date is an integer, or a string of digits with at most one sign; anything else counts as 0.
  // Both large values miss the signed 64-bit range: the first is 2^64 - 1, the second one more
  // than the maximum. A null under the first key still counts as present, so the second key is not
  // consulted.
  const Case cases[] = {
      {R"({"internalDate": 42})", 42},
      {R"({"internalDate": "42"})", 42},
      {R"({"internalDate": "+42"})", 42},
      {R"({"internalDate": "-42"})", -42},
      {R"({"internalDate": 1.5})", 0},
      {R"({"internalDate": " 42"})", 0},
      {R"({"internalDate": "+-4"})", 0},
      {R"({"internalDate": 18446744073709551615})", 0},
      {R"({"internalDate": "9223372036854775808"})", 0},
      {R"({"internalDate": "x", "internal_date": 7})", 0}, // the first key present decides
      {R"({"internalDate": null, "internal_date": 7})", 0},
      {R"({"internal_date": "7"})", 7},
      {R"({"internalDate": true})", 0},
      {R"("not an object")", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_internal_date_ms(json::parse(c.message)), c.key) << c.message;
  }

  // Three messages have key 0 and keep their input order: a1, the bare number 7, then a2. They
  // come before b with 5 and c with 9. The bare number is still a message, shown as "No Subject"
  // and counted in the summary.
  const auto md = convert(json::parse(R"({"messages": [
      {"subject": "b", "internalDate": 5}, {"subject": "a1"}, {"subject": "c", "internalDate": "9"},
      7, {"subject": "a2", "internalDate": "junk"}]})"));
  const auto at = [&](const char* s) { return md.find(s); };
  EXPECT_LT(at("# Email: a1"), at("# Email: No Subject"));
  EXPECT_LT(at("# Email: No Subject"), at("# Email: a2"));
  EXPECT_LT(at("# Email: a2"), at("# Email: b"));
  EXPECT_LT(at("# Email: b"), at("# Email: c"));
  // The title is taken from the first message after sorting, not from the first in the input.
  EXPECT_NE(md.find("title: a1\n"), std::string::npos);
  EXPECT_NE(md.find("summary: Email thread with 5 message(s)\n"), std::string::npos);
}

TEST_F(EmailThread, HeadersSubjectsAndBodies) {
  // The first body is present though empty, so its snippet stays hidden; the second message has no
  // body and shows its snippet, decoded. An empty sender gives no line, while an empty subject
  // keeps its label and heading. The provider "Microsoft" is not taken as Outlook, so the Gmail
  // prefix and tag are used.
  const auto md = convert(json::parse(R"({"provider": "Microsoft", "messages": [
      {"subject": "", "from": "", "cc": "c@x", "body": "", "snippet": "hidden"},
      {"subject": "s", "snippet": "from snippet &#65;"},
      {"subject": "t", "body": "   "}]})"));
  EXPECT_EQ(
      md, "---\ntitle: ''\nsource_file: gmail-thread-unknown\nconverted_on: '2023-11-14 22:13:20'\n"
          "document_type: email\ntags:\n- email\n- gmail\nsummary: Email thread with 3 "
          "message(s)\ngenerated_by_vellumark: true\ngenerator: Vellumark\ngenerated_on: "
          "'2023-11-14 22:13:20'\n---\n\nCC: c@x\nSubject:\n\n# Email:\n\n\n---\n\n"
          "Subject: s\n\n# Email: s\n\nfrom snippet A\n\n\n---\n\nSubject: t\n\n# Email: t");
}

// What follows the arrow is chosen in order: a duplicate wins over a failure, and a failure over a
// converted status. The index -1 does not count as a duplicate, so that entry reports its failure.
// Without a placeholder, a skip reason wins over the metadata-only status. Status words must match
// in case.
TEST_F(EmailThread, AttachmentLines) {
  struct Case {
    const char* attachment;
    std::string line;
  };
  // Sizes below 1024 are shown in bytes, those below 1048576 in whole KB, and larger ones in MB
  // with one decimal. Halves round to the even number, so 1536 bytes (1.5) and 2560 bytes (2.5)
  // both give 2 KB, and 1048575 still reads 1024 KB. A size that is not an integer is left out.
  const Case cases[] = {
      {R"({"filename": "a", "mime_type": "m", "size": 1023})", "- a (m, 1023 B)"},
      {R"({"filename": "a", "mime_type": "m", "size": 1024})", "- a (m, 1 KB)"},
      {R"({"filename": "a", "mime_type": "m", "size": 1536})", "- a (m, 2 KB)"},
      {R"({"filename": "a", "mime_type": "m", "size": 2560})", "- a (m, 2 KB)"},
      {R"({"filename": "a", "mime_type": "m", "size": 1048575})", "- a (m, 1024 KB)"},
      {R"({"filename": "a", "mime_type": "m", "size": 1048576})", "- a (m, 1.0 MB)"},
      {R"({"filename": "a", "mime_type": "m", "size": 1.5})", "- a (m)"},
      {R"({"filename": "a", "mime_type": "m", "size": "12"})", "- a (m)"},
      {R"({"filename": "name"})", "- name ()"},
      {R"({"filename": "name", "size": 3})", "- name (, 3 B)"},
      {R"({"filename": 5, "mime_type": "m"})", "- Unknown (m)"},
      {R"({"filename": "a", "mime_type": "m", "ctx_placeholder": "P", "duplicate_of_message": 2,
          "failed": true, "status": "converted"})",
       "- a (m) \u2192 P (same attachment as message 2)"},
      {R"({"filename": "a", "mime_type": "m", "ctx_placeholder": "P", "duplicate_of_message": -1,
          "failed": true})",
       "- a (m) \u2192 P (conversion failed)"},
      {R"({"filename": "a", "mime_type": "m", "ctx_placeholder": "P", "status": "converted",
          "skip_reason": "r"})",
       "- a (m) \u2192 P converted"},
      {R"({"filename": "a", "mime_type": "m", "ctx_placeholder": "P", "status": "Converted"})",
       "- a (m) \u2192 P"},
      {R"({"filename": "a", "mime_type": "m", "status": "metadata_only"})",
       "- a (m) \u2014 metadata only (not a downloadable file)"},
      {R"({"filename": "a", "mime_type": "m", "skip_reason": "r", "status": "metadata_only"})",
       "- a (m) \u2014 skipped (r)"},
      {R"("not an object")", "- Unknown ()"},
  };
  for (const auto& c : cases) {
    json thread = {{"messages", json::array({{{"subject", "s"}, {"attachments", json::array()}}})}};
    // Appending the parsed value makes it one element of the list, whatever its type, so the entry
    // that is a plain string reaches the converter as such.
    thread["messages"][0]["attachments"].push_back(json::parse(c.attachment));
    const auto md = convert(thread);
    EXPECT_TRUE(md.ends_with("## Attachments\n\n" + c.line)) << c.attachment << "\n" << md;
  }

  const auto none = convert(json::parse(
      R"({"messages": [{"subject": "s", "attachments": [], "has_attachments": false}]})"));
  EXPECT_TRUE(none.ends_with("# Email: s")) << none;
  // The list is unusable here but the flag says attachments exist, so one general line stands in
  // for them. An empty list with the flag off gives no section at all.
  const auto present = convert(json::parse(
      R"({"messages": [{"subject": "s", "attachments": "x", "has_attachments": true}]})"));
  EXPECT_TRUE(present.ends_with("## Attachments\n\n- (attachments present \u2014 content not "
                                "exported)"))
      << present;
}

TEST_F(EmailThread, TheBuildsRowsStandForTheProvidersEntries) {
  const MailAttachment pdf{"a1", "r.pdf", "application/pdf", 2048};
  MailThread thread{MailProvider::Outlook, "conv", {}};
  // This message has both an entry and a row for the same file. Only the row may be printed, which
  // shows in the missing size: the entry's 2048 bytes would have read "2 KB".
  thread.messages.push_back({.id = "1",
                             .subject = "rows",
                             .internal_date = 1,
                             .body = "<p>one</p>",
                             .attachments = {pdf},
                             .has_attachments = true,
                             .attachment_rows = {{.filename = "r.pdf",
                                                  .mime_type = "application/pdf",
                                                  .status = "converted",
                                                  .ctx_placeholder = "P"}}});
  // Without rows the provider's entries are printed, here with their size.
  thread.messages.push_back({.id = "2",
                             .subject = "entries",
                             .internal_date = 2,
                             .attachments = {pdf},
                             .has_attachments = true});
  // The flag puts a notice directly under the heading although a body is set. The flag is also
  // what the count of missing bodies follows: the second message has no body either, yet the count
  // is 1.
  thread.messages.push_back({.id = "3",
                             .subject = "said",
                             .internal_date = 3,
                             .body = "b",
                             .has_attachments = true,
                             .body_unavailable = true});
  const std::string md = convert_email_thread_to_markdown(thread);
  const auto has = [&](std::string_view text) { return md.find(text) != std::string::npos; };
  EXPECT_TRUE(has("source_file: outlook-thread-conv\n")) << md;
  EXPECT_TRUE(has("- email\n- outlook\n")) << md;
  EXPECT_TRUE(has("(1 message(s) missing body content)")) << md;
  EXPECT_TRUE(has("# Email: rows\n\none\n\n## Attachments\n\n- r.pdf (application/pdf) \u2192 P "
                  "converted\n\n\n---"))
      << md;
  EXPECT_TRUE(has("# Email: entries\n\n## Attachments\n\n- r.pdf (application/pdf, 2 KB)\n\n\n---"))
      << md;
  EXPECT_TRUE(has("# Email: said\n\nThis message body could not be retrieved")) << md;
  EXPECT_TRUE(md.ends_with("## Attachments\n\n- (attachments present \u2014 content not exported)"))
      << md;
}

TEST_F(EmailThread, BodiesAreCleanedBeforeTheWalk) {
  struct Case {
    std::string body;
    std::string markdown;
  };
  // Conditional comments and style sheets leave nothing behind, and a line with the VML marker
  // goes together with its break. Five line breaks in plain text shrink to three. The byte 0xFF is
  // not valid UTF-8 and becomes U+FFFD, written here as its three bytes, and forms a block of its
  // own before the bold text.
  const Case cases[] = {
      {"", ""},
      {"<!--[if mso]>only outlook<![endif]-->", ""},
      {"<style>p { mso-x: 1; }</style>", ""},
      {"a\n  x #default#VML y\nb", "a\nb"},
      {"Plain &amp;lt; text\n\n\n\n\nend", "Plain &lt; text\n\n\nend"},
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"<div>Hi<br>there</div><h1>T</h1>", "Hi there\n\n\n# T"}, // a heading keeps its blank line
      {"\xff<b>x</b>", "\xef\xbf\xbd\n\nx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(email_body_to_markdown(c.body), c.markdown) << c.body;
}

} // namespace
} // namespace vellumark::convert
