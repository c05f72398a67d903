/*
 * Keeps a generated tree in a profile under the temporary directory and imports it only when the
 * stored person count differs from the wanted one, so a later run of the same size reuses the
 * data.
 */
#include "bench/generated_profile.hpp"

#include <cstdlib>
#include <utility>

#include "corvanthel/storage/repository.hpp"

namespace corvanthel::bench {

std::size_t profile_person_count() {
  const char* text = std::getenv("CORVANTHEL_BENCH_PERSONS");
  // std::stoull throws when the text does not begin with a number, so a bad value stops the run
  // instead of falling back to 200,000.
  return text != nullptr ? static_cast<std::size_t>(std::stoull(text)) : std::size_t{200'000};
}

storage::repository::ImportRecords records_of(SyntheticTree tree) {
  storage::repository::ImportRecords records;
  records.persons = std::move(tree.persons);
  records.parent_links = std::move(tree.parent_links);
  records.unions = std::move(tree.unions);
  records.events = std::move(tree.events);
  return records;
}

GeneratedProfile open_generated_profile(const std::string& name, std::size_t person_count,
                                        const std::function<void(const SyntheticTree&)>& landmarks) {
  GeneratedProfile result;
  result.directory = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(person_count));
  result.profiles = std::make_unique<storage::profiles::ProfileManager>(result.directory);
  result.profile = result.profiles->list_profiles().front().identifier;
  SyntheticTree tree = generate_tree({.person_count = person_count});
  // Must come before the import: records_of moves the vectors out of the tree. An empty function
  // is skipped.
  if (landmarks) landmarks(tree);
  const auto repository = result.profiles->repository(result.profile);
  if (static_cast<std::size_t>(repository->count_persons()) != person_count) {
    repository->import_records(records_of(std::move(tree)));
  }
  return result;
}

}  // namespace corvanthel::bench
