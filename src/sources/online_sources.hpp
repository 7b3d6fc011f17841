#pragma once
// A project's web sources: pages the user adds by address, kept in the project store's
// `online_sources` table and selected as "web://{id}". The page's Open Graph fields are read on
// request for the source's card; the pack build fetches the page itself and marks the row.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "sources/knowledge_sources.hpp"
#include "store/connection.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vellumark::sources {

struct OnlineSourceRecord {
  std::string id;
  std::string url;
  std::string normalized_url;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> og_title;
  std::optional<std::string> og_author;
  std::optional<std::string> og_description;
  std::optional<std::string> og_image_url;
  std::string paywall_status = "unknown";
  std::string last_fetch_status = "never";
  std::optional<std::string> last_error;
};
nlohmann::ordered_json to_json(const OnlineSourceRecord& record);

// The address in its stored form: parsed as an absolute URL (surrounding blanks and control
// characters, tabs and line breaks dropped; scheme and host lower-cased; default port dropped;
// an empty path of a web address made "/"), without its fragment. Only http and https are
// accepted: a source is fetched. The error is "Invalid URL: {}".
std::expected<std::string, std::string> normalize_source_url(std::string_view text);

// The trimmed, non-empty content of the first meta tag that names `key` by property or name
// (double, then single quotes), searched in the raw page text; nothing else is decoded.
std::optional<std::string> extract_meta_content(std::string_view page, std::string_view key);

// The image reference made absolute against the page's address; nothing when the result is not
// an http or https address.
std::optional<std::string> resolve_og_image(std::string_view page_url, std::string_view reference);

// "HTTP 404 Not Found"; "<unknown status code>" stands in for a code without a phrase.
std::string http_status_error(long status);

std::expected<std::vector<OnlineSourceRecord>, std::string>
list_online_sources_of(const std::string& project_id);
std::expected<OnlineSourceRecord, std::string>
upsert_online_source_of(const std::string& project_id, const std::string& url);
std::expected<bool, std::string> delete_online_source_of(const std::string& project_id,
                                                         const std::string& source_id);
std::expected<void, std::string> refresh_online_source_metadata_of(const std::string& project_id,
                                                                   const std::string& source_id);

// What the pack build reads of a selected source; no row is kNoRowsText.
struct OnlineSourceTarget {
  std::string url;
  std::optional<std::string> og_author;
};
std::expected<OnlineSourceTarget, std::string>
read_online_source_target(store::Database& db, std::string_view project_id,
                          std::string_view source_id);
// After the build fetched the page: "ok", paywall "none", no error.
std::expected<void, std::string> mark_online_source_fetched(store::Database& db,
                                                            std::string_view project_id,
                                                            std::string_view source_id);

KnowledgeReply list_online_sources(const handler::ProjectArgs& args, handler::AppHandle& app);

struct UpsertOnlineSourceArgs {
  std::string project_id;
  std::string url;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &UpsertOnlineSourceArgs::project_id),
                      handler::arg("url", &UpsertOnlineSourceArgs::url)};
  }
};

KnowledgeReply upsert_online_source(const UpsertOnlineSourceArgs& args, handler::AppHandle& app);

// One saved web source of a project.
struct OnlineSourceArgs {
  std::string project_id;
  std::string source_id;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &OnlineSourceArgs::project_id),
                      handler::arg("sourceId", &OnlineSourceArgs::source_id)};
  }
};

KnowledgeReply refresh_online_source_metadata(const OnlineSourceArgs& args,
                                              handler::AppHandle& app);
KnowledgeReply delete_online_source(const OnlineSourceArgs& args, handler::AppHandle& app);

} // namespace vellumark::sources