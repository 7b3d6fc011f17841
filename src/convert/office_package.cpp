#include "convert/office_package.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <string_view>

namespace vellumark::core {

bool is_password_protected_package(const std::filesystem::path& path) {
  static constexpr std::string_view kCompoundFileSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  // The name of the encrypted stream, as the compound file's directory writes it (UTF-16LE).
  static const std::string kStreamName = [] {
    std::string name;
    for (char c : std::string_view("EncryptedPackage")) {
      name.push_back(c);
      name.push_back('\0');
    }
    return name;
  }();
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> head{};
  if (!in.read(head.data(), head.size()) ||
      std::string_view(head.data(), head.size()) != kCompoundFileSignature)
    return false;
  // The directory may stand anywhere in the file: search it piece by piece, each piece starting
  // with the end of the one before, so a name cut in two is still found.
  std::string window;
  std::array<char, 64 * 1024> buffer{};
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    window.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(kStreamName) != std::string::npos)
      return true;
    window.erase(0, window.size() - std::min(window.size(), kStreamName.size() - 1));
  }
  return false;
}

} // namespace vellumark::core
