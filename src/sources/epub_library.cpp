/*
 * Finds EPUB files in the Digital Editions folder, reads title, authors, date, page count and
 * cover out of each package, and keeps the result in the project store. A listing runs detect_ade,
 * then list_epubs_shallow, then extract_epub_metadata_and_cover per file, and replaces the
 * library's rows in epub_books. The pack build reads those rows back through
 * read_epub_book_target, so they have to be written by a listing first. Overrides live in their
 * own table, keyed by project and item string, and a rescan does not touch them. The
 * KnowledgeReply functions at the end wrap the plain functions and turn their results into JSON.
 */
#include "sources/epub_library.hpp"

#include "sources/scan_local_path.hpp"
#include "store/schema.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/percent_decode.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace vellumark::sources {

namespace fs = std::filesystem;

namespace {

// Lowercasing the extension makes "Book.EPUB" match as well.
bool has_epub_extension(const fs::path& path) {
  // A name that starts with its only dot has no extension.
  return utils::ascii_lower(path.extension().string()) == ".epub";
}

// The error_code overload does not throw: an entry that cannot be examined counts as no file and
// is passed over. A link to a regular file counts as a file, because the check follows links.
bool is_file(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec);
}

bool is_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

// Text form of a path for the store and the library fingerprint; log lines quote path.string()
// instead.
std::string path_text(const fs::path& p) {
  return utils::lossy_utf8(p.native());
}

// Resolves links and relative parts. When that fails, for example because the path is gone, the
// given path comes back, so callers have something to work with and meet the error at their next
// file access.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Title taken from the file name, for books whose package gives none: "Emma.epub" becomes "Emma".
// A name that is not valid UTF-8 becomes "Book".
std::string stem_title(const fs::path& path) {
  const std::string stem = path.stem().string();
  return utils::is_valid_utf8(stem) ? stem : "Book";
}

// The lines of a text, split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The returned views point into the caller's text, which must outlive them. Text that ends in a
  // line feed yields a last empty line, and empty text yields one empty line.
  std::vector<std::string_view> out;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a carriage return that stood before a line feed is dropped; one at the very end of the
    // text stays.
    if (nl != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos)
      break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The closing quote is part of the pattern, so the whole value has to match: name="cover" is not
// found in name="cover-image". Both quote styles are tried, with no blanks allowed around the
// equals sign.
bool contains_quoted(std::string_view line, std::string_view attr, std::string_view value) {
  return contains(line, fmt::format("{}=\"{}\"", attr, value)) ||
         contains(line, fmt::format("{}='{}'", attr, value));
}

// Joins the text of the creator elements in document order, so two elements holding "A" and "B"
// give "A, B". Elements with only blanks are dropped, and with no name left the result is
// "Unknown". An element that is never closed ends the scan but keeps the names found before it.
std::string authors_of(std::string_view opf) {
  std::vector<std::string> names;
  std::size_t cursor = 0;
  while (cursor < opf.size()) {
    // Offsets found below are relative to this remainder, not to the whole document, which is why
    // the cursor is advanced by close plus the tag length rather than set to it.
    const std::string_view rest = opf.substr(cursor);
    auto open = rest.find("<dc:creator");
    if (open == std::string_view::npos)
      open = rest.find("<creator");
    if (open == std::string_view::npos)
      break;
    const auto gt = rest.find('>', open);
    if (gt == std::string_view::npos)
      break;
    // The closing length is kept with the form that matched, since the prefixed and plain end tags
    // differ in size.
    std::size_t close = rest.find("</dc:creator>", gt + 1);
    std::size_t close_len = std::string_view("</dc:creator>").size();
    if (close == std::string_view::npos) {
      close = rest.find("</creator>", gt + 1);
      close_len = std::string_view("</creator>").size();
    }
    if (close == std::string_view::npos)
      break;
    const auto name = utils::trim(rest.substr(gt + 1, close - gt - 1));
    if (!name.empty())
      names.emplace_back(name);
    cursor += close + close_len;
  }
  if (names.empty())
    return "Unknown";
  std::string out;
  for (const auto& n : names) {
    if (!out.empty())
      out += ", ";
    out += n;
  }
  return out;
}

// Name and content must stand on the same line. The last line that parses wins; a later one that
// does not parse leaves the earlier count in place.
std::optional<std::int64_t> page_count_of(const std::vector<std::string_view>& lines) {
  std::optional<std::int64_t> out;
  for (const auto line : lines) {
    if (!contains_quoted(line, "name", "calibre:pages") || !contains(line, "content="))
      continue;
    if (auto content = find_attr(line, "content"))
      if (auto v = parse_signed_decimal(*content))
        out = v;
  }
  return out;
}

// Tries three ways of marking a cover, in order: the EPUB 3 manifest property, the guide
// reference, then the EPUB 2 meta element that names a manifest item by id. The href is returned
// as written, still relative to the package document.
std::optional<std::string> cover_href_of(const std::vector<std::string_view>& lines) {
  for (const auto line : lines) {
    if (contains_quoted(line, "properties", "cover-image"))
      if (auto href = find_attr(line, "href"))
        return href;
  }
  for (const auto line : lines) {
    if (contains(line, "<reference") && contains_quoted(line, "type", "cover"))
      if (auto href = find_attr(line, "href"))
        return href;
  }
  // Two steps: content="img1" on the meta line gives the id, then the item line with id="img1"
  // gives the href. The first such meta line decides; if its id leads nowhere, no further meta
  // line is tried.
  for (const auto line : lines) {
    if (!contains_quoted(line, "name", "cover") || !contains(line, "content="))
      continue;
    const auto id = find_attr(line, "content");
    if (!id)
      return std::nullopt;
    for (const auto item : lines) {
      // This test also lets itemref lines through, but idref="img1" does not satisfy the id
      // pattern below, which needs the equals sign right after "id".
      if (!contains(item, "<item"))
        continue;
      if (!contains(item, fmt::format("id=\"{}\"", *id)) &&
          !contains(item, fmt::format("id='{}'", *id)))
        continue;
      // A matching line without an href does not end the search; the next item line is looked at.
      if (auto href = find_attr(item, "href"))
        return href;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The cover's member: the href joined to the package's folder as a path join.
std::string cover_member(std::string_view opf_path, std::string_view href) {
  // A leading slash means the archive root, so the package folder is not put in front. Otherwise
  // "OEBPS/content.opf" and "img/c.jpg" give "OEBPS/img/c.jpg".
  if (href.starts_with('/'))
    return std::string(href);
  const fs::path dir = fs::path(std::string(opf_path)).parent_path();
  if (dir.empty())
    return std::string(href);
  return (dir / std::string(href)).string();
}

// Compares whole path parts, so "a..b" passes while "OEBPS/../c.jpg" counts as climbing, even
// though it would stay inside the archive. Pass a normalised name: a percent-encoded ".." is only
// visible after decoding.
bool climbs(std::string_view member) {
  for (const auto& part : fs::path(std::string(member)))
    if (part == "..")
      return true;
  return false;
}

// Tells "no row" apart from failure. The store reports both as errors, so kNoRowsText is turned
// into an empty optional and other errors are passed on.
std::expected<std::optional<std::string>, std::string>
one_text(store::Database& db, std::string_view sql, std::string_view a, std::string_view b) {
  auto v = db.query_row(
      sql, [](const store::Statement& s) { return s.text(0); }, a, b);
  if (v)
    return std::optional<std::string>(std::move(*v));
  if (v.error() == store::kNoRowsText)
    return std::optional<std::string>();
  return std::unexpected(v.error());
}

} // namespace

nlohmann::ordered_json to_json(const EpubBookRecord& r) {
  nlohmann::ordered_json j;
  j["library_fingerprint"] = r.library_fingerprint;
  j["epub_id"] = r.epub_id;
  j["title"] = r.title;
  j["authors"] = r.authors;
  // Absent values are written as null, so the key is there for each record.
  j["pubdate"] = utils::json::or_null(r.pubdate);
  j["page_count"] = utils::json::or_null(r.page_count);
  j["cover_data_url"] = utils::json::or_null(r.cover_data_url);
  return j;
}

nlohmann::ordered_json to_json(const EpubOverrideRecord& r) {
  nlohmann::ordered_json j;
  j["epub_uri"] = r.epub_uri;
  j["override_file_path"] = r.override_file_path;
  j["updated_at"] = r.updated_at;
  return j;
}

// Problems shorten the list instead of failing: a folder that cannot be opened gives an empty one,
// and an error during the walk keeps what was found so far. Callers cannot tell an unreadable
// folder from an empty one.
std::vector<fs::path> list_epubs_shallow(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    const auto& entry = *it;
    // Files are tested before folders, so a folder named "x.epub" is not listed as a book but
    // searched like other subfolders.
    if (is_file(entry)) {
      if (has_epub_extension(entry.path()))
        out.push_back(entry.path());
      continue;
    }
    if (!is_dir(entry))
      continue;
    std::error_code sub_ec;
    fs::directory_iterator sub(entry.path(), sub_ec);
    // The error is checked before the iterator is used, so a subfolder that cannot be opened is
    // skipped and the outer walk goes on.
    for (; !sub_ec && sub != fs::directory_iterator(); sub.increment(sub_ec)) {
      if (is_file(*sub) && has_epub_extension(sub->path()))
        out.push_back(sub->path());
    }
  }
  return out;
}

// The first of the two folder names that holds at least one EPUB wins; an existing but empty
// folder falls through to the next. Finding neither is not an error and gives a default status.
// Only a failed home lookup is an error.
std::expected<LibraryStatus, std::string> detect_ade() {
  auto home = knowledge_home_dir();
  if (!home)
    return std::unexpected(home.error());
  for (const char* name : {"Digital Editions", "My Digital Editions"}) {
    const fs::path folder = *home / "Documents" / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || list_epubs_shallow(folder).empty())
      continue;
    LibraryStatus status;
    status.available = true;
    status.library_path = path_text(folder);
    // The hash covers the resolved folder path, not the books. Adding a book keeps the
    // fingerprint, while moving the folder changes it.
    status.library_fingerprint = utils::sha256_hex(path_text(canonical_or_given(folder)));
    return status;
  }
  return LibraryStatus{};
}

std::string normalize_epub_zip_path(std::string_view name) {
  // The fragment is cut before decoding, so an encoded "%23" survives as a real "#" in the name.
  // For example "/img/a%20b.jpg#x" becomes "img/a b.jpg".
  name = name.substr(0, name.find('#'));
  while (name.starts_with('/'))
    name.remove_prefix(1);
  std::string decoded = utils::percent_decode_bytes(name);
  if (!utils::is_valid_utf8(decoded))
    decoded = std::string(name);
  // Runs after decoding, so a backslash that was percent-encoded is turned into a slash too.
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  return decoded;
}

std::optional<std::string> read_zip_entry_bytes(const convert::ZipArchive& archive,
                                                std::string_view name) {
  const std::string wanted = normalize_epub_zip_path(name);
  // An exact match that is empty or unreadable does not end the lookup; the scan below still runs.
  if (archive.contains(wanted)) {
    auto bytes = archive.read(wanted);
    if (bytes && !bytes->empty())
      return std::move(*bytes);
  }
  const std::string lower = utils::ascii_lower(wanted);
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const auto entry = archive.name_at(i);
    // Entry names go through the same normalisation as the wanted name, so an archive that stores
    // "OEBPS\Img\C.jpg" still answers to "OEBPS/img/c.jpg".
    if (!entry || utils::ascii_lower(normalize_epub_zip_path(*entry)) != lower)
      continue;
    auto bytes = archive.read(i);
    if (bytes && !bytes->empty())
      return std::move(*bytes);
    // The first matching entry is final: if it cannot be read or is empty, later entries with an
    // equal name are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

// Invalid UTF-8 is treated like a missing member, so the text scanners below work only on valid
// UTF-8.
std::optional<std::string> read_zip_text(const convert::ZipArchive& archive,
                                         std::string_view name) {
  auto bytes = read_zip_entry_bytes(archive, name);
  if (!bytes || !utils::is_valid_utf8(*bytes))
    return std::nullopt;
  return bytes;
}

// Returns the trimmed text of the first matching element, preferring the "dc:" prefix. The text is
// raw: entities such as &amp;amp; are not decoded. An element without text gives an empty string,
// which differs from nothing.
std::optional<std::string> find_tag_text(std::string_view text, std::string_view tag) {
  auto start = text.find(fmt::format("<dc:{}", tag));
  if (start == std::string_view::npos)
    start = text.find(fmt::format("<{}", tag));
  if (start == std::string_view::npos)
    return std::nullopt;
  const auto gt = text.find('>', start);
  if (gt == std::string_view::npos)
    return std::nullopt;
  auto close = text.find(fmt::format("</dc:{}>", tag), gt + 1);
  if (close == std::string_view::npos)
    close = text.find(fmt::format("</{}>", tag), gt + 1);
  if (close == std::string_view::npos)
    return std::nullopt;
  return std::string(utils::trim(text.substr(gt + 1, close - gt - 1)));
}

// Double quotes are looked for in the whole text before single quotes. The value runs to the next
// quote of the same kind, or to the end of the text if there is none, and entities stay undecoded.
std::optional<std::string> find_attr(std::string_view text, std::string_view name) {
  for (const char quote : {'"', '\''}) {
    const std::string pattern = fmt::format("{}={}", name, quote);
    const auto at = text.find(pattern);
    if (at == std::string_view::npos)
      continue;
    const std::string_view rest = text.substr(at + pattern.size());
    return std::string(rest.substr(0, rest.find(quote)));
  }
  return std::nullopt;
}

std::pair<std::string, std::string> guess_mime_from_path(std::string_view name) {
  if (utils::ascii_lower(name).ends_with(".png"))
    return {"image/png", "png"};
  return {"image/jpeg", "jpg"};
}

// Follows the EPUB layout: container.xml names the package document, which holds the metadata and
// the cover's href. An unreadable archive, container or package is an error. Past that point a
// missing or unusable cover just leaves the cover fields empty, though failing to locate the
// project folder is still an error.
std::expected<EpubMetadata, std::string>
extract_epub_metadata_and_cover(const fs::path& path, std::string_view epub_id,
                                std::string_view project_id) {
  auto archive = convert::ZipArchive::open_file(path);
  if (!archive)
    return std::unexpected(archive.error());
  const auto container = read_zip_text(*archive, "META-INF/container.xml");
  if (!container)
    return std::unexpected(std::string("missing META-INF/container.xml"));
  // Starting at the first full-path skips whatever precedes it, so the first rootfile listed
  // supplies the package document.
  const auto at = container->find("full-path=");
  if (at == std::string::npos)
    return std::unexpected(std::string("no package path"));
  const auto opf_path = find_attr(std::string_view(*container).substr(at), "full-path");
  if (!opf_path)
    return std::unexpected(std::string("no package path"));
  const auto opf = read_zip_text(*archive, *opf_path);
  if (!opf)
    return std::unexpected(std::string("missing package document"));

  EpubMetadata m;
  m.title = find_tag_text(*opf, "title").value_or(stem_title(path));
  m.authors = authors_of(*opf);
  m.pubdate = find_tag_text(*opf, "date");
  const auto lines = lines_of(*opf);
  m.page_count = page_count_of(lines);
  const auto href = cover_href_of(lines);
  if (!href)
    return m;
  const std::string member = cover_member(*opf_path, *href);
  // The check uses the normalised name because that is the form the archive lookup will use.
  if (climbs(normalize_epub_zip_path(member)))
    return m;
  const auto bytes = read_zip_entry_bytes(*archive, member);
  if (!bytes)
    return m;
  const auto [mime, ext] = guess_mime_from_path(*href);
  auto project_dir = utils::get_project_dir(project_id);
  if (!project_dir)
    return std::unexpected(project_dir.error());
  const fs::path covers = *project_dir / "knowledge_covers";
  std::error_code ec;
  // The error is not examined here: if the folder is missing, the write below fails and the book
  // goes without a cover.
  fs::create_directories(covers, ec);
  // Named by the book's id, so a rescan that yields the same id overwrites its file instead of
  // adding another.
  const fs::path file = covers / fmt::format("epub_{}.{}", epub_id, ext);
  if (!utils::write_file(file, *bytes))
    return m;
  // Both cover fields are set only after the write succeeded, so a record has either both or
  // neither.
  m.cover_cache_path = path_text(file);
  m.cover_data_url = data_url(mime, *bytes);
  return m;
}

// Scans the folder on each call; the stored rows are written here, not read. When no library is
// found the store is left untouched, so rows from an earlier scan remain.
std::expected<std::vector<EpubBookRecord>, std::string>
list_epub_books_of(const std::string& project_id) {
  auto status = detect_ade();
  if (!status)
    return std::unexpected(status.error());
  if (!status->available)
    return std::vector<EpubBookRecord>{};
  if (!status->library_path)
    return std::unexpected(std::string("Missing ADE library_path"));
  if (!status->library_fingerprint)
    return std::unexpected(std::string("Missing ADE library_fingerprint"));
  const std::string& fingerprint = *status->library_fingerprint;
  const auto files = list_epubs_shallow(fs::path(*status->library_path));
  // detect_ade saw at least one book, but the folder may have changed since.
  if (files.empty())
    return std::vector<EpubBookRecord>{};
  const std::string time = utils::now_rfc3339();

  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  // One state row per project: a second scan updates it in place.
  if (auto ok = db->execute("INSERT INTO epub_library_state (project_id, library_path, "
                            "library_fingerprint, last_scanned_at) VALUES (?, ?, ?, ?) ON "
                            "CONFLICT(project_id) DO UPDATE SET library_path = "
                            "excluded.library_path, library_fingerprint = "
                            "excluded.library_fingerprint, last_scanned_at = "
                            "excluded.last_scanned_at",
                            project_id, *status->library_path, fingerprint, time);
      !ok)
    return std::unexpected("Failed to upsert epub_library_state: " + ok.error());
  // The insert below has no conflict clause, so this library's old rows must go first. Rows under
  // another fingerprint are kept.
  if (auto ok =
          db->execute("DELETE FROM epub_books WHERE project_id = ? AND library_fingerprint = ?",
                      project_id, fingerprint);
      !ok)
    return std::unexpected("Failed to clear cached epub_books: " + ok.error());
  auto insert = db->prepare("INSERT INTO epub_books (project_id, library_fingerprint, epub_id, "
                            "file_path, title, authors, pubdate, page_count, cover_cache_path, "
                            "cover_data_url, last_scanned_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                            "?, ?)");
  if (!insert)
    return std::unexpected("Failed to prepare epub_books insert: " + insert.error());

  std::vector<EpubBookRecord> out;
  std::set<std::string> seen;
  for (const auto& file : files) {
    // Resolving first gives a link and its target the same path and size, and so the same id for
    // the duplicate check.
    const fs::path canonical = canonical_or_given(file);
    std::error_code ec;
    const auto size = fs::file_size(canonical, ec);
    // A file that vanished or cannot be examined is logged and left out; the rest of the list
    // continues.
    if (ec) {
      utils::log_raw(fmt::format("[epub] Failed to fingerprint {}: Failed to stat {}: {}",
                                 utils::debug_quote(file.string()),
                                 utils::debug_quote(canonical.string()), ec.message()));
      continue;
    }
    std::string epub_id = file_fingerprint(canonical, size);
    // A link beside its target is the same book: it is listed once.
    if (!seen.insert(epub_id).second) {
      utils::log_raw(fmt::format("[epub] Skipping {}: same file as a book already listed",
                                 utils::debug_quote(file.string())));
      continue;
    }
    // Uses the path as found in the folder, not the resolved one, so a title taken from the file
    // name is the name the user sees there.
    auto meta = extract_epub_metadata_and_cover(file, epub_id, project_id);
    // A package that cannot be read does not drop the book: it is listed by file name, without
    // date, pages or cover.
    if (!meta) {
      meta = EpubMetadata{};
      meta->title = stem_title(file);
      meta->authors = "Unknown";
    }
    // Values follow the column order of the prepared insert; change both together. The strings are
    // moved into the record only after the row has run, since both use them.
    if (auto b = insert->bind(project_id, fingerprint, epub_id, path_text(file), meta->title,
                              meta->authors, meta->pubdate, meta->page_count,
                              meta->cover_cache_path, meta->cover_data_url, time);
        !b)
      return std::unexpected("Failed to insert epub_books row: " + b.error());
    if (auto ok = insert->run(); !ok)
      return std::unexpected("Failed to insert epub_books row: " + ok.error());
    out.push_back(EpubBookRecord{fingerprint, std::move(epub_id), std::move(meta->title),
                                 std::move(meta->authors), std::move(meta->pubdate),
                                 meta->page_count, std::move(meta->cover_data_url)});
  }
  // Sorts indexes by lowercased title, with each key computed once. Titles "b", "A", "a" give the
  // order 1, 2, 0; equal keys keep the folder's order because the sort is stable.
  std::vector<std::string> keys;
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    keys.push_back(unicode_lower(out[i].title));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<EpubBookRecord> sorted;
  sorted.reserve(out.size());
  // The indexes are a permutation, so each record is moved out exactly once, and the source list
  // is not used afterwards.
  for (const auto i : order)
    sorted.push_back(std::move(out[i]));
  return sorted;
}

// Newest first, which relies on the texts from now_rfc3339 comparing in time order. The selected
// columns stand in the order of the record's fields; keep the two in step.
std::expected<std::vector<EpubOverrideRecord>, std::string>
list_epub_overrides_of(const std::string& project_id) {
  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto rows = store::read_rows<EpubOverrideRecord>(
      *db,
      "SELECT epub_uri, override_file_path, updated_at FROM epub_overrides WHERE project_id = ? "
      "ORDER BY updated_at DESC",
      project_id, store::texts_row<EpubOverrideRecord, 3>);
  if (!rows) {
    // Each stage gets its own message prefix, so a caller can tell a bad statement from a failed
    // read.
    switch (rows.error().stage) {
    case store::RowsError::Stage::prepare:
      return std::unexpected("Failed to prepare list_epub_overrides query: " +
                             rows.error().message);
    case store::RowsError::Stage::query:
      return std::unexpected("Failed to query epub_overrides: " + rows.error().message);
    case store::RowsError::Stage::row:
      return std::unexpected("Failed to read epub_overrides row: " + rows.error().message);
    }
  }
  return std::move(*rows);
}

// Both checks come before the store is opened, so a rejected call writes nothing. Only the prefix
// of the item string is checked, not whether such a book is listed. Setting it again replaces the
// file and renews the time.
std::expected<void, std::string> set_epub_override_of(const std::string& project_id,
                                                      const std::string& epub_uri,
                                                      const std::string& override_file_path) {
  if (!epub_uri.starts_with("epub://"))
    return std::unexpected(std::string("Invalid epub_uri (must start with epub://)"));
  std::error_code ec;
  // False for a missing path, a folder or a path that cannot be examined; all three give the same
  // message.
  if (!fs::is_regular_file(fs::path(override_file_path), ec))
    return std::unexpected("Override file does not exist: " + override_file_path);
  const std::string time = utils::now_rfc3339();
  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  if (auto ok = db->execute("INSERT INTO epub_overrides (project_id, epub_uri, "
                            "override_file_path, updated_at) VALUES (?, ?, ?, ?) ON "
                            "CONFLICT(project_id, epub_uri) DO UPDATE SET override_file_path = "
                            "excluded.override_file_path, updated_at = excluded.updated_at",
                            project_id, epub_uri, override_file_path, time);
      !ok)
    return std::unexpected("Failed to upsert epub_overrides: " + ok.error());
  return {};
}

// Gives true when a row was deleted and false when there was no override, which is not an error.
std::expected<bool, std::string> clear_epub_override_of(const std::string& project_id,
                                                        const std::string& epub_uri) {
  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto n = db->execute("DELETE FROM epub_overrides WHERE project_id = ? AND epub_uri = ?",
                       project_id, epub_uri);
  if (!n)
    return std::unexpected("Failed to delete epub_override: " + n.error());
  return *n > 0;
}

// Reads a row that list_epub_books_of wrote. All three keys must match, so a library whose folder
// moved, and with it the fingerprint, needs a new listing first.
std::expected<EpubBookTarget, std::string> read_epub_book_target(store::Database& db,
                                                                 std::string_view project_id,
                                                                 std::string_view fingerprint,
                                                                 std::string_view epub_id) {
  return db.query_row(
      "SELECT file_path, title, authors\n  FROM epub_books\n  WHERE project_id = ? AND "
      "library_fingerprint = ? AND epub_id = ?",
      store::texts_row<EpubBookTarget, 3>, project_id, fingerprint, epub_id);
}

// Unlike read_epub_book_target, a missing row here is a normal result: an empty optional, not an
// error.
std::expected<std::optional<std::string>, std::string>
read_epub_override(store::Database& db, std::string_view project_id, std::string_view epub_uri) {
  return one_text(db,
                  "SELECT override_file_path FROM epub_overrides WHERE project_id = ? AND "
                  "epub_uri = ?",
                  project_id, epub_uri);
}

KnowledgeReply detect_ade_library(const handler::NoArgs&, handler::AppHandle&) {
  auto status = detect_ade();
  if (!status)
    return std::unexpected(status.error());
  return to_json(*status);
}

// Not a pure read: each request rescans the folder, rewrites the cached rows and may write cover
// files.
KnowledgeReply list_epub_books(const handler::ProjectArgs& args, handler::AppHandle&) {
  return project_listing(args,
                         [](const std::string& project) { return list_epub_books_of(project); });
}

KnowledgeReply list_epub_overrides(const handler::ProjectArgs& args, handler::AppHandle&) {
  return project_listing(
      args, [](const std::string& project) { return list_epub_overrides_of(project); });
}

// Replies with true on success; the refusals of set_epub_override_of reach the caller as its error
// text.
KnowledgeReply set_epub_override(const SetEpubOverrideArgs& args, handler::AppHandle&) {
  const auto& project = args.project_id;
  const auto& uri = args.epub_uri;
  const auto& file = args.override_file_path;
  if (auto ok = set_epub_override_of(project, uri, file); !ok)
    return std::unexpected(ok.error());
  return nlohmann::ordered_json(true);
}

// The reply is the deletion flag, so false means there was nothing to clear.
KnowledgeReply clear_epub_override(const ClearEpubOverrideArgs& args, handler::AppHandle&) {
  const auto& project = args.project_id;
  const auto& uri = args.epub_uri;
  auto cleared = clear_epub_override_of(project, uri);
  if (!cleared)
    return std::unexpected(cleared.error());
  return nlohmann::ordered_json(*cleared);
}

} // namespace vellumark::sources
