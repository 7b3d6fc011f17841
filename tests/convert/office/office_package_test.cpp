#include "convert/office/office_package.hpp"

#include "convert/office/docx.hpp"
#include "convert/office/xlsx.hpp"

#include "support/shared_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vellumark::convert {
namespace {

using testing::shared_fixture;
using testing::TempDir;
using testing::ZipWriter;

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An OLE compound file: its signature, then directory entries far into the file.
std::string compound_file(std::string_view stream_name) {
  std::string bytes = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(100000, '\0');
  for (char c : stream_name) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes + std::string(500, '\0');
}

// A document or workbook saved with a password is an encrypted package in a compound file; the
// user is told that, not that the file is damaged. A compound file without one (a legacy .doc or
// .xls renamed) is still not a package.
TEST(OfficePackage, PasswordProtectedFilesSayWhy) {
  TempDir dir;
  const std::string encrypted_workbook = read_bytes(shared_fixture("xlsx/encryptAES.xlsx"));
  const struct {
    const char* file;
    std::string bytes;
    const char* issue;
    const char* reason;
  } cases[] = {
      {"Budget.xlsx", encrypted_workbook, "password_protected",
       "This spreadsheet is password-protected. Save a copy without the password in Excel and "
       "convert that copy."},
      {"Letter.docx", compound_file("EncryptedPackage"), "password_protected",
       "This DOCX file is password-protected. Save a copy without the password in Word and "
       "convert that copy."},
      {"Legacy.xlsx", compound_file("Workbook"), "corrupt_excel",
       "This spreadsheet could not be parsed as a valid Excel workbook."},
      {"Legacy.docx", compound_file("WordDocument"), "corrupt_docx",
       "This DOCX file could not be parsed and may be corrupted."},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.file, c.bytes);
    const auto r = path.extension() == ".xlsx" ? convert_xlsx_file_to_result(path, {})
                                               : convert_docx_file_to_result(path, {});
    EXPECT_EQ(r.conversion_issue, c.issue) << c.file;
    ASSERT_EQ(status_of(r), ConversionStatus::Failed) << c.file;
    EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).reason, c.reason) << c.file;
    EXPECT_EQ(r.markdown, c.reason) << c.file;
  }
  EXPECT_TRUE(is_password_protected_package(shared_fixture("xlsx/encryptAES.xlsx")));
  EXPECT_FALSE(is_password_protected_package(dir / "missing.docx"));
}

} // namespace
} // namespace vellumark::convert