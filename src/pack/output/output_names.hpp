#pragma once
// Names of per-item documents ("individual/{name}.md"): lower-case, readable, derived from where
// a file sits in the selection, unique within a build and sticky across builds through the
// project record's `output_filenames`.

#include "store/metadata.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vellumark::pack {

// Output name -> number of uses in this build. The build seeds it with every stored name (1).
using UsedSlugs = std::unordered_map<std::string, std::uint64_t>;

// A name plus "-{n}" and ".md" must fit the file system's 255-byte limit on one name.
inline constexpr std::size_t kMaxOutputNameBytes = 240;

// ASCII letters lower-cased, digits kept, every other run of characters one "-"; "segment" when
// nothing is left.
std::string slugify_segment(std::string_view segment);

// The first use of a name returns it; the n-th returns "{name}-{n}". A suffixed name is recorded
// too, and a number whose name is already taken is passed over, so two uses never share a name.
std::string ensure_unique_slug(const std::string& name, UsedSlugs& used);

// A slug longer than kMaxOutputNameBytes is cut and ends in "-" and 8 hex digits of its hash,
// so long names stay distinct.
std::string bound_output_name(std::string slug);

// The name of a non-file item (book, web page, cloud file, mail thread) from its label.
std::string output_name_for_label(std::string_view label, UsedSlugs& used);

// The output name of a non-file item under `key`: the one stored for it, so that its document
// keeps its name from build to build, else a new one from its label, which is then stored.
std::string output_name_for_item(const std::string& key, std::string_view label, UsedSlugs& used,
                                 std::map<std::string, std::string>& output_filenames);

// The selected items as the roots a local file's name is made below, read once: the deepest one
// containing a file is then found by looking up the file's folders, not by comparing the file
// with each of thousands of selected files.
class SelectedRoots {
public:
  explicit SelectedRoots(const std::vector<std::string>& selected_paths);
  // How many of `components` the deepest root containing them has; none when no root does.
  std::optional<std::size_t> deepest(const std::vector<std::filesystem::path>& components) const;

private:
  std::unordered_set<std::string> roots_;
};

// The name made from a local file's components below the deepest selected root containing it,
// bounded, before it is made unique. It depends on nothing else, so any thread can find it.
std::string base_slug_for_file(const std::filesystem::path& path, const SelectedRoots& roots);
std::string base_slug_for_file(const std::filesystem::path& path,
                               const std::vector<std::string>& selected_paths);

// The output name of a local file: the one stored under `key` in `output_filenames`, else one
// made from the file's components below the deepest selected root containing it, which is then
// stored under `key`.
std::string normalized_slug_for_file(const std::filesystem::path& path, const std::string& key,
                                     const std::vector<std::string>& selected_paths,
                                     UsedSlugs& used,
                                     std::map<std::string, std::string>& output_filenames);

// The same over the build's copy of the project record.
std::string normalized_slug_for_file(const std::filesystem::path& path, const std::string& key,
                                     const std::vector<std::string>& selected_paths,
                                     UsedSlugs& used, store::ProjectMetadata& metadata);

// The older name "{stem}_{extension}", with "file" and "txt" for a missing part.
std::string legacy_slug_for_file(const std::filesystem::path& path);

// Seeds the used-name map with every stored name.
UsedSlugs seed_used_slugs(const std::map<std::string, std::string>& output_filenames);

} // namespace vellumark::pack