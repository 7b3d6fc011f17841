#include "pack/staging/pack_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace vellumark::pack {

std::unique_lock<std::mutex> lock_project_pack(std::string_view project_id) {
  // One mutex per project for the life of the process: a person has a handful of projects.
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(table_mutex);
    auto it = locks.find(project_id);
    if (it == locks.end())
      it = locks.emplace(std::string(project_id), std::make_unique<std::mutex>()).first;
    lock = it->second.get();
  }
  return std::unique_lock<std::mutex>(*lock);
}

} // namespace vellumark::pack