#pragma once
// EPUB books: the container, the package document (metadata, manifest, spine) and the chapters
// in reading order, each through the HTML body walk. Every problem with a book is a result.

#include "convert/archive/zip.hpp"
#include "convert/types.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::convert {

struct XmlEvent;

struct EpubMetadata {
  std::vector<std::string> creators;
  std::optional<std::string> title;
  std::optional<std::string> language;
};

struct OpfPackage {
  EpubMetadata metadata;
  std::vector<std::string> spine;
  std::map<std::string, std::string> manifest;
};

// Font obfuscation is not protection: a book that only obfuscates its fonts converts.
inline constexpr std::string_view kIdpfFontObfuscation = "http://www.idpf.org/2008/embedding";
inline constexpr std::string_view kAdobeFontObfuscation = "http://ns.adobe.com/pdf/enc#RC";

std::expected<std::string, std::string> read_zip_entry_to_string(const ZipArchive& archive,
                                                                 std::string_view name);

std::optional<OpfPackage> parse_opf_package(std::string_view package_text);
std::optional<std::pair<std::string, std::string>> parse_manifest_item(const XmlEvent& element);
std::optional<std::string> parse_itemref(const XmlEvent& element);

// After the last ':', ASCII lower-cased.
std::string local_name(std::string_view raw);
std::string parent_dir(std::string_view path);
// The archive path of a manifest href, relative to the package document's folder.
std::string resolve_chapter_path(std::string_view package_path, std::string_view href);

// True when "META-INF/encryption.xml" lists a resource encrypted by anything but font
// obfuscation.
bool encryption_protects_content(std::string_view encryption_xml);
bool is_drm_protected(const ZipArchive& archive);

ConversionErrorCode epub_error_code(std::string_view issue_code);

ConvertFileResult structured_empty_result(const std::filesystem::path& path,
                                          const ConvertArgs& args, std::string_view issue_code,
                                          std::string_view message);

ConvertFileResult convert_epub_file_to_result(const std::filesystem::path& path,
                                              const ConvertArgs& args);

} // namespace vellumark::convert