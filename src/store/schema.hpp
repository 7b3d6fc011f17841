#pragma once
// The project store: one SQLite file per project ("projects/{id}/metadata.db"), opened afresh by
// every store operation and brought to the current schema at every opening.

#include "store/connection.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellumark::store {

inline constexpr std::int64_t kSchemaVersion = 17;

// Opens the project's store, creating its folder and file when missing, and brings its schema to
// kSchemaVersion.
std::expected<Database, std::string> open_database(std::string_view project_id);

// True when the project's folder can be determined and holds "metadata.db". Opens nothing.
bool database_exists(std::string_view project_id);

} // namespace vellumark::store