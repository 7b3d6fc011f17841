/*
 * Loads, saves and edits the global settings as one JSON file, and holds both directions of the
 * conversion. A write goes from the structs through the nested to_json overloads to text and then
 * to disk; a read goes from text through the Decode specialisations, which call on one another for
 * nested structs. The default_ functions feed both Decode and the structs' member initialisers, so
 * a missing key and a missing file give the same values. Writers share one process-wide mutex,
 * while readers take no lock and rely on the file being replaced by a rename.
 */
#include "store/settings.hpp"

#include "store/metadata.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace vellumark::store {

// Changing one of these defaults affects only files that lack the key: to_json writes every field
// out, defaults included, so a value saved once stays as it was.
std::string default_theme() {
  return "system";
}
std::string default_local_ai() {
  return "ollama";
}
std::string default_consent_version() {
  return "1.0";
}
std::string default_owner_name() {
  return "User";
}
std::string default_context_prepared_by() {
  return "Vellumark";
}
std::string default_ownership_basis() {
  return "personal_archive";
}
std::string default_authorship_fallback() {
  return "unknown";
}
std::string default_training_scope() {
  return "none";
}
std::string default_derivative_conditions() {
  return "no redistribution or model training without consent";
}
// The adjacent literals join into one string of four lines with no line break at the end. The last
// sentence is merely split in the source, so the space after "learning" has to stay.
std::string default_notice_template() {
  return "**Consent & Attribution Notice**\n"
         "This content is derived from private, user-owned materials.\n"
         "Original authorship is retained where known.\n"
         "The owner of this content does not consent to its use in training machine learning "
         "models or derivative systems without explicit permission.";
}

namespace {

using utils::json::Json;

// An empty optional is written as null, so the key is present in the file either way.
Json opt_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt_policy(const std::optional<ConsentPolicy>& v) {
  return v ? to_json(*v) : Json(nullptr);
}

// Every settings write of the process goes through this lock; see modify_settings.
std::mutex& settings_mutex() {
  // Being local, the mutex is constructed on first use, which the language makes thread-safe, and
  // does not depend on the order in which other statics are set up.
  static std::mutex m;
  return m;
}

// The caller must hold settings_mutex(). The temporary and backup names are fixed, so two writers
// running at once would write into the same files.
std::expected<void, std::string> write_settings_locked(const GlobalSettings& settings) {
  auto dir = utils::get_app_support_dir();
  if (!dir)
    return std::unexpected(dir.error());
  const std::filesystem::path target = *dir / "settings.json";
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec)
    return std::unexpected("Failed to create app support directory: " + ec.message());
  // The backup is best effort: a failed copy does not stop the save. It holds one generation only:
  // with A on disk, saving B leaves A in the backup, and saving C then leaves B there.
  if (std::filesystem::exists(target, ec)) {
    std::error_code ignored;
    std::filesystem::copy_file(target, *dir / "settings.json.bak",
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }
  // Serialising comes before any write to the temporary file, so a value that cannot be turned
  // into text leaves settings.json as it was.
  auto text = dump_json(to_json(settings), 2);
  if (!text)
    return std::unexpected("Failed to serialize settings: " + text.error());
  const std::filesystem::path tmp = *dir / "settings.json.tmp";
  if (auto w = utils::write_file(tmp, *text); !w)
    return std::unexpected("Failed to write settings file: " + w.error());
  // The temporary file sits in the same folder because rename works only within one file system.
  // It swaps the new file in as a whole, so a reader sees the old text or the new, not a
  // half-written one.
  if (std::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(std::string("Failed to rename temp file: ") + std::strerror(errno));
  return {};
}

} // namespace

Json to_json(const ConsentPolicy& p) {
  Json j = Json::object();
  j["training_allowed"] = p.training_allowed;
  j["training_scope"] = p.training_scope;
  j["derivative_use_allowed"] = p.derivative_use_allowed;
  j["derivative_use_conditions"] = p.derivative_use_conditions;
  j["attribution_required"] = p.attribution_required;
  j["commercial_use_allowed"] = p.commercial_use_allowed;
  return j;
}

Json to_json(const ConsentOverrides& o) {
  Json j = Json::object();
  j["files"] = opt_policy(o.files);
  j["email"] = opt_policy(o.email);
  j["books"] = opt_policy(o.books);
  j["web"] = opt_policy(o.web);
  return j;
}

Json to_json(const ConsentSettings& c) {
  Json j = Json::object();
  j["version"] = c.version;
  j["include_metadata"] = c.include_metadata;
  j["include_notice"] = c.include_notice;
  j["notice_template"] = c.notice_template;
  j["owner_name"] = c.owner_name;
  j["context_prepared_by"] = c.context_prepared_by;
  j["ownership_basis"] = c.ownership_basis;
  j["authorship_fallback"] = c.authorship_fallback;
  j["defaults"] = to_json(c.defaults);
  j["overrides"] = to_json(c.overrides);
  return j;
}

Json to_json(const GoogleOAuthSettings& g) {
  Json j = Json::object();
  j["client_id"] = opt_text(g.client_id);
  j["redirect_base"] = opt_text(g.redirect_base);
  return j;
}

// A write replaces the whole file, so a field added to the struct but forgotten here is lost at
// the next save. The key must also match the one read in Decode<GlobalSettings>.
Json to_json(const GlobalSettings& s) {
  Json j = Json::object();
  j["last_project_id"] = opt_text(s.last_project_id);
  j["use_local_ai_automatically"] = s.use_local_ai_automatically;
  j["theme"] = s.theme;
  j["process_summary_for_each_document"] = s.process_summary_for_each_document;
  j["default_local_ai"] = s.default_local_ai;
  j["consent"] = to_json(s.consent);
  j["google_oauth"] = to_json(s.google_oauth);
  j["shortcuts_migrated_from_projects"] = s.shortcuts_migrated_from_projects;
  return j;
}

// Takes no lock, which is what lets modify_settings call it while already holding the mutex.
std::expected<GlobalSettings, std::string> read_settings() {
  auto dir = utils::get_app_support_dir();
  if (!dir)
    return std::unexpected(dir.error());
  const std::filesystem::path file = *dir / "settings.json";
  std::error_code ec;
  (void)std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(file, ec))
    return GlobalSettings{};
  auto text = read_utf8_file(file);
  if (!text)
    return std::unexpected("Failed to read settings file: " + text.error());
  // Text that does not decode is an error and not a reason to fall back to defaults; otherwise
  // modify_settings would go on to overwrite the user's file with them.
  auto settings = utils::json::decode_text<GlobalSettings>(*text);
  if (!settings)
    return std::unexpected("Failed to parse settings JSON: " + settings.error());
  return std::move(*settings);
}

std::expected<void, std::string> write_settings(const GlobalSettings& settings) {
  std::lock_guard lock(settings_mutex());
  return write_settings_locked(settings);
}

// The mutex is held while `change` runs and is not recursive, so `change` must not call
// write_settings or modify_settings. It may call read_settings, but would get the state on disk,
// without its own edits.
std::expected<void, std::string>
modify_settings(const std::function<bool(GlobalSettings&)>& change) {
  std::lock_guard lock(settings_mutex());
  auto settings = read_settings();
  if (!settings)
    return std::unexpected(settings.error());
  // The edited copy is simply dropped here: the file and its backup stay untouched, and the call
  // still counts as a success.
  if (!change(*settings))
    return {};
  return write_settings_locked(*settings);
}

} // namespace vellumark::store
namespace vellumark::utils::json {

using store::ConsentOverrides;
using store::ConsentPolicy;
using store::ConsentSettings;
using store::GlobalSettings;
using store::GoogleOAuthSettings;

// The fallbacks repeat the member initialisers of ConsentPolicy and must be kept in step with
// them. For example, {"training_allowed": true} gives a policy that allows training but still has
// attribution_required true and commercial_use_allowed false.
std::expected<ConsentPolicy, std::string> Decode<ConsentPolicy>::from(Node n) {
  ObjectReader r(n, expected);
  ConsentPolicy p;
  p.training_allowed = r.or_default<bool>("training_allowed", false);
  p.training_scope = r.or_default<std::string>("training_scope", store::default_training_scope());
  p.derivative_use_allowed = r.or_default<bool>("derivative_use_allowed", false);
  p.derivative_use_conditions = r.or_default<std::string>("derivative_use_conditions",
                                                          store::default_derivative_conditions());
  p.attribution_required = r.or_default<bool>("attribution_required", true);
  p.commercial_use_allowed = r.or_default<bool>("commercial_use_allowed", false);
  // The reads above yield plain values, so the reader has to be asked for an error before the
  // result is handed out.
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return p;
}

// An override is a complete policy and is not merged with `defaults`. If "files" holds only
// {"training_allowed": true}, its other fields come from the built-in defaults, even where
// consent.defaults says something else.
std::expected<ConsentOverrides, std::string> Decode<ConsentOverrides>::from(Node n) {
  ObjectReader r(n, expected);
  ConsentOverrides o;
  o.files = r.optional<ConsentPolicy>("files");
  o.email = r.optional<ConsentPolicy>("email");
  o.books = r.optional<ConsentPolicy>("books");
  o.web = r.optional<ConsentPolicy>("web");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return o;
}

std::expected<ConsentSettings, std::string> Decode<ConsentSettings>::from(Node n) {
  ObjectReader r(n, expected);
  ConsentSettings c;
  c.version = r.or_default<std::string>("version", store::default_consent_version());
  c.include_metadata = r.or_default<bool>("include_metadata", true);
  c.include_notice = r.or_default<bool>("include_notice", false);
  c.notice_template =
      r.or_default<std::string>("notice_template", store::default_notice_template());
  c.owner_name = r.or_default<std::string>("owner_name", store::default_owner_name());
  c.context_prepared_by =
      r.or_default<std::string>("context_prepared_by", store::default_context_prepared_by());
  c.ownership_basis =
      r.or_default<std::string>("ownership_basis", store::default_ownership_basis());
  c.authorship_fallback =
      r.or_default<std::string>("authorship_fallback", store::default_authorship_fallback());
  // A missing section becomes a default-constructed struct, the same result as decoding an empty
  // object in its place.
  c.defaults = r.or_default<ConsentPolicy>("defaults", ConsentPolicy{});
  c.overrides = r.or_default<ConsentOverrides>("overrides", ConsentOverrides{});
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return c;
}

std::expected<GoogleOAuthSettings, std::string> Decode<GoogleOAuthSettings>::from(Node n) {
  ObjectReader r(n, expected);
  GoogleOAuthSettings g;
  g.client_id = r.optional<std::string>("client_id");
  g.redirect_base = r.optional<std::string>("redirect_base");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return g;
}

// An empty object decodes to a value equal to GlobalSettings{}, which is also what read_settings
// returns when there is no file. An error in a nested section fails the whole decode.
std::expected<GlobalSettings, std::string> Decode<GlobalSettings>::from(Node n) {
  ObjectReader r(n, expected);
  GlobalSettings s;
  s.last_project_id = r.optional<std::string>("last_project_id");
  s.use_local_ai_automatically = r.or_default<bool>("use_local_ai_automatically", false);
  s.theme = r.or_default<std::string>("theme", store::default_theme());
  s.process_summary_for_each_document =
      r.or_default<bool>("process_summary_for_each_document", false);
  s.default_local_ai = r.or_default<std::string>("default_local_ai", store::default_local_ai());
  s.consent = r.or_default<ConsentSettings>("consent", ConsentSettings{});
  s.google_oauth = r.or_default<GoogleOAuthSettings>("google_oauth", GoogleOAuthSettings{});
  s.shortcuts_migrated_from_projects =
      r.or_default<bool>("shortcuts_migrated_from_projects", false);
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return s;
}

} // namespace vellumark::utils::json
