/*
 * Turns an EPUB archive into one Markdown document, or into a failed result that still carries a
 * short Markdown body with the reason. The container entry gives the package path, the package
 * gives a manifest and a spine, and spine ids lead through the manifest to the archive entries
 * rendered as chapters. Each of these steps needs the output of the one before, and the check for
 * encryption runs ahead of them. XML names are compared through local_name, so prefixes and letter
 * case don't matter. An unusable chapter is passed over, while an unusable container or package
 * ends the conversion.
 */
#include "convert/web/epub.hpp"

#include "convert/parsing.hpp"
#include "convert/web/html.hpp"
#include "convert/web/xml.hpp"
#include "utils/fs.hpp"
#include "utils/regular_file.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <unistd.h>

namespace vellumark::convert {

namespace {

constexpr std::string_view kContainerEntry = "META-INF/container.xml";
constexpr std::string_view kEncryptedEntry = "META-INF/encrypted.xml";
constexpr std::string_view kEncryptionEntry = "META-INF/encryption.xml";

constexpr std::string_view kMsgNotOpened =
    "This EPUB file could not be opened and may be corrupted.";
constexpr std::string_view kMsgNotParsed =
    "This EPUB file could not be parsed and may be corrupted.";
constexpr std::string_view kMsgDrm =
    "This EPUB appears to be DRM-protected and cannot be converted.";
constexpr std::string_view kMsgNoContainer = "This EPUB is missing required container metadata.";
constexpr std::string_view kMsgNoRootfile =
    "This EPUB has an unsupported package structure (missing OPF rootfile).";
constexpr std::string_view kMsgNoPackage =
    "This EPUB has an unsupported package structure (missing content.opf).";
constexpr std::string_view kMsgBadPackage =
    "This EPUB has an unsupported manifest/spine structure.";
constexpr std::string_view kMsgEmptySpine = "This EPUB has no readable chapters in its spine.";
constexpr std::string_view kMsgNoChapters =
    "No extractable chapter content was found in this EPUB.";

std::string file_name_of(const std::filesystem::path& path) {
  return utils::file_name_utf8(path).value_or("unknown.epub");
}
std::string stem_or(const std::filesystem::path& path, std::string_view fallback) {
  return utils::file_stem_utf8(path).value_or(std::string(fallback));
}

// Builds the header block that precedes the body for profiles other than the body-only ones. The
// caller passes authors already joined, so two creators appear as a single list entry such as "A,
// B".
std::string epub_frontmatter(const std::filesystem::path& path, const std::string& title,
                             std::size_t words, const std::string& authors,
                             const std::string& language) {
  const std::string name = stem_or(path, "epub");
  FrontMatter fm;
  fm.title = title;
  fm.source_file = file_name_of(path);
  fm.time = utils::now_local_string();
  fm.document_type = "epub";
  fm.tags = infer_tags(path, "epub", name, SlugRule::Bounded);
  fm.summary = fmt::format("{} (EPUB); ~{} words; 1 section; in epub", name, words);
  fm.extra_lines = {"authors:", "- " + yaml_string(authors), "pubdate: null",
                    "language: " + yaml_string(language), "identifier: null"};
  return build_frontmatter(fm);
}

// The returned views point into the text, which must outlive them. One trailing carriage return is
// dropped from each line, so after join_lines a CRLF text has plain newlines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines = utils::split(text, '\n');
  for (auto& l : lines) {
    if (l.ends_with('\r'))
      l.remove_suffix(1);
  }
  return lines;
}

// Newlines go only between lines, so the result has none at its end. A start index at or past the
// last line's end gives an empty string.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from)
      out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// A run of these four characters becomes one space: "A", newline, tab, "B" gives "A B". Other
// Unicode spaces are copied byte for byte, which keeps multi-byte sequences whole.
std::string collapse_ascii_space(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!in_space)
        out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  return out;
}

// The tag order outranks the position in the page: an h1 near the end wins over an h2 at the
// start. Only the first element of each name is tried, so a blank first h1 leads on to h2, not to
// a second h1.
std::optional<std::string> chapter_title(const HtmlDocument& doc) {
  for (std::string_view tag : {"h1", "h2", "h3", "title"}) {
    const GumboNode* el = first_element_named(doc.root(), tag);
    if (el == nullptr)
      continue;
    // Collapsing the space puts a title that spans several source lines on one line, as a Markdown
    // heading needs.
    std::string title(utils::trim(collapse_ascii_space(descendant_text(*el))));
    if (!title.empty())
      return title;
  }
  return std::nullopt;
}

// Removes the chapter's own first heading when it repeats the one the caller is about to add. With
// heading "## Intro", a body of "# Intro", a blank line and "Text" comes back as "Text". Only the
// first line is compared.
std::string drop_duplicate_heading(std::string_view body, std::string_view heading) {
  const auto lines = lines_of(body);
  std::string first(utils::trim(lines.front()));
  // The caller's headings are level two, so a level-one heading is rewritten to that level before
  // the comparison. The rewritten text serves the comparison alone; an unmatched heading stays as
  // it was in the body.
  if (first.starts_with("# "))
    first = "## " + std::string(utils::trim(first.substr(2)));
  if (first == utils::trim(heading))
    return std::string(utils::trim(join_lines(lines, 1)));
  return std::string(utils::trim(body));
}

// The length of the backquote fence that a line opens or closes, 0 for any other line.
std::size_t fence_length(std::string_view line) {
  line = utils::trim(line);
  // No other character found means that the whole line is backquotes, so its size is the run. Two
  // backquotes give 0, while three followed by a language name give 3.
  const std::size_t n = line.find_first_not_of('`');
  const std::size_t run = n == std::string_view::npos ? line.size() : n;
  return run >= 3 ? run : 0;
}

// Blank lines between two list items go, so a list reads as one list. Code blocks keep theirs.
std::string tighten_lists(std::string_view body) {
  const auto lines = lines_of(body);
  auto item = [](std::string_view l) { return utils::trim_start(l).starts_with("- "); };
  std::vector<std::string_view> kept;
  // Length of the fence that opened the current code block, or 0 outside one. It is kept because a
  // shorter run inside the block must not close it.
  std::size_t open_fence = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t fence = fence_length(lines[i]);
    if (open_fence == 0) {
      // Outside a block an ordinary line has length 0 and leaves the state unchanged. An opening
      // fence goes on to the checks below and is kept like other text.
      open_fence = fence;
    } else if (fence >= open_fence && utils::trim(lines[i]).size() == fence) {
      // A closing fence is at least as long as the opening one and has nothing after it. A block
      // opened with four backquotes therefore runs past a line of three.
      open_fence = 0;
    } else {
      // Lines inside a block are stored at once, so blank lines between code lines that look like
      // list items survive.
      kept.push_back(lines[i]);
      continue;
    }
    // The first and last lines have no neighbour on one side; this test keeps both index accesses
    // below within the vector.
    const bool middle = i > 0 && i + 1 < lines.size();
    // Neighbours are read from the original lines, not the kept ones. "- a", blank, "- b" loses
    // its blank, but two blanks in a row both stay because neither has an item on both sides.
    if (middle && utils::trim(lines[i]).empty() && item(lines[i - 1]) && item(lines[i + 1])) {
      continue;
    }
    kept.push_back(lines[i]);
  }
  return std::string(utils::trim(join_lines(kept)));
}

// Returns the first usable path in document order, so later rootfile elements are ignored once one
// has been found. A reader error before that point gives the same nullopt as reaching the end.
std::optional<std::string> container_package_path(std::string_view container) {
  XmlPullReader reader(container);
  while (true) {
    auto ev = reader.next();
    if (!ev || ev->kind == XmlEvent::Kind::Eof)
      return std::nullopt;
    if (ev->kind != XmlEvent::Kind::Start && ev->kind != XmlEvent::Kind::Empty)
      continue;
    if (local_name(ev->name) != "rootfile")
      continue;
    for (const auto& a : xml_attributes(ev->attributes)) {
      if (local_name(a.name) != "full-path")
        continue;
      const auto value = xml_decode_value(a.value);
      // An undecodable or blank path doesn't end the search; the loop goes on to the next
      // attribute or rootfile.
      if (!value)
        continue;
      const std::string_view trimmed = utils::trim(*value);
      if (!trimmed.empty())
        return std::string(trimmed);
    }
  }
}

} // namespace

// A qualified name such as "dc:Title" becomes "title". A name without a colon is lower-cased
// whole.
std::string local_name(std::string_view raw) {
  const std::string name = utils::lossy_utf8(raw);
  const auto colon = name.rfind(':');
  return utils::ascii_lower(colon == std::string::npos ? name : name.substr(colon + 1));
}

// "OEBPS/content.opf" gives "OEBPS"; a path without a slash gives an empty string, meaning the
// archive root.
std::string parent_dir(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Starts from the package folder and applies the href segment by segment. Package
// "OEBPS/content.opf" with href "../Text/ch1.xhtml#p2" starts with OEBPS, pops it at "..", and
// gives "Text/ch1.xhtml".
std::string resolve_chapter_path(std::string_view package_path, std::string_view href) {
  // The fragment names a place within the chapter and isn't part of the entry name. Without a "#",
  // find returns npos and the whole href is taken.
  const std::string_view target = href.substr(0, href.find('#'));
  std::vector<std::string_view> segments;
  const std::string dir = parent_dir(package_path);
  for (auto s : utils::split(dir, '/')) {
    if (!s.empty())
      segments.push_back(s);
  }
  for (auto s : utils::split(target, '/')) {
    if (s.empty() || s == ".")
      continue;
    if (s == "..") {
      // A ".." at the archive root has nothing to pop and is dropped, so the result never begins
      // with "..".
      if (!segments.empty())
        segments.pop_back();
      continue;
    }
    segments.push_back(s);
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0)
      out.push_back('/');
    out += segments[i];
  }
  return out;
}

// Success means the text is valid UTF-8, which the parsers fed from here can count on. The error
// is a message naming the entry; the converter discards it and reports its own wording.
std::expected<std::string, std::string> read_zip_entry_to_string(const ZipArchive& archive,
                                                                 std::string_view name) {
  const auto index = archive.index_of(name);
  if (!index)
    return std::unexpected(fmt::format("missing zip entry: {}", name));
  auto bytes = archive.read(*index);
  if (!bytes)
    return std::unexpected(fmt::format("failed reading {}: {}", name, bytes.error().message));
  if (!utils::is_valid_utf8(*bytes)) {
    return std::unexpected(fmt::format("failed reading {}: not valid UTF-8", name));
  }
  return std::move(*bytes);
}

// Both id and href must be present and non-blank. An undecodable value in any attribute rejects
// the whole item, even when that attribute is neither of the two.
std::optional<std::pair<std::string, std::string>> parse_manifest_item(const XmlEvent& element) {
  std::optional<std::string> id, href;
  for (const auto& a : xml_attributes(element.attributes)) {
    const auto value = xml_decode_value(a.value);
    if (!value)
      return std::nullopt;
    const std::string_view v = utils::trim(*value);
    if (v.empty())
      continue;
    const std::string name = local_name(a.name);
    if (name == "id")
      id = std::string(v);
    else if (name == "href")
      href = std::string(v);
  }
  if (!id || !href)
    return std::nullopt;
  return std::make_pair(std::move(*id), std::move(*href));
}

// Unlike parse_manifest_item, this skips an undecodable value and keeps looking, since only idref
// matters here.
std::optional<std::string> parse_itemref(const XmlEvent& element) {
  for (const auto& a : xml_attributes(element.attributes)) {
    if (local_name(a.name) != "idref")
      continue;
    const auto value = xml_decode_value(a.value);
    if (!value)
      continue;
    const std::string_view v = utils::trim(*value);
    if (!v.empty())
      return std::string(v);
  }
  return std::nullopt;
}

// Collects metadata, manifest and spine in one pass over the events. A reader error discards
// everything gathered; missing parts don't, so the caller must check for an empty spine or
// manifest.
std::optional<OpfPackage> parse_opf_package(std::string_view package_text) {
  enum class Target { None, Title, Creator, Language };
  OpfPackage pkg;
  // Says which metadata field the next text belongs to. A matching start tag sets it and the end
  // tag clears it, so whitespace and text between elements go nowhere.
  Target target = Target::None;
  XmlPullReader reader(package_text);
  auto element = [&](const XmlEvent& ev, const std::string& name) {
    if (name == "item") {
      // Assigning by id means that a later item with a repeated id replaces the earlier href. An
      // invalid item is left out without failing the package.
      if (auto item = parse_manifest_item(ev))
        pkg.manifest[item->first] = std::move(item->second);
    } else if (name == "itemref") {
      if (auto id = parse_itemref(ev))
        pkg.spine.push_back(std::move(*id));
    }
  };
  while (true) {
    auto ev = reader.next();
    if (!ev)
      return std::nullopt;
    switch (ev->kind) {
    case XmlEvent::Kind::Start: {
      const std::string name = local_name(ev->name);
      element(*ev, name);
      if (name == "title")
        target = Target::Title;
      else if (name == "creator")
        target = Target::Creator;
      else if (name == "language")
        target = Target::Language;
      break;
    }
    // Items and itemrefs are often self-closing, so they are handled here as well as at start
    // tags. The target stays untouched because an empty element holds no text.
    case XmlEvent::Kind::Empty:
      element(*ev, local_name(ev->name));
      break;
    case XmlEvent::Kind::End: {
      const std::string name = local_name(ev->name);
      if (name == "title" || name == "creator" || name == "language")
        target = Target::None;
      break;
    }
    case XmlEvent::Kind::Text: {
      if (target == Target::None)
        break;
      const auto text = xml_unescape(ev->content);
      if (!text)
        break;
      std::string value(utils::trim(*text));
      if (value.empty())
        break;
      auto& md = pkg.metadata;
      // The first non-blank title and language win. Creators accumulate in document order, and an
      // exact repeat of a name is left out.
      if (target == Target::Language && !md.language)
        md.language = std::move(value);
      else if (target == Target::Title && !md.title)
        md.title = std::move(value);
      else if (target == Target::Creator &&
               std::find(md.creators.begin(), md.creators.end(), value) == md.creators.end()) {
        md.creators.push_back(std::move(value));
      }
      break;
    }
    case XmlEvent::Kind::Eof:
      return pkg;
    default:
      break;
    }
  }
}

bool encryption_protects_content(std::string_view encryption_xml) {
  XmlPullReader reader(encryption_xml);
  // Names of the elements now open, innermost last. It lets the check below test the direct parent
  // rather than any ancestor.
  std::vector<std::string> open;
  while (true) {
    auto ev = reader.next();
    if (!ev || ev->kind == XmlEvent::Kind::Eof)
      return false;
    if (ev->kind == XmlEvent::Kind::End) {
      if (!open.empty())
        open.pop_back();
      continue;
    }
    if (ev->kind != XmlEvent::Kind::Start && ev->kind != XmlEvent::Kind::Empty)
      continue;
    const std::string name = local_name(ev->name);
    // Only the method of the data itself counts; an EncryptedKey inside it has its own.
    if (name == "encryptionmethod" && !open.empty() && open.back() == "encrypteddata") {
      for (const auto& a : xml_attributes(ev->attributes)) {
        if (local_name(a.name) != "algorithm")
          continue;
        const std::string algorithm(utils::trim(xml_decode_value(a.value).value_or("")));
        if (algorithm != kIdpfFontObfuscation && algorithm != kAdobeFontObfuscation)
          return true;
      }
    }
    // Pushed only after the check, so the back of the stack was the parent during it. Empty
    // elements are not pushed, since they have no end event to pop them.
    if (ev->kind == XmlEvent::Kind::Start)
      open.push_back(name);
  }
}

bool is_drm_protected(const ZipArchive& archive) {
  if (archive.contains(kEncryptedEntry))
    return true;
  // Compares the end of the name in lower case, so the entry is found in any folder and in any
  // letter case.
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const auto name = archive.name_at(i);
    if (name && utils::ascii_lower(*name).ends_with("encrypted.xml"))
      return true;
  }
  if (archive.contains(kEncryptionEntry)) {
    if (auto xml = archive.read(kEncryptionEntry))
      return encryption_protects_content(*xml);
  }
  return false;
}

// The issue codes are the strings passed to structured_empty_result, so a new code needs a case
// here or it is reported as Unknown.
ConversionErrorCode epub_error_code(std::string_view issue_code) {
  if (issue_code == "corrupt_epub")
    return ConversionErrorCode::CorruptDocument;
  if (issue_code == "unsupported_epub_structure" || issue_code == "drm_protected") {
    return ConversionErrorCode::UnsupportedFileType;
  }
  return ConversionErrorCode::Unknown;
}

// Even a failure yields Markdown: the file stem as title and the message beneath it, with front
// matter giving 0 words unless the profile is body-only.
ConvertFileResult structured_empty_result(const std::filesystem::path& path,
                                          const ConvertArgs& args, std::string_view issue_code,
                                          std::string_view message) {
  const std::string stem = stem_or(path, "book");
  const std::string body = "# " + stem + "\n\n" + std::string(utils::trim(message));
  std::string markdown = is_body_profile(args.profile)
                             ? body
                             : epub_frontmatter(path, stem, 0, "Unknown", "unknown") + body;
  ConvertFileResult r;
  // Sections are built while the Markdown is still intact; it is moved into the result further
  // down.
  r.sections = build_single_section(args, markdown);
  r.conversion_issue = std::string(issue_code);
  r.outcome = OutcomeFailed{std::string(message), {}, epub_error_code(issue_code)};
  r.markdown = std::move(markdown);
  return r;
}

ConvertFileResult convert_epub_file_to_result(const std::filesystem::path& path,
                                              const ConvertArgs& args) {
  auto fail = [&](std::string_view issue, std::string_view message) {
    return structured_empty_result(path, args, issue, message);
  };
  // This descriptor only tests that the path opens as a regular file, which separates "could not
  // be opened" from "could not be parsed". It is closed at once, and the archive is then opened by
  // path.
  if (auto opened = utils::open_regular_file(path); opened)
    ::close(*opened);
  else
    return fail("corrupt_epub", kMsgNotOpened);
  auto archive = ZipArchive::open_file(path);
  if (!archive)
    return fail("corrupt_epub", kMsgNotParsed);
  if (is_drm_protected(*archive))
    return fail("drm_protected", kMsgDrm);

  const auto container = read_zip_entry_to_string(*archive, kContainerEntry);
  if (!container)
    return fail("unsupported_epub_structure", kMsgNoContainer);
  const auto package_path = container_package_path(*container);
  if (!package_path)
    return fail("unsupported_epub_structure", kMsgNoRootfile);
  const auto package_text = read_zip_entry_to_string(*archive, *package_path);
  if (!package_text)
    return fail("unsupported_epub_structure", kMsgNoPackage);
  const auto package = parse_opf_package(*package_text);
  if (!package)
    return fail("unsupported_epub_structure", kMsgBadPackage);
  if (package->spine.empty() || package->manifest.empty()) {
    return fail("unsupported_epub_structure", kMsgEmptySpine);
  }

  std::vector<std::string> chapters;
  std::size_t n = 0;
  for (const auto& id : package->spine) {
    // Counted before any entry can be skipped, so a fallback heading shows the spine position. If
    // the second entry is missing, an untitled third one is still "Chapter 3".
    ++n;
    const auto href = package->manifest.find(id);
    if (href == package->manifest.end())
      continue;
    const auto text =
        read_zip_entry_to_string(*archive, resolve_chapter_path(*package_path, href->second));
    if (!text)
      continue;
    // One parse serves the body and the title search.
    const HtmlDocument doc = HtmlDocument::parse(*text);
    const std::string body = extract_markdown_body_from_document(doc);
    if (utils::trim(body).empty())
      continue;
    const auto title = chapter_title(doc);
    const std::string heading = title ? "## " + *title : fmt::format("## Chapter {}", n);
    // The duplicate heading goes first, then the lists are tightened. A page holding only its
    // heading ends up with an empty text below it but still counts as a chapter.
    const std::string cleaned = tighten_lists(drop_duplicate_heading(body, heading));
    chapters.push_back(heading + "\n\n" + cleaned);
  }
  if (chapters.empty())
    return fail("unsupported_epub_structure", kMsgNoChapters);

  const auto& md = package->metadata;
  const std::string title = md.title.value_or(stem_or(path, "book"));
  std::string authors;
  for (const auto& c : md.creators) {
    if (!authors.empty())
      authors += ", ";
    authors += c;
  }
  if (authors.empty())
    authors = "Unknown";
  const std::string language = md.language.value_or("unknown");
  std::string document =
      fmt::format("# {}\n\n**Author:** {} **Language:** {}\n\n", title, authors, language);
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    if (i > 0)
      document += "\n\n";
    document += chapters[i];
  }
  if (is_body_profile(args.profile))
    return success_result(std::move(document), args);
  // The word count covers the assembled document, including the title and author lines, but not
  // the front matter.
  std::string markdown =
      epub_frontmatter(path, title, utils::count_words(document), authors, language) + document;
  return success_result(std::move(markdown), args);
}

} // namespace vellumark::convert
