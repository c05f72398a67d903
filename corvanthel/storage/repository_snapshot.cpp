// One consistent view over several reads of a repository.
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

#include <iterator>

namespace corvanthel::storage::repository {

std::unique_lock<std::recursive_mutex> FamilyRepository::hold_snapshot() {
  return std::unique_lock<std::recursive_mutex>(lock_);
}

FamilyRepository::Version FamilyRepository::state() {
  std::lock_guard guard(lock_);
  return version();
}

bool FamilyRepository::carry_cached_over(const Version& before,
                                         const std::vector<std::string_view>& kept) {
  std::lock_guard guard(lock_);
  const Version now = version();
  // This connection's own commits leave data_version where it was: a change
  // there is another connection's write, which may have changed anything.
  if (!cache_version_ || *cache_version_ != before || now.second != before.second) return false;
  for (auto entry = cache_.begin(); entry != cache_.end();) {
    bool keep = false;
    for (std::string_view name : kept) keep = keep || entry->first == name;
    entry = keep ? std::next(entry) : cache_.erase(entry);
  }
  cache_version_ = now;
  return true;
}

}  // namespace corvanthel::storage::repository
