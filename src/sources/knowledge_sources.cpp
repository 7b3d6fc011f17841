/*
 * Small stateless helpers for book sources: they find the home folder, fingerprint files, build
 * data URLs and parse decimals strictly. The fingerprint overload without a size reads it from
 * disk and calls the other, so both give the same value for the same file.
 */
#include "sources/knowledge_sources.hpp"

#include "utils/base64.hpp"
#include "utils/json.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include <sys/stat.h>

namespace vellumark::sources {

namespace fs = std::filesystem;

// The first variable that is set wins, even when it is empty.
std::expected<fs::path, std::string> knowledge_home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name))
      return fs::path(value);
  }
  return std::unexpected(std::string("Could not determine home directory"));
}

// The contents are not read. The path is hashed as given, so a relative and an absolute path to
// one file give different fingerprints.
std::string file_fingerprint(const fs::path& path, std::uint64_t size) {
  std::int64_t mtime = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0)
    mtime = st.st_mtim.tv_sec;
  return utils::sha256_hex(fmt::format("{}:{}:{}", utils::lossy_utf8(path.native()), mtime, size));
}

std::expected<std::string, std::string> file_fingerprint(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec)
    return std::unexpected(ec.message());
  return file_fingerprint(path, size);
}

nlohmann::ordered_json to_json(const LibraryStatus& s) {
  const auto opt = utils::json::or_null<std::string>;
  nlohmann::ordered_json j;
  j["available"] = s.available;
  j["library_path"] = opt(s.library_path);
  j["library_fingerprint"] = opt(s.library_fingerprint);
  j["error"] = opt(s.error);
  return j;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, utils::base64_encode(bytes));
}

// The digit loop runs before the plus sign is dropped, so "+-5" is refused at the minus. Overflow
// gives no value: 9223372036854775807 passes, one more does not.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  if (digits.empty())
    return std::nullopt;
  for (const char c : digits)
    if (c < '0' || c > '9')
      return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  if (text.front() == '+')
    text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace vellumark::sources
