/*
 * Resolves the sign-in and Supabase settings by trying environment variables and then values
 * compiled in through macros. Blank text counts as absent at each step, so an empty macro or
 * variable lets the search move on. The compiled values are reached through one accessor that a
 * test pointer can redirect, and both the resolvers and the start-up check go through it. The
 * Microsoft client id is the exception: it has no compiled fallback.
 */
#include "store/google_oauth_config.hpp"

#include "utils/text.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>

#ifndef VELLUMARK_BUILD_GOOGLE_CLIENT_ID
// Each macro falls back to an empty string, so a build that defines none still compiles and the
// missing setting is reported at run time.
#define VELLUMARK_BUILD_GOOGLE_CLIENT_ID ""
#endif
#ifndef VELLUMARK_BUILD_GOOGLE_REDIRECT_URI
#define VELLUMARK_BUILD_GOOGLE_REDIRECT_URI ""
#endif
#ifndef VELLUMARK_BUILD_GOOGLE_DEFAULT_CLIENT_ID
#define VELLUMARK_BUILD_GOOGLE_DEFAULT_CLIENT_ID ""
#endif
#ifndef VELLUMARK_BUILD_SUPABASE_URL
#define VELLUMARK_BUILD_SUPABASE_URL ""
#endif
#ifndef VELLUMARK_BUILD_SUPABASE_PUBLISHABLE_KEY
#define VELLUMARK_BUILD_SUPABASE_PUBLISHABLE_KEY ""
#endif

namespace vellumark::store::google_oauth_config {

namespace {

// Null means the compiled values are in use. The pointer is not owned, so the object behind it
// must outlive its use here and every reference handed out by build_values.
std::atomic<const BuildValues*> test_values{nullptr};

// A set, valid, non-blank variable, trimmed; anything else counts as absent.
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  // The UTF-8 check comes before trimming, so a variable with broken bytes is skipped and the next
  // source is tried.
  if (raw == nullptr || !utils::is_valid_utf8(raw))
    return std::nullopt;
  std::string v(utils::trim(raw));
  if (v.empty())
    return std::nullopt;
  return v;
}

// The counterpart of env_value for compiled values: it trims and rejects blanks in the same way
// but does not check the encoding. For example, "  abc " gives "abc" and "   " gives nothing.
std::optional<std::string> present(std::string_view value) {
  std::string v(utils::trim(value));
  if (v.empty())
    return std::nullopt;
  return v;
}

} // namespace

std::string_view log_name(GoogleOAuthConfigSource source) {
  switch (source) {
  case GoogleOAuthConfigSource::RuntimeEnv:
    return "RuntimeEnv";
  case GoogleOAuthConfigSource::CompiledDefault:
    return "CompiledDefault";
  // Missing leaves the switch for the final return, which also gives any value outside the
  // enumeration a name.
  case GoogleOAuthConfigSource::Missing:
    break;
  }
  return "Missing";
}

std::string_view json_name(GoogleOAuthConfigSource source) {
  switch (source) {
  case GoogleOAuthConfigSource::RuntimeEnv:
    return "runtime_env";
  case GoogleOAuthConfigSource::CompiledDefault:
    return "compiled_default";
  case GoogleOAuthConfigSource::Missing:
    break;
  }
  return "missing";
}

std::string message(GoogleOAuthConfigError error) {
  if (error == GoogleOAuthConfigError::MissingGoogleClientId) {
    return "MissingGoogleClientId: VELLUMARK_GOOGLE_CLIENT_ID is unset at runtime, empty in "
           "build-time env, and compiled default client id is empty";
  }
  return "MissingGoogleRedirectUri: VELLUMARK_GOOGLE_REDIRECT_URI is unset at runtime and empty "
         "in build-time env (e.g. https://example.com/auth/callback/google)";
}

const BuildValues& build_values() {
  // The override is looked up on every call, so a test can switch values even after the static
  // below has been built.
  if (const BuildValues* v = test_values.load())
    return *v;
  // Built once, on the first call without an override; the language makes that initialisation
  // thread-safe. The returned reference then stays valid until program exit.
  static const BuildValues compiled{
      VELLUMARK_BUILD_GOOGLE_CLIENT_ID, VELLUMARK_BUILD_GOOGLE_REDIRECT_URI,
      VELLUMARK_BUILD_GOOGLE_DEFAULT_CLIENT_ID, VELLUMARK_BUILD_SUPABASE_URL,
      VELLUMARK_BUILD_SUPABASE_PUBLISHABLE_KEY};
  return compiled;
}

// Passing null brings the compiled values back.
void set_build_values_for_tests(const BuildValues* values) {
  test_values.store(values);
}

std::expected<GoogleOAuthRuntimeConfig, GoogleOAuthConfigError>
resolve_google_oauth_runtime_config() {
  const BuildValues& b = build_values();
  // The redirect address is settled before the client id, so when both are missing the error names
  // the redirect address.
  auto redirect = env_value("VELLUMARK_GOOGLE_REDIRECT_URI");
  if (!redirect)
    redirect = present(b.redirect_uri);
  if (!redirect)
    return std::unexpected(GoogleOAuthConfigError::MissingGoogleRedirectUri);

  // The source tells only where the client id was found. With the id in the environment and the
  // redirect address compiled in, the result still says RuntimeEnv.
  if (auto id = env_value("VELLUMARK_GOOGLE_CLIENT_ID")) {
    return GoogleOAuthRuntimeConfig{*id, *redirect, GoogleOAuthConfigSource::RuntimeEnv};
  }
  auto id = present(b.client_id);
  if (!id)
    id = present(b.default_client_id);
  // Both compiled candidates are blank here. An id taken from either one is reported as
  // CompiledDefault, so the source does not tell them apart.
  if (!id)
    return std::unexpected(GoogleOAuthConfigError::MissingGoogleClientId);
  return GoogleOAuthRuntimeConfig{*id, *redirect, GoogleOAuthConfigSource::CompiledDefault};
}

std::expected<GoogleOAuthRuntimeConfig, std::string> load_oauth_config() {
  auto config = resolve_google_oauth_runtime_config();
  if (!config)
    return std::unexpected(message(config.error()));
  // The resolver accepts a placeholder as an ordinary non-blank id, so it is turned away here,
  // including one that came from the environment.
  if (is_placeholder_client_id(config->client_id)) {
    return std::unexpected(
        std::string("MissingGoogleClientId: Google OAuth client id configuration is invalid."));
  }
  return *config;
}

bool is_placeholder_client_id(std::string_view client_id) {
  return client_id.find("YOUR_GOOGLE_CLIENT_ID") != std::string_view::npos;
}

// Shortens an id for display: "1234567890ab" becomes "1234...890ab". The length test counts bytes,
// not characters.
std::string client_id_redacted(std::string_view client_id) {
  if (client_id.size() < 10)
    return "***";
  // Cut on character boundaries: the first four and the last five characters.
  std::size_t head = 0;
  for (int n = 0; n < 4 && head < client_id.size(); ++n)
    utils::decode_utf8_at(client_id, head);
  std::size_t tail = client_id.size();
  for (int n = 0; n < 5 && tail > 0; ++n) {
    // Steps back over UTF-8 continuation bytes, whose top two bits are 10, until a character's
    // first byte. For "é" (C3 A9), A9 masks to 80 and the loop goes on; C3 masks to C0 and it
    // stops.
    do {
      --tail;
    } while (tail > 0 && (static_cast<unsigned char>(client_id[tail]) & 0xC0) == 0x80);
  }
  return std::string(client_id.substr(0, head)) + "..." + std::string(client_id.substr(tail));
}

std::expected<std::string, std::string> resolve_supabase_url() {
  if (auto v = env_value("SUPABASE_URL"))
    return *v;
  // Only the URL has this second variable name; the publishable key below has just one.
  if (auto v = env_value("VITE_SUPABASE_URL"))
    return *v;
  if (auto v = present(build_values().supabase_url))
    return *v;
  return std::unexpected(std::string("SUPABASE_URL not set"));
}

std::expected<std::string, std::string> resolve_supabase_publishable_key() {
  if (auto v = env_value("SUPABASE_PUBLISHABLE_KEY"))
    return *v;
  if (auto v = present(build_values().supabase_publishable_key))
    return *v;
  return std::unexpected(std::string("SUPABASE_PUBLISHABLE_KEY not set"));
}

std::expected<std::string, std::string> load_microsoft_client_id() {
  // Reads the variable directly instead of through env_value, because a blank value gets a
  // different message from an unset or badly encoded one.
  const char* raw = std::getenv("MICROSOFT_APPLICATION_CLIENT_ID");
  if (raw == nullptr || !utils::is_valid_utf8(raw)) {
    return std::unexpected(std::string("Missing MICROSOFT_APPLICATION_CLIENT_ID"));
  }
  std::string v(utils::trim(raw));
  if (v.empty())
    return std::unexpected(std::string("MICROSOFT_APPLICATION_CLIENT_ID is empty"));
  return v;
}

std::expected<void, GoogleOAuthConfigError> check_compiled_google_client_id() {
  const BuildValues& b = build_values();
  // A placeholder left in the build settings is no client: sign-in would only fail later.
  auto usable = [](std::string_view id) { return present(id) && !is_placeholder_client_id(id); };
  // One usable id is enough. Blank and placeholder ids end in the same error, so the caller cannot
  // tell which it was.
  if (usable(b.client_id) || usable(b.default_client_id))
    return {};
  return std::unexpected(GoogleOAuthConfigError::MissingGoogleClientId);
}

} // namespace vellumark::store::google_oauth_config
