/*
 * Checks that the detection command turns a server's answer into a plain JSON true or false. It
 * runs first against a local HTTP server that lists no models, then against a closed port,
 * steering the client to each through a scoped base address.
 */
#include "convert/summary/local_ai_commands.hpp"

#include "convert/summary/local_ai.hpp"

#include "support/http_server.hpp"

#include <gtest/gtest.h>

namespace vellumark::convert {
namespace {

struct SilentApp : handler::AppHandle {
  void emit(std::string_view, const nlohmann::json&) override {}
};

TEST(DetectOllama, RepliesWhetherAServerAnswers) {
  testing::TestHttpServer s;
  s.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  s.start();
  SilentApp app;
  {
    convert::ScopedOllamaBaseUrl base(s.base());
    const auto reply = detect_ollama(handler::NoArgs{}, app);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, nlohmann::ordered_json(true));
  }
  convert::ScopedOllamaBaseUrl base("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  // An object, null and a string all have to decode as no arguments, so odd input still reaches
  // the command.
  for (const auto& args : {nlohmann::json::object(), nlohmann::json(), nlohmann::json("x")}) {
    const auto decoded = handler::decode_args<handler::NoArgs>(args, "detect_ollama");
    ASSERT_TRUE(decoded);
    const auto reply = detect_ollama(*decoded, app);
    ASSERT_TRUE(reply); // never fails, whatever it is given
    EXPECT_EQ(*reply, nlohmann::ordered_json(false));
  }
}

} // namespace
} // namespace vellumark::convert
