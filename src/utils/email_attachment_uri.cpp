/*
 * Splits attachment strings into their four parts, and puts context references in place of the
 * placeholders in converted text. Both public substitutions use one template, which goes over the
 * whole text once for each entry, so a later entry also sees what earlier ones inserted.
 */
#include "utils/email_attachment_uri.hpp"

#include "utils/text.hpp"

namespace vellumark::utils {

std::optional<EmailAttachmentUriParts> parse_email_attachment_uri(std::string_view text) {
  if (!text.starts_with(kEmailAttachmentPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kEmailAttachmentPrefix.size());
  std::string_view parts[4];
  // Three cuts leave the remainder whole: "p/a/m/x/y" gives the attachment "x/y", while "p/a/m"
  // fails at the third cut.
  for (int i = 0; i < 3; ++i) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      return std::nullopt;
    }
    parts[i] = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  parts[3] = rest;
  for (const auto& p : parts) {
    if (p.empty()) {
      return std::nullopt;
    }
  }
  return EmailAttachmentUriParts{std::string(parts[0]), std::string(parts[1]),
                                 std::string(parts[2]), std::string(parts[3])};
}

std::string attachment_ctx_placeholder(std::string_view attachment_uri) {
  std::string out = "{{ctx:";
  out += attachment_uri;
  // The closing braces keep a URI ending in "/1" from matching inside the placeholder of one
  // ending in "/12".
  out += "}}";
  return out;
}

namespace {

template <class Map> std::string substitute(std::string_view text, const Map& ctx_ids) {
  std::string out(text);
  for (const auto& [uri, ctx_id] : ctx_ids) {
    // When a list names a URI twice, the first entry wins, as its placeholders are gone by the
    // second.
    out = replace_all(out, attachment_ctx_placeholder(uri), "[ref: " + ctx_id + "]");
  }
  return out;
}

} // namespace

std::string substitute_attachment_ctx_placeholders(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& ctx_ids) {
  return substitute(text, ctx_ids);
}

std::string
substitute_attachment_ctx_placeholders(std::string_view text,
                                       const std::map<std::string, std::string>& ctx_ids) {
  return substitute(text, ctx_ids);
}

} // namespace vellumark::utils
