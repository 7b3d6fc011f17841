#pragma once
// The peak of the process's resident memory, for tests that hold a stage to a bound of memory
// whatever the size of its input.

#include <cstdlib>
#include <fstream>
#include <string>

namespace vellumark::testing {

// The peak since it was last reset, in bytes.
inline std::size_t resident_peak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:"))
      return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
  }
  return 0;
}

inline bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

} // namespace vellumark::testing
