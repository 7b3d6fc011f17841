#pragma once
// Shared by the schema and its migrations only; no other part of the store includes it.

#include "store/connection.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellumark::store::schema {

using StepResult = std::expected<void, std::string>;

// Runs SQL text, its error behind `failure`.
StepResult run_sql(Database& db, std::string_view sql, std::string_view failure);

// Runs, in the order a fresh store creates them, the creation steps from the one that creates
// the object `first` through the one that creates `last`: migrations add tables and indexes
// exactly as a fresh store has them.
StepResult run_creations(Database& db, std::string_view first, std::string_view last);

std::expected<std::int64_t, std::string> read_schema_version(Database& db);
StepResult check_version_range(std::int64_t version);

// Takes a store at an older version to kSchemaVersion, one committed step at a time.
StepResult migrate(Database& db);

} // namespace vellumark::store::schema
