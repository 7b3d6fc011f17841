#pragma once
// What the harnesses share: the converters read files, so an input is written to a scratch file
// of this process first; and a small ZIP writer, so that the container formats can also be fed
// well-formed archives whose one main part is the fuzzer's bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::fuzz {

// The input as a file named "input" + `extension` in a folder of this process, overwritten by
// each call and removed when the process ends.
std::filesystem::path write_scratch(std::string_view extension, const std::uint8_t* data,
                                    std::size_t size);

// An input of a harness that holds several readers: its first byte picks one, the rest is
// that reader's input. None for an empty input.
struct Picked {
  std::uint8_t choice;
  std::string_view rest;
};
std::optional<Picked> pick(const std::uint8_t* data, std::size_t size);

// Points HOME at a folder of this process, so that readers of the application's own files (and
// whatever they write beside them) stay inside it.
std::filesystem::path use_scratch_home();

// An archive of the given (name, content) entries, stored uncompressed, at the scratch path.
std::filesystem::path
write_scratch_zip(std::string_view extension,
                  const std::vector<std::pair<std::string, std::string>>& entries);

// A container file (DOCX, XLSX, EPUB) from an input whose first byte chooses the layout: odd, the
// rest is the whole file; even, the rest is parts separated by NUL bytes that take the place, in
// order, of the parts named in `replaced`, and every other part is that of the sample under
// fuzz/parts/<format>/.
std::filesystem::path write_container(std::string_view format,
                                      std::initializer_list<std::string_view> replaced,
                                      const std::uint8_t* data, std::size_t size);

} // namespace vellumark::fuzz
