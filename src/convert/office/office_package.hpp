#pragma once
// What the Office Open XML formats (DOCX, XLSX) share beyond the ZIP container: the package
// relationships that name each part, and the recognition of a password-protected document, which
// Office stores as an encrypted package inside an OLE compound file instead of a ZIP.

#include "convert/archive/zip.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::convert {

struct PackageRelationship {
  std::string type;   // the full type URI
  std::string target; // the part it names, from the package root
};

// The internal relationships of a part ("" for the package itself), targets resolved; none when
// the part has no relationships part or it does not parse.
std::vector<PackageRelationship> read_part_relationships(const ZipArchive& archive,
                                                         std::string_view part);

// The target of the first relationship of that kind: its type's last segment, so that the
// transitional and the strict type of one relationship both match ("officeDocument", "styles").
std::optional<std::string> related_part(const std::vector<PackageRelationship>& relationships,
                                        std::string_view kind);

// An OLE compound file that holds an encrypted package: how Office saves a document or a
// workbook that opens with a password.
bool is_password_protected_package(const std::filesystem::path& path);

} // namespace vellumark::convert