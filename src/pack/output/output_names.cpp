/*
 * Turns file paths and labels into output names in two stages: a pure one that slugifies text and
 * bounds its length, and a stateful one that makes the result unique through `used` and stores it
 * in `output_filenames`. For a local file, the path is split into components, the deepest selected
 * root is cut off and the rest is joined with "-". Stored names are returned without a look at
 * `used`, so seed_used_slugs has to fill that map before new names are made.
 */
#include "pack/output/output_names.hpp"

#include "utils/fs.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

#include <optional>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

// Drops "." and the empty component of a trailing slash, so "a/./b/" and "a/b" compare equal; ".."
// is kept and not resolved.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& c : path) {
    if (!c.empty() && c != ".") {
      out.push_back(c);
    }
  }
  return out;
}

// Without this test "/" and ".." would each slugify to "segment" and add a meaningless word to the
// name.
bool is_normal(const fs::path& c) {
  return c != "/" && c != "." && c != "..";
}

// The first `count` components as one text; a component holds no NUL, so none is mistaken for
// another.
std::string components_key(const std::vector<fs::path>& comps, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    key += comps[i].native();
    // The NUL also follows the last component, which lets deepest() shorten a key by cutting whole
    // components off its end.
    key += '\0';
  }
  return key;
}

} // namespace

std::string slugify_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size();) {
    // Decoding advances `i`. A non-ASCII letter counts as a separator: "Été 2024" gives "-t-2024",
    // then "t-2024" once trimmed.
    const char32_t cp = utils::decode_utf8_at(segment, i);
    if (cp >= 'A' && cp <= 'Z') {
      out.push_back(static_cast<char>(cp - 'A' + 'a'));
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out.push_back(static_cast<char>(cp));
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  const auto trimmed = utils::trim_chars(out, "-");
  return trimmed.empty() ? std::string("segment") : std::string(trimmed);
}

std::string ensure_unique_slug(const std::string& name, UsedSlugs& used) {
  auto [it, inserted] = used.try_emplace(name, 1);
  if (inserted) {
    return name;
  }
  for (;;) {
    // The count resumes after the last number tried: with "a" and "a-2" both at 1, a further "a"
    // skips 2 and returns "a-3". A successful insertion may invalidate `it`, but it also ends the
    // loop.
    const auto n = ++it->second;
    std::string candidate = name + "-" + std::to_string(n);
    if (used.try_emplace(candidate, 1).second) {
      return candidate;
    }
  }
}

std::string bound_output_name(std::string slug) {
  if (slug.size() <= kMaxOutputNameBytes) {
    return slug;
  }
  // The hash covers the whole slug, so names that differ only past the cut still differ. The head
  // gets 240 - 8 - 1 = 231 bytes at most.
  const std::string hash = utils::sha256_hex(slug).substr(0, 8);
  std::string head = slug.substr(0, kMaxOutputNameBytes - hash.size() - 1);
  while (!head.empty() && head.back() == '-') {
    head.pop_back();
  }
  return head + "-" + hash;
}

std::string output_name_for_label(std::string_view label, UsedSlugs& used) {
  // Bounding comes first, so that a "-2" suffix is never cut off.
  return ensure_unique_slug(bound_output_name(slugify_segment(label)), used);
}

std::string output_name_for_item(const std::string& key, std::string_view label, UsedSlugs& used,
                                 std::map<std::string, std::string>& output_filenames) {
  if (auto stored = output_filenames.find(key);
      stored != output_filenames.end() && !stored->second.empty())
    return stored->second;
  std::string slug = output_name_for_label(label, used);
  output_filenames[key] = slug;
  return slug;
}

SelectedRoots::SelectedRoots(const std::vector<std::string>& selected_paths) {
  for (const auto& root_text : selected_paths) {
    const auto root = components(fs::path(root_text));
    roots_.insert(components_key(root, root.size()));
  }
}

std::optional<std::size_t> SelectedRoots::deepest(const std::vector<fs::path>& comps) const {
  std::string key = components_key(comps, comps.size());
  // Goes from the full path upwards, so the first hit is the deepest root. For /a/b/c.txt under
  // root /a the depths 4 and 3 miss and 2 is returned. Depth 0 is tested before the decrement,
  // which would wrap.
  for (std::size_t depth = comps.size();; --depth) {
    if (roots_.contains(key)) {
      return depth;
    }
    if (depth == 0) {
      return std::nullopt;
    }
    key.resize(key.size() - comps[depth - 1].native().size() - 1);
  }
}

std::string base_slug_for_file(const fs::path& path,
                               const std::vector<std::string>& selected_paths) {
  // Builds the root set on each call; for many files, build one SelectedRoots and use the other
  // overload.
  return base_slug_for_file(path, SelectedRoots(selected_paths));
}

std::string base_slug_for_file(const fs::path& path, const SelectedRoots& roots) {
  const auto path_comps = components(path);
  const std::optional<std::size_t> best_depth = roots.deepest(path_comps);

  const auto file_name = utils::file_name_utf8(path);
  std::vector<std::string> segments;
  if (best_depth) {
    for (std::size_t i = *best_depth; i < path_comps.size(); ++i) {
      if (is_normal(path_comps[i])) {
        segments.push_back(utils::lossy_utf8(path_comps[i].native()));
      }
    }
  }
  // Reached when no root contains the file or the file is itself the selected root: the file name
  // alone makes the slug.
  if (segments.empty() && file_name) {
    segments.push_back(*file_name);
  }
  if (file_name && !segments.empty() && segments.back() == *file_name) {
    if (auto stem = utils::file_stem_utf8(path)) {
      segments.back() = *stem;
    }
  }

  std::string joined;
  for (const auto& segment : segments) {
    const std::string slug = slugify_segment(segment);
    if (slug.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += '-';
    }
    joined += slug;
  }
  if (joined.empty()) {
    joined = "document";
  }
  return bound_output_name(std::move(joined));
}

std::string normalized_slug_for_file(const fs::path& path, const std::string& key,
                                     const std::vector<std::string>& selected_paths,
                                     UsedSlugs& used,
                                     std::map<std::string, std::string>& output_filenames) {
  // A stored name wins even if the selection has changed since.
  if (auto stored = output_filenames.find(key); stored != output_filenames.end()) {
    return stored->second;
  }
  std::string name = ensure_unique_slug(base_slug_for_file(path, selected_paths), used);
  output_filenames[key] = name;
  return name;
}

std::string normalized_slug_for_file(const fs::path& path, const std::string& key,
                                     const std::vector<std::string>& selected_paths,
                                     UsedSlugs& used, store::ProjectMetadata& metadata) {
  return normalized_slug_for_file(path, key, selected_paths, used, metadata.output_filenames);
}

// Neither part is slugified or bounded, and uniqueness is not checked.
std::string legacy_slug_for_file(const fs::path& path) {
  const std::string stem = utils::file_stem_utf8(path).value_or("file");
  const std::string ext = utils::extension_utf8(path).value_or("txt");
  return stem + "_" + ext;
}

UsedSlugs seed_used_slugs(const std::map<std::string, std::string>& output_filenames) {
  UsedSlugs used;
  for (const auto& [_, name] : output_filenames) {
    // The value 1 makes the first clash with a stored name try "-2".
    used[name] = 1;
  }
  return used;
}

} // namespace vellumark::pack
