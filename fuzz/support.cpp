/*
 * Puts fuzz input on disk so that readers which take a path can be run on raw bytes. One folder
 * per process, made on first use, holds the input files, the archives and the scratch home. A
 * container input is either written as it came or patched into a copy of the sample parts, which
 * are read once per format and then packed with libzip. A file that cannot be written raises
 * std::runtime_error instead of letting a harness run on stale content.
 */
#include "support.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace vellumark::fuzz {
namespace {

// The folder of this process, removed with it: by the holder's destructor, so that the removal
// runs while the path it names still exists.
struct ScratchDir {
  // The process id keeps fuzzing processes that run side by side out of each other's files.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vellumark-fuzz-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

} // namespace

std::filesystem::path write_scratch(std::string_view extension, const std::uint8_t* data,
                                    std::size_t size) {
  auto path = scratch_dir() / ("input" + std::string(extension));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // A failed open also leaves the stream in a failed state, so this one test covers it too.
  if (!out)
    throw std::runtime_error("cannot write the scratch input");
  return path;
}

std::optional<Picked> pick(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return std::nullopt;
  // The view borrows the caller's bytes and is good only as long as they are. A one-byte input
  // gives a choice and an empty rest.
  return Picked{data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

std::filesystem::path use_scratch_home() {
  const auto home = scratch_dir() / "home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  return home;
}

std::filesystem::path
write_scratch_zip(std::string_view extension,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  auto path = scratch_dir() / ("input" + std::string(extension));
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!archive)
    throw std::runtime_error("cannot create the scratch archive");
  for (const auto& [name, content] : entries) {
    // The last argument, 0, leaves the buffer with the caller: libzip reads it when the archive is
    // closed, so `entries` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index =
        source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
    // Once added, a source belongs to the archive; after a failure it is still ours to free.
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add to the scratch archive");
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // The file is written here. A failed close leaves the archive open, so it has to be discarded.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write the scratch archive");
  }
  return path;
}

namespace {

using Parts = std::map<std::string, std::string>;

Parts read_sample_parts(const std::filesystem::path& root) {
  Parts parts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Relative paths with forward slashes are the form of ZIP entry names, so these keys can be
    // matched against `replaced`.
    parts[entry.path().lexically_relative(root).generic_string()] = {
        std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  if (parts.empty())
    throw std::runtime_error("no sample parts under " + root.string());
  return parts;
}

const Parts& sample_parts(std::string_view format) {
  static std::map<std::string, Parts, std::less<>> cache;
  auto it = cache.find(format);
  if (it == cache.end())
    it = cache
             .emplace(std::string(format),
                      read_sample_parts(std::filesystem::path(VELLUMARK_FUZZ_PARTS_DIR) /
                                        std::string(format)))
             .first;
  return it->second;
}

} // namespace

std::filesystem::path write_container(std::string_view format,
                                      std::initializer_list<std::string_view> replaced,
                                      const std::uint8_t* data, std::size_t size) {
  const std::string extension = "." + std::string(format);
  if (size == 0)
    return write_scratch(extension, data, size);
  if (data[0] % 2 == 1)
    return write_scratch(extension, data + 1, size - 1);
  // A copy, because the parts are changed below and the cached sample must serve later inputs.
  Parts parts = sample_parts(format);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t start = 0;
  for (const auto name : replaced) {
    // With three names and the rest "A\0B", the first part becomes "A", the second "B", and start
    // is then 4, past the size of 3, so the third keeps its sample text. With "A\0", start equals
    // the size and the second part becomes empty.
    if (start > rest.size())
      break;
    const std::size_t end = std::min(rest.find('\0', start), rest.size());
    parts[std::string(name)] = std::string(rest.substr(start, end - start));
    start = end + 1;
  }
  // An EPUB's "mimetype" comes first, as readers expect.
  std::vector<std::pair<std::string, std::string>> entries;
  if (auto it = parts.find("mimetype"); it != parts.end()) {
    entries.emplace_back(it->first, it->second);
    parts.erase(it);
  }
  for (auto& [name, content] : parts)
    entries.emplace_back(name, std::move(content));
  return write_scratch_zip(extension, entries);
}

} // namespace vellumark::fuzz
