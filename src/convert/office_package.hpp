#pragma once
// What the Office Open XML formats (DOCX, XLSX) share beyond the ZIP container: the recognition
// of a password-protected document, which Office stores as an encrypted package inside an OLE
// compound file instead of a ZIP.

#include <filesystem>

namespace vellumark::core {

// An OLE compound file that holds an encrypted package: how Office saves a document or a
// workbook that opens with a password.
bool is_password_protected_package(const std::filesystem::path& path);

} // namespace vellumark::core
