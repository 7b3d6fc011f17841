/*
 * Keeps a project's web sources in the online_sources table and fills in their Open Graph metadata
 * from the page itself. A URL is normalized first, and that form decides whether an upsert updates
 * a row or inserts one. A refresh reads the stored addresses, lets go of the database, fetches the
 * page, then opens the database again to store either the tags found or the HTTP failure. The
 * functions ending in _of open their own connection, while two others work on one the caller
 * holds. The commands at the end wrap the former and shape the replies as JSON.
 */
#include "sources/online_sources.hpp"

#include "store/schema.hpp"
#include "utils/http.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/uuid.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <array>

namespace vellumark::sources {

namespace {

namespace urls = boost::urls;

// The product's site, named in the User-Agent of metadata requests.
constexpr std::string_view kProductSite = "https://vellumark.app";
// Serves both as the connect limit and as the limit for the whole request.
constexpr auto kRefreshTimeout = std::chrono::seconds(12);

// read_record reads these columns by position, 0 to 11, so a column added or moved here must
// change there too.
constexpr std::string_view kColumns =
    "id, url, normalized_url, created_at, updated_at, og_title, og_author, og_description, "
    "og_image_url, paywall_status, last_fetch_status, last_error";

// Column numbers follow kColumns. Columns that may be NULL go through `optional`, the others
// through `text`.
std::expected<OnlineSourceRecord, std::string> read_record(const store::Statement& s) {
  OnlineSourceRecord r;
  auto text = [&](int col, std::string& out) -> std::expected<void, std::string> {
    auto v = s.text(col);
    if (!v)
      return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto optional = [&](int col,
                      std::optional<std::string>& out) -> std::expected<void, std::string> {
    auto v = s.optional_text(col);
    if (!v)
      return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  // The braced list performs the reads from left to right before the loop looks at a result, so
  // the error returned is that of the lowest failing column.
  for (auto ok :
       {text(0, r.id), text(1, r.url), text(2, r.normalized_url), text(3, r.created_at),
        text(4, r.updated_at), optional(5, r.og_title), optional(6, r.og_author),
        optional(7, r.og_description), optional(8, r.og_image_url), text(9, r.paywall_status),
        text(10, r.last_fetch_status), optional(11, r.last_error)}) {
    if (!ok)
      return std::unexpected(ok.error());
  }
  return r;
}

bool is_web_scheme(urls::scheme id) {
  return id == urls::scheme::http || id == urls::scheme::https;
}

// What the URL standard does to the text before parsing it: leading and trailing C0 controls and
// spaces go, tabs and line breaks anywhere go, and characters that may not stand in a URL are
// percent-encoded.
std::string prepare_url_text(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // be trimmed as if it were a control character.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
    text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Has to come before the next test, which would write these characters as %09, %0A and %0D
    // instead of dropping them.
    if (c == '\t' || c == '\n' || c == '\r')
      continue;
    // The percent sign is not in the list, so escapes already present are not escaped twice. An
    // inner space becomes %20, and "é" in UTF-8 becomes %C3%A9.
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}' || c == '|' || c == '\\' || c == '^') {
      out += fmt::format("%{:02X}", u);
      continue;
    }
    out += c;
  }
  return out;
}

// Wants a letter, then letters, digits, "+", "-" or "." up to the first colon. "example.com/a" has
// no colon and fails; "localhost:8080" passes with "localhost" as its scheme, and
// normalize_source_url refuses it later for that scheme.
bool has_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0]))
    return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

void drop_default_port(urls::url& u) {
  if (!u.has_port())
    return;
  const auto port = u.port();
  if (port.empty() || (u.scheme_id() == urls::scheme::http && port == "80") ||
      (u.scheme_id() == urls::scheme::https && port == "443")) {
    u.remove_port();
  }
}

std::expected<urls::url, std::string> parse_web_url(std::string_view text) {
  const std::string prepared = prepare_url_text(text);
  if (!has_scheme(prepared))
    return std::unexpected(std::string("relative URL without a base"));
  auto parsed = urls::parse_uri(prepared);
  if (!parsed)
    return std::unexpected(parsed.error().message());
  urls::url u(*parsed);
  u.normalize();
  if (is_web_scheme(u.scheme_id()) && u.encoded_host().empty())
    return std::unexpected(std::string("empty host"));
  drop_default_port(u);
  // For http and https an empty path means the same as "/", so the slash is written out to give
  // both one form.
  if (is_web_scheme(u.scheme_id()) && u.encoded_path().empty())
    u.set_path_absolute(true);
  return u;
}

std::string now() {
  return utils::now_rfc3339();
}

} // namespace

nlohmann::ordered_json to_json(const OnlineSourceRecord& r) {
  const auto opt = utils::json::or_null<std::string>;
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["url"] = r.url;
  j["normalized_url"] = r.normalized_url;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  j["og_title"] = opt(r.og_title);
  j["og_author"] = opt(r.og_author);
  j["og_description"] = opt(r.og_description);
  j["og_image_url"] = opt(r.og_image_url);
  j["paywall_status"] = r.paywall_status;
  j["last_fetch_status"] = r.last_fetch_status;
  j["last_error"] = opt(r.last_error);
  return j;
}

// The result is the key by which upsert_online_source_of finds a source again, so a change in
// these rules would keep stored rows from matching.
std::expected<std::string, std::string> normalize_source_url(std::string_view text) {
  auto u = parse_web_url(text);
  if (!u)
    return std::unexpected("Invalid URL: " + u.error());
  // A source is a page to fetch: no other scheme can be.
  if (!is_web_scheme(u->scheme_id())) {
    return std::unexpected(
        fmt::format("Invalid URL: unsupported scheme \"{}\" (only http and https)",
                    std::string_view(u->scheme())));
  }
  u->remove_fragment();
  return std::string(u->buffer());
}

// A plain text search, not an HTML parse: find the key attribute, go back to the nearest "<meta",
// and read content= within that tag. Letter case must match, and entities such as "&amp;" come
// back undecoded. Only the first occurrence of each pattern is looked at, with property tried
// before name.
std::optional<std::string> extract_meta_content(std::string_view page, std::string_view key) {
  const std::string k(key);
  const std::array<std::string, 4> patterns = {"property=\"" + k + "\"", "property='" + k + "'",
                                               "name=\"" + k + "\"", "name='" + k + "'"};
  for (const auto& pattern : patterns) {
    const auto at = page.find(pattern);
    if (at == std::string_view::npos)
      continue;
    // Going back to the start of the tag lets content= stand before or after the key attribute.
    const auto meta = page.rfind("<meta", at);
    const std::size_t start = meta == std::string_view::npos ? 0 : meta;
    const auto close = page.find('>', start);
    const std::string_view tag = page.substr(
        start, close == std::string_view::npos ? std::string_view::npos : close - start);
    for (const char quote : {'"', '\''}) {
      const std::string opener = std::string("content=") + quote;
      const auto c = tag.find(opener);
      if (c == std::string_view::npos)
        continue;
      const std::string_view rest = tag.substr(c + opener.size());
      // Without a closing quote, find gives npos and the value runs to the end of the tag.
      const std::string_view value = utils::trim(rest.substr(0, rest.find(quote)));
      // A blank value does not end the search; the other quote and then the remaining patterns are
      // still tried.
      if (!value.empty())
        return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolve_og_image(std::string_view page_url, std::string_view reference) {
  std::string resolved;
  if (reference.starts_with("http://") || reference.starts_with("https://")) {
    resolved = std::string(reference);
  } else {
    // The views point into these texts.
    const std::string base_text(page_url);
    const std::string ref_text = prepare_url_text(reference);
    auto base = urls::parse_uri(base_text);
    auto ref = urls::parse_uri_reference(ref_text);
    if (!base || !ref)
      return std::nullopt;
    urls::url out;
    if (!urls::resolve(*base, *ref, out))
      return std::nullopt;
    out.normalize_scheme();
    resolved = std::string(out.buffer());
  }
  // Only a web address may reach the card as an image source.
  auto check = urls::parse_uri(resolved);
  // A reference with a scheme of its own, such as "data:", keeps it through resolve and is turned
  // away here.
  if (!check || !is_web_scheme(check->scheme_id()))
    return std::nullopt;
  return resolved;
}

// The text is stored as last_error; the placeholder keeps it from ending after the number when no
// phrase is known.
std::string http_status_error(long status) {
  const auto phrase = utils::http_reason_phrase(status);
  return fmt::format("HTTP {:03} {}", status,
                     phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The newest change comes first, and both an upsert and a refresh set updated_at. The column is
// read as text, so the order relies on timestamps sharing the one form that now() gives.
std::expected<std::vector<OnlineSourceRecord>, std::string>
list_online_sources_of(const std::string& project_id) {
  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto rows = store::read_rows<OnlineSourceRecord>(
      *db,
      fmt::format("SELECT {} FROM online_sources WHERE project_id = ? ORDER BY updated_at DESC",
                  kColumns),
      project_id, read_record);
  if (!rows) {
    switch (rows.error().stage) {
    case store::RowsError::Stage::prepare:
      return std::unexpected("Failed to prepare list_online_sources query: " +
                             rows.error().message);
    case store::RowsError::Stage::query:
      return std::unexpected("Failed to query online_sources: " + rows.error().message);
    case store::RowsError::Stage::row:
      return std::unexpected("Failed to read online_sources row: " + rows.error().message);
    }
  }
  return std::move(*rows);
}

// Two spellings with the same normalized form share a row, and the latest spelling is the one kept
// in url. An invalid URL is refused before the database is opened.
std::expected<OnlineSourceRecord, std::string>
upsert_online_source_of(const std::string& project_id, const std::string& url) {
  auto normalized = normalize_source_url(url);
  if (!normalized)
    return std::unexpected(normalized.error());
  const std::string time = now();
  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto existing = db->query_row(
      fmt::format("SELECT {} FROM online_sources WHERE project_id = ? AND normalized_url = ?",
                  kColumns),
      read_record, project_id, *normalized);
  // normalized_url is not written, being the value the row was found by. Metadata from an earlier
  // refresh stays as well.
  if (existing) {
    if (auto ok = db->execute(
            "UPDATE online_sources SET url = ?, updated_at = ? WHERE project_id = ? AND id = ?",
            url, time, project_id, existing->id);
        !ok)
      return std::unexpected("Failed to update online source: " + ok.error());
    // The record read above is brought in line with the row, which saves a second query.
    existing->url = url;
    existing->updated_at = time;
    return std::move(*existing);
  }
  // query_row reports a missing row as an error with a fixed text. Any other error is a real
  // failure and must not lead to an insert.
  if (existing.error() != store::kNoRowsText)
    return std::unexpected("Failed to query existing online source: " + existing.error());

  OnlineSourceRecord record;
  record.id = utils::uuid_v4();
  record.url = url;
  record.normalized_url = *normalized;
  record.created_at = time;
  record.updated_at = time;
  // A new row starts as 'unknown' and 'never'. The returned record does not set these two fields,
  // so the defaults of its struct have to agree with this statement.
  if (auto ok = db->execute("INSERT INTO online_sources (id, project_id, url, normalized_url, "
                            "created_at, updated_at, og_title, og_author, og_description, "
                            "og_image_url, paywall_status, last_fetch_status, last_error) VALUES "
                            "(?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, 'unknown', 'never', NULL)",
                            record.id, project_id, record.url, record.normalized_url, time, time);
      !ok)
    return std::unexpected("Failed to insert online source: " + ok.error());
  return record;
}

// False means that no row matched, which is not an error. The project is part of the condition, so
// an id from another project deletes nothing.
std::expected<bool, std::string> delete_online_source_of(const std::string& project_id,
                                                         const std::string& source_id) {
  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto n = db->execute("DELETE FROM online_sources WHERE project_id = ? AND id = ?", project_id,
                       source_id);
  if (!n)
    return std::unexpected("Failed to delete online source: " + n.error());
  return *n > 0;
}

// A status outside 200 to 299 is not an error of this call: it is stored in the row and the call
// succeeds. Errors are a missing row, a request that got no status at all, and database failures;
// the row is then left as it was.
std::expected<void, std::string> refresh_online_source_metadata_of(const std::string& project_id,
                                                                   const std::string& source_id) {
  struct Addresses {
    std::string url;
    std::string normalized_url;
  };
  // Declared outside the block so that the addresses outlive the connection.
  std::expected<Addresses, std::string> row;
  {
    // No connection is held while the page is fetched.
    auto db = store::open_database(project_id);
    if (!db)
      return std::unexpected(db.error());
    row = db->query_row(
        "SELECT url, normalized_url FROM online_sources WHERE project_id = ? AND id = ?",
        store::texts_row<Addresses, 2>, project_id, source_id);
  }
  if (!row)
    return std::unexpected("Failed to read online source: " + row.error());

  utils::HttpRequest request;
  // The url as stored is fetched; normalized_url serves only as the base for a relative image
  // reference.
  request.url = row->url;
  request.headers.emplace_back("User-Agent", fmt::format("Vellumark/1.0 (+{})", kProductSite));
  request.total_timeout = kRefreshTimeout;
  request.connect_timeout = kRefreshTimeout;
  auto response = utils::http_send(request);
  std::string body;
  long status = 0;
  if (!response) {
    // A failure while the body was read still has its status; the body counts as empty.
    if (!response.error().status)
      return std::unexpected("Failed to fetch URL: " + response.error().message);
    status = *response.error().status;
  } else {
    status = response->status;
    body = std::move(response->body);
  }

  // Taken after the fetch, so updated_at tells when the answer was there, not when the request
  // began.
  const std::string time = now();
  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  // Only the time, the status and the error change here; titles and images from an earlier refresh
  // stay.
  if (status < 200 || status > 299) {
    if (auto ok = db->execute("UPDATE online_sources SET updated_at = ?, last_fetch_status = "
                              "'failed', last_error = ? WHERE project_id = ? AND id = ?",
                              time, http_status_error(status), project_id, source_id);
        !ok)
      return std::unexpected("Failed to update fetch status: " + ok.error());
    return {};
  }
  const auto title = extract_meta_content(body, "og:title");
  // Three keys in order of preference; the first with a non-blank value wins.
  auto author = extract_meta_content(body, "article:author");
  if (!author)
    author = extract_meta_content(body, "og:author");
  if (!author)
    author = extract_meta_content(body, "author");
  const auto description = extract_meta_content(body, "og:description");
  std::optional<std::string> image;
  // An image that does not resolve to a web address is dropped without failing the refresh.
  if (auto reference = extract_meta_content(body, "og:image"))
    image = resolve_og_image(row->normalized_url, *reference);
  // The four metadata columns are written even when the page has no such tag, so no value from an
  // earlier fetch stays behind.
  if (auto ok = db->execute(
          "UPDATE online_sources SET og_title = ?, og_author = ?, og_description = ?, "
          "og_image_url = ?, updated_at = ?, last_fetch_status = 'ok', last_error = NULL WHERE "
          "project_id = ? AND id = ?",
          title, author, description, image, time, project_id, source_id);
      !ok)
    return std::unexpected("Failed to update OG metadata: " + ok.error());
  return {};
}

// Works on the caller's open connection. A missing row comes back as the error of query_row, while
// a missing author is an empty optional.
std::expected<OnlineSourceTarget, std::string>
read_online_source_target(store::Database& db, std::string_view project_id,
                          std::string_view source_id) {
  return db.query_row(
      "SELECT url, og_author FROM online_sources WHERE project_id = ? AND id = ?",
      [](const store::Statement& s) -> std::expected<OnlineSourceTarget, std::string> {
        auto url = s.text(0);
        if (!url)
          return std::unexpected(url.error());
        auto author = s.optional_text(1);
        if (!author)
          return std::unexpected(author.error());
        return OnlineSourceTarget{std::move(*url), std::move(*author)};
      },
      project_id, source_id);
}

// Also sets paywall_status, which the metadata refresh leaves alone. The number of changed rows is
// not looked at, so an id that matches nothing still succeeds.
std::expected<void, std::string> mark_online_source_fetched(store::Database& db,
                                                            std::string_view project_id,
                                                            std::string_view source_id) {
  auto ok = db.execute("UPDATE online_sources SET paywall_status = 'none', last_fetch_status = "
                       "'ok', last_error = NULL, updated_at = ? WHERE project_id = ? AND id = ?",
                       now(), project_id, source_id);
  if (!ok)
    return std::unexpected(ok.error());
  return {};
}

KnowledgeReply list_online_sources(const handler::ProjectArgs& args, handler::AppHandle&) {
  return project_listing(
      args, [](const std::string& project) { return list_online_sources_of(project); });
}

KnowledgeReply upsert_online_source(const UpsertOnlineSourceArgs& args, handler::AppHandle&) {
  const auto& project = args.project_id;
  const auto& url = args.url;
  auto record = upsert_online_source_of(project, url);
  if (!record)
    return std::unexpected(record.error());
  return to_json(*record);
}

// Success answers null, not the new record, so a caller has to list the sources again to see the
// metadata. An HTTP failure stored in the row answers null too.
KnowledgeReply refresh_online_source_metadata(const OnlineSourceArgs& args, handler::AppHandle&) {
  const auto& project = args.project_id;
  const auto& source = args.source_id;
  if (auto ok = refresh_online_source_metadata_of(project, source); !ok) {
    // The card says what happened in a person's words; the log keeps the text.
    utils::log_warn("knowledge", "Web source could not be refreshed: " + ok.error());
    return std::unexpected(ok.error());
  }
  return nlohmann::ordered_json(nullptr);
}

KnowledgeReply delete_online_source(const OnlineSourceArgs& args, handler::AppHandle&) {
  const auto& project = args.project_id;
  const auto& source = args.source_id;
  auto deleted = delete_online_source_of(project, source);
  if (!deleted)
    return std::unexpected(deleted.error());
  // Plain true or false, so a source that is already gone gives false and not an error.
  return nlohmann::ordered_json(*deleted);
}

} // namespace vellumark::sources
