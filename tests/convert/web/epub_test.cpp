/*
 * Builds EPUB archives in memory, writes them to a temporary folder and checks what the converter
 * makes of them. Small helpers produce the container, package and chapter XML, and zip_of packs
 * the entries. Conversion follows that chain: the container names the package, whose spine lists
 * manifest ids, and these lead to the chapter files. A broken link in the chain yields a
 * structured failure with its own message, while a single unusable chapter is skipped. The path,
 * package and encryption functions are also tested directly.
 */
#include "convert/web/epub.hpp"

#include "convert/parsing.hpp"
#include "convert/web/xml.hpp"

#include "support/convert_args.hpp"
#include "support/shared_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace vellumark::convert {
namespace {

using testing::full;
using testing::shared_fixture;
using testing::TempDir;
using testing::ZipWriter;
using Method = ZipWriter::Method;

// One file of the archive. Lists in braces fill the fields in this order, and an entry that names
// no method is deflated.
struct Entry {
  std::string name;
  std::string data;
  Method method = Method::Deflate;
};

// The default path is where one_chapter puts its package. Passing another path gives a container
// that points at a missing file, as the package_missing case does.
std::string container_xml(std::string_view opf_path = "OEBPS/content.opf") {
  return "<?xml version=\"1.0\"?><container version=\"1.0\" "
         "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
         "full-path=\"" +
         std::string(opf_path) +
         "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
}

// The three parts are pasted in unescaped, so a caller must write entities such as &amp; itself;
// that also lets a case pass in odd markup.
std::string opf_xml(std::string_view metadata, std::string_view manifest, std::string_view spine) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package "
         "xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
         std::string(metadata) + "</metadata><manifest>" + std::string(manifest) +
         "</manifest><spine>" + std::string(spine) + "</spine></package>";
}

// The caller supplies the head and body tags, so that a chapter can have a title, a heading, both
// or neither.
std::string xhtml(std::string_view inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html "
         "xmlns=\"http://www.w3.org/1999/xhtml\">" +
         std::string(inner) + "</html>";
}

// A one-chapter book: OEBPS/content.opf with the chapter at OEBPS/ch.xhtml.
std::vector<Entry> one_chapter(std::string_view chapter_html, std::string_view metadata = "") {
  // The order matters: failure_cases takes the package and the chapter by index, 1 and 2, to build
  // a book without its container. The chapter's href is relative to the package's folder, so
  // ch.xhtml means OEBPS/ch.xhtml.
  return {
      {"META-INF/container.xml", container_xml()},
      {"OEBPS/content.opf",
       opf_xml(metadata, "<item id=\"c\" href=\"ch.xhtml\" media-type=\"application/xhtml+xml\"/>",
               "<itemref idref=\"c\"/>")},
      {"OEBPS/ch.xhtml", xhtml(chapter_html)}};
}

std::string zip_of(const std::vector<Entry>& entries) {
  ZipWriter w;
  // The EPUB container format wants the mimetype entry first and uncompressed.
  w.add("mimetype", "application/epub+zip", Method::Stored);
  for (const auto& e : entries)
    w.add(e.name, e.data, e.method);
  return w.finish();
}

TEST(EpubConverter, FullBookInSpineOrder) {
  TempDir dir;
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  // The first title wins, even though its tag is written with a capital T. Creators are trimmed
  // and duplicates dropped, leaving A, B, and the first language is used.
  const std::string metadata =
      "<dc:Title>Tales &amp; More</dc:Title><dc:title>Second title</dc:title>"
      "<dc:creator>A</dc:creator><dc:creator> B </dc:creator><dc:creator>A</dc:creator>"
      "<dc:language>en</dc:language><dc:language>fr</dc:language>";
  // There is no item c2 although the spine refers to it, and the href of c3 has a fragment that
  // must be cut off before the entry is looked up.
  const std::string manifest =
      "<item id=\"c1\" href=\"Text/ch1.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"c3\" href=\"Text/ch3.xhtml#start\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>";
  const std::string spine =
      "<itemref idref=\"c1\"/><itemref idref=\"c2\"/><itemref idref=\"c3\" linear=\"no\"/>";
  // The chapters are zstd and bzip2 entries, as some producers write them.
  const auto p = dir.write(
      "lib/The Book.epub",
      zip_of({{"META-INF/container.xml", container_xml()},
              {"OEBPS/content.opf", opf_xml(metadata, manifest, spine)},
              {"OEBPS/Text/ch1.xhtml",
               xhtml("<head><title>T1</title></head><body><h1>Intro</h1><p>First "
                     "para.</p></body>"),
               Method::Zstd},
              {"OEBPS/Text/ch3.xhtml",
               xhtml("<head><title></title></head><body><ul><li>a</li><li>b</li></ul><p>End "
                     "text.</p></body>"),
               Method::Bzip2},
              {"META-INF/rights.xml", "<rights/>"}}));
  ConvertArgs args = full();
  // Both ids are needed to get the section checked at the end.
  args.file_id = "f";
  args.author_id = "au";
  const auto r = convert_epub_file_to_result(p, args);
  // The second element of the path is the topmost folder below the root, which depends on the
  // machine. It is the last region tag, after lib, the folder that holds the book.
  const std::string farthest = slugify_bounded(std::next(dir.path().begin())->string());
  // The title comes from the package, but the summary and the source tag use the file name. The
  // last chapter has no heading and an empty title, so it is named by its place in the spine: 3,
  // although the second entry was skipped. The 22 words are all pieces between white space in the
  // body, including marks such as ## and the list dashes.
  EXPECT_EQ(r.markdown, "---\ntitle: Tales & More\nsource_file: The Book.epub\n"
                        "converted_on: '2023-11-14 22:13:20'\ndocument_type: epub\ntags:\n- epub\n"
                        "- needs_review\n- region-lib\n- region-" +
                            farthest +
                            "\n- source-the-book\n"
                            "summary: The Book (EPUB); ~22 words; 1 section; in epub\n"
                            "authors:\n- A, B\npubdate: null\nlanguage: en\nidentifier: null\n"
                            "generated_by_vellumark: true\ngenerator: Vellumark\n"
                            "generated_on: '2023-11-14 22:13:20'\n---\n\n"
                            "# Tales & More\n\n**Author:** A, B **Language:** en\n\n"
                            "## Intro\n\nFirst para.\n\n## Chapter 3\n\n- a\n- b\n\nEnd text.");
  EXPECT_EQ(status_of(r), ConversionStatus::Success);
  EXPECT_FALSE(r.conversion_issue);
  EXPECT_EQ(std::get<OutcomeSuccess>(r.outcome).markdown, r.markdown);
  // The book is one section, however many chapters it has.
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].section_id, "f:0");
}

TEST(EpubConverter, ChapterHeadingsAndLists) {
  struct Case {
    std::string html, chapter;
  };
  // A chapter is named by its first heading with text, then by its title element, then by its
  // number. An h1 moves into the chapter line, while an h3 names the chapter and stays in the body
  // too, so Intro appears twice. Line breaks in a heading become single spaces, and inline tags do
  // not split a word. A heading with nothing after it still counts as a chapter, and preformatted
  // text is fenced so that its dashes do not become a list.
  const std::vector<Case> cases = {
      {"<head><title>Ignored</title></head><body><h1>Intro</h1><p>Text</p></body>",
       "## Intro\n\nText"},
      {"<body><h1>Part\n   One</h1><p>x</p></body>", "## Part One\n\nx"},
      {"<body><h1>Chap<b>ter</b> 1</h1><p>x</p></body>", "## Chapter 1\n\nx"},
      // A picture book: its pages are images with alt text, or drawings with text in them.
      {"<body><div><img src='p1.png' alt='The fox ran.'/></div><svg><text>Then it slept.</text>"
       "</svg></body>",
       "## Chapter 1\n\nThe fox ran.\n\nThen it slept."},
      {"<body><h3>Intro</h3><p>x</p></body>", "## Intro\n\n### Intro\n\nx"},
      {"<body><h2> </h2><h3>Third</h3><p>x</p></body>", "## Third\n\n### Third\n\nx"},
      {"<head><title>Named</title></head><body><p>Only text</p></body>", "## Named\n\nOnly text"},
      {"<body><ul><li>a</li><li>b</li></ul><p>text</p><ul><li>c</li></ul></body>",
       "## Chapter 1\n\n- a\n- b\n\ntext\n\n- c"},
      {"<body><h1>Only</h1></body>", "## Only\n\n"},
      {"<body><section><p>Epigraph.</p></section><p>The chapter's own text is longer than "
       "that.</p></body>",
       "## Chapter 1\n\nEpigraph.\n\nThe chapter's own text is longer than that."},
      {"<body><pre>- a\n\n- b</pre></body>", "## Chapter 1\n\n```\n- a\n\n- b\n```"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto p = dir.write("book.epub", zip_of(one_chapter(c.html)));
    const auto r = convert_epub_file_to_result(p, ConvertArgs{});
    // These packages have no metadata, so the title falls back to the file stem, and author and
    // language to their unknown values.
    EXPECT_EQ(r.markdown, "# book\n\n**Author:** Unknown **Language:** unknown\n\n" + c.chapter)
        << c.html;
  }
}

// A deflate stream of `size` zero bytes, built in pieces so the input never sits in memory.
std::string deflated_zeros(std::uint64_t size, std::uint32_t& crc) {
  const std::string chunk(1 << 20, '\0');
  testing::DeflateStream z(Z_BEST_COMPRESSION);
  // Z_FINISH must go with the last piece and no other, because it closes the stream. The size must
  // therefore be above zero: with zero the loop would not run and the stream would stay open.
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, chunk.size());
    left -= n;
    z.feed(std::string_view(chunk).substr(0, n), left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  // The zip entry has to carry the checksum of the uncompressed data, so it is handed back beside
  // the stream.
  crc = z.crc;
  return std::move(z.out);
}

TEST(EpubConverter, ChapterPastTheSizeCapIsSkipped) {
  TempDir dir;
  ZipWriter w;
  w.add("META-INF/container.xml", container_xml());
  w.add("OEBPS/content.opf",
        opf_xml("", "<item id=\"bomb\" href=\"bomb.xhtml\"/><item id=\"ok\" href=\"ok.xhtml\"/>",
                "<itemref idref=\"bomb\"/><itemref idref=\"ok\"/>"));
  std::uint32_t crc = 0;
  // The entry unpacks to 16 MiB more than the cap, though its compressed form is tiny. The zip
  // header field for the size has 32 bits, so this sum must stay below 4 GiB.
  constexpr std::uint64_t kSize = kDefaultZipEntryCap + (16u << 20);
  w.add_compressed("OEBPS/bomb.xhtml", Method::Deflate, deflated_zeros(kSize, crc), crc,
                   static_cast<std::uint32_t>(kSize));
  w.add("OEBPS/ok.xhtml", xhtml("<body><p>Survivor</p></body>"));
  const auto p = dir.write("bomb.epub", w.finish());
  const auto r = convert_epub_file_to_result(p, ConvertArgs{});
  EXPECT_EQ(status_of(r), ConversionStatus::Success);
  // The oversized chapter leaves neither text nor an error behind, but it keeps its number, so the
  // survivor is Chapter 2.
  EXPECT_EQ(r.markdown,
            "# bomb\n\n**Author:** Unknown **Language:** unknown\n\n## Chapter 2\n\nSurvivor");
}

// A broken book and the failure it must give. The issue is the short machine-readable string,
// while the message is expected both as the outcome's reason and in the Markdown.
struct FailureCase {
  const char* name;
  std::string bytes;
  std::string issue;
  std::string message;
  ConversionErrorCode code;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// The list is taken by value, so the caller's book is unchanged and can serve as the base for the
// next case.
std::vector<Entry> with(std::vector<Entry> entries, Entry extra) {
  entries.push_back(std::move(extra));
  return entries;
}
// Also works on a copy. If no entry has the given name, the book comes back as it was and without
// complaint, so a misspelt name would leave a case with a valid book.
std::vector<Entry> replace(std::vector<Entry> entries, const std::string& name, std::string data) {
  for (auto& e : entries) {
    if (e.name == name)
      e.data = std::move(data);
  }
  return entries;
}

const std::string kProtected = "This EPUB appears to be DRM-protected and cannot be converted.";
const std::string kStructure = "unsupported_epub_structure";
const auto kUnsupported = ConversionErrorCode::UnsupportedFileType;

std::vector<FailureCase> failure_cases() {
  const auto book = one_chapter("<body><p>Text here</p></body>");
  const std::string valid = zip_of(book);
  // The AES method here applies to the chapter itself, which makes the book protected.
  const std::string aes =
      "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
      "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\"><enc:EncryptedData><enc:EncryptionMethod "
      "Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/><enc:CipherData>"
      "<enc:CipherReference URI=\"OEBPS/ch.xhtml\"/></enc:CipherData></enc:EncryptedData>"
      "</encryption>";
  // Cutting the archive in half loses the directory that a zip file keeps at its end, so it fails
  // like a file that is no archive at all. These two are reported as corrupt; the others can be
  // opened and count as unsupported. An entry named encrypted.xml means protection in any folder
  // and in any case, whatever it contains. The container and package cases each break one link of
  // the chain, in the order in which it is followed.
  return {
      {"not_a_zip", "this is not an archive", "corrupt_epub",
       "This EPUB file could not be parsed and may be corrupted.",
       ConversionErrorCode::CorruptDocument},
      {"truncated_zip", valid.substr(0, valid.size() / 2), "corrupt_epub",
       "This EPUB file could not be parsed and may be corrupted.",
       ConversionErrorCode::CorruptDocument},
      {"encrypted_entry", zip_of(with(book, {"META-INF/encrypted.xml", "<x/>"})), "drm_protected",
       kProtected, kUnsupported},
      {"encrypted_entry_any_case_any_folder",
       zip_of(with(book, {"OEBPS/Misc/ENCRYPTED.XML", "<x/>"})), "drm_protected", kProtected,
       kUnsupported},
      {"encryption_of_content", zip_of(with(book, {"META-INF/encryption.xml", aes})),
       "drm_protected", kProtected, kUnsupported},
      {"no_container", zip_of({book[1], book[2]}), kStructure,
       "This EPUB is missing required container metadata.", kUnsupported},
      {"container_not_utf8", zip_of(replace(book, "META-INF/container.xml", "<c>\xFF</c>")),
       kStructure, "This EPUB is missing required container metadata.", kUnsupported},
      {"blank_rootfile_path",
       zip_of(replace(book, "META-INF/container.xml",
                      "<container><rootfile full-path='  '/></container>")),
       kStructure, "This EPUB has an unsupported package structure (missing OPF rootfile).",
       kUnsupported},
      {"container_broken_before_rootfile",
       zip_of(replace(book, "META-INF/container.xml", "<container><rootfiles")), kStructure,
       "This EPUB has an unsupported package structure (missing OPF rootfile).", kUnsupported},
      {"package_missing",
       zip_of(replace(book, "META-INF/container.xml", container_xml("content.opf"))), kStructure,
       "This EPUB has an unsupported package structure (missing content.opf).", kUnsupported},
      {"package_broken",
       zip_of(replace(book, "OEBPS/content.opf", "<package><manifest></spine></package>")),
       kStructure, "This EPUB has an unsupported manifest/spine structure.", kUnsupported},
      {"empty_spine",
       zip_of(
           replace(book, "OEBPS/content.opf", opf_xml("", "<item id='c' href='ch.xhtml'/>", ""))),
       kStructure, "This EPUB has no readable chapters in its spine.", kUnsupported},
      {"empty_manifest",
       zip_of(replace(book, "OEBPS/content.opf", opf_xml("", "", "<itemref idref='c'/>"))),
       kStructure, "This EPUB has no readable chapters in its spine.", kUnsupported},
      {"no_chapter_text",
       zip_of(replace(book, "OEBPS/ch.xhtml", xhtml("<body><script>x()</script></body>"))),
       kStructure, "No extractable chapter content was found in this EPUB.", kUnsupported},
  };
}

class EpubFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EpubFailure, GivesStructuredResult) {
  TempDir dir;
  const auto& c = GetParam();
  const auto p = dir.write("book.epub", c.bytes);
  const auto r = convert_epub_file_to_result(p, ConvertArgs{});
  // A failure still returns readable Markdown: the file stem as the heading and then the message.
  EXPECT_EQ(r.markdown, "# book\n\n" + c.message);
  EXPECT_EQ(r.conversion_issue, c.issue);
  // std::get throws if the outcome is of another kind, so a book that converts by mistake fails
  // here.
  const auto& failed = std::get<OutcomeFailed>(r.outcome);
  EXPECT_EQ(failed.reason, c.message);
  EXPECT_EQ(failed.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Cases, EpubFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EpubConverter, MissingFileAndFullFailureFrontMatter) {
  TempDir dir;
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  // The file does not exist, yet the call returns a result with a failed outcome and complete
  // front matter.
  const auto r = convert_epub_file_to_result(dir / "???.epub", full());
  EXPECT_EQ(r.conversion_issue, "corrupt_epub");
  EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).code, ConversionErrorCode::CorruptDocument);
  // The file would lie directly in the temporary folder, so that folder is the nearest region and
  // the topmost folder the farthest.
  const std::string far = slugify_bounded(std::next(dir.path().begin())->string());
  const std::string near = slugify_bounded(dir.path().filename().string());
  // A name of question marks has nothing that a slug can keep, so the source tag ends at its dash.
  // The word count is 0 although the body has a message, and the authors and language show their
  // unknown values.
  EXPECT_EQ(r.markdown,
            "---\ntitle: ???\nsource_file: ???.epub\nconverted_on: '2023-11-14 22:13:20'\n"
            "document_type: epub\ntags:\n- epub\n- needs_review\n- region-" +
                near + "\n- region-" + far +
                "\n- source-\nsummary: ??? (EPUB); ~0 words; 1 section; in epub\n"
                "authors:\n- Unknown\npubdate: null\nlanguage: unknown\nidentifier: null\n"
                "generated_by_vellumark: true\ngenerator: Vellumark\n"
                "generated_on: '2023-11-14 22:13:20'\n---\n\n"
                "# ???\n\nThis EPUB file could not be opened and may be corrupted.");
}

TEST(EpubDrm, OnlyContentEncryptionCounts) {
  const std::string head = "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
                           "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\" "
                           "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">";
  // Builds one encrypted item. The extra markup goes between its method and its cipher data, the
  // place for key information.
  auto data = [](std::string_view algorithm, std::string_view extra = "") {
    return "<enc:EncryptedData><enc:EncryptionMethod Algorithm=\"" + std::string(algorithm) +
           "\"/>" + std::string(extra) +
           "<enc:CipherData><enc:CipherReference URI=\"OEBPS/x\"/></enc:CipherData>"
           "</enc:EncryptedData>";
  };
  // A wrapped key has an encryption method of its own, nested inside the item's. It says how the
  // key is encrypted, not the content, so it must not be counted.
  const std::string key =
      "<ds:KeyInfo><enc:EncryptedKey><enc:EncryptionMethod "
      "Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"/></enc:EncryptedKey></ds:KeyInfo>";
  const std::vector<std::pair<std::string, bool>> cases = {
      {head + data(kIdpfFontObfuscation) + "</encryption>", false},
      {head + data(kAdobeFontObfuscation) + data(kIdpfFontObfuscation) + "</encryption>", false},
      {head + data(kIdpfFontObfuscation, key) + "</encryption>", false},
      {head + "</encryption>", false},
      {head + data(kIdpfFontObfuscation) + data("http://www.w3.org/2001/04/xmlenc#aes256-cbc") +
           "</encryption>",
       true},
      {head + data("http://www.w3.org/2001/04/xmlenc#aes128-cbc", key) + "</encryption>", true},
  };
  for (const auto& [xml, protects] : cases) {
    EXPECT_EQ(encryption_protects_content(xml), protects) << xml;
  }

  // A book whose fonts alone are obfuscated converts; rights.xml alone is no protection.
  TempDir dir;
  auto book = one_chapter("<body><p>Readable text</p></body>");
  // The second case is reused because it has both font methods in one file.
  book.push_back({"META-INF/encryption.xml", cases[1].first});
  book.push_back({"META-INF/rights.xml", "<rights/>"});
  const auto r = convert_epub_file_to_result(dir.write("fonts.epub", zip_of(book)), {});
  EXPECT_EQ(status_of(r), ConversionStatus::Success);
  EXPECT_TRUE(r.markdown.ends_with("Readable text"));
}

TEST(EpubPackage, ChapterPaths) {
  // The href is resolved against the package's folder: OEBPS with ../Text/ch1.xhtml gives
  // Text/ch1.xhtml, without the fragment. A leading slash means the archive root, and surplus
  // double dots stop there, so four of them from a/b still give x.html. Empty parts vanish, but
  // percent escapes and a leading dot in the package's own path stay as written.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"OEBPS/content.opf", "../Text/ch1.xhtml#p3", "Text/ch1.xhtml"},
      {"OEBPS/content.opf", "Text/./ch1.xhtml", "OEBPS/Text/ch1.xhtml"},
      {"content.opf", "/Text/ch1.xhtml", "Text/ch1.xhtml"},
      {"a/b/c.opf", "../../../../x.html", "x.html"},
      {"OEBPS//sub/content.opf", "ch%201.xhtml", "OEBPS/sub/ch%201.xhtml"},
      {"./OEBPS/content.opf", "ch.xhtml", "./OEBPS/ch.xhtml"},
  };
  for (const auto& [package, href, path] : cases) {
    EXPECT_EQ(resolve_chapter_path(package, href), path) << package << " + " << href;
  }
  EXPECT_EQ(parent_dir("a/b/c.opf"), "a/b");
  EXPECT_EQ(parent_dir("c.opf"), "");
  // Everything up to the last colon is dropped and the rest lower-cased, which is why prefixes and
  // capitals in a package make no difference.
  EXPECT_EQ(local_name("dc:Title"), "title");
  EXPECT_EQ(local_name("opf:x:Full-Path"), "full-path");
}

TEST(EpubPackage, ParsesMetadataManifestAndSpine) {
  // Most elements here test one rule each: a blank title is passed over for the next one, CDATA is
  // left out, a creator with an unknown entity is dropped whole, and text in a nested element
  // counts as a further creator.
  const auto pkg = parse_opf_package(
      "<package><metadata><dc:title>  </dc:title><dc:title>Real &lt;Title&gt;</dc:title>"
      "<dc:creator><![CDATA[Hidden]]>Ann</dc:creator><dc:creator>Bob &bad; Jr</dc:creator>"
      "<dc:creator>Cy<span>Dee</span></dc:creator></metadata>"
      "<manifest><item id='a' href='one.xhtml'/><item id='a' href=' two.xhtml '/>"
      "<opf:item ID='b' HREF='b.xhtml'/><item id='bad' href='\xFF.xhtml'/><item id='nohref'/>"
      "</manifest><spine><itemref idref='a'/><itemref idref=' '/><itemref idref='a'/>"
      "<itemref idref='b'></itemref></spine></package>");
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->metadata.title, "Real <Title>");
  EXPECT_EQ(pkg->metadata.creators, (std::vector<std::string>{"Ann", "Cy", "Dee"}));
  EXPECT_FALSE(pkg->metadata.language);
  // The second item with the id a replaces the first, and its href is trimmed. Items whose href is
  // missing or not valid UTF-8 are left out.
  EXPECT_EQ(pkg->manifest,
            (std::map<std::string, std::string>{{"a", "two.xhtml"}, {"b", "b.xhtml"}}));
  // The blank reference is dropped, but the repeated one stays, as the spine is a reading order
  // and not a set.
  EXPECT_EQ(pkg->spine, (std::vector<std::string>{"a", "a", "b"}));
  // A package that ends in the middle of a tag gives no result, not the part read so far.
  EXPECT_FALSE(parse_opf_package("<package><item id='a' href='x'"));
}

// A sample book whose index marks its entries with XHTML anchors (`<a id="…"/>`): the words on
// either side of an anchor stay apart, as a reader of the book sees them.
TEST(EpubConverter, WordsAroundIndexAnchorsStayApart) {
  const auto r =
      convert_epub_file_to_result(shared_fixture("epub/indexing-for-eds-and-auths-3f.epub"), {});
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  for (const char* present : {"See also historians; medieval period", "See references take",
                              "Punctuation and capitalization"})
    EXPECT_NE(r.markdown.find(present), std::string::npos) << present;
  // These are the strings that would appear if an anchor vanished without leaving a space between
  // its neighbours.
  for (const char* glued : {"alsohistorians", "Seereferences", "artPunctuation", "alsopolitics"})
    EXPECT_EQ(r.markdown.find(glued), std::string::npos) << glued;
}

} // namespace
} // namespace vellumark::convert
