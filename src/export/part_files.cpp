/*
 * Names, renames and deletes the temporary files that export parts are written to before they take
 * their final names.
 */
#include "export/part_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vellumark::export_ {

namespace fs = std::filesystem;

fs::path export_part_temporary_path(const fs::path& target, std::string_view token,
                                    std::size_t index) {
  // Token "ab" and index 0 give ".ab-1.tmp" beside the target, so the later rename stays within
  // one folder.
  return target.parent_path() / fmt::format(".{}-{}.tmp", token, index + 1);
}

std::expected<void, std::string> move_export_part_into_place(const fs::path& temporary,
                                                             const fs::path& target) {
  if (std::rename(temporary.c_str(), target.c_str()) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

void remove_export_part_temporaries(const std::vector<fs::path>& temporaries, std::size_t from) {
  for (std::size_t k = from; k < temporaries.size(); ++k) {
    // The error_code overload does not throw, which matters because a destructor calls this,
    // possibly during unwinding.
    std::error_code ec;
    fs::remove(temporaries[k], ec);
  }
}

} // namespace vellumark::export_
