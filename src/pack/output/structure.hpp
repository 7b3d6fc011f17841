#pragma once
// The "File Structure" section of a pack: the folders that hold the selection drawn as text
// trees, with the selected items and the folders on the way to them marked. Outside selected
// folders nothing else is drawn: a file next to a selected one is not named in the pack.
//
// Entries are left out by the selection scan's ignore rule, applied to the part of each path
// below the folder being drawn, so the tree shows what the scan takes in.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vellumark::pack {

std::string generate_file_tree(const std::vector<std::string>& selected_paths,
                               const std::vector<std::filesystem::path>& anchors);

// Appends the lines of the selected items below `folder`, the folders on the way to them and
// everything inside selected folders (`folder` itself included). A folder already on the path being
// drawn (a link back to an ancestor) is shown but not entered again.
void generate_directory_tree(const std::filesystem::path& folder,
                             const std::set<std::filesystem::path>& selected,
                             std::vector<std::string>& lines, const std::string& prefix);

} // namespace vellumark::pack