/*
 * Finds the parts of an Office ZIP package through their relationships, and tells whether a file
 * the ZIP reader refused is an encrypted Office document. A caller first reads the relationships
 * of one part, whose targets come back as paths from the package root, and then picks a target
 * from that list by kind. The encryption check stands apart: it reads the file's raw bytes and
 * needs no archive.
 */
#include "convert/office/office_package.hpp"

#include "convert/web/xml.hpp"
#include "utils/regular_file.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

namespace vellumark::convert {

namespace {

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A target relative to the folder of its source part, or absolute from the package root.
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::string joined;
  if (target.starts_with('/')) {
    joined = target.substr(1);
  } else {
    // With source "word/document.xml" and target "../media/a.png", the joined path is
    // "word/../media/a.png", which the loop below reduces to "media/a.png".
    const auto slash = source_part.rfind('/');
    if (slash != std::string_view::npos)
      joined = std::string(source_part.substr(0, slash + 1));
    joined += target;
  }
  std::vector<std::string_view> segments;
  for (auto segment : utils::split(joined, '/')) {
    if (segment.empty() || segment == ".")
      continue;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so a target cannot climb above the package
      // root.
      if (!segments.empty())
        segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (auto segment : segments) {
    if (!out.empty())
      out += '/';
    out += segment;
  }
  return out;
}

// "word/document.xml" gives "word/_rels/document.xml.rels"; an empty part gives "_rels/.rels", the
// relationships of the package itself.
std::string relationships_part_of(std::string_view part) {
  const auto slash = part.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : part.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return std::string(dir) + "_rels/" + std::string(file) + ".rels";
}

} // namespace

// A missing relationships part gives an empty list, and an XML error ends the reading but keeps
// the entries found before it.
std::vector<PackageRelationship> read_part_relationships(const ZipArchive& archive,
                                                         std::string_view part) {
  std::vector<PackageRelationship> out;
  const auto xml = archive.read(relationships_part_of(part));
  if (!xml)
    return out;
  XmlPullReader reader(*xml);
  while (true) {
    auto ev = reader.next();
    if (!ev || ev->kind == XmlEvent::Kind::Eof)
      return out;
    if ((ev->kind != XmlEvent::Kind::Start && ev->kind != XmlEvent::Kind::Empty) ||
        local_name(ev->name) != "Relationship")
      continue;
    std::optional<std::string> type, target, mode;
    for (const auto& a : xml_attributes(ev->attributes)) {
      auto value = xml_decode_value(a.value);
      if (a.name == "Type")
        type = std::move(value);
      else if (a.name == "Target")
        target = std::move(value);
      else if (a.name == "TargetMode")
        mode = std::move(value);
    }
    // An external target is a link and not a part of the package, so it is left out; without a
    // TargetMode the entry counts as internal.
    if (type && target && mode.value_or("Internal") == "Internal")
      out.push_back({std::move(*type), resolve_target(part, utils::trim(*target))});
  }
}

// Compares only the last segment of the type URI, so the differing prefixes of transitional and
// strict documents both match. The slash check keeps "notes" from matching ".../footnotes", and
// the first match wins.
std::optional<std::string> related_part(const std::vector<PackageRelationship>& relationships,
                                        std::string_view kind) {
  for (const auto& r : relationships) {
    const std::string_view type = r.type;
    if (type.ends_with(kind) && type.size() > kind.size() &&
        type[type.size() - kind.size() - 1] == '/')
      return r.target;
  }
  return std::nullopt;
}

bool is_password_protected_package(const std::filesystem::path& path) {
  static constexpr std::string_view kCompoundFileSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  // The name of the encrypted stream, as the compound file's directory writes it (UTF-16LE).
  static const std::string kStreamName = [] {
    // Each character becomes two bytes, so the 16-character name is a 32-byte search string.
    std::string name;
    for (char c : std::string_view("EncryptedPackage")) {
      name.push_back(c);
      name.push_back('\0');
    }
    return name;
  }();
  // Opened as a regular file only: this runs on what the ZIP reader refused, a FIFO among it.
  auto opened = utils::open_regular_file(path);
  if (!opened)
    return false;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{*opened};
  std::array<char, 64 * 1024> buffer{};
  // A read may return fewer bytes than asked for, so this repeats until `want` is met; a smaller
  // result means the end of the file or an error. `want` must not exceed the buffer size.
  auto read_some = [&](std::size_t want) -> std::size_t {
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(closer.fd, buffer.data() + got, want - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  if (read_some(kCompoundFileSignature.size()) != kCompoundFileSignature.size() ||
      std::string_view(buffer.data(), kCompoundFileSignature.size()) != kCompoundFileSignature)
    return false;
  // The directory may stand anywhere in the file: search it piece by piece, each piece starting
  // with the end of the one before, so a name cut in two is still found.
  std::string window;
  while (const std::size_t got = read_some(buffer.size())) {
    window.append(buffer.data(), got);
    if (window.find(kStreamName) != std::string::npos)
      return true;
    // Keeps at most the last 31 bytes, one fewer than the name, so the window stays near one
    // buffer in size. The min stops the subtraction from wrapping when the window is shorter than
    // that.
    window.erase(0, window.size() - std::min(window.size(), kStreamName.size() - 1));
  }
  return false;
}

} // namespace vellumark::convert
