// Whole lists of records kept in runs whose cuts follow the records
// themselves: a run ends after a record whose hash falls in one value of
// RUN_SPACING, or after MOST_PER_RUN records. A record that changes or moves
// leaves every other run as it was, and a list made from nothing is cut the
// same way, so that what was made of a run can be kept across changes of
// the list.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace corvanthel::support {

inline constexpr std::size_t RUN_SPACING = 2048;
inline constexpr std::size_t MOST_PER_RUN = 8192;

// The lengths of the runs of a list, from its records' hashes in order.
std::vector<std::size_t> run_lengths(const std::vector<std::size_t>& hashes);

// For each run of `hashes` (cut by run_lengths into `lengths`), the run of
// an earlier list (`earlier_hashes` cut into `earlier_lengths`) that holds
// the same records in the same order, none of them among `changed` (sorted
// hashes), and for which also(run, first, earlier_run, earlier_first) holds
// (the first records' places in each list); none where no earlier run may
// be kept.
std::vector<std::optional<std::size_t>> kept_runs(
    const std::vector<std::size_t>& hashes, const std::vector<std::size_t>& lengths,
    const std::vector<std::size_t>& earlier_hashes, const std::vector<std::size_t>& earlier_lengths,
    const std::vector<std::size_t>& changed,
    const std::function<bool(std::size_t, std::size_t, std::size_t, std::size_t)>& also = {});

}  // namespace corvanthel::support
