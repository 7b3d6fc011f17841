/*
 * Settles which folder an export goes to and puts the finished bundle there.
 * resolve_export_directory_with_conflict_prompt derives a target from the parent, checks it, asks
 * the person if it exists, and returns an ExportFolder whose staging folder is already created.
 * The caller writes into that staging folder and then calls commit_export_folder, or
 * discard_export_folder if the export fails. The replacement check runs twice, once when Replace
 * is chosen and again at commit, because the folder can change while the bundle is being written.
 * Leftover staging folders are recognised by name alone, so sibling_work_folder and
 * is_work_folder_of have to agree on the pattern.
 */
#include "export/target_folder.hpp"

#include "export/folder.hpp"
#include "utils/folder_swap.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace vellumark::export_ {

namespace fs = std::filesystem;

namespace {

// These labels are both shown on the buttons and compared with the answer in classify, so a
// changed wording must still match there.
constexpr std::string_view kReplaceButton = "Replace";
constexpr std::string_view kOtherLocationButton = "Other location\u2026";
constexpr std::string_view kCancelButton = "Cancel";

// A native path need not be valid UTF-8, so it is converted before it enters a message or a log
// line.
std::string shown(const fs::path& p) {
  return utils::lossy_utf8(p.native());
}
std::string quoted(const fs::path& p) {
  return utils::debug_quote(shown(p));
}

enum class Choice { replace, other_location, cancel, unrecognized };

// Reads the standard answer first and falls back to the button's text only when that answer is
// none. An answer that matches neither way becomes unrecognized, which the prompt loop treats as a
// cancel, so nothing is replaced without a clear yes.
Choice classify(const handler::MessageBoxAnswer& a) {
  using S = handler::MessageBoxAnswer::Standard;
  switch (a.standard) {
  case S::yes:
    return Choice::replace;
  case S::no:
    return Choice::other_location;
  case S::cancel:
    return Choice::cancel;
  // None of the three buttons offered is an OK button, so this answer cannot be tied to a choice.
  case S::ok:
    return Choice::unrecognized;
  case S::none:
    break;
  }
  if (a.button == kReplaceButton)
    return Choice::replace;
  // A part of the label is enough here, so the match does not depend on the ellipsis character
  // coming back unchanged.
  if (a.button.find("Other") != std::string::npos)
    return Choice::other_location;
  if (a.button == kCancelButton)
    return Choice::cancel;
  return Choice::unrecognized;
}

// A hidden folder beside `folder`, never taken for an export folder of any project.
constexpr std::size_t kWorkFolderTagLength = 8;

// Builds names such as ".Atlas.new-1a2b3c4d" for a target called "Atlas". Sharing the target's
// parent keeps both folders in the same directory for the later swap, and the random tag keeps
// attempts apart.
fs::path sibling_work_folder(const fs::path& folder, std::string_view role) {
  const std::string name = utils::file_name_utf8(folder).value_or("export");
  return folder.parent_path() /
         fmt::format(".{}.{}-{}", name, role, utils::uuid_v4().substr(0, kWorkFolderTagLength));
}

// Whether `name` is one of the hidden work folders sibling_work_folder gives `folder_name`.
bool is_work_folder_of(std::string_view name, std::string_view folder_name) {
  // For the folder "Atlas" the prefix is ".Atlas.new-" (11 characters), so only a name of exactly
  // 19 characters can match. The exact length and the lower-case hex test keep a person's own
  // folder such as ".Atlas.new-draft" from being deleted as a leftover.
  for (const std::string_view role : {"new", "old"}) {
    const std::string prefix = fmt::format(".{}.{}-", folder_name, role);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kWorkFolderTagLength)
      continue;
    const auto tag = name.substr(prefix.size());
    if (std::all_of(tag.begin(), tag.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return true;
  }
  return false;
}

// An export ended by a kill leaves its hidden folders beside the bundle: the next one removes them.
void remove_leftover_work_folders(const fs::path& target) {
  const auto folder_name = utils::file_name_utf8(target);
  if (!folder_name)
    return;
  // The matches are collected first and removed afterwards, so the directory is not altered while
  // it is being iterated. If the parent cannot be listed, the loop ends and whatever was found up
  // to then is still removed.
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = utils::file_name_utf8(it->path());
    // The entry tests use their own error code, because the loop condition reads ec and would end
    // the listing over one unreadable entry. Links are left out, so only real directories are
    // collected.
    std::error_code sec;
    if (name && is_work_folder_of(*name, *folder_name) && it->is_directory(sec) &&
        !it->is_symlink(sec))
      leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) {
    std::error_code rec;
    // A leftover that cannot be removed costs a warning only; the new export gets a fresh tag and
    // does not need that name.
    fs::remove_all(leftover, rec);
    if (rec)
      utils::log_warn("export", fmt::format("Failed to remove an unfinished export folder {}: {}",
                                            quoted(leftover), rec.message()));
  }
}

// The bundle is written into a hidden folder beside `target`, which takes its place only once it
// is complete: a failed or killed export never leaves a bundle folder of its own.
std::expected<ExportFolder, std::string> staged_export_folder(const fs::path& target) {
  std::error_code ec;
  // create_directory returns false without an error when the name is already a folder, and only
  // that case is retried with a new tag. Attempts run from 0 to 3, so the fourth collision is
  // reported, while a real error ends the loop at once. Only one level is created, so the parent
  // has to exist.
  for (int attempt = 0;; ++attempt) {
    const fs::path staging = sibling_work_folder(target, "new");
    if (fs::create_directory(staging, ec) && !ec)
      return ExportFolder{target, staging};
    if (ec || attempt == 3) {
      const std::string err = ec ? ec.message() : "a folder of that name exists";
      utils::log_error("export", "Failed to create export folder: " + err);
      return std::unexpected("Failed to create export folder: " + err);
    }
  }
}

// Runs after the person chose Replace, yet deletes nothing: it proves that the target is the
// project's own folder and holds only its exports, then hands out a staging folder. The old bundle
// is moved aside later, in commit_export_folder.
std::expected<ExportFolder, std::string> replace_export_folder(const fs::path& parent,
                                                               std::string_view project_name,
                                                               const fs::path& target) {
  const fs::path expected = default_export_subdirectory(parent, project_name);
  std::error_code ec;
  // canonical resolves links and fails on a missing path, so a folder that vanished while the
  // dialog was open ends here with an error.
  const fs::path canonical_expected = fs::canonical(expected, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Cannot verify export path (expected {}): {}", quoted(expected), ec.message()));
  }
  const fs::path canonical_target = fs::canonical(target, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Cannot verify export path (got {}): {}", quoted(target), ec.message()));
  }
  if (canonical_expected != canonical_target) {
    utils::log_error("export",
                     fmt::format("Refusing delete: resolved path mismatch expected {} vs {}",
                                 quoted(canonical_expected), quoted(canonical_target)));
    return std::unexpected("Internal error: export folder path did not match expected location.");
  }
  if (auto ok =
          check_replaceable_export_folder(target, sanitize_context_export_dir_name(project_name));
      !ok) {
    return std::unexpected(ok.error());
  }
  // The earlier bundle stays whole until the new one is complete.
  return staged_export_folder(target);
}

} // namespace

// The order of the buttons is free as far as classify is concerned, since it looks at the answer's
// kind and text and not at a position.
handler::MessageBoxRequest export_folder_conflict_message(const fs::path& parent,
                                                          const fs::path& target) {
  const std::string folder = utils::file_name_utf8(target).value_or("export");
  handler::MessageBoxRequest request;
  request.title = "Export folder exists";
  request.message = fmt::format("A folder named \"{}\" already exists here:\n{}\n\nReplace it with "
                                "a new export, or choose a different parent folder.",
                                folder, shown(parent));
  request.kind = handler::MessageKind::warning;
  request.buttons = {std::string(kReplaceButton), std::string(kOtherLocationButton),
                     std::string(kCancelButton)};
  return request;
}

// weakly_canonical accepts a path whose last parts do not exist yet, which is the usual state of a
// new export target. If resolving fails, the path is only tidied as text and its links stay
// unresolved.
fs::path resolved_location(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : r;
}

// Comparing components instead of characters keeps "/a/bc" from counting as inside "/a/b", because
// "bc" differs from "b". Equal paths count as within. Both arguments should come from
// resolved_location, since links and ".." are not resolved here.
bool is_within_location(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end())
      break; // a trailing separator
    if (i == inner.end() || *i != *o)
      return false;
  }
  return true;
}

std::optional<fs::path> local_path_from_picked_folder(std::string_view picked) {
  if (!picked.starts_with("file:")) {
    // A dialog answers absolute paths; anything else (another kind of URL) is not a folder here.
    if (picked.empty() || picked.front() != '/' || picked.find('\0') != std::string_view::npos)
      return std::nullopt;
    return fs::path(std::string(picked));
  }
  auto url = boost::urls::parse_uri(picked);
  if (!url || url->scheme_id() != boost::urls::scheme::file)
    return std::nullopt;
  const std::string host = url->host();
  if (!host.empty() && utils::ascii_lower(host) != "localhost")
    return std::nullopt;
  // path() returns the decoded text, so an encoded "%00" would appear here as a null character;
  // the test therefore comes after decoding.
  std::string path = url->path();
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return std::nullopt;
  return fs::path(path);
}

std::expected<void, std::string> check_export_target_outside_pack(const fs::path& target,
                                                                  const fs::path& pack_folder) {
  const fs::path t = resolved_location(target);
  const fs::path pack = resolved_location(pack_folder);
  // The first test asks whether the pack lies in the target, which covers the pack folder itself
  // and every folder above it. The loop asks the reverse for the three named subfolders. With a
  // pack at "/p", the targets "/", "/p" and "/p/tmp/x" are refused, while "/p/exports" passes.
  bool inside_pack_part = is_within_location(pack, t);
  for (const char* own : {"combined", "individual", "tmp"}) {
    inside_pack_part = inside_pack_part || is_within_location(t, pack / own);
  }
  if (!inside_pack_part)
    return {};
  const std::string text =
      fmt::format("Cannot export into {}: that folder holds the project's own context pack. "
                  "Choose another location or rename the project.",
                  quoted(target));
  utils::log_error("export", text);
  return std::unexpected(text);
}

// Lists only the top level and refuses at the first entry that is not a regular file with a known
// export name, so one subfolder or link is enough to refuse. An empty folder passes because the
// loop never runs.
std::expected<void, std::string> check_replaceable_export_folder(const fs::path& target,
                                                                 std::string_view bundle_name) {
  const auto refuse = [&](std::string_view why) {
    const std::string text = fmt::format(
        "Refusing to replace {}: {}. Only a folder of earlier exports of this project is replaced; "
        "choose another location.",
        quoted(target), why);
    utils::log_error("export", text);
    return std::unexpected(text);
  };
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder is refused as well, and so is a
  // missing target.
  if (!fs::is_directory(fs::symlink_status(target, ec)))
    return refuse("it is not a folder");
  fs::directory_iterator it(target, ec);
  if (ec)
    return refuse("its contents cannot be listed (" + ec.message() + ")");
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return refuse("its contents cannot be listed (" + ec.message() + ")");
    const auto name = utils::file_name_utf8(it->path());
    const bool regular = it->is_regular_file(ec) && !it->is_symlink(ec);
    const bool ours =
        name && (is_export_bundle_file_of(*name, bundle_name) || *name == kProvenanceKitFileName);
    if (!regular || !ours) {
      return refuse(fmt::format("it holds {}, which is not an export of this project",
                                utils::debug_quote(shown(it->path().filename()))));
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check can run. Without this test a half-read folder would pass as replaceable.
  if (ec)
    return refuse("its contents cannot be listed (" + ec.message() + ")");
  return {};
}

// Checks, swaps, then cleans up, in that order. An error from the check or the swap is returned
// without removing the staging folder, so the caller still has to discard it.
std::expected<void, std::string> commit_export_folder(const ExportFolder& folder,
                                                      std::string_view bundle_name) {
  if (!folder.staging)
    return {};
  const auto failed = [](const std::string& err) {
    utils::log_error("export", "Failed to replace export folder: " + err);
    return std::unexpected("Failed to replace export folder: " + err);
  };
  // Whatever was put into the folder since it was chosen is not lost with the earlier bundle.
  std::error_code ec;
  // Recorded before the swap, because afterwards the path exists either way and could not tell
  // whether there is an earlier bundle to remove.
  const bool replacing = fs::exists(fs::symlink_status(folder.path, ec));
  if (replacing) {
    if (auto ok = check_replaceable_export_folder(folder.path, bundle_name); !ok)
      return std::unexpected(ok.error());
  }
  // One exchange: a kill at any moment leaves a whole bundle under the folder's name.
  const fs::path earlier = sibling_work_folder(folder.path, "old");
  if (auto ok = utils::swap_folder_into_place(*folder.staging, folder.path, earlier); !ok)
    return failed(ok.error());
  if (!replacing)
    return {};
  // The new bundle is already in place, so a failure here is a warning and the commit still
  // succeeds. The remaining folder carries the "old" role in its name, and
  // remove_leftover_work_folders tries again at the next export to this target.
  fs::remove_all(earlier, ec);
  if (ec) {
    utils::log_warn("export", fmt::format("Failed to remove the replaced export folder {}: {}",
                                          quoted(earlier), ec.message()));
  }
  return {};
}

// Removes the staging folder only and leaves folder.path alone, so an earlier bundle survives a
// failed export. Errors are ignored; what stays behind matches the leftover pattern.
void discard_export_folder(const ExportFolder& folder) {
  if (!folder.staging)
    return;
  std::error_code ec;
  fs::remove_all(*folder.staging, ec);
}

std::expected<ExportFolder, std::string>
resolve_export_directory_with_conflict_prompt(handler::AppHandle& app, const fs::path& parent_in,
                                              std::string_view project_name,
                                              const fs::path& pack_folder) {
  fs::path parent = parent_in;
  // Each pass starts over with the current parent, so a newly picked folder goes through the pack
  // check, the cleanup and the conflict question like the first one. The loop ends only through a
  // return.
  for (;;) {
    const fs::path target = default_export_subdirectory(parent, project_name);
    // This comes before the cleanup, so a target that clashes with the pack is refused before
    // anything beside it is deleted.
    if (auto ok = check_export_target_outside_pack(target, pack_folder); !ok)
      return std::unexpected(ok.error());
    remove_leftover_work_folders(target);
    if (!utils::path_exists(target))
      return staged_export_folder(target);
    auto answer = app.show_message_box(export_folder_conflict_message(parent, target));
    if (!answer) {
      return std::unexpected(
          fmt::format("Export folder {} already exists and nobody could be asked about it: {}",
                      quoted(target), answer.error()));
    }
    switch (classify(*answer)) {
    case Choice::replace:
      return replace_export_folder(parent, project_name, target);
    case Choice::cancel:
      return std::unexpected(std::string(kExportCancelledByUser));
    case Choice::unrecognized:
      utils::log_warn("export", fmt::format("Unrecognized dialog result {}; treating as cancel",
                                            answer->describe()));
      return std::unexpected(std::string(kExportCancelledByUser));
    // This break leaves the switch, not the loop, and leads on to the folder picker.
    case Choice::other_location:
      break;
    }
    auto picked = app.pick_folder({"Choose folder for exported context", shown(parent)});
    if (!picked) {
      return std::unexpected(fmt::format("Could not show the folder picker: {}", picked.error()));
    }
    // The picker was closed without a choice: the parent is unchanged, so the same conflict
    // question is shown again.
    if (!*picked)
      continue;
    auto local = local_path_from_picked_folder(**picked);
    if (!local) {
      utils::log_warn("export", "Selected folder path could not be converted to a local path");
      return std::unexpected("Could not use the selected folder.");
    }
    // The error code decides, since create_directories also returns false when the folder already
    // exists.
    std::error_code ec;
    fs::create_directories(*local, ec);
    if (ec)
      return std::unexpected("Failed to access selected folder: " + ec.message());
    parent = *local;
  }
}

} // namespace vellumark::export_
