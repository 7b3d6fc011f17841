#pragma once
// Global settings with the consent defaults, kept in "settings.json" in the application-support
// folder.

#include "utils/json.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vellumark::store {

std::string default_theme();
std::string default_local_ai();
std::string default_consent_version();
std::string default_owner_name();
std::string default_context_prepared_by();
std::string default_ownership_basis();
std::string default_authorship_fallback();
std::string default_training_scope();
std::string default_derivative_conditions();
std::string default_notice_template();

struct ConsentPolicy {
  bool training_allowed = false;
  std::string training_scope = default_training_scope();
  bool derivative_use_allowed = false;
  std::string derivative_use_conditions = default_derivative_conditions();
  bool attribution_required = true;
  bool commercial_use_allowed = false;

  bool operator==(const ConsentPolicy&) const = default;
};

struct ConsentOverrides {
  std::optional<ConsentPolicy> files;
  std::optional<ConsentPolicy> email;
  std::optional<ConsentPolicy> books;
  std::optional<ConsentPolicy> web;

  bool operator==(const ConsentOverrides&) const = default;
};

struct ConsentSettings {
  std::string version = default_consent_version();
  bool include_metadata = true;
  bool include_notice = false;
  std::string notice_template = default_notice_template();
  std::string owner_name = default_owner_name();
  std::string context_prepared_by = default_context_prepared_by();
  std::string ownership_basis = default_ownership_basis();
  std::string authorship_fallback = default_authorship_fallback();
  ConsentPolicy defaults;
  ConsentOverrides overrides;

  bool operator==(const ConsentSettings&) const = default;
};

struct GoogleOAuthSettings {
  std::optional<std::string> client_id;
  std::optional<std::string> redirect_base;

  bool operator==(const GoogleOAuthSettings&) const = default;
};

struct GlobalSettings {
  std::optional<std::string> last_project_id;
  bool use_local_ai_automatically = false;
  std::string theme = default_theme();
  bool process_summary_for_each_document = false;
  std::string default_local_ai = store::default_local_ai();
  ConsentSettings consent;
  GoogleOAuthSettings google_oauth;
  bool shortcuts_migrated_from_projects = false;

  bool operator==(const GlobalSettings&) const = default;
};

utils::json::Json to_json(const ConsentPolicy& p);
utils::json::Json to_json(const ConsentOverrides& o);
utils::json::Json to_json(const ConsentSettings& c);
utils::json::Json to_json(const GoogleOAuthSettings& g);
utils::json::Json to_json(const GlobalSettings& s);

// The defaults when the file does not exist; an unreadable or undecodable file is an error.
std::expected<GlobalSettings, std::string> read_settings();
// Replaces the file (previous one copied to ".bak", new one written to ".tmp" and renamed).
std::expected<void, std::string> write_settings(const GlobalSettings& settings);
// Reads, changes and writes the settings as one step with respect to every other settings write
// of this process, so that two concurrent changes never lose one. `change` returns whether there
// is anything to write. Nothing is written when the read fails.
std::expected<void, std::string>
modify_settings(const std::function<bool(GlobalSettings&)>& change);

} // namespace vellumark::store
namespace vellumark::utils::json {

template <> struct Decode<store::ConsentPolicy> {
  static constexpr std::string_view expected = "struct ConsentPolicy";
  static std::expected<store::ConsentPolicy, std::string> from(Node n);
};
template <> struct Decode<store::ConsentOverrides> {
  static constexpr std::string_view expected = "struct ConsentOverrides";
  static std::expected<store::ConsentOverrides, std::string> from(Node n);
};
template <> struct Decode<store::ConsentSettings> {
  static constexpr std::string_view expected = "struct ConsentSettings";
  static std::expected<store::ConsentSettings, std::string> from(Node n);
};
template <> struct Decode<store::GoogleOAuthSettings> {
  static constexpr std::string_view expected = "struct GoogleOAuthSettings";
  static std::expected<store::GoogleOAuthSettings, std::string> from(Node n);
};
template <> struct Decode<store::GlobalSettings> {
  static constexpr std::string_view expected = "struct GlobalSettings";
  static std::expected<store::GlobalSettings, std::string> from(Node n);
};

} // namespace vellumark::utils::json
