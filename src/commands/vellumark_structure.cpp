/*
 * Draws the folders around the user's selection as a text tree inside a Markdown code fence. The
 * selected paths are first resolved to canonical form, then reduced to base folders that do not
 * lie inside one another, and each base is walked recursively. The canonical set travels along the
 * whole walk so that entries can be marked, and all output gathers in one shared list of lines
 * that is joined at the end.
 */
#include "commands/vellumark_structure.hpp"

#include "export_path_privacy.hpp"
#include "scan_local_path.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

#include <algorithm>

namespace vellumark::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFence = "```";

fs::path canonical_or_as_written(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c;
}

// Compares whole components, so /a/b contains /a/b/c and also itself, but not /a/bc.
bool contains(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) {
      continue; // trailing "/"
    }
    if (i == inner.end() || *o != *i) {
      return false;
    }
  }
  return true;
}

// True when some selected path equals `entry` or lies below it. Paths below one prefix are
// contiguous in component order, so the first one at or after `entry` decides.
bool leads_to_selection(const fs::path& entry, const std::set<fs::path>& selected) {
  // Take /p/a with /p/a/doc.txt and /p/a-x selected. Component order puts /p/a/doc.txt first, so
  // it is the one found; plain string order would put /p/a-x before it and miss the match.
  const auto it = selected.lower_bound(entry);
  return it != selected.end() && contains(entry, *it);
}

struct Entry {
  fs::path path;
  bool folder;
};

// Adds the lines for everything below the folder, not for the folder itself. The on_path list
// holds the real paths of the folders now being drawn, from the root down, and is what ends the
// recursion when links form a loop. A folder that cannot be opened adds no lines.
void draw(const fs::path& folder, const std::set<fs::path>& selected,
          std::vector<std::string>& lines, const std::string& prefix,
          std::vector<fs::path>& on_path) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return;
  }
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const fs::path& p = it->path();
    if (is_ignored_path_name(p.filename().native())) {
      continue;
    }
    std::error_code type_ec;
    // Follows links, so a link to a folder counts as a folder. An entry whose type cannot be read
    // is drawn as a file.
    const bool is_folder = fs::is_directory(p, type_ec);
    entries.push_back({p, is_folder && !type_ec});
  }
  // Folders come first, then names in native character order, so "B" stands before "a". Sorting
  // has to precede drawing because the last entry gets a different branch sign.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) {
      return a.folder;
    }
    return a.path.filename().native() < b.path.filename().native();
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const bool last = i + 1 == entries.size();
    std::string line = prefix + (last ? "└── " : "├── ");
    line += utils::file_name_utf8(e.path).value_or("?");
    if (e.folder) {
      line += '/';
    }
    if (leads_to_selection(e.path, selected)) {
      line += " [SELECTED]";
    }
    lines.push_back(std::move(line));
    if (!e.folder) {
      continue;
    }
    const fs::path real = canonical_or_as_written(e.path);
    // A folder already open above is listed but not entered: a link /p/a/loop to /p/a shows as
    // "loop/" and stops there. The same folder reached through two separate branches is drawn in
    // both.
    if (std::find(on_path.begin(), on_path.end(), real) != on_path.end()) {
      continue;
    }
    on_path.push_back(real);
    // Each level adds four columns: a vertical bar while siblings follow, blanks below the last
    // entry.
    draw(e.path, selected, lines, prefix + (last ? "    " : "│   "), on_path);
    on_path.pop_back();
  }
}

} // namespace

void generate_directory_tree(const fs::path& folder, const std::set<fs::path>& selected,
                             std::vector<std::string>& lines, const std::string& prefix) {
  // The root is on the list from the start, so a link back to it is caught as well.
  std::vector<fs::path> on_path = {canonical_or_as_written(folder)};
  draw(folder, selected, lines, prefix, on_path);
}

std::string generate_file_tree(const std::vector<std::string>& selected_paths,
                               const std::vector<fs::path>& anchors) {
  std::vector<std::string> lines = {
      "# File Structure\n",
      "The following tree shows the full directory structure of base folders containing selected "
      "files:\n",
      std::string(kFence)};
  // Each return goes through here, which keeps the code fence closed. The empty last line makes
  // the joined text end with a newline.
  auto finish = [&lines](std::string_view note) {
    if (!note.empty()) {
      lines.emplace_back(note);
    }
    lines.emplace_back(kFence);
    lines.emplace_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        out += '\n';
      }
      out += lines[i];
    }
    return out;
  };
  if (selected_paths.empty()) {
    return finish("(No paths selected)");
  }

  std::set<fs::path> selected;
  std::vector<std::pair<fs::path, bool>> taking_part; // path, is a file
  for (const auto& item : selected_paths) {
    const fs::path p(item);
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
      continue;
    }
    const fs::path c = canonical_or_as_written(p);
    selected.insert(c);
    taking_part.emplace_back(c, fs::is_regular_file(st));
  }
  if (taking_part.empty()) {
    return finish("(No valid paths found)");
  }

  std::vector<fs::path> bases;
  for (const auto& [path, is_file] : taking_part) {
    fs::path candidate = path;
    if (is_file) {
      // A file with no folder above it gives no base.
      if (!path.has_parent_path() || path.parent_path() == path) {
        continue;
      }
      candidate = path.parent_path();
    }
    // Only real nesting is removed, in either order: /p/a followed by /p leaves /p, and a later
    // /p/b is dropped. Equal candidates pass both tests, so duplicates go on to
    // dedupe_sort_path_roots.
    const bool inside_kept = std::any_of(bases.begin(), bases.end(), [&](const fs::path& b) {
      return contains(b, candidate) && b != candidate;
    });
    if (inside_kept) {
      continue;
    }
    std::erase_if(bases,
                  [&](const fs::path& b) { return contains(candidate, b) && b != candidate; });
    bases.push_back(std::move(candidate));
  }
  for (const auto& base : dedupe_sort_path_roots(std::move(bases))) {
    std::error_code ec;
    if (!fs::exists(base, ec)) {
      continue;
    }
    lines.push_back(export_display_path_for_local_file(base.native(), anchors));
    generate_directory_tree(base, selected, lines, "");
    lines.emplace_back();
  }
  return finish("");
}

} // namespace vellumark::commands
