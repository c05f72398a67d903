/*
 * Presents two stores of probable duplicates as one ordered list: pairs read from a shared table,
 * less those naming a person set aside, and pairs held one by one. An entry's `tabled` flag tells
 * which store its numbers refer to, so each accessor must look at it before resolving a person.
 * One comparison, `before`, spans both stores; the visit merges by it and the lookup by person
 * sorts by it. Lookups try the table first, then the pairs held alone, and full anomaly records
 * are built only for the entries handed in.
 */
#include "corvanthel/domain/anomaly_duplicates.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string_view>

#include "corvanthel/domain/anomaly_duplicates_internals.hpp"

namespace corvanthel::domain::anomalies {

namespace {

using matching::detail::SidePair;

// Duplicates of the table read at a time while the list is visited.
constexpr std::size_t VISIT_PART = 1024;

// 262144 unless changed. Atomic because searches on several threads may read it while it is being
// set.
std::atomic<std::size_t> least_tabled{std::size_t{1} << 18};

const std::vector<detail::FoundDuplicate>& no_found() {
  static const std::vector<detail::FoundDuplicate> none;
  return none;
}

// Scores are compared as whole hundredths, so digits beyond the second decimal never decide the
// order: 0.874 and 0.8712 both become 87 and count as equal.
long hundredths(double score) { return std::lround(score * 100.0); }

DuplicateAnomalies::Entry found_entry(const detail::FoundDuplicate& found) {
  return DuplicateAnomalies::Entry{found.first, found.second, found.message, false, found.score};
}

// The table's pair as an entry: its first person is the one of the earlier
// identifier.
DuplicateAnomalies::Entry tabled_entry(const DuplicateAnomalies::Data& data, const SidePair& pair) {
  // `one` and `other` are positions in the table and say nothing about identifier order, so the
  // identifiers themselves are compared.
  const auto& side = *data.base->side;
  const bool one_first = side.identifier(pair.one) < side.identifier(pair.other);
  return DuplicateAnomalies::Entry{one_first ? pair.one : pair.other, one_first ? pair.other : pair.one, 0, true,
                                   pair.score};
}

// Up to this many duplicates held alone, those of one person are found by
// reading the hashes of all their identifiers; beyond, through an index of
// those hashes.
constexpr std::size_t SCANNED_FOUND = std::size_t{1} << 16;

// The places among the duplicates held alone of those that name the person,
// increasing.
std::vector<std::uint32_t> found_naming(const DuplicateAnomalies::Data& data, std::string_view identifier) {
  std::vector<std::uint32_t> places;
  if (!data.found || data.found->empty()) return places;
  const std::vector<detail::FoundDuplicate>& found = *data.found;
  const std::vector<std::uint64_t>& hashes = *data.identifier_hashes;
  // Must be the same hash function that filled `identifier_hashes`, or nothing would match.
  const std::uint64_t wanted = std::hash<std::string_view>{}(identifier);
  // The hash is compared first because it is cheap; the text comparison then rules out different
  // identifiers that share a hash.
  const auto names = [&](std::uint32_t i) {
    return (hashes[found[i].first] == wanted && data.identifiers[found[i].first] == identifier) ||
           (hashes[found[i].second] == wanted && data.identifiers[found[i].second] == identifier);
  };
  if (found.size() <= SCANNED_FOUND) {
    for (std::uint32_t i = 0; i < found.size(); ++i) {
      if (names(i)) places.push_back(i);
    }
    return places;
  }
  // The data is shared as const between threads, so the index is built under the once flag: one
  // caller fills it while others wait, and afterwards it is only read.
  std::call_once(data.indexed, [&data, &found, &hashes] {
    auto& index = data.found_by_hash;
    index.reserve(2 * found.size());
    for (std::uint32_t i = 0; i < found.size(); ++i) {
      index.emplace_back(hashes[found[i].first], i);
      index.emplace_back(hashes[found[i].second], i);
    }
    // Sorted by hash, then by place. Entries of one hash thus lie together with increasing places,
    // and a place listed twice under it is adjacent to itself, so looking at the last result is
    // enough to drop the repeat.
    std::sort(index.begin(), index.end());
  });
  const auto& index = data.found_by_hash;
  // Place 0 is the smallest possible, so the search lands on the first entry of the wanted hash.
  auto at = std::lower_bound(index.begin(), index.end(), std::pair<std::uint64_t, std::uint32_t>{wanted, 0});
  for (; at != index.end() && at->first == wanted; ++at) {
    // Both persons of one duplicate may bear the hash.
    if (names(at->second) && (places.empty() || places.back() != at->second)) places.push_back(at->second);
  }
  return places;
}

}  // namespace

namespace detail {

// Relaxed order is enough: the count stands alone and no other data is published through it.
std::size_t least_tabled_duplicates() noexcept { return least_tabled.load(std::memory_order_relaxed); }
void set_least_tabled_duplicates(std::size_t count) noexcept { least_tabled.store(count, std::memory_order_relaxed); }

}  // namespace detail

// Leaves `data_` null, which size, visit, of and find treat as an empty list.
DuplicateAnomalies::DuplicateAnomalies() = default;
DuplicateAnomalies::DuplicateAnomalies(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

std::size_t DuplicateAnomalies::size() const noexcept {
  if (!data_) return 0;
  return (data_->base ? data_->live : 0) + (data_->found ? data_->found->size() : 0);
}

std::string_view DuplicateAnomalies::first(const Entry& entry) const {
  if (entry.tabled) return data_->base->side->identifier(entry.first);
  return data_->identifiers[entry.first];
}

std::string_view DuplicateAnomalies::second(const Entry& entry) const {
  if (entry.tabled) return data_->base->side->identifier(entry.second);
  return data_->identifiers[entry.second];
}

std::string DuplicateAnomalies::key(const Entry& entry) const {
  std::string key;
  key.reserve(detail::PROBABLE_DUPLICATE_CODE.size() + 2 * 33);
  key.append(detail::PROBABLE_DUPLICATE_CODE).push_back(':');
  key.append(first(entry)).push_back(':');
  key.append(second(entry));
  return key;
}

bool DuplicateAnomalies::before(const Entry& a, const Entry& b) const {
  const Data& data = *data_;
  const auto position_of = [&data](const Entry& entry) {
    // A table position is translated to the search's number first, so entries of both stores are
    // ranked by the same current positions of persons.
    const std::uint32_t slot = entry.tabled ? data.base->slot_of[entry.first] : entry.first;
    return (*data.position)[slot];
  };
  const std::uint32_t mine = position_of(a);
  const std::uint32_t theirs = position_of(b);
  if (mine != theirs) return mine < theirs;
  const long my_score = hundredths(a.score);
  const long their_score = hundredths(b.score);
  if (my_score != their_score) return my_score > their_score;
  const std::string_view my_first = first(a);
  const std::string_view their_first = first(b);
  if (my_first != their_first) return my_first < their_first;
  return second(a) < second(b);
}

// Merges two sequences that are each already in list order: before a table pair is passed on, the
// pairs held alone that precede it are passed on.
void DuplicateAnomalies::visit(const std::function<bool(const Entry&)>& visit) const {
  if (!data_) return;
  const Data& data = *data_;
  const std::vector<detail::FoundDuplicate>& found = data.found ? *data.found : no_found();
  std::size_t next_found = 0;
  // The duplicates held alone that come before `bound` (all when none).
  const auto found_before = [&](const Entry* bound) {
    while (next_found < found.size()) {
      const Entry entry = found_entry(found[next_found]);
      // Strictly before: on a tie the table's entry goes first.
      if (bound != nullptr && !before(entry, *bound)) break;
      ++next_found;
      if (!visit(entry)) return false;
    }
    return true;
  };
  if (data.base && data.live > 0) {
    const matching::detail::DuplicatesByFirst& by_first = *data.base->by_first;
    // Counts down the table pairs still to be passed on, so that no further part is read once the
    // last live one is out, even if only excluded pairs remain.
    std::size_t left = data.live;
    for (std::size_t from = 0; from < by_first.size() && left > 0; from += VISIT_PART) {
      for (const SidePair& pair : by_first.range(from, VISIT_PART)) {
        if (data.is_excluded(pair.one) || data.is_excluded(pair.other)) continue;
        const Entry entry = tabled_entry(data, pair);
        // Either false means the visitor asked to stop, so the return also skips the remaining
        // pairs held alone.
        if (!found_before(&entry) || !visit(entry)) return;
        --left;
      }
    }
  }
  found_before(nullptr);
}

// Needs a list with data and a position below size().
DuplicateAnomalies::Entry DuplicateAnomalies::at(std::size_t position) const {
  const Data& data = *data_;
  if (!data.base) return found_entry((*data.found)[position]);
  // With nobody set aside and nothing held alone, the table's own order is the list's order, and
  // the position can be used directly.
  if (!data.excluded && (!data.found || data.found->empty())) {
    return tabled_entry(data, data.base->by_first->range(position, 1).front());
  }
  Entry result;
  std::size_t at = 0;
  visit([&](const Entry& entry) {
    // For position 2 the first two entries are passed over and the third is kept, which ends the
    // visit.
    if (at++ < position) return true;
    result = entry;
    return false;
  });
  return result;
}

std::vector<DuplicateAnomalies::Entry> DuplicateAnomalies::of(std::string_view identifier) const {
  std::vector<Entry> result;
  if (!data_) return result;
  const Data& data = *data_;
  if (data.base) {
    const std::optional<std::uint32_t> index = data.base->side->find(identifier);
    if (index && !data.is_excluded(*index)) {
      for (const SidePair& pair : data.base->table->duplicates_of(*index)) {
        // The person asked for is known not to be excluded, so only the other end of the pair is
        // checked.
        if (data.is_excluded(pair.one == *index ? pair.other : pair.one)) continue;
        result.push_back(tabled_entry(data, pair));
      }
    }
  }
  // Appended after the table's pairs without regard to order; the sort below merges the two.
  for (const std::uint32_t i : found_naming(data, identifier)) result.push_back(found_entry((*data.found)[i]));
  std::sort(result.begin(), result.end(), [this](const Entry& a, const Entry& b) { return before(a, b); });
  return result;
}

std::optional<DuplicateAnomalies::Entry> DuplicateAnomalies::find(std::string_view first_identifier,
                                                                  std::string_view second_identifier) const {
  if (!data_) return std::nullopt;
  const Data& data = *data_;
  // Table entries name the lesser identifier first, so a question in the opposite order can only
  // be answered by the pairs held alone.
  if (data.base && first_identifier < second_identifier) {
    const auto& side = *data.base->side;
    const std::optional<std::uint32_t> one = side.find(first_identifier);
    const std::optional<std::uint32_t> other = side.find(second_identifier);
    if (one && other && !data.is_excluded(*one) && !data.is_excluded(*other)) {
      if (const std::optional<double> score = data.base->table->score_of(*one, *other)) {
        return Entry{*one, *other, 0, true, *score};
      }
    }
  }
  // These come back for either place in the pair, so the exact order of both identifiers is
  // checked on each.
  for (const std::uint32_t i : found_naming(data, first_identifier)) {
    const Entry entry = found_entry((*data.found)[i]);
    if (first(entry) == first_identifier && second(entry) == second_identifier) return entry;
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<const Anomaly>> DuplicateAnomalies::anomalies(std::span<const Entry> entries) const {
  std::vector<std::shared_ptr<const Anomaly>> result(entries.size());
  std::vector<SidePair> pairs;
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (entry.tabled) {
      // An entry is ordered by identifier, the pair by table position: entry (9, 4) becomes pair
      // (4, 9).
      pairs.push_back(SidePair{std::min(entry.first, entry.second), std::max(entry.first, entry.second), entry.score});
      // Remembers where the record belongs, since table entries are gathered apart and may be
      // interleaved with others in the request.
      places.push_back(i);
      continue;
    }
    result[i] = std::make_shared<const Anomaly>(
        std::string(detail::PROBABLE_DUPLICATE_CODE), Severity::DUPLICATE, data_->messages[entry.message],
        std::vector<std::string>{std::string(first(entry)), std::string(second(entry))});
  }
  if (!pairs.empty()) {
    const auto& side = *data_->base->side;
    const std::vector<matching::Duplicate> records = matching::detail::records_of(side, pairs);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Entry& entry = entries[places[i]];
      // The person named first is taken from the entry, because the pair no longer shows which of
      // the two that was.
      result[places[i]] =
          std::make_shared<const Anomaly>(detail::duplicate_anomaly(records[i], side.person(entry.first)));
    }
  }
  return result;
}

}  // namespace corvanthel::domain::anomalies
