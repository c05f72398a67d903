// A real profile holding a generated tree, for the benchmarks that serve
// routes over a large profile: the size they run at, a geocoder that finds
// nothing, and the profile itself, kept in the temporary directory for later
// runs of the same size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench/tree_generator.hpp"
#include "corvanthel/geocoding.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::bench {

// 2x10^5 persons, or the number CORVANTHEL_BENCH_PERSONS gives.
std::size_t profile_person_count();

// Finds no place: the benchmarks never reach the network.
class NoGeocoder : public geocoding::Geocoder {
 public:
  std::optional<geocoding::GeocodeResult> search(const std::string&) override { return std::nullopt; }
};

// The tree's persons, links, unions and events, for import_records.
storage::repository::ImportRecords records_of(SyntheticTree tree);

struct GeneratedProfile {
  std::filesystem::path directory;  // the data directory
  std::unique_ptr<storage::profiles::ProfileManager> profiles;
  std::string profile;              // the identifier of the profile holding the tree
};

// The data directory `<temporary directory>/<name>-<person_count>`, whose
// first profile holds the tree generated with seed 1: imported when the
// profile does not hold that many persons yet. `landmarks` sees the
// generated tree first (the tree is generated on every call, for them).
GeneratedProfile open_generated_profile(const std::string& name, std::size_t person_count,
                                        const std::function<void(const SyntheticTree&)>& landmarks = {});

}  // namespace corvanthel::bench
