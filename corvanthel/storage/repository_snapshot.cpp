// One consistent view over several reads of a repository.
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

std::unique_lock<std::recursive_mutex> FamilyRepository::hold_snapshot() {
  return std::unique_lock<std::recursive_mutex>(lock_);
}

}  // namespace corvanthel::storage::repository
