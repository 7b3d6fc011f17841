// The knowledge stages of a build, after the cloud files: selected web pages are fetched and
// converted, selected Calibre and EPUB books are found through the project's book lists and
// converted from their files. Each item that cannot be resolved or converted fails alone, with a
// reason that the knowledge document lists; only a few store failures end the build.

#include "convert/sandbox/conversion_budget.hpp"
#include "convert/web/fetch.hpp"
#include "convert/web/html.hpp"
#include "pack/build_state.hpp"
#include "pack/output/consent.hpp"
#include "pack/output/output_names.hpp"
#include "pack/stages/local_files.hpp"
#include "sources/calibre.hpp"
#include "sources/epub_library.hpp"
#include "sources/knowledge_sources.hpp"
#include "sources/online_sources.hpp"
#include "sources/scan_local_path.hpp"
#include "store/schema.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

// The escapes are the UTF-8 bytes of an em dash, so the literal does not depend on the encoding
// the compiler assumes for the source.
constexpr std::string_view kDash = " \xE2\x80\x94 ";
constexpr std::string_view kMalformed = "malformed item string";

// Gives "Book: T — A" for title T and authors A. The dash stays even when authors is empty. Both
// book kinds use it as display label, and EPUB failures from the file check onward also start
// their reason with it.
std::string book_label(std::string_view title, std::string_view authors) {
  return fmt::format("Book: {}{}{}", title, kDash, authors);
}

// Reports an item and moves the build's position past it. An item must advance the position
// exactly once: branches that fail before reaching this call do ++state.position themselves, and
// branches after it must not.
void announce(BuildState& state, std::string_view name, std::string_view path,
              std::string_view type) {
  // The percentage is computed from the position before the increment: at 4, the item is reported
  // with 4 and the next one starts at 5.
  const std::size_t p = state.position++;
  emit_progress_file(state, name, path, type);
  emit_percent(state, processing_percent(state, p));
}

// "{fingerprint}/{id}" after the scheme: split at the first "/".
std::optional<std::pair<std::string, std::string>> split_book_item(std::string_view item,
                                                                   std::string_view scheme) {
  if (!item.starts_with(scheme))
    return std::nullopt;
  const std::string_view rest = item.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// Folds two kinds of failure into one error string, the converter's own error and a result whose
// outcome is Failed, so the callers have a single failure branch. The request's remaining fields
// keep their defaults.
std::expected<convert::ConvertFileResult, std::string> convert_book(const BuildState& state,
                                                                    const fs::path& path) {
  LocalConversionRequest request;
  request.path = path;
  // The same consent flag decides in finish_book whether a consent block is built to go with the
  // body, so the profile and that block change together.
  request.profile = state.consent.include_metadata ? "llm_body" : "llm_full";
  request.enable_summaries = state.enable_summaries;
  request.use_local_ai = state.settings.use_local_ai_automatically;
  auto result = convert_local_file_inhouse_primary(request);
  if (!result)
    return std::unexpected(std::move(result.error().text));
  // A converter that read the file but could not take its text (a protected book) reports it
  // in the result; for a book that is a failed conversion, not a document.
  if (convert::status_of(*result) == convert::ConversionStatus::Failed)
    return std::unexpected(std::get<convert::OutcomeFailed>(result->outcome).reason);
  return std::move(*result);
}

// The per-item document of a converted book, written and entered as the item's document.
void finish_book(BuildState& state, const std::string& item, const fs::path& path,
                 const std::string& title, const std::string& authors,
                 const convert::ConvertFileResult& result, std::string_view what) {
  // The header rule is recognised only at the very start of the text, so it is taken off last,
  // from the post-processed body that is about to be composed.
  const std::string body =
      strip_generated_header_rule(apply_text_postprocessing(path, result.markdown));
  // Without metadata consent the block stays empty, and compose_item_document is still called with
  // the empty string.
  std::string consent_block;
  if (state.consent.include_metadata) {
    consent_block = build_consent_yaml_block(state.consent, state.project_id, "book", title, item,
                                             authors, "author", std::nullopt, nullptr);
  }
  std::string document = compose_item_document(state.consent, consent_block, body);
  const std::string slug =
      output_name_for_item(item, title + " " + authors, state.used_slugs, state.output_names());
  // The file is written before the string is moved into converted_documents. Swapping the two
  // would write out a moved-from string.
  write_document(state.individual_dir / (slug + ".md"), document, what);
  state.converted_documents[item] = std::move(document);
}

// Resolves the item's URL, fetches the page, extracts its text, marks the source as fetched and
// writes the document. Faults of the page itself go to fail_item and return success, so the loop
// goes on. An error is returned only when the project database cannot be opened, read or updated,
// and that ends the build.
std::expected<void, std::string> process_web_item(BuildState& state, const std::string& item,
                                                  const convert::HttpFetcher& fetcher) {
  constexpr std::string_view kScheme = "web://";
  const std::string source_id =
      item.starts_with(kScheme) ? item.substr(kScheme.size()) : std::string();
  if (source_id.empty()) {
    // This item never reaches announce, so its place is counted here; otherwise later items would
    // report too low a percentage.
    ++state.position;
    fail_item(state, item, std::string(kMalformed));
    return {};
  }
  std::expected<sources::OnlineSourceTarget, std::string> target;
  {
    // The inner scope closes the connection before the fetch, so it is not held open while the
    // network is waited for. That is why target is declared outside.
    auto db = store::open_database(state.project_id);
    if (!db)
      return std::unexpected(db.error());
    target = sources::read_online_source_target(*db, state.project_id, source_id);
  }
  if (!target) {
    // A missing row arrives as an error whose text equals store::kNoRowsText. Only that case
    // belongs to the item; any other text is a store failure and ends the build. The book
    // functions below use the same test.
    if (target.error() != store::kNoRowsText)
      return std::unexpected("Failed to resolve online source url: " + target.error());
    ++state.position;
    utils::log_warn("vellumark", "Missing online source record for " + item);
    fail_item(state, item, "the web source is no longer in the project's list");
    return {};
  }
  // Recorded before the fetch, so the URL is known for pages that fail later as well.
  state.web_urls[item] = target->url;
  announce(state, "Web source", target->url, "url");

  auto fetched = fetcher.fetch_blocking(target->url);
  std::string markdown;
  if (fetched) {
    // The page exists only in memory, so the budgeted call gets an empty path and default
    // arguments, and this closure carries the work. It captures fetched by reference, which
    // outlives the call.
    const convert::Conversion extract =
        [&]() -> std::expected<convert::ConvertFileResult, std::string> {
      const auto document = convert::HtmlDocument::parse(fetched->body);
      convert::ConvertFileResult r;
      // Trimming makes a page that yields nothing but whitespace count as empty in the test
      // further down.
      r.markdown = std::string(utils::trim(convert::extract_markdown_body_from_document(document)));
      return r;
    };
    // A page is walked within the budget, as an HTML file is.
    auto extracted =
        convert::convert_within_budget(convert::LocalRoute::Html, fs::path(), {}, extract);
    if (extracted && convert::status_of(*extracted) == convert::ConversionStatus::Failed) {
      // std::get throws if the outcome holds another alternative, so this line relies on the
      // status test just before it.
      const auto& failed = std::get<convert::OutcomeFailed>(extracted->outcome);
      utils::log_warn("vellumark", fmt::format("Failed to convert web source {}: {}", target->url,
                                               failed.reason));
      fail_item(state, item, fmt::format("{}: {}", convert::to_string(failed.code), failed.reason));
      return {};
    }
    if (extracted)
      markdown = std::move(extracted->markdown);
  }
  if (!fetched || markdown.empty()) {
    // A page that never arrived says so with its status or network fault; only a page that
    // arrived without static text is one that needs a script to render.
    std::string message;
    // The two strings differ in use: message goes to the log next to the URL, while reason, given
    // to fail_item, is prefixed with the error code.
    std::string reason;
    if (!fetched) {
      message = fetched.error();
      reason = fmt::format("{}: {}", convert::to_string(convert::ConversionErrorCode::NetworkError),
                           fetched.error());
    } else {
      const auto [code, text] = convert::dynamic_js_render_required_error();
      message = text;
      reason = fmt::format("{}: {}", code, text);
    }
    utils::log_warn("vellumark",
                    fmt::format("Failed to convert web source {}: {}", target->url, message));
    fail_item(state, item, std::move(reason));
    return {};
  }
  // Web pages do not pass through convert_local_file_inhouse_primary_core, which counts its own
  // conversions, so they are counted here. Relaxed order is enough for a plain counter that guards
  // no other data.
  inhouse_primary_invocations().fetch_add(1, std::memory_order_relaxed);
  {
    // A fresh connection, since the first was closed before the fetch. Reached only once there is
    // text, so a page that failed is not marked as fetched.
    auto db = store::open_database(state.project_id);
    if (!db)
      return std::unexpected(db.error());
    if (auto ok = sources::mark_online_source_fetched(*db, state.project_id, source_id); !ok)
      return std::unexpected("Failed to update online source status: " + ok.error());
  }

  // A page without a title is named by its source id, in the label, the consent block and the file
  // name alike.
  const std::string title = fetched->title.value_or(source_id);
  state.display_labels[item] = "Web: " + title;
  const std::string slug =
      output_name_for_item(item, title, state.used_slugs, state.output_names());
  std::string consent_block;
  if (state.consent.include_metadata) {
    // The author comes from the stored source record, not from the page just fetched. Without one
    // the kind passed along is "unknown" instead of "author".
    consent_block = build_consent_yaml_block(
        state.consent, state.project_id, "web", title, item, target->og_author,
        target->og_author ? "author" : "unknown", std::nullopt, nullptr);
  }
  // Unlike a book in finish_book, the page's text goes in without apply_text_postprocessing; only
  // the header rule is taken off.
  std::string document =
      compose_item_document(state.consent, consent_block, strip_generated_header_rule(markdown));
  write_document(state.individual_dir / (slug + ".md"), document, "web source");
  state.converted_documents[item] = std::move(document);
  return {};
}

// Looks up the library path and the book's names, finds the book's file in the library and
// converts it. A project without a library path ends the build, whereas a book missing from the
// list, without a usable file or failing to convert fails alone.
std::expected<void, std::string> process_calibre_item(BuildState& state, const std::string& item) {
  const auto parts = split_book_item(item, "calibre://");
  const auto book_id = parts ? sources::parse_signed_decimal(parts->second) : std::nullopt;
  if (!book_id) {
    ++state.position;
    fail_item(state, item, std::string(kMalformed));
    return {};
  }
  std::string library;
  std::expected<std::pair<std::string, std::string>, std::string> names;
  {
    auto db = store::open_database(state.project_id);
    if (!db)
      return std::unexpected(db.error());
    auto path = db->query_row(
        "SELECT library_path FROM calibre_library_state WHERE project_id = ?",
        [](const store::Statement& s) { return s.optional_text(0); }, state.project_id);
    if (!path && path.error() != store::kNoRowsText)
      return std::unexpected("Failed to read calibre_library_state: " + path.error());
    // No row and a row with a NULL path are treated alike. The library path belongs to the
    // project, not to one book, so no Calibre item could be resolved without it.
    if (!path || !*path)
      return std::unexpected(
          std::string("Calibre library not available for project (missing calibre_library_state)"));
    library = std::move(**path);
    // The fingerprint is part of the lookup, so an id chosen from another library does not match a
    // book that happens to carry the same number here.
    names = db->query_row(
        "SELECT title, authors FROM calibre_books WHERE project_id = ? AND library_fingerprint = "
        "? AND book_id = ?",
        store::texts_row<std::pair<std::string, std::string>, 2>, state.project_id, parts->first,
        *book_id);
  }
  if (!names) {
    if (names.error() != store::kNoRowsText)
      return std::unexpected("Failed to read calibre_books cache: " + names.error());
    // The library changed since the book was chosen: this book fails, the others go on.
    ++state.position;
    utils::log_warn("vellumark", "Calibre book no longer in the book list: " + item);
    fail_item(state, item,
              "the book is no longer in the Calibre book list (the library changed since it was "
              "selected); select it again from the books list");
    return {};
  }
  const auto& [title, authors] = *names;
  state.display_labels[item] = book_label(title, authors);
  // The item string stands in for the path, because the book's file is not resolved until the next
  // step.
  announce(state, title, item, "book");

  auto file = sources::resolve_calibre_book_file(fs::path(library), *book_id, title, authors,
                                                 state.project.convert_markdown_sources);
  // The position was already advanced by announce, so failures from here on only call fail_item.
  if (!file) {
    utils::log_warn("vellumark", file.error());
    fail_item(state, item, file.error());
    return {};
  }
  auto converted = convert_book(state, *file);
  if (!converted) {
    utils::log_warn("vellumark",
                    fmt::format("Failed to convert calibre book {}: {}", title, converted.error()));
    fail_item(state, item, converted.error());
    return {};
  }
  finish_book(state, item, *file, title, authors, *converted, "calibre book");
  return {};
}

// Builds the page left in place of an EPUB that did not convert: the consent block if metadata is
// included, the title as heading, the error text unchanged, then advice on choosing another file.
// The block is put in front directly, without compose_item_document, and gives the author kind as
// "unknown" where finish_book says "author".
std::string epub_failure_document(const BuildState& state, const std::string& item,
                                  const std::string& title, const std::string& authors,
                                  const std::string& error) {
  std::string out;
  if (state.consent.include_metadata) {
    out += build_consent_yaml_block(state.consent, state.project_id, "book", title, item, authors,
                                    "unknown", std::nullopt, nullptr);
  }
  out += fmt::format("# {}\n\n**Conversion failed.**\n\n{}\n", title, error);
  out += "\n\n---\n\n";
  // The escapes are the UTF-8 bytes of an ellipsis. The backtick right after them ends the last
  // escape; a hex digit in that place would be read as part of it.
  out += "If you have a readable copy of this book (e.g., a epub-format-free EPUB or a PDF), use "
         "the Books UI to select an alternate file for this `epub://\xE2\x80\xA6` URI and re-run "
         "Kilnar.\n";
  return out;
}

// Takes the file from the user's override if there is one, else from the book list, then checks
// and converts it. It differs from the Calibre path in that a failed conversion also leaves a page
// of its own among the individual documents.
std::expected<void, std::string> process_epub_item(BuildState& state, const std::string& item) {
  const auto parts = split_book_item(item, "epub://");
  // The id is free text here, not a number, so an empty one is the only id refused at this point.
  if (!parts || parts->second.empty()) {
    ++state.position;
    fail_item(state, item, std::string(kMalformed));
    return {};
  }
  std::expected<sources::EpubBookTarget, std::string> book;
  std::optional<std::string> override_path;
  {
    auto db = store::open_database(state.project_id);
    if (!db)
      return std::unexpected(db.error());
    book = sources::read_epub_book_target(*db, state.project_id, parts->first, parts->second);
    if (book) {
      // The override is stored under the whole item string, not its two halves, and is looked up
      // only when the book is still listed. Failing to read it ends the build; having none is
      // normal.
      auto found = sources::read_epub_override(*db, state.project_id, item);
      if (!found)
        return std::unexpected("Failed to read epub override: " + found.error());
      override_path = std::move(*found);
    }
  }
  if (!book) {
    if (book.error() != store::kNoRowsText)
      return std::unexpected("Failed to resolve epub book: " + book.error());
    // The file changed or left the folder since the book was chosen: this book fails alone.
    ++state.position;
    utils::log_warn("vellumark", "EPUB book no longer in the book list: " + item);
    fail_item(state, item,
              "the book is no longer in the EPUB book list (its file changed or was removed "
              "since it was selected); select it again from the books list");
    return {};
  }
  // An override replaces only the file. Title and authors still come from the book list, so label
  // and file name stay the same whichever file is converted.
  const fs::path path(override_path.value_or(book->file_path));
  const std::string label = book_label(book->title, book->authors);
  state.display_labels[item] = label;
  announce(state, book->title, path.string(), "epub");

  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as absent and
  // gets the same reason. The type is checked too, since an override need not point to an EPUB.
  if (!fs::exists(path, ec) ||
      !sources::is_supported_source_file(path, state.project.convert_markdown_sources)) {
    utils::log_warn("vellumark", "EPUB file missing/unsupported: " + path.string());
    fail_item(state, item,
              fmt::format("{}: file missing or unsupported: {}", label, path.string()));
    return {};
  }
  auto converted = convert_book(state, path);
  if (!converted) {
    utils::log_warn("vellumark", fmt::format("Failed to convert epub book {}: {}", book->title,
                                             converted.error()));
    fail_item(state, item, fmt::format("{}: {}", label, converted.error()));
    // The failure page takes its name from title and authors just as finish_book does. Only one of
    // the two runs for an item, so a name is requested once. The page is written to disk but not
    // entered in converted_documents.
    const std::string slug = output_name_for_item(item, book->title + " " + book->authors,
                                                  state.used_slugs, state.output_names());
    write_document(
        state.individual_dir / (slug + ".md"),
        epub_failure_document(state, item, book->title, book->authors, converted.error()),
        "epub book");
    return {};
  }
  finish_book(state, item, path, book->title, book->authors, *converted, "epub book");
  return {};
}

} // namespace

// Runs web pages, then Calibre books, then EPUB books, each in scan order. Cancellation is tested
// between items, so an item already under way runs to its end. The first error stops the whole
// stage, and what earlier items put into the state stays there.
std::expected<void, std::string> process_knowledge_items(BuildState& state) {
  // One fetcher serves all web items of the build.
  const convert::HttpFetcher fetcher;
  for (const auto& item : state.scan.web_uris) {
    if (auto ok = check_cancelled(state); !ok)
      return ok;
    if (auto ok = process_web_item(state, item, fetcher); !ok)
      return ok;
  }
  for (const auto& item : state.scan.calibre_uris) {
    if (auto ok = check_cancelled(state); !ok)
      return ok;
    if (auto ok = process_calibre_item(state, item); !ok)
      return ok;
  }
  for (const auto& item : state.scan.epub_uris) {
    if (auto ok = check_cancelled(state); !ok)
      return ok;
    if (auto ok = process_epub_item(state, item); !ok)
      return ok;
  }
  return {};
}

} // namespace vellumark::pack
