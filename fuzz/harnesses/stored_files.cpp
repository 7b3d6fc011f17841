// The files the application reads back, which a person, another program or a damaged disk may
// have changed: an export's snapshot, a pack's contribution manifest, inputs snapshot and
// navigation, the settings, the shortcut list and a project of the older layout, which is moved
// into a store. The first byte picks; each text that reads is written and read once more.
#include "export/baseline.hpp"
#include "pack/output/contribution_manifest.hpp"
#include "pack/output/navigation.hpp"
#include "pack/staging/inputs_snapshot.hpp"
#include "store/global_shortcuts.hpp"
#include "store/migrate.hpp"
#include "store/settings.hpp"
#include "support.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace {

using namespace vellumark;
namespace fs = std::filesystem;

constexpr std::string_view kProject = "fuzzproject";

// The application's own file `name`, holding the input; its folder starts empty.
void place(const fs::path& folder, std::string_view name, std::string_view text) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  (void)utils::write_file(folder / name, text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_scratch_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vellumark::fuzz::pick(data, size);
  if (!in)
    return 0;
  const std::string_view text = in->rest;
  switch (in->choice % 7) {
  case 0:
    if (auto s = export_::parse_export_snapshot(text))
      if (auto again = export_::serialize_export_snapshot(*s);
          again && !export_::parse_export_snapshot(*again))
        __builtin_trap();
    break;
  case 1:
    (void)pack::parse_contribution_manifest(text);
    break;
  case 2:
    if (auto s = pack::parse_kilnar_inputs_snapshot(text))
      if (auto again = pack::serialize_kilnar_inputs_snapshot(*s);
          again && !pack::parse_kilnar_inputs_snapshot(*again))
        __builtin_trap();
    break;
  case 3:
    (void)pack::parse_navigation_v1(text);
    break;
  case 4:
    if (auto dir = utils::get_app_support_dir()) {
      place(*dir, "settings.json", text);
      (void)store::read_settings();
    }
    break;
  case 5:
    if (auto dir = utils::get_app_support_dir()) {
      place(*dir, "global_shortcuts.json", text);
      (void)store::read_global_shortcuts_file();
    }
    break;
  default:
    if (auto dir = utils::get_project_dir(kProject)) {
      place(*dir, ".vellumark.json", text);
      (void)store::migrate_single_project(std::string(kProject));
    }
    break;
  }
  return 0;
}
