// The cloud stage of a build, after the mail threads and before the web pages: every selected
// Google Drive file, OneDrive file and OneNote page becomes one per-item document. An item whose
// provider reports the modification time recorded for it keeps its earlier document; any other
// is fetched into the build's temporary folder, converted as a local file of its kind and
// written. An item that fails at any step fails alone; a cancel stops a download in flight.

#include "pack/stages/cloud_items.hpp"
#include "accounts/cloud_file_records.hpp"

#include "google/drive.hpp"
#include "microsoft/drive_content.hpp"
#include "pack/build_state.hpp"
#include "pack/output/consent.hpp"
#include "pack/output/documents.hpp"
#include "pack/output/navigation_summaries.hpp"
#include "pack/output/output_names.hpp"
#include "pack/stages/local_files.hpp"
#include "sources/scan_local_path.hpp"
#include "utils/cloud_file_uri.hpp"
#include "utils/fs.hpp"
#include "utils/http.hpp"
#include "utils/log.hpp"
#include "utils/percent_decode.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

// Both folder types are compared as whole strings in process_cloud_item, which ends such an item
// without a document and without a failure.
constexpr std::string_view kGoogleFolder = "application/vnd.google-apps.folder";
constexpr std::string_view kGraphFolder = "application/vnd.microsoft.graph.folder";
// kGoogleFolder starts with this prefix too, so folders must be turned away before plan_fetch,
// which would otherwise plan a PDF export for them.
constexpr std::string_view kGoogleAppsPrefix = "application/vnd.google-apps.";
// Marks an item_id as a OneNote page; what follows the prefix is the page identifier,
// percent-encoded.
constexpr std::string_view kOnenotePrefix = "onenote/";

// One cloud item while it is processed.
struct CloudItem {
  // The key under which the item's label, document, output name and recorded time are kept in the
  // build state.
  std::string uri;
  utils::CloudFileUriParts parts;
  // Set only by the OneNote branch of read_metadata; its presence is what makes plan_fetch choose
  // the page HTML.
  std::optional<std::string> onenote_page; // the decoded page identifier of a OneNote page
  // Filled by read_metadata. For a OneNote page it is put together by hand from the page detail,
  // so the later steps can treat each kind of item alike.
  accounts::DriveFile file;
  bool is_onenote_package = false;
};

// The URI with its account cut, as account identifiers appear in logs.
std::string uri_for_log(const CloudItem& item) {
  // The slashes on both sides tie the match to a whole path segment: account "12" is not found
  // inside "/123/".
  const std::string account = "/" + item.parts.account_id + "/";
  std::string shown = item.uri;
  if (const auto at = shown.find(account); at != std::string::npos)
    shown.replace(at, account.size(), "/" + utils::short_account_id(item.parts.account_id) + "/");
  return shown;
}

// The full line goes to the log while the shorter reason is kept with the item. Callers return
// success afterwards, so the build goes on with the next item.
void fail_cloud_item(BuildState& state, const std::string& uri, std::string_view line,
                     std::string reason) {
  utils::log_warn("vellumark", line);
  fail_item(state, uri, std::move(reason));
}

// The first `n` characters of the text, each one that is not an ASCII letter or digit as "_".
std::string masked_prefix(std::string_view text, std::size_t n) {
  // Made valid first, so that the lead byte alone tells how long each character is and the steps
  // below stay on character boundaries.
  const std::string valid = utils::lossy_utf8(text);
  std::string out;
  std::size_t count = 0;
  // `i` moves by bytes and `count` by characters. For "a-é9" and n = 3 the result is "a__": the
  // two bytes of "é" count once and give one "_".
  for (std::size_t i = 0; i < valid.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(valid[i]);
    std::size_t length = 1;
    if (c >= 0xF0)
      length = 4;
    else if (c >= 0xE0)
      length = 3;
    else if (c >= 0xC0)
      length = 2;
    // The test for c < 0x80 comes first because isalnum depends on the locale for higher bytes.
    out.push_back(c < 0x80 && std::isalnum(c) ? static_cast<char>(c) : '_');
    i += length;
  }
  return out;
}

// The temporary file goes when the item is done with it, however it ends.
struct RemovedOnExit {
  explicit RemovedOnExit(fs::path p) : path(std::move(p)) {}
  // A copy would remove the file at its own end, while the first owner may still be using it.
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  ~RemovedOnExit() {
    // Taking the error code keeps remove from throwing out of the destructor; a file that was
    // never created is no error either.
    std::error_code ec;
    fs::remove(path, ec);
  }
  fs::path path;
};

// Gives a running download a way to see the cancel flag. Relaxed order is enough, since the flag
// is read by itself and no other data is published through it.
utils::DownloadLimits build_download_limits() {
  utils::DownloadLimits limits;
  limits.cancelled = [] { return kilnar_cancelled().load(std::memory_order_relaxed); };
  return limits;
}

// The item's file record from its provider; the error is the metadata failure's log line.
std::expected<void, std::string> read_metadata(BuildState& state, CloudItem& item) {
  // Fills item.file, and for Microsoft also the fields that steer plan_fetch. Any provider other
  // than "google" takes the Microsoft path, where the item_id prefix separates pages from drive
  // items.
  const auto& parts = item.parts;
  if (parts.provider == "google") {
    auto file = google::fetch_drive_file(*state.app, parts.account_id, parts.item_id);
    if (!file) {
      return std::unexpected(fmt::format("Failed to fetch cloud file metadata for {}: {}",
                                         uri_for_log(item), file.error()));
    }
    item.file = std::move(*file);
    return {};
  }
  if (parts.item_id.starts_with(kOnenotePrefix)) {
    const std::string written = parts.item_id.substr(kOnenotePrefix.size());
    // With the prefix cut, "1-ab%21c" becomes "1-ab!c". When the decoded bytes are not valid
    // UTF-8, the identifier is used as it was written.
    std::string page = utils::percent_decode_bytes(written);
    if (!utils::is_valid_utf8(page))
      page = written;
    auto detail = microsoft::fetch_microsoft_onenote_page_detail(parts.account_id, page);
    if (!detail) {
      return std::unexpected(fmt::format("Failed to fetch OneNote page metadata for {}: {}",
                                         uri_for_log(item), detail.error()));
    }
    // A missing title and an empty one are treated alike. The name ends in ".html" to agree with
    // the extension plan_fetch gives to pages.
    const bool titled = detail->title && !detail->title->empty();
    item.file.id = parts.item_id;
    item.file.name = slugify_segment(titled ? *detail->title : "OneNote page") + ".html";
    item.file.mime_type = "text/html";
    item.file.modified_time = std::move(detail->last_modified_date_time);
    item.onenote_page = std::move(page);
    return {};
  }
  auto found = microsoft::fetch_microsoft_drive_item_as_drive_file(parts.account_id, parts.item_id);
  if (!found) {
    return std::unexpected(fmt::format("Failed to fetch cloud file metadata for {}: {}",
                                       uri_for_log(item), found.error()));
  }
  item.file = std::move(found->file);
  item.is_onenote_package = found->is_onenote_package;
  return {};
}

// The earlier per-item document, stripped as combining strips it, when the provider's
// modification time is the one recorded for the item and the document is still there.
std::optional<std::string> reusable_document(BuildState& state, const CloudItem& item) {
  // Without a time from the provider nothing shows that the item is unchanged, so it is fetched
  // again.
  if (!item.file.modified_time)
    return std::nullopt;
  const auto& project = state.project;
  const auto seen = project.file_modified_timestamps.find(item.uri);
  // The times are compared for equality, not order: any difference, even an earlier time, leads to
  // a new fetch.
  if (seen == project.file_modified_timestamps.end() || seen->second != *item.file.modified_time)
    return std::nullopt;
  // The document is found by the output name an earlier build gave this URI, not by the item's
  // present name, so a renamed item still finds it.
  const auto slug = project.output_filenames.find(item.uri);
  if (slug == project.output_filenames.end())
    return std::nullopt;
  const fs::path document = state.individual_dir / (slug->second + ".md");
  std::error_code ec;
  if (!fs::exists(document, ec))
    return std::nullopt;
  auto text = utils::read_file(document);
  // An unreadable document does not fail the item; returning nothing sends it down the fetch path.
  if (!text) {
    utils::log_warn("vellumark", fmt::format("Failed to read cloud individual file {}: {}, will "
                                             "re-fetch",
                                             utils::debug_quote(document.string()), text.error()));
    return std::nullopt;
  }
  return std::string(
      strip_item_document(*text, state.consent, &strip_nav_index_file_structure_block).body);
}

// How the content is fetched, decided before anything is fetched.
struct FetchPlan {
  // Decides which other fields count: export_mime is read only for google_export, and microsoft
  // only for microsoft_drive.
  enum class Way { google_export, google_download, onenote_html, microsoft_drive } way;
  std::string extension;
  std::string export_mime; // google_export
  microsoft::MicrosoftConversionFetch microsoft;
};

// The plan, or the failure's log line and reason.
std::expected<FetchPlan, std::pair<std::string, std::string>> plan_fetch(const CloudItem& item) {
  // The extension chosen here names the temporary file and so decides whether the type is
  // supported. An empty extension is a valid plan at this point; process_cloud_item refuses it.
  const auto& file = item.file;
  if (item.parts.provider == "google") {
    if (file.mime_type.starts_with(kGoogleAppsPrefix)) {
      if (file.mime_type == "application/vnd.google-apps.document") {
        return FetchPlan{FetchPlan::Way::google_export,
                         "docx",
                         "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                         {}};
      }
      if (file.mime_type == "application/vnd.google-apps.spreadsheet") {
        return FetchPlan{FetchPlan::Way::google_export,
                         "xlsx",
                         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                         {}};
      }
      // Any other Google Workspace type, a presentation for example, is exported as PDF.
      return FetchPlan{FetchPlan::Way::google_export, "pdf", "application/pdf", {}};
    }
    // An ordinary file keeps the extension of its name: "notes.txt" gives "txt", and a name
    // without one gives an empty string.
    return FetchPlan{FetchPlan::Way::google_download,
                     utils::extension_utf8(fs::path(file.name)).value_or(""),
                     {},
                     {}};
  }
  if (item.onenote_page)
    return FetchPlan{FetchPlan::Way::onenote_html, "html", {}, {}};
  auto fetch = microsoft::microsoft_conversion_fetch_for(file, item.is_onenote_package);
  if (!fetch) {
    return std::unexpected(
        std::pair{fmt::format("Failed to fetch Microsoft drive content for {}: {}",
                              uri_for_log(item), fetch.error()),
                  fetch.error()});
  }
  // The extension is copied out for the common checks, and the whole fetch choice is kept because
  // fetch_content hands it back to the Microsoft call.
  FetchPlan plan{FetchPlan::Way::microsoft_drive, fetch->extension, {}, *fetch};
  return plan;
}

// The content written to `path`; the failure's log line and reason otherwise.
std::expected<void, std::pair<std::string, std::string>> fetch_content(BuildState& state,
                                                                       const CloudItem& item,
                                                                       const FetchPlan& plan,
                                                                       const fs::path& path) {
  const auto& parts = item.parts;
  const auto& name = item.file.name;
  const auto limits = build_download_limits();
  // Pairs the log line, which names the item, with the bare error that becomes the item's failure
  // reason.
  auto failed = [](std::string line, const std::string& error) {
    return std::unexpected(std::pair{std::move(line), error});
  };
  switch (plan.way) {
  case FetchPlan::Way::google_export:
    if (auto ok = google::export_drive_file(*state.app, parts.account_id, parts.item_id,
                                            plan.export_mime, path, limits);
        !ok) {
      return failed(fmt::format("Failed to export Google Workspace file {}: {}", name, ok.error()),
                    ok.error());
    }
    return {};
  case FetchPlan::Way::google_download:
    if (auto ok =
            google::download_drive_file(*state.app, parts.account_id, parts.item_id, path, limits);
        !ok) {
      return failed(fmt::format("Failed to download Google Drive file {}: {}", name, ok.error()),
                    ok.error());
    }
    return {};
  case FetchPlan::Way::onenote_html: {
    // onenote_page can be dereferenced because plan_fetch picks this way only when it is set. The
    // page arrives in memory and is written here, unlike the other ways, which are given the path.
    auto html = microsoft::fetch_microsoft_onenote_page_html(parts.account_id, *item.onenote_page);
    if (!html) {
      return failed(fmt::format("Failed to fetch OneNote page HTML for {}: {}", uri_for_log(item),
                                html.error()),
                    html.error());
    }
    if (auto ok = utils::write_file(path, *html); !ok) {
      return failed(fmt::format("Failed to write cloud temp file {}: {}",
                                utils::debug_quote(path.string()), ok.error()),
                    ok.error());
    }
    return {};
  }
  case FetchPlan::Way::microsoft_drive:
    if (auto ok = microsoft::fetch_microsoft_drive_item_bytes_for_conversion(
            parts.account_id, item.file, plan.microsoft, path, limits);
        !ok) {
      return failed(fmt::format("Failed to fetch Microsoft drive content for {}: {}",
                                uri_for_log(item), ok.error()),
                    ok.error());
    }
    return {};
  }
  // Each case above returns, so this is reached only for a value outside the enum.
  return {};
}

std::uint64_t cloud_item_percent(const BuildState& state, std::size_t p) {
  // Keeps the division below away from zero; the stage's starting percentage is reported instead.
  if (state.total == 0)
    return static_cast<std::uint64_t>(state.progress_base);
  // The share is cut to a whole number before the base is added: p = 1, total = 4, span = 50 and
  // base = 20 give 12.5, then 12, then 32.
  const double share =
      static_cast<double>(p) / static_cast<double>(state.total) * state.progress_span;
  return static_cast<std::uint64_t>(state.progress_base + std::trunc(share));
}

// Returns an error only when the build is cancelled; a failed or skipped item returns success so
// that the loop continues.
std::expected<void, std::string> process_cloud_item(BuildState& state, const std::string& uri) {
  // The position advances before anything can return, so skipped and failed items still count
  // towards the progress of later ones.
  const std::size_t p = state.position++;
  auto parts = utils::parse_cloud_file_uri(uri);
  if (!parts) {
    // The scan admits only URIs that parse.
    fail_item(state, uri, "malformed item string");
    return {};
  }
  // Asked before read_metadata, so no request is made for an account that is no longer connected.
  if (skip_item_of_disconnected_account(state, uri, parts->account_id,
                                        parts->provider == "microsoft", uri, "cloud"))
    return {};
  CloudItem item{uri, std::move(*parts), std::nullopt, {}, false};
  if (auto ok = read_metadata(state, item); !ok) {
    fail_cloud_item(state, uri, ok.error(), ok.error());
    return {};
  }
  const std::string& name = item.file.name;
  emit_progress_file(state, name, uri, "cloud");
  emit_percent(state, cloud_item_percent(state, p));
  // Set before the folder, reuse and failure exits, so items that leave by them are labelled too.
  state.display_labels[uri] = name;

  if (item.file.mime_type == kGoogleFolder || item.file.mime_type == kGraphFolder)
    return {};

  // A reused item needs no new metadata record: its recorded time has just been found equal to the
  // provider's.
  if (auto document = reusable_document(state, item)) {
    state.converted_documents[uri] = std::move(*document);
    return {};
  }

  auto plan = plan_fetch(item);
  if (!plan) {
    fail_cloud_item(state, uri, plan.error().first, plan.error().second);
    return {};
  }
  // Both are known from the name alone: nothing is fetched only to be dropped.
  if (plan->extension.empty()) {
    fail_cloud_item(state, uri, "Cloud file has no extension and is not exportable: " + name,
                    "the file has no extension");
    return {};
  }
  const fs::path temp_folder = state.project_folder / "tmp";
  const fs::path temp = cloud_temp_path(temp_folder, item.parts, plan->extension);
  // The temporary path carries the planned extension, so a Google document is judged as "docx",
  // whatever its name in the cloud.
  if (!sources::is_supported_source_file(temp, state.project.convert_markdown_sources)) {
    fail_cloud_item(
        state, uri,
        fmt::format("Unsupported cloud file type for {} (.{}), skipping", name, plan->extension),
        "unsupported file type ." + plan->extension);
    return {};
  }
  std::error_code ec;
  // A folder that already exists is not an error, so each item can make this call.
  fs::create_directories(temp_folder, ec);
  if (ec) {
    fail_cloud_item(state, uri,
                    fmt::format("Failed to write cloud temp file {}: {}",
                                utils::debug_quote(temp.string()), ec.message()),
                    ec.message());
    return {};
  }

  // Declared before the fetch, so a partly written file is removed as well, and kept until the
  // function returns because conversion and postprocessing use the path.
  const RemovedOnExit removing(temp);
  if (auto ok = fetch_content(state, item, *plan, temp); !ok) {
    // A download stopped by a cancel ends the build here rather than failing the item.
    if (kilnar_cancelled().load(std::memory_order_relaxed))
      return check_cancelled(state);
    fail_cloud_item(state, uri, ok.error().first, ok.error().second);
    return {};
  }

  LocalConversionRequest request;
  request.path = temp;
  // include_metadata decides both the profile here and whether a consent block is built below.
  request.profile = state.consent.include_metadata ? "llm_body" : "llm_full";
  request.enable_summaries = state.enable_summaries;
  request.use_local_ai = state.settings.use_local_ai_automatically;
  auto converted = convert_local_file_inhouse_primary(request);
  if (!converted) {
    fail_cloud_item(
        state, uri,
        fmt::format("Failed to convert cloud file {}: {}", name, converted.error().text),
        converted.error().text);
    return {};
  }
  const std::string body =
      strip_generated_header_rule(apply_text_postprocessing(temp, converted->markdown));
  std::string consent_block;
  if (state.consent.include_metadata) {
    consent_block = build_consent_yaml_block(state.consent, state.project_id, "file", name, uri,
                                             std::nullopt, "unknown", std::nullopt, nullptr);
  }
  std::string text = compose_item_document(state.consent, consent_block, body);

  // The name is settled only after the conversion has succeeded, so an item that failed above gets
  // none here.
  const std::string slug =
      output_name_for_item(item.uri, item.file.name, state.used_slugs, state.output_names());
  write_document(state.individual_dir / (slug + ".md"), text, "cloud individual");
  // The text is moved only after write_document has used it.
  state.converted_documents[uri] = std::move(text);

  // Recorded only at this point, so a failed item keeps its old time. With T1 recorded and T2
  // reported, a failure leaves T1 in place, and the item still counts as changed.
  if (const auto& modified = item.file.modified_time) {
    state.project.file_modified_timestamps[uri] = *modified;
    store::FileMetadata record;
    record.modified_timestamp = *modified;
    record.output_filename = slug;
    record.source_uri = uri;
    state.file_metadata_records.emplace_back(uri, std::move(record));
  }
  return {};
}

} // namespace

// The name depends only on the arguments, so the same item and extension give the same path each
// time. Masking keeps separators out of the identifier: item "a/b-9" adds "a_b_9".
fs::path cloud_temp_path(const fs::path& folder, const utils::CloudFileUriParts& parts,
                         std::string_view extension) {
  const std::string account = utils::lossy_utf8(parts.account_id);
  return folder / fmt::format("cloud_{}_{}_{}.{}", masked_prefix(parts.provider, 12),
                              utils::truncate_chars(account, 8), masked_prefix(parts.item_id, 48),
                              extension);
}

// Items are handled one after another in scan order. The cancel flag is checked before each, and
// the first error, which can only be a cancel, ends the stage.
std::expected<void, std::string> process_cloud_items(BuildState& state) {
  for (const auto& uri : state.scan.cloud_file_uris) {
    if (auto ok = check_cancelled(state); !ok)
      return ok;
    if (auto ok = process_cloud_item(state, uri); !ok)
      return ok;
  }
  return {};
}

} // namespace vellumark::pack
