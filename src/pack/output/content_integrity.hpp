#pragma once
// Canonical white-space normalisation of converted Markdown, and the checks that prove a
// normalisation changed nothing but white space.

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::pack {

std::string integrity_content_skeleton(std::string_view text);
// Whether both texts have the same skeleton, without building either.
bool same_content_skeleton(std::string_view a, std::string_view b);
std::string normalize_markdown_integrity(std::string_view text);
std::optional<std::string> validate_markdown_normalization_integrity(std::string_view before,
                                                                     std::string_view after);
// The check's second half alone, for a caller whose `after` is normalize_markdown_integrity of
// `before`, which the first half would make again.
std::optional<std::string> normalization_skeleton_violation(std::string_view before,
                                                            std::string_view after);
std::optional<std::string> optional_skeleton_mismatch_message(std::string_view before,
                                                              std::string_view after);
// VELLUMARK_INTEGRITY_WARN_SKELETON, read once per process.
bool skeleton_warn_enabled();
// The rule behind the switch, for a given value (nullopt: unset).
bool parse_skeleton_switch(const std::optional<std::string>& value);

} // namespace vellumark::pack