#pragma once
// The parts of one export are written side by side, each under a hidden temporary name in the
// export folder, and take their own names one after another in part order. A part that is
// refused ends the export with every part before it in place and none after it, and no
// temporary file is left behind.

#include "utils/work_pool.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::export_ {

// A short name, free of the project's name: never longer than the part's own name, and never
// taken for a bundle file of any project.
std::filesystem::path export_part_temporary_path(const std::filesystem::path& target,
                                                 std::string_view token, std::size_t index);

// Gives the temporary file its target name.
std::expected<void, std::string> move_export_part_into_place(const std::filesystem::path& temporary,
                                                             const std::filesystem::path& target);

// Removes the temporary files of parts `from` onwards (those absent are passed over).
void remove_export_part_temporaries(const std::vector<std::filesystem::path>& temporaries,
                                    std::size_t from);

// `stage(k, temporary)` makes part k and writes it to its temporary path, on any of `threads`
// threads. `accept(k, result, temporary)` takes the results on the calling thread in part order,
// and moves the part into place or returns false to end the export there. Whichever way it ends
// (an exception from `stage` included) the temporaries of the parts not accepted are removed.
template <class Stage, class Accept>
void write_export_parts_in_order(const std::vector<std::filesystem::path>& temporaries,
                                 unsigned threads, Stage&& stage, Accept&& accept) {
  struct RemoveUnaccepted {
    const std::vector<std::filesystem::path>& temporaries;
    std::size_t accepted = 0;
    ~RemoveUnaccepted() { remove_export_part_temporaries(temporaries, accepted); }
  } cleanup{temporaries};
  utils::ordered_map(
      temporaries.size(), threads, [&](std::size_t k) { return stage(k, temporaries[k]); },
      [&](std::size_t k, auto result) {
        if (!accept(k, result, temporaries[k]))
          return false;
        cleanup.accepted = k + 1;
        return true;
      });
}

} // namespace vellumark::export_