/*
 * Records what an export depended on, so that a later look at the project can be compared with it:
 * the selected, excluded and folder paths, the size and time of local files, message counts of
 * mail threads and fingerprints of other URIs. A selection scan supplies files and threads, file
 * states are collected from it on several threads, and kilnar_inputs_snapshot_of joins them with
 * the project's own data. The result is written as JSON text beside a schema marker, and can be
 * read back through the decoders at the end. Lists are sorted and maps are ordered by key, so
 * equal inputs give equal text.
 */
#include "pack/staging/inputs_snapshot.hpp"
#include "pack/output/documents.hpp"
#include "sources/scan_local_path.hpp"
#include "utils/json_dump.hpp"

#include "sources/path_privacy.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <memory>
#include <type_traits>
#include <unordered_set>

namespace vellumark::pack {

namespace fs = std::filesystem;
using utils::json::Json;

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

} // namespace

Json to_json(const LocalFileStateV1& s) {
  Json j;
  j["mtime_ms"] = s.mtime_ms;
  j["size"] = s.size;
  return j;
}

// The tree form of the record. serialize_kilnar_inputs_snapshot writes the same members by hand in
// the same order, so a member added here belongs there too, and in the decoder if it is to be read
// back.
Json to_json(const KilnarInputsSnapshotV1& s) {
  Json j;
  j["v"] = s.v;
  j["schema_version"] = s.schema_version;
  j["selected_paths"] = s.selected_paths;
  j["excluded_paths"] = s.excluded_paths;
  j["folder_paths"] = s.folder_paths;
  Json files = Json::object();
  for (const auto& [k, v] : s.local_files) {
    // The keys come from a map and are therefore distinct, which is what allows appending each one
    // as a new member.
    utils::json::append_new_member(files, k, to_json(v));
  }
  j["local_files"] = std::move(files);
  Json threads = Json::object();
  for (const auto& [k, v] : s.email_threads) {
    utils::json::append_new_member(threads, k, v);
  }
  j["email_threads"] = std::move(threads);
  Json prints = Json::object();
  for (const auto& [k, v] : s.remote_uri_fingerprints) {
    utils::json::append_new_member(prints, k, v);
  }
  j["remote_uri_fingerprints"] = std::move(prints);
  return j;
}

std::expected<std::string, std::string>
serialize_kilnar_inputs_snapshot(const KilnarInputsSnapshotV1& s) {
  // The text of `to_json(s)` with two-space indentation, written straight from the record: the
  // export gate writes it for thousands of files only to compare it with the stored one, and a
  // JSON tree of them costs more than the writing.
  using utils::append_json_string;
  // Strict handling makes invalid UTF-8 in a key or text throw instead of being replaced. The
  // catch below turns that into the returned error.
  constexpr auto strict = nlohmann::json::error_handler_t::strict;
  const auto member_key = [](std::string& out, std::string_view key) {
    out += "\n    ";
    append_json_string(out, key, strict);
    out += ": ";
  };
  // Starts with a comma, so it can only follow another member; "v" is written first, without one.
  // Two items give an opening bracket, each item on its own line indented by four spaces, and a
  // closing bracket indented by two. An empty list stays on one line as a bare pair of brackets.
  const auto list = [](std::string& out, std::string_view key,
                       const std::vector<std::string>& items) {
    out += ',';
    utils::append_json_key(out, 1, key);
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      append_json_string(out, items[i], strict);
    }
    out += "\n  ]";
  };
  // Each member of a map: its separator and key, then `value(out, mapped)`.
  const auto object = [&](std::string& out, std::string_view key, const auto& map,
                          const auto& value) {
    out += ',';
    utils::append_json_key(out, 1, key);
    if (map.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first)
        out += ',';
      first = false;
      member_key(out, k);
      value(out, v);
    }
    out += "\n  }";
  };
  try {
    // An estimate to save reallocations, not a limit: each file is given its key length plus 96
    // bytes for punctuation, member names and numbers.
    std::size_t size = 512;
    for (const auto& [k, v] : s.local_files)
      size += k.size() + 96;
    std::string out;
    out.reserve(size);
    out += '{';
    utils::append_json_integer_member(out, 1, "v", s.v);
    out += ',';
    utils::append_json_text_member(out, 1, "schema_version", s.schema_version);
    list(out, "selected_paths", s.selected_paths);
    list(out, "excluded_paths", s.excluded_paths);
    list(out, "folder_paths", s.folder_paths);
    // The members of a file state sit at depth 3, six spaces in, and the closing brace lines up
    // with the file's key at four.
    object(out, "local_files", s.local_files, [](std::string& text, const LocalFileStateV1& state) {
      text += '{';
      utils::append_json_integer_member(text, 3, "mtime_ms", state.mtime_ms);
      text += ',';
      utils::append_json_integer_member(text, 3, "size", state.size);
      text += "\n    }";
    });
    object(out, "email_threads", s.email_threads, [](std::string& text, std::uint32_t count) {
      // A 32-bit count has at most ten digits, as in 4294967295, so the conversion always fits and
      // its error code is not looked at.
      char digits[16];
      text.append(digits, std::to_chars(digits, digits + sizeof digits, count).ptr);
    });
    object(out, "remote_uri_fingerprints", s.remote_uri_fingerprints,
           [](std::string& text, const std::string& print) {
             append_json_string(text, print, strict);
           });
    out += "\n}";
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<KilnarInputsSnapshotV1, std::string>
parse_kilnar_inputs_snapshot(std::string_view text) {
  return utils::json::decode_text<KilnarInputsSnapshotV1>(text);
}

// Leaves text unset when the file cannot be read. The parsed field has two levels: the outer one
// is set when parsing was tried, the inner one is empty when it failed.
KilnarInputsSnapshotRead read_kilnar_inputs_snapshot(const fs::path& combined_folder) {
  KilnarInputsSnapshotRead out;
  auto text = utils::read_file(combined_folder / std::string(kInputsSnapshotFileName));
  if (!text) {
    return out;
  }
  out.text = std::move(*text);
  // Text with an empty thread map is returned without being parsed. The search relies on the exact
  // spacing the serializer writes; with other spacing the text is simply parsed. Quotes inside
  // JSON strings are escaped, so a path cannot produce this match.
  if (out.text->find("\"email_threads\": {}") == std::string::npos) {
    auto parsed = parse_kilnar_inputs_snapshot(*out.text);
    out.parsed.emplace(parsed ? std::optional(std::move(*parsed)) : std::nullopt);
  }
  return out;
}

// Any text with "://" in it is treated as a URI and only trimmed; it must not go through path
// handling. Everything else becomes a local path key.
std::string selection_key_for_export(std::string_view item) {
  if (item.find("://") != std::string_view::npos) {
    return std::string(utils::trim(item));
  }
  return utils::local_path_key(fs::path(std::string(item)));
}

// Tries the canonical path first, so that different spellings of one file share a key. A path that
// cannot be resolved still gets a key: as it stands if absolute, otherwise joined to the working
// folder, or unchanged if that folder is unknown.
std::string canonical_file_key_for_export(const fs::path& path) {
  // Within a ResolvedPathScope a file only needs to be found in its already resolved folder.
  if (const auto c = sources::canonical_local_path(path)) {
    return utils::local_path_key(*c);
  }
  if (path.is_absolute()) {
    return utils::local_path_key(path);
  }
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  return utils::local_path_key(ec ? path : cwd / path);
}

std::optional<LocalFileStateV1> stat_local_file_export_state(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file yields the state of its target. Folders,
  // devices and missing files give nothing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  LocalFileStateV1 state;
  state.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 is not converted and leaves mtime_ms at its initial value. Otherwise
  // nanoseconds are cut down to whole milliseconds: 12 s and 345678901 ns give 12345.
  if (st.st_mtim.tv_sec >= 0) {
    state.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  return state;
}

// Runs the scan itself and uses the export's canonical keys; the overload taking a scan serves
// callers that already have one or bring their own key function.
ExportLocalSnapshot collect_export_local_snapshot(const std::vector<std::string>& selected_paths,
                                                  const std::vector<std::string>& excluded,
                                                  bool include_markdown) {
  return collect_export_local_snapshot(
      sources::run_selection_scan(selected_paths, excluded, include_markdown), selected_paths,
      excluded, canonical_file_key_for_export);
}

namespace {

// Keeps selected items that are existing folders outside the exclusions. Two spellings with the
// same key become neighbours after sorting, which unique needs in order to drop the repeat.
std::vector<std::string> selected_folder_keys(const std::vector<std::string>& selected_paths,
                                              const std::vector<std::string>& excluded) {
  std::vector<std::string> keys;
  for (const auto& item : selected_paths) {
    if (item.find("://") != std::string::npos) {
      continue;
    }
    const fs::path p(item);
    std::error_code ec;
    if (!fs::is_directory(p, ec) || sources::path_under_excluded(p, excluded)) {
      continue;
    }
    keys.push_back(selection_key_for_export(item));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Files are looked at in a few runs of the scan order side by side, and entered in scan order,
// so of two files with one key the later one's state stays, as it would with one look at a time.
constexpr std::size_t kLocalStateRuns = 8;

// `make_look()` is called once on each run's thread and gives what looks at one file there.
template <class MakeLook>
auto look_at_files_side_by_side(const sources::SelectionScanResult& scan,
                                const MakeLook& make_look) {
  // The pointers refer into the scan's own list, so the scan has to outlive the returned pair.
  // They also give the runs access by index.
  std::vector<const fs::path*> files;
  files.reserve(scan.local_files.size());
  for (const auto& file : scan.local_files)
    files.push_back(&file);
  using Look = std::invoke_result_t<const MakeLook&>;
  using Seen = std::invoke_result_t<Look&, const fs::path&>;
  // Sized before the threads start and never resized: each run writes only its own range of
  // elements, so no lock is needed.
  std::vector<Seen> seen(files.size());
  // Both divisions round up. With 20 files a run has 3 files and there are 7 runs, the last one
  // holding 2. Without files run is 0, and the test below avoids dividing by it.
  const std::size_t run = (files.size() + kLocalStateRuns - 1) / kLocalStateRuns;
  const std::size_t runs = run == 0 ? 0 : (files.size() + run - 1) / run;
  utils::ordered_map(
      runs, static_cast<unsigned>(kLocalStateRuns),
      [&](std::size_t r) {
        // The looker lives for one run only, so whatever it caches is neither shared between
        // threads nor kept afterwards.
        auto look = make_look();
        for (std::size_t i = r * run; i < std::min(files.size(), (r + 1) * run); ++i)
          seen[i] = look(*files[i]);
        return true;
      },
      [](std::size_t, bool) { return true; });
  return std::pair{std::move(files), std::move(seen)};
}

} // namespace

ExportLocalSnapshot collect_export_local_snapshot(const sources::SelectionScanResult& scan,
                                                  const std::vector<std::string>& selected_paths,
                                                  const std::vector<std::string>& excluded,
                                                  const LocalFileKey& file_key) {
  ExportLocalSnapshot out;
  out.folder_keys = selected_folder_keys(selected_paths, excluded);
  // The caller's key may keep a cache of its own: only the file states are taken side by side.
  const auto [files, states] =
      look_at_files_side_by_side(scan, [] { return stat_local_file_export_state; });
  // Keys are asked for on the calling thread, one after another in scan order. A file that is gone
  // or no longer regular by now has no state and is left out.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (states[i])
      out.files[file_key(*files[i])] = *states[i];
  }
  return out;
}

namespace {

// The same with the export's own keys, which are found side by side as well: each run resolves
// the folders in a path scope of its own. Also counts the files the build would put into the pack.
ExportLocalSnapshot collect_export_local_snapshot_with_own_keys(
    const sources::SelectionScanResult& scan, const std::vector<std::string>& selected_paths,
    const std::vector<std::string>& excluded, std::size_t& files_in_pack) {
  ExportLocalSnapshot out;
  out.folder_keys = selected_folder_keys(selected_paths, excluded);
  struct Seen {
    std::string key;
    LocalFileStateV1 state;
    bool left_out = false; // by the build, as its own Markdown or as too large
  };
  auto [files, seen] = look_at_files_side_by_side(scan, [] {
    // The shared pointer keeps the callable copyable while it holds one path scope, which ends
    // with the last copy of the callable.
    return [scope = std::make_shared<sources::ResolvedPathScope>()](
               const fs::path& file) -> std::optional<Seen> {
      auto state = stat_local_file_export_state(file);
      if (!state)
        return std::nullopt;
      // The size is tested first, so a file over the limit is not also checked for being generated
      // Markdown.
      const bool left_out =
          state->size > sources::kMaxSourceFileBytes || pack::is_vellumark_generated_markdown(file);
      return Seen{canonical_file_key_for_export(file), *state, left_out};
    };
  });
  // Of two files with one key the later one stands, in the count as in the map.
  std::unordered_set<std::string> left_out;
  for (auto& s : seen) {
    if (!s)
      continue;
    // The key is read here before it is moved into the map below. If a first file with some key is
    // left out and a later one is not, the erase makes the key count again, matching the state
    // that replaces the earlier one.
    if (s->left_out)
      left_out.insert(s->key);
    else
      left_out.erase(s->key);
    out.files[std::move(s->key)] = s->state;
  }
  // Each key in left_out was also entered in files in the same pass, so the difference cannot fall
  // below zero.
  files_in_pack = out.files.size() - left_out.size();
  return out;
}

} // namespace

ExportSelectionWalk walk_export_selection(const store::ProjectMetadata& project) {
  // Not used by name: the scope works by being alive, and it stays so until the scan and the
  // snapshot are done. The worker runs create scopes of their own.
  const sources::ResolvedPathScope resolved;
  const auto exclusions = sources::project_exclusions(project);
  ExportSelectionWalk walk;
  walk.scan = sources::run_selection_scan(project.selected_paths, exclusions,
                                          project.convert_markdown_sources);
  walk.local = collect_export_local_snapshot_with_own_keys(walk.scan, project.selected_paths,
                                                           exclusions, walk.files_in_pack);
  return walk;
}

// Gives every selected URI that is not a mail thread of the scan a short text to compare later. A
// modification timestamp is preferred over a checksum, and the prefixes keep the two apart:
// timestamp T with checksum C gives "m:T", checksum C alone gives "h:C". An item with neither is
// entered with an empty text, so its presence is still recorded.
std::map<std::string, std::string>
build_remote_uri_fingerprints_for_gate(const store::ProjectMetadata& project,
                                       const sources::SelectionScanResult& scan) {
  // Threads are left out here because the snapshot tracks them by message count instead.
  std::unordered_set<std::string> threads;
  for (const auto& row : scan.email_threads) {
    threads.insert(row.uri);
  }
  std::map<std::string, std::string> out;
  for (const auto& item : project.selected_paths) {
    if (item.find("://") == std::string::npos || threads.contains(item)) {
      continue;
    }
    std::string print;
    if (auto m = project.file_modified_timestamps.find(item);
        m != project.file_modified_timestamps.end()) {
      print = "m:" + m->second;
    } else if (auto h = project.checksums.find(item); h != project.checksums.end()) {
      print = "h:" + h->second;
    }
    out.insert_or_assign(item, std::move(print));
  }
  return out;
}

// Joins the parts without touching the file system for local files: their states come from local.
// Selected and excluded paths are sorted so that reordering a selection does not change the text;
// the folder keys arrive sorted already.
KilnarInputsSnapshotV1 kilnar_inputs_snapshot_of(
    const store::ProjectMetadata& project, const sources::SelectionScanResult& scan,
    const ExportLocalSnapshot& local, std::map<std::string, std::uint32_t> email_threads) {
  KilnarInputsSnapshotV1 snapshot;
  snapshot.remote_uri_fingerprints = build_remote_uri_fingerprints_for_gate(project, scan);
  snapshot.email_threads = std::move(email_threads);
  snapshot.selected_paths = sorted(project.selected_paths);
  snapshot.excluded_paths = sorted(sources::project_exclusions(project));
  snapshot.folder_paths = local.folder_keys;
  snapshot.local_files = local.files;
  return snapshot;
}

// Makes a fresh scan and uses the export's canonical keys, then hands over to the overload below.
// The project id is not used.
std::expected<void, std::string> write_kilnar_export_gate_artifacts(
    const MailThreadMessageCounter& count_messages, const store::ProjectMetadata& project,
    std::string_view /*project_id*/, const fs::path& combined_folder) {
  const auto scan =
      sources::run_selection_scan(project.selected_paths, sources::project_exclusions(project),
                                  project.convert_markdown_sources);
  return write_kilnar_export_gate_artifacts(count_messages, project, scan,
                                            canonical_file_key_for_export, combined_folder);
}

std::expected<void, std::string>
write_kilnar_export_gate_artifacts(const MailThreadMessageCounter& count_messages,
                                   const store::ProjectMetadata& project,
                                   const sources::SelectionScanResult& scan,
                                   const LocalFileKey& file_key, const fs::path& combined_folder) {
  const auto exclusions = sources::project_exclusions(project);
  const auto local =
      collect_export_local_snapshot(scan, project.selected_paths, exclusions, file_key);

  std::map<std::string, std::uint32_t> counts;
  for (const auto& row : scan.email_threads) {
    std::uint64_t count = 0;
    // An empty counter function is treated like a failed count. Either way the thread is logged
    // and entered with 0, and the artifacts are still written.
    auto counted = count_messages ? count_messages(row)
                                  : std::expected<std::uint64_t, std::string>(
                                        std::unexpected("no mail service available"));
    if (counted) {
      count = *counted;
    } else {
      utils::log_warn(
          "kilnar_gate",
          fmt::format("{} thread {} snapshot count defaulted to 0: {}",
                      row.provider == convert::MailProvider::Outlook ? "Microsoft" : "Google",
                      row.uri, counted.error()));
    }
    counts[row.uri] = static_cast<std::uint32_t>(count);
  }
  const auto snapshot = kilnar_inputs_snapshot_of(project, scan, local, std::move(counts));

  // The marker is written before the snapshot, and the first failure ends the function with the
  // path or the step named in the error.
  const fs::path marker = combined_folder / std::string(kContextSchemaFileName);
  if (auto w = utils::write_file(marker, kContextSchemaVersion); !w) {
    return std::unexpected(
        fmt::format("failed to write {}: {}", utils::lossy_utf8(marker.native()), w.error()));
  }
  // Serializing fails on paths or URIs that are not valid UTF-8, and that is found before the
  // snapshot file is touched.
  const auto text = serialize_kilnar_inputs_snapshot(snapshot);
  if (!text) {
    return std::unexpected("kilnar gate snapshot serialize: " + text.error());
  }
  const fs::path target = combined_folder / std::string(kInputsSnapshotFileName);
  if (auto w = utils::write_file(target, *text); !w) {
    return std::unexpected(
        fmt::format("failed to write {}: {}", utils::lossy_utf8(target.native()), w.error()));
  }
  return {};
}

} // namespace vellumark::pack
namespace vellumark::utils::json {

// The reads are not checked one by one; a missing or mistyped member comes to light at finish, so
// the state must not be used before that call succeeds.
std::expected<pack::LocalFileStateV1, std::string> Decode<pack::LocalFileStateV1>::from(Node n) {
  ObjectReader r(n, expected);
  pack::LocalFileStateV1 s;
  s.mtime_ms = r.required<std::int64_t>("mtime_ms");
  s.size = r.required<std::uint64_t>("size");
  if (auto done = r.finish(); !done) {
    return std::unexpected(done.error());
  }
  return s;
}

std::expected<pack::KilnarInputsSnapshotV1, std::string>
Decode<pack::KilnarInputsSnapshotV1>::from(Node n) {
  ObjectReader r(n, expected);
  pack::KilnarInputsSnapshotV1 s;
  s.v = r.required<std::uint32_t>("v");
  s.schema_version = r.required<std::string>("schema_version");
  s.selected_paths = r.required<std::vector<std::string>>("selected_paths");
  s.excluded_paths = r.required<std::vector<std::string>>("excluded_paths");
  s.folder_paths = r.required<std::vector<std::string>>("folder_paths");
  // The three maps may be absent and are then empty, while the version fields and the path lists
  // are required.
  s.local_files = r.or_default<std::map<std::string, pack::LocalFileStateV1>>("local_files", {});
  s.email_threads = r.or_default<std::map<std::string, std::uint32_t>>("email_threads", {});
  s.remote_uri_fingerprints =
      r.or_default<std::map<std::string, std::string>>("remote_uri_fingerprints", {});
  if (auto done = r.finish(); !done) {
    return std::unexpected(done.error());
  }
  return s;
}

} // namespace vellumark::utils::json
