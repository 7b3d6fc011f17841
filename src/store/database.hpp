#pragma once
// The whole project store: the connection, the schema and its opening, the project rows and the
// section and provenance records.

#include "store/connection.hpp"
#include "store/project_rows.hpp"
#include "store/schema.hpp"
#include "store/sections.hpp"
