#include "pack/output/structure.hpp"

#include "sources/path_privacy.hpp"
#include "sources/scan_local_path.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFence = "```";

fs::path canonical_or_as_written(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c;
}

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

// The selection a tree marks. When every path involved is plain, "equals or lies below" is a
// test of text; otherwise it is made component by component.
class Selection {
public:
  Selection(const std::set<fs::path>& selected, const fs::path& folder) : selected_(selected) {
    plain_ = utils::is_plain_path(folder.native());
    for (const auto& p : selected) {
      plain_ = plain_ && utils::is_plain_path(p.native());
      texts_.push_back(p.native());
    }
  }

  // True when some selected path equals `entry` or lies below it.
  bool led_to_from(const std::string& entry) const {
    if (plain_) {
      return std::any_of(texts_.begin(), texts_.end(), [&](std::string_view s) {
        return s.starts_with(entry) &&
               (s.size() == entry.size() || s[entry.size()] == '/' || entry == "/");
      });
    }
    // Paths below one prefix are contiguous in component order, so the first one at or after
    // `entry` decides.
    const fs::path p(entry);
    const auto it = selected_.lower_bound(p);
    return it != selected_.end() && contains(p, *it);
  }

  // True when `entry` is itself a selected item. Paths compare by components.
  bool is_selected(const std::string& entry) const {
    fs::path p(entry);
    if (p.has_relative_path() && p.filename().empty()) {
      p = p.parent_path();
    }
    return selected_.contains(p);
  }

private:
  const std::set<fs::path>& selected_;
  std::vector<std::string_view> texts_;
  bool plain_ = true;
};

struct Entry {
  std::string name;
  std::string path;
  bool folder;
  bool led_to; // a selected item, or a folder on the way to one
};

std::string joined(const std::string& folder, std::string_view name) {
  std::string p = folder;
  if (p.empty() || p.back() != '/') {
    p += '/';
  }
  p += name;
  return p;
}

// A folder met on the way down, by device and inode: a link that leads back up is not entered
// again.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// Inside a selected folder everything the scan takes in is drawn; elsewhere only the selected
// items and the folders on the way to them, so that the names of files the user left out of the
// selection never reach the pack. Each folder is opened from its parent's descriptor and known by
// its inode, so a deep tree costs the same per level however deep it is.
void draw(int folder_fd, const std::string& folder, const Selection& selected, bool inside_selected,
          std::vector<std::string>& lines, const std::string& prefix,
          std::vector<FolderId>& on_path) {
  // Listed with the system's calls: the listing's entry type tells folders from the rest, and
  // only a link or an entry of unknown type needs a status call (a link to a folder is drawn
  // as a folder).
  DIR* dir = ::fdopendir(folder_fd);
  if (!dir) {
    ::close(folder_fd);
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || sources::is_ignored_path_name(name)) {
      continue;
    }
    bool is_folder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_folder = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    std::string path = joined(folder, name);
    const bool led_to = selected.led_to_from(path);
    if (!inside_selected && !led_to) {
      continue;
    }
    entries.push_back({std::string(name), std::move(path), is_folder, led_to});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) {
      return a.folder;
    }
    return a.name < b.name;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const bool last = i + 1 == entries.size();
    const std::string& path = e.path;
    std::string line = prefix + (last ? "└── " : "├── ");
    line += utils::is_valid_utf8(e.name) ? std::string_view(e.name) : std::string_view("?");
    if (e.folder) {
      line += '/';
    }
    if (e.led_to) {
      line += " [SELECTED]";
    }
    lines.push_back(std::move(line));
    if (!e.folder) {
      continue;
    }
    const int child = ::openat(::dirfd(dir), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) {
      continue;
    }
    struct stat st;
    if (::fstat(child, &st) != 0 || std::find(on_path.begin(), on_path.end(),
                                              FolderId{st.st_dev, st.st_ino}) != on_path.end()) {
      ::close(child);
      continue;
    }
    on_path.push_back({st.st_dev, st.st_ino});
    draw(child, path, selected, inside_selected || selected.is_selected(path), lines,
         prefix + (last ? "    " : "│   "), on_path);
    on_path.pop_back();
  }
}

} // namespace

void generate_directory_tree(const fs::path& folder, const std::set<fs::path>& selected,
                             std::vector<std::string>& lines, const std::string& prefix) {
  const Selection selection(selected, folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  std::vector<FolderId> on_path = {{st.st_dev, st.st_ino}};
  draw(fd, folder.native(), selection, selection.is_selected(folder.native()), lines, prefix,
       on_path);
}

std::string generate_file_tree(const std::vector<std::string>& selected_paths,
                               const std::vector<fs::path>& anchors) {
  std::vector<std::string> lines = {
      "# File Structure\n",
      "The following tree shows the full directory structure of base folders containing selected "
      "files:\n",
      std::string(kFence)};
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
  // The bases kept so far, to pass over the folder of each further file of a folder already
  // kept: the files of one folder would otherwise each be compared with every other.
  std::set<std::string> kept;
  for (const auto& [path, is_file] : taking_part) {
    fs::path candidate = path;
    if (is_file) {
      if (!path.has_parent_path() || path.parent_path() == path) {
        continue;
      }
      candidate = path.parent_path();
    }
    if (kept.contains(candidate.native())) {
      continue;
    }
    const bool inside_kept = std::any_of(bases.begin(), bases.end(), [&](const fs::path& b) {
      return contains(b, candidate) && b != candidate;
    });
    if (inside_kept) {
      continue;
    }
    std::erase_if(bases, [&](const fs::path& b) {
      const bool inside = contains(candidate, b) && b != candidate;
      if (inside) {
        kept.erase(b.native());
      }
      return inside;
    });
    kept.insert(candidate.native());
    bases.push_back(std::move(candidate));
  }
  for (const auto& base : sources::dedupe_sort_path_roots(std::move(bases))) {
    std::error_code ec;
    if (!fs::exists(base, ec)) {
      continue;
    }
    lines.push_back(sources::export_display_path_for_local_file(base.native(), anchors));
    generate_directory_tree(base, selected, lines, "");
    lines.emplace_back();
  }
  return finish("");
}

} // namespace vellumark::pack