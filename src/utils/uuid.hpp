#pragma once
// UUIDs in the lower-case hyphenated form: random ones (version 4) for new projects and
// name-based ones (version 5) for stable file and author identifiers.

#include <string>
#include <string_view>

namespace vellumark::utils {

enum class UuidNamespace { dns, url };

std::string uuid_v4();
// SHA-1 name-based UUID of `name` in one of the standard namespaces.
std::string uuid_v5(UuidNamespace ns, std::string_view name);

} // namespace vellumark::utils
