/*
 * Checks where the sign-in settings come from: environment variables first, then values fixed at
 * build time, then a compiled default for the client identifier. The fixture swaps in its own
 * build values and clears the variables, so a test begins from a known state and changes one
 * source at a time. The start-up check looks at the build side alone, while the resolve and load
 * functions also read the environment. Blank text counts as not set at each of these levels.
 */
#include "store/google_oauth_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vellumark::store::google_oauth_config {
namespace {

// A variable that a test sets has to be listed here, or its value would leak into later tests and
// an outside value could change the results.
const char* const kVariables[] = {"VELLUMARK_GOOGLE_CLIENT_ID",
                                  "VELLUMARK_GOOGLE_REDIRECT_URI",
                                  "SUPABASE_URL",
                                  "VITE_SUPABASE_URL",
                                  "SUPABASE_PUBLISHABLE_KEY",
                                  "MICROSOFT_APPLICATION_CLIENT_ID"};

// Fixes the build values and clears the environment for one test, restoring both afterwards.
class ConfigTest : public ::testing::Test {
protected:
  // The members are filled by position. The client identifier starts blank and the default is set,
  // so the fallback is what a test sees until it changes a value.
  BuildValues values{"", "https://app.example/auth/callback/google",
                     "REDACTED_GOOGLE_OAUTH_CLIENT_ID", "", ""};
  // An empty optional marks a variable that was not set, which is different from one set to an
  // empty string.
  std::map<std::string, std::optional<std::string>> saved;

  void SetUp() override {
    for (const char* name : kVariables) {
      const char* v = std::getenv(name);
      saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    // The pointer stays registered while tests change the values, and later calls see those
    // changes. The object therefore has to outlive the registration, which TearDown ends.
    set_build_values_for_tests(&values);
  }
  void TearDown() override {
    set_build_values_for_tests(nullptr);
    for (const auto& [name, v] : saved) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
};

TEST_F(ConfigTest, StartUpCheckPassesOnTheBuildValueOrTheCompiledDefault) {
  EXPECT_TRUE(check_compiled_google_client_id().has_value()) << "blank build value, default set";
  values.client_id = "  ";
  EXPECT_TRUE(check_compiled_google_client_id().has_value());
  values.default_client_id = " \t";
  // Spaces and a tab are as good as empty, so neither build source is left.
  EXPECT_FALSE(check_compiled_google_client_id().has_value());
  setenv("VELLUMARK_GOOGLE_CLIENT_ID", "from-env", 1);
  auto failed = check_compiled_google_client_id();
  ASSERT_FALSE(failed.has_value()) << "the environment is not consulted at start-up";
  EXPECT_EQ(message(failed.error()),
            "MissingGoogleClientId: VELLUMARK_GOOGLE_CLIENT_ID is unset at runtime, empty in "
            "build-time env, and compiled default client id is empty");
  values.client_id = "build-id";
  EXPECT_TRUE(check_compiled_google_client_id().has_value());
  // A placeholder left in the build settings counts as no identifier at all.
  values.client_id = "YOUR_GOOGLE_CLIENT_ID.apps.example";
  // The default is still blank here, so rejecting the placeholder leaves nothing to use.
  EXPECT_FALSE(check_compiled_google_client_id().has_value());
  values.default_client_id = "YOUR_GOOGLE_CLIENT_ID";
  EXPECT_FALSE(check_compiled_google_client_id().has_value());
  values.default_client_id = "REDACTED_GOOGLE_OAUTH_CLIENT_ID";
  EXPECT_TRUE(check_compiled_google_client_id().has_value());
}

TEST_F(ConfigTest, ClientIdentifierComesFromTheEnvironmentThenTheBuild) {
  values.client_id = "build-id";
  // A blank variable does not hide the build value.
  setenv("VELLUMARK_GOOGLE_CLIENT_ID", "   ", 1);
  auto blank = resolve_google_oauth_runtime_config();
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->client_id, "build-id");
  // This source also covers an identifier taken from the build value, not just the compiled
  // default.
  EXPECT_EQ(blank->source, GoogleOAuthConfigSource::CompiledDefault);

  setenv("VELLUMARK_GOOGLE_CLIENT_ID", " abc ", 1);
  auto env = resolve_google_oauth_runtime_config();
  EXPECT_EQ(env->client_id, "abc");
  EXPECT_EQ(env->source, GoogleOAuthConfigSource::RuntimeEnv);

  values.client_id = "";
  unsetenv("VELLUMARK_GOOGLE_CLIENT_ID");
  auto fallback = load_oauth_config();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->client_id, "REDACTED_GOOGLE_OAUTH_CLIENT_ID");

  // The placeholder is found anywhere in the text. Resolving still succeeds with it, and it is
  // load_oauth_config that refuses.
  setenv("VELLUMARK_GOOGLE_CLIENT_ID", "x-YOUR_GOOGLE_CLIENT_ID-y", 1);
  EXPECT_TRUE(resolve_google_oauth_runtime_config().has_value());
  EXPECT_EQ(load_oauth_config().error(),
            "MissingGoogleClientId: Google OAuth client id configuration is invalid.");

  // The environment still supplies an identifier that resolves, so the error can be about the
  // redirect alone.
  values.redirect_uri = "";
  auto no_redirect = resolve_google_oauth_runtime_config();
  ASSERT_FALSE(no_redirect.has_value());
  EXPECT_EQ(no_redirect.error(), GoogleOAuthConfigError::MissingGoogleRedirectUri);
}

TEST_F(ConfigTest, HostedBackendAndMicrosoftValues) {
  EXPECT_EQ(resolve_supabase_url().error(), "SUPABASE_URL not set");
  EXPECT_EQ(resolve_supabase_publishable_key().error(), "SUPABASE_PUBLISHABLE_KEY not set");
  setenv("SUPABASE_URL", " ", 1);
  // The first variable is blank, so the second one is used. The outer spaces are trimmed but the
  // final slash stays.
  setenv("VITE_SUPABASE_URL", "  https://backend.example/  ", 1);
  EXPECT_EQ(*resolve_supabase_url(), "https://backend.example/");
  values.supabase_publishable_key = "sb_publishable_from_build";
  EXPECT_EQ(*resolve_supabase_publishable_key(), "sb_publishable_from_build");

  EXPECT_EQ(load_microsoft_client_id().error(), "Missing MICROSOFT_APPLICATION_CLIENT_ID");
  // A variable that is set but blank gets a different message from one that is missing.
  setenv("MICROSOFT_APPLICATION_CLIENT_ID", "\t", 1);
  EXPECT_EQ(load_microsoft_client_id().error(), "MICROSOFT_APPLICATION_CLIENT_ID is empty");
}

TEST(ClientIdRedactedTest, ShortensForLogs) {
  // Nine characters are hidden completely. From ten on, the first four and last five remain, so
  // "0123456789" loses just its 4. In the last case the tail ".apps" begins with a dot, which
  // makes four dots in a row.
  EXPECT_EQ(client_id_redacted("123456789"), "***");
  EXPECT_EQ(client_id_redacted("0123456789"), "0123...56789");
  EXPECT_EQ(client_id_redacted("abcd-long-identifier.apps"), "abcd....apps");
}

} // namespace
} // namespace vellumark::store::google_oauth_config
