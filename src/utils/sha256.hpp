#pragma once
// Streaming SHA-256, written as 64 lower-case hexadecimal digits.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vellumark::utils {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the digest; the object must not be updated afterwards.
  std::string finish_hex();

private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
// Reads the file in fixed-size blocks; the error is the operating system's description.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

std::string to_hex(std::string_view bytes);

} // namespace vellumark::utils
