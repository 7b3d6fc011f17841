#pragma once
// One project's pack is changed by one operation at a time. A build, an export and the export's
// size check each rebuild a stale pack and then read it; run side by side over the same folders,
// one would swap out or sweep the documents the other is writing. Each takes the project's pack
// lock for its whole run; a second operation waits for the first and then finds the pack fresh.

#include <mutex>
#include <string_view>

namespace vellumark::pack {

// Held until the returned lock goes; waits while another operation holds the project's lock.
// Not re-entrant: code that runs under the lock calls the inner build, never a command.
[[nodiscard]] std::unique_lock<std::mutex> lock_project_pack(std::string_view project_id);

} // namespace vellumark::pack