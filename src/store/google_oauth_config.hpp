#pragma once
// Where the sign-in client settings come from: the process environment first, then the values
// fixed when the application was built, then the compiled defaults. Nothing is cached, so a
// changed environment counts at the next call.

#include <expected>
#include <string>
#include <string_view>

namespace vellumark::store::google_oauth_config {

enum class GoogleOAuthConfigSource { RuntimeEnv, CompiledDefault, Missing };
std::string_view log_name(GoogleOAuthConfigSource source);
std::string_view json_name(GoogleOAuthConfigSource source);

enum class GoogleOAuthConfigError { MissingGoogleClientId, MissingGoogleRedirectUri };
std::string message(GoogleOAuthConfigError error);

struct GoogleOAuthRuntimeConfig {
  std::string client_id;
  std::string redirect_uri;
  GoogleOAuthConfigSource source = GoogleOAuthConfigSource::Missing;
};

// The values this build carries. Tests replace them to see both sides of the start-up check.
struct BuildValues {
  std::string client_id;    // VELLUMARK_GOOGLE_CLIENT_ID of the build environment
  std::string redirect_uri; // VELLUMARK_GOOGLE_REDIRECT_URI of the build environment
  std::string default_client_id;
  std::string supabase_url;
  std::string supabase_publishable_key;
};
const BuildValues& build_values();
void set_build_values_for_tests(const BuildValues* values);

std::expected<GoogleOAuthRuntimeConfig, GoogleOAuthConfigError>
resolve_google_oauth_runtime_config();
std::expected<GoogleOAuthRuntimeConfig, std::string> load_oauth_config();
std::string client_id_redacted(std::string_view client_id);
// An identifier that still holds the "YOUR_GOOGLE_CLIENT_ID" placeholder counts as none.
bool is_placeholder_client_id(std::string_view client_id);
std::expected<std::string, std::string> resolve_supabase_url();
std::expected<std::string, std::string> resolve_supabase_publishable_key();
std::expected<std::string, std::string> load_microsoft_client_id();

// The start-up check: the build value or else the compiled default must be non-blank and no
// placeholder. The environment is not consulted.
std::expected<void, GoogleOAuthConfigError> check_compiled_google_client_id();

} // namespace vellumark::store::google_oauth_config
