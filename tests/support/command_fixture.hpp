#pragma once
// For tests of commands called by name through the application's table: a HOME of the test's
// own, the call, and the two checks of a reply.

#include "support/home_fixture.hpp"
#include "support/table_call.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vellumark::testing {

class CommandTest : public HomeTest {
protected:
  using Reply = std::expected<nlohmann::ordered_json, std::string>;

  Reply run(std::string_view name, nlohmann::json args) {
    return call_command(name, std::move(args));
  }
  // The reply of a command that must succeed; null after a reported failure.
  nlohmann::ordered_json ok(const Reply& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : nlohmann::ordered_json();
  }
  // The error of a command that must fail; empty when it succeeded.
  std::string fails(const Reply& r) {
    EXPECT_FALSE(r) << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
};

} // namespace vellumark::testing
