#pragma once
// SHA-256 of many texts at once: sixteen texts are hashed side by side in the lanes of one
// vector register, for the stages that digest thousands of small files on one thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::utils {

// SHA-256 of each text, as 64 lower-case hexadecimal digits, in the order given. Where the
// processor allows it, several texts are hashed side by side on this one thread.
std::vector<std::string> sha256_hex_many(std::span<const std::string_view> texts);

} // namespace vellumark::utils
