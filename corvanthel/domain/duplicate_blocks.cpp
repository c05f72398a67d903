#include "corvanthel/domain/duplicate_blocks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvanthel/support/numbers.hpp"
#include "corvanthel/support/parallel_sort.hpp"
#include "corvanthel/support/worker_threads.hpp"

namespace corvanthel::domain::matching {
namespace detail {

using models::Gender;
using Index = Side::Index;

std::size_t gender_slot(Gender gender) {
  switch (gender) {
    case Gender::MALE:
      return 0;
    case Gender::FEMALE:
      return 1;
    default:
      return 2;
  }
}

BlockGroups group_block(const Side& side, const std::vector<Index>& members) {
  BlockGroups groups;
  for (Index member : members) {
    GenderGroup& group = groups[gender_slot(side.gender(member))];
    if (const DateFacts& birth = side.birth(member); birth.known) {
      group.dated.emplace_back(birth.year, member);
    } else {
      group.undated.push_back(member);
    }
  }
  for (GenderGroup& group : groups) std::sort(group.dated.begin(), group.dated.end());
  return groups;
}

namespace {

// The pairs of one block are visited in rows: each row pairs one member with
// the members it meets after it, and the rows in order visit the pairs in the
// order of the plain loops. Rows let a large block be cut into slices.
enum class RowKind : std::uint8_t {
  DATED,          // a dated member against the later dated ones born within a year and the undated ones of its group
  UNDATED,        // an undated member against the later undated ones of its group
  CROSS_DATED,    // a dated man or woman against the compatible persons of unknown gender
  CROSS_UNDATED,  // an undated man or woman against every person of unknown gender
};

struct Row {
  std::uint32_t block = 0;
  RowKind kind = RowKind::DATED;
  std::uint8_t group = 0;
  std::uint32_t position = 0;  // in the group's dated or undated list
};

// How many members of `group` visit_compatible visits for `year` in the
// duplicate search.
std::size_t compatible_count(const GenderGroup& group, std::optional<int> year) {
  if (!year) return group.dated.size() + group.undated.size();
  auto low = std::lower_bound(group.dated.begin(), group.dated.end(),
                              std::pair<int, Index>{*year - NAMESAKE_BIRTH_GAP, 0});
  auto high = std::upper_bound(
      low, group.dated.end(), *year + NAMESAKE_BIRTH_GAP,
      [](int bound, const std::pair<int, Index>& entry) { return bound < entry.first; });
  return static_cast<std::size_t>(high - low) + group.undated.size();
}

// Appends the rows of one block with the number of pairs each visits.
void block_rows(std::uint32_t block, const BlockGroups& groups, std::vector<Row>& rows,
                std::vector<std::size_t>& costs) {
  for (std::uint8_t g = 0; g < 3; ++g) {
    const GenderGroup& group = groups[g];
    for (std::size_t i = 0; i < group.dated.size(); ++i) {
      const int last_year = group.dated[i].first + NAMESAKE_BIRTH_GAP;
      auto end = std::upper_bound(
          group.dated.begin() + static_cast<std::ptrdiff_t>(i) + 1, group.dated.end(), last_year,
          [](int bound, const std::pair<int, Index>& entry) { return bound < entry.first; });
      rows.push_back(Row{block, RowKind::DATED, g, static_cast<std::uint32_t>(i)});
      costs.push_back(static_cast<std::size_t>(end - group.dated.begin()) - i - 1 + group.undated.size());
    }
    for (std::size_t i = 0; i < group.undated.size(); ++i) {
      rows.push_back(Row{block, RowKind::UNDATED, g, static_cast<std::uint32_t>(i)});
      costs.push_back(group.undated.size() - i - 1);
    }
  }
  const GenderGroup& unknown = groups[2];
  if (unknown.dated.empty() && unknown.undated.empty()) return;
  for (std::uint8_t slot = 0; slot < 2; ++slot) {
    const GenderGroup& group = groups[slot];
    for (std::size_t i = 0; i < group.dated.size(); ++i) {
      rows.push_back(Row{block, RowKind::CROSS_DATED, slot, static_cast<std::uint32_t>(i)});
      costs.push_back(compatible_count(unknown, group.dated[i].first));
    }
    for (std::size_t i = 0; i < group.undated.size(); ++i) {
      rows.push_back(Row{block, RowKind::CROSS_UNDATED, slot, static_cast<std::uint32_t>(i)});
      costs.push_back(compatible_count(unknown, std::nullopt));
    }
  }
}

template <class Visit>
void visit_row(const BlockGroups& groups, const Row& row, Visit&& visit) {
  const GenderGroup& group = groups[row.group];
  switch (row.kind) {
    case RowKind::DATED: {
      const auto& dated = group.dated;
      const std::size_t i = row.position;
      for (std::size_t j = i + 1;
           j < dated.size() && dated[j].first - dated[i].first <= NAMESAKE_BIRTH_GAP; ++j) {
        visit(dated[i].second, dated[j].second);
      }
      for (Index member : group.undated) visit(dated[i].second, member);
      break;
    }
    case RowKind::UNDATED:
      for (std::size_t j = row.position + 1; j < group.undated.size(); ++j) {
        visit(group.undated[row.position], group.undated[j]);
      }
      break;
    case RowKind::CROSS_DATED: {
      const auto& [year, member] = group.dated[row.position];
      visit_compatible(groups[2], year, NAMESAKE_BIRTH_GAP, [&](Index other) { visit(member, other); });
      break;
    }
    case RowKind::CROSS_UNDATED: {
      const Index member = group.undated[row.position];
      visit_compatible(groups[2], std::nullopt, NAMESAKE_BIRTH_GAP, [&](Index other) { visit(member, other); });
      break;
    }
  }
}

// Pairs scored by one slice of the search: large enough that a slice costs
// far more than handing it to a thread.
constexpr std::size_t SLICE_PAIRS = std::size_t{1} << 15;

// The scorers of the threads at work on one search, handed from slice to
// slice so that the name comparisons met stay with a thread; taking and
// giving back happen once per slice, never per pair.
class Scorers {
 public:
  explicit Scorers(const LinesOfDescent* lines = nullptr) : lines_(lines) {}
  std::unique_ptr<DuplicateScorer> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto taken = std::move(idle_.back());
        idle_.pop_back();
        return taken;
      }
    }
    return std::make_unique<DuplicateScorer>(lines_);
  }
  void give_back(std::unique_ptr<DuplicateScorer> scorer) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(scorer));
  }

 private:
  const LinesOfDescent* lines_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<DuplicateScorer>> idle_;
};

// Runs run_slice(slice) for every slice, on the shared pool when there are several.
template <class RunSlice>
void run_slices(std::size_t slices, RunSlice&& run_slice) {
  if (slices <= 1) {
    for (std::size_t slice = 0; slice < slices; ++slice) run_slice(slice);
    return;
  }
  support::WorkerPool::Group group(support::WorkerPool::shared());
  for (std::size_t slice = 0; slice < slices; ++slice) group.run([&run_slice, slice] { run_slice(slice); });
  group.wait();
}

// A duplicate found, as the final order compares it, in one integer: its
// rounded score as hundredths from the best down, then the ranks of its two
// identifiers in text order, the smaller first.
constexpr int RANK_BITS = 28;
constexpr std::uint64_t RANK_MASK = (std::uint64_t{1} << RANK_BITS) - 1;

std::uint64_t order_key(std::uint8_t hundredths, std::uint32_t first, std::uint32_t second) {
  const auto below_best = static_cast<std::uint64_t>(100 - hundredths);
  return (below_best << (2 * RANK_BITS)) | (static_cast<std::uint64_t>(first) << RANK_BITS) | second;
}

// The rounded score back from its hundredths: the division gives the double
// nearest to it, as the rounding does.
double score_of_key(std::uint64_t key) {
  return static_cast<double>(100 - static_cast<std::int64_t>(key >> (2 * RANK_BITS))) / 100.0;
}

// The byte of a pair formed: 0 for no duplicate, else the rounded score in
// hundredths (at least DUPLICATE_SCORE, hence never 0).
constexpr std::uint8_t NO_DUPLICATE = 0;
constexpr std::size_t LEVELS = 101;

// Values of the threads at work on one pass, one per thread, handed from
// slice to slice as the scorers are; all() once the pass is over.
template <class Value>
class PerThread {
 public:
  explicit PerThread(std::size_t size) : size_(size) {}
  std::unique_ptr<std::vector<Value>> take() {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto taken = std::move(idle_.back());
      idle_.pop_back();
      return taken;
    }
    return std::make_unique<std::vector<Value>>(size_, Value{});
  }
  void give_back(std::unique_ptr<std::vector<Value>> values) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(values));
  }
  const std::vector<std::unique_ptr<std::vector<Value>>>& all() const { return idle_; }

 private:
  std::size_t size_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<Value>>> idle_;
};

constexpr std::uint32_t NOT_ALIKE = 0xFFFFFFFFu;

// Persons who have no relative at all (none among the side's persons and no
// filiation link in the graph) are scored from their own facts alone:
// gender, birth and death, folded names and birth place. Such persons with
// equal facts get one number (the others NOT_ALIKE), so that a pair of two
// numbers scores as any other pair of the same two numbers taken the same
// way round.
std::vector<std::uint32_t> alike_numbers(const Side& side) {
  struct Facts {
    std::uint8_t gender;
    DateFacts birth;
    DateFacts death;
    std::uint32_t last;
    std::uint32_t first;
    std::uint32_t place;
    bool operator==(const Facts& other) const {
      auto same = [](const DateFacts& a, const DateFacts& b) {
        return a.known == b.known && a.vague == b.vague && a.year == b.year && a.month == b.month &&
               a.day == b.day;
      };
      return gender == other.gender && same(birth, other.birth) && same(death, other.death) &&
             last == other.last && first == other.first && place == other.place;
    }
  };
  struct FactsHash {
    std::size_t operator()(const Facts& facts) const noexcept {
      std::uint64_t value = facts.gender;
      auto mix = [&value](std::uint64_t part) { value = (value ^ part) * 0x9E3779B97F4A7C15ull; };
      for (const DateFacts* date : {&facts.birth, &facts.death}) {
        mix((static_cast<std::uint64_t>(date->known) << 1) | static_cast<std::uint64_t>(date->vague));
        mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(date->year)));
        mix(static_cast<std::uint64_t>(date->month * 32 + date->day));
      }
      mix(facts.last);
      mix(facts.first);
      mix(facts.place);
      return static_cast<std::size_t>(value ^ (value >> 29));
    }
  };
  constexpr std::uint16_t LINKED = Side::Potential::HAS_PARENTS | Side::Potential::HAS_CHILDREN;
  std::vector<std::uint32_t> numbers(side.size(), NOT_ALIKE);
  std::unordered_map<std::string_view, std::uint32_t> places;
  std::unordered_map<Facts, std::uint32_t, FactsHash> known;
  for (Index i = 0; i < side.size(); ++i) {
    if (side.block_key(i).empty() || !side.parents(i).empty() || !side.partners(i).empty() ||
        !side.children(i).empty() || (side.potential(i).known & LINKED) != 0 ||
        !takes_part_in_duplicates(side, i)) {
      continue;
    }
    std::uint32_t place = NOT_ALIKE;
    if (side.has_birth_place(i)) {
      place = places.try_emplace(side.birth_place_key(i), static_cast<std::uint32_t>(places.size()))
                  .first->second;
    }
    const auto gender = static_cast<std::uint8_t>(gender_slot(side.gender(i)));
    const Facts facts{gender, side.birth(i), side.death(i), side.last_number(i), side.first_number(i), place};
    numbers[i] = known.try_emplace(facts, static_cast<std::uint32_t>(known.size())).first->second;
  }
  return numbers;
}

}  // namespace

struct DuplicateTable::Found {
  const Side* side = nullptr;
  std::vector<BlockGroups> groups;
  std::vector<Row> rows;
  // How many pairs the rows before each row form (one more for the end).
  std::vector<std::size_t> offsets;
  // Consecutive rows cut into slices of about SLICE_PAIRS pairs.
  std::vector<std::size_t> slice_starts;
  // The bytes of one slice's pairs: each pair's where duplicates are many
  // among them, else only the duplicates', with their places among the
  // slice's pairs (five bytes a duplicate, none for the other pairs).
  struct Cells {
    bool dense = false;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> places;
  };
  std::vector<Cells> cells;
  // The duplicates by rounded score in hundredths, and in all.
  std::array<std::size_t, LEVELS> levels{};
  std::size_t total = 0;
  // By side position: whether the person is in some duplicate.
  std::vector<std::uint8_t> paired;
  // By slice: the duplicates found in its rows.
  std::vector<std::size_t> slice_found;
  // By side position: where the person stands in its block's groups (block
  // NO_BLOCK: in no block of two persons or more).
  static constexpr std::uint32_t NO_BLOCK = 0xFFFFFFFFu;
  struct Place {
    std::uint32_t block = NO_BLOCK;
    std::uint32_t position = 0;  // in its group's dated or undated list
    std::uint8_t group = 0;
    bool dated = false;
  };
  std::vector<Place> where;
  // By block: its first row.
  std::vector<std::uint32_t> first_row;
  // The persons in some duplicate by identifier in text order, and by side
  // position the rank of each of them there: the ranks stand for the
  // identifiers in the order of the duplicates.
  std::vector<Index> by_text;
  std::vector<std::uint32_t> rank;

  // The row in which a member pairs with the later members of its own group
  // (`cross` false), or with the persons of unknown gender (`cross` true, a
  // man or a woman only): block_rows puts each group's dated rows, then its
  // undated rows, the groups in turn, then the crossed rows of men and women.
  std::size_t row_of(const Place& member, bool cross) const {
    const BlockGroups& mine = groups[member.block];
    std::size_t row = first_row[member.block];
    if (cross) {
      for (const GenderGroup& group : mine) row += group.dated.size() + group.undated.size();
    }
    for (std::uint8_t g = 0; g < member.group; ++g) row += mine[g].dated.size() + mine[g].undated.size();
    if (!member.dated) row += mine[member.group].dated.size();
    return row + member.position;
  }

  // The place of `member` among the pairs of `row`, in the order visit_row
  // visits them.
  std::size_t place_in_row(const Row& row, const Place& member) const {
    const BlockGroups& mine = groups[row.block];
    const GenderGroup& group = mine[row.group];
    const auto later_than = [](const std::vector<std::pair<int, Index>>& dated, std::size_t from, int year) {
      return static_cast<std::size_t>(
          std::upper_bound(dated.begin() + static_cast<std::ptrdiff_t>(from), dated.end(), year,
                           [](int bound, const std::pair<int, Index>& entry) { return bound < entry.first; }) -
          dated.begin());
    };
    switch (row.kind) {
      case RowKind::DATED: {
        const std::size_t i = row.position;
        if (member.dated) return member.position - i - 1;
        return later_than(group.dated, i + 1, group.dated[i].first + NAMESAKE_BIRTH_GAP) - i - 1 + member.position;
      }
      case RowKind::UNDATED:
        return member.position - row.position - 1;
      case RowKind::CROSS_DATED: {
        const int year = group.dated[row.position].first;
        const auto& unknown = mine[2].dated;
        const auto low = static_cast<std::size_t>(
            std::lower_bound(unknown.begin(), unknown.end(), std::pair<int, Index>{year - NAMESAKE_BIRTH_GAP, 0}) -
            unknown.begin());
        if (member.dated) return member.position - low;
        return later_than(unknown, low, year + NAMESAKE_BIRTH_GAP) - low + member.position;
      }
      case RowKind::CROSS_UNDATED:
        return member.dated ? member.position : mine[2].dated.size() + member.position;
    }
    return 0;
  }

  // The byte of a pair formed of two members of one block, read in the row
  // of the member that block_rows gives it.
  std::uint8_t pair_byte(const Place& one, const Place& other) const {
    const Place* owner = &one;
    const Place* member = &other;
    bool cross = false;
    if (one.group == other.group) {
      const bool one_first = one.dated != other.dated ? one.dated : one.position < other.position;
      if (!one_first) std::swap(owner, member);
    } else {
      cross = true;
      if (one.group == 2) std::swap(owner, member);
    }
    const std::size_t row = row_of(*owner, cross);
    return byte_at(row, place_in_row(rows[row], *member));
  }

  // The byte of the pair at `place` among the pairs of `row`.
  std::uint8_t byte_at(std::size_t row, std::size_t place) const {
    const auto slice = static_cast<std::size_t>(
        std::upper_bound(slice_starts.begin(), slice_starts.end(), row) - slice_starts.begin() - 1);
    if (slice_found[slice] == 0) return NO_DUPLICATE;
    const std::size_t local = offsets[row] + place - offsets[slice_starts[slice]];
    const Cells& mine = cells[slice];
    if (mine.dense) return mine.bytes[local];
    const auto at = std::lower_bound(mine.places.begin(), mine.places.end(), static_cast<std::uint32_t>(local));
    if (at == mine.places.end() || *at != local) return NO_DUPLICATE;
    return mine.bytes[static_cast<std::size_t>(at - mine.places.begin())];
  }

  // Calls visit(a, b, byte) for every pair formed of the rows of one slice
  // (none for a slice without duplicates).
  template <class Visit>
  void visit_slice(std::size_t slice, Visit&& visit) const {
    if (slice_found[slice] == 0) return;
    const Cells& mine = cells[slice];
    std::uint32_t place = 0;
    std::size_t next = 0;
    for (std::size_t row = slice_starts[slice]; row < slice_starts[slice + 1]; ++row) {
      visit_row(groups[rows[row].block], rows[row], [&](Index a, Index b) {
        std::uint8_t byte = NO_DUPLICATE;
        if (mine.dense) {
          byte = mine.bytes[place];
        } else if (next < mine.places.size() && mine.places[next] == place) {
          byte = mine.bytes[next++];
        }
        ++place;
        visit(a, b, byte);
      });
    }
  }
};

DuplicateTable::DuplicateTable(const Side& side) : found_(std::make_unique<Found>()) {
  Found& found = *found_;
  found.side = &side;
  // Blocks in the order of their first member, members in the tree's order;
  // the empty key's pairs are all ruled out.
  std::vector<std::vector<Index>> blocks;
  std::unordered_map<std::string_view, std::uint32_t> block_of;
  for (Index i = 0; i < side.size(); ++i) {
    if (!takes_part_in_duplicates(side, i) || side.block_key(i).empty()) continue;
    auto [at, inserted] = block_of.try_emplace(side.block_key(i), static_cast<std::uint32_t>(blocks.size()));
    if (inserted) blocks.emplace_back();
    blocks[at->second].push_back(i);
  }
  found.groups.reserve(blocks.size());
  std::vector<std::size_t> costs;
  for (std::uint32_t block = 0; block < blocks.size(); ++block) {
    if (blocks[block].size() < 2) {
      found.groups.emplace_back();
      continue;
    }
    found.groups.push_back(group_block(side, blocks[block]));
    block_rows(block, found.groups.back(), found.rows, costs);
  }
  blocks = {};
  found.where.assign(side.size(), Found::Place{});
  found.first_row.assign(found.groups.size(), 0);
  for (std::size_t row = found.rows.size(); row-- > 0;) {
    found.first_row[found.rows[row].block] = static_cast<std::uint32_t>(row);
  }
  for (std::uint32_t block = 0; block < found.groups.size(); ++block) {
    for (std::uint8_t g = 0; g < 3; ++g) {
      const GenderGroup& group = found.groups[block][g];
      for (std::size_t i = 0; i < group.dated.size(); ++i) {
        found.where[group.dated[i].second] = Found::Place{block, static_cast<std::uint32_t>(i), g, true};
      }
      for (std::size_t i = 0; i < group.undated.size(); ++i) {
        found.where[group.undated[i]] = Found::Place{block, static_cast<std::uint32_t>(i), g, false};
      }
    }
  }
  found.offsets.reserve(found.rows.size() + 1);
  std::size_t formed = 0;
  std::size_t pending = 0;
  for (std::size_t row = 0; row < found.rows.size(); ++row) {
    found.offsets.push_back(formed);
    formed += costs[row];
    if (pending == 0) found.slice_starts.push_back(row);
    pending += costs[row] + 1;
    if (pending >= SLICE_PAIRS) pending = 0;
  }
  found.offsets.push_back(formed);
  found.slice_starts.push_back(found.rows.size());
  costs = {};
  found.paired.assign(side.size(), 0);
  const std::size_t slices = found.slice_starts.size() - 1;
  found.slice_found.assign(slices, 0);
  found.cells.resize(slices);
  // Worth its walk of the graph only where the pairs outnumber the persons.
  std::optional<LinesOfDescent> lines;
  if (formed >= side.graph().person_count()) lines.emplace(side.graph());
  Scorers scorers(lines ? &*lines : nullptr);
  const std::vector<std::uint32_t> alike = alike_numbers(side);
  // Each slice writes the bytes of its own rows only; the persons paired are
  // noted by each thread, and the counts by score gathered once per slice.
  PerThread<std::uint8_t> paired_by_thread(side.size());
  std::mutex gathered;
  run_slices(slices, [&](std::size_t slice) {
    std::unique_ptr<DuplicateScorer> scorer = scorers.take();
    std::unique_ptr<std::vector<std::uint8_t>> paired = paired_by_thread.take();
    std::array<std::size_t, LEVELS> levels{};
    // Alike pairs score alike: the last rounding is kept for the next pair,
    // and the last byte of a pair of alike persons for the next pair of the
    // same numbers (the pairs of a row come by birth year).
    double unrounded = -1.0;
    std::uint8_t rounded = 0;
    std::uint32_t last_one = NOT_ALIKE;
    std::uint32_t last_other = NOT_ALIKE;
    std::uint8_t last_byte = NO_DUPLICATE;
    const std::size_t first_row = found.slice_starts[slice];
    const std::size_t end_row = found.slice_starts[slice + 1];
    std::vector<std::uint8_t> bytes(found.offsets[end_row] - found.offsets[first_row], NO_DUPLICATE);
    std::uint8_t* cell = bytes.data();
    std::size_t duplicates = 0;
    for (std::size_t row = first_row; row < end_row; ++row) {
      visit_row(found.groups[found.rows[row].block], found.rows[row], [&](Index a, Index b) {
        // The scorer takes the person met first in the side's order first.
        const std::uint32_t one = alike[std::min(a, b)];
        const std::uint32_t other = alike[std::max(a, b)];
        std::uint8_t byte = NO_DUPLICATE;
        if (one != NOT_ALIKE && other != NOT_ALIKE && one == last_one && other == last_other) {
          byte = last_byte;
        } else {
          if (auto score = scorer->duplicate_score(side, a, b)) {
            if (*score != unrounded) {
              unrounded = *score;
              rounded = static_cast<std::uint8_t>(std::llround(support::round_to(unrounded, 2) * 100.0));
            }
            byte = rounded;
          }
          if (one != NOT_ALIKE && other != NOT_ALIKE) {
            last_one = one;
            last_other = other;
            last_byte = byte;
          }
        }
        if (byte != NO_DUPLICATE) {
          *cell = byte;
          ++duplicates;
          ++levels[byte];
          (*paired)[a] = 1;
          (*paired)[b] = 1;
        }
        ++cell;
      });
    }
    scorers.give_back(std::move(scorer));
    paired_by_thread.give_back(std::move(paired));
    Found::Cells& kept = found.cells[slice];
    if (duplicates * 5 >= bytes.size()) {
      kept.dense = true;
      kept.bytes = std::move(bytes);
    } else {
      kept.bytes.reserve(duplicates);
      kept.places.reserve(duplicates);
      for (std::size_t place = 0; place < bytes.size(); ++place) {
        if (bytes[place] == NO_DUPLICATE) continue;
        kept.bytes.push_back(bytes[place]);
        kept.places.push_back(static_cast<std::uint32_t>(place));
      }
    }
    std::lock_guard lock(gathered);
    for (std::size_t level = 0; level < LEVELS; ++level) {
      found.levels[level] += levels[level];
      found.total += levels[level];
      found.slice_found[slice] += levels[level];
    }
  });
  for (const auto& paired : paired_by_thread.all()) {
    for (std::size_t i = 0; i < side.size(); ++i) found.paired[i] |= (*paired)[i];
  }
  if (found.total == 0) return;
  for (Index i = 0; i < side.size(); ++i) {
    if (found.paired[i] != 0) found.by_text.push_back(i);
  }
  std::sort(found.by_text.begin(), found.by_text.end(),
            [&side](Index a, Index b) { return side.identifier(a) < side.identifier(b); });
  found.rank.assign(side.size(), 0);
  for (std::uint32_t position = 0; position < found.by_text.size(); ++position) {
    found.rank[found.by_text[position]] = position;
  }
}

DuplicateTable::~DuplicateTable() = default;

const Side& DuplicateTable::side() const noexcept { return *found_->side; }
std::size_t DuplicateTable::size() const noexcept { return found_->total; }
std::size_t DuplicateTable::formed() const noexcept { return found_->offsets.back(); }

void DuplicateTable::visit_in_order(std::size_t part,
                                    const std::function<void(std::span<const SidePair>)>& visit) const {
  const Found& found = *found_;
  if (found.total == 0) return;
  part = std::max<std::size_t>(part, 1);
  const std::vector<Index>& by_text = found.by_text;
  const std::vector<std::uint32_t>& rank = found.rank;
  if (by_text.size() > RANK_MASK) throw std::length_error("too many persons for the duplicate search");
  const std::size_t slices = found.slice_starts.size() - 1;

  // The duplicates of scores [lowest, highest], in order, given to visit:
  // keys gathered by slice, then sorted.
  std::vector<SidePair> pairs;
  auto give = [&](std::uint8_t lowest, std::uint8_t highest) {
    std::vector<std::vector<std::uint64_t>> parts(slices);
    run_slices(slices, [&](std::size_t slice) {
      std::vector<std::uint64_t>& keys = parts[slice];
      found.visit_slice(slice, [&](Index a, Index b, std::uint8_t byte) {
        if (byte == NO_DUPLICATE || byte < lowest || byte > highest) return;
        keys.push_back(order_key(byte, std::min(rank[a], rank[b]), std::max(rank[a], rank[b])));
      });
    });
    std::size_t count = 0;
    for (const auto& keys : parts) count += keys.size();
    std::vector<std::uint64_t> keys;
    keys.reserve(count);
    for (auto& slice_keys : parts) {
      keys.insert(keys.end(), slice_keys.begin(), slice_keys.end());
      std::vector<std::uint64_t>().swap(slice_keys);
    }
    // No two pairs have the same key, so any sort gives the same result.
    support::sort_in_parts(keys, std::less<>{});
    pairs.clear();
    pairs.reserve(keys.size());
    for (const std::uint64_t key : keys) {
      const Index a = by_text[(key >> RANK_BITS) & RANK_MASK];
      const Index b = by_text[key & RANK_MASK];
      pairs.push_back(SidePair{std::min(a, b), std::max(a, b), score_of_key(key)});
    }
    keys = {};
    visit(pairs);
    std::vector<SidePair>().swap(pairs);
  };
  // The duplicates of one score whose earlier identifier has a rank in
  // [from, to), given to visit in order: each put straight into the run of
  // its earlier identifier (whose sizes `counts` gives), then each run
  // sorted by the later identifier.
  auto place = [&](std::uint8_t score, std::uint32_t from, std::uint32_t to,
                   const std::vector<std::uint64_t>& counts) {
    std::vector<std::size_t> starts(to - from + 1, 0);
    for (std::uint32_t r = from; r < to; ++r) starts[r - from + 1] = starts[r - from] + counts[r];
    pairs.assign(starts.back(), SidePair{});
    std::unique_ptr<std::atomic<std::size_t>[]> next(new std::atomic<std::size_t>[to - from]);
    for (std::uint32_t r = from; r < to; ++r) {
      next[r - from].store(starts[r - from], std::memory_order_relaxed);
    }
    const double value = static_cast<double>(score) / 100.0;
    run_slices(slices, [&](std::size_t slice) {
      found.visit_slice(slice, [&](Index a, Index b, std::uint8_t byte) {
        if (byte != score) return;
        const std::uint32_t one = std::min(rank[a], rank[b]);
        if (one < from || one >= to) return;
        pairs[next[one - from].fetch_add(1, std::memory_order_relaxed)] =
            SidePair{std::min(a, b), std::max(a, b), value};
      });
    });
    constexpr std::uint32_t SORTED_RUNS = 256;
    run_slices((to - from + SORTED_RUNS - 1) / SORTED_RUNS, [&](std::size_t slice) {
      const std::uint32_t end =
          std::min<std::uint32_t>(to - from, static_cast<std::uint32_t>((slice + 1) * SORTED_RUNS));
      for (auto r = static_cast<std::uint32_t>(slice * SORTED_RUNS); r < end; ++r) {
        std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(starts[r]),
                  pairs.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]),
                  [&rank](const SidePair& x, const SidePair& y) {
                    return std::max(rank[x.one], rank[x.other]) < std::max(rank[y.one], rank[y.other]);
                  });
      }
    });
    visit(pairs);
    std::vector<SidePair>().swap(pairs);
  };
  const auto ranks = static_cast<std::uint32_t>(by_text.size());
  // Consecutive scores, from the best down, as long as their duplicates fit
  // in a part; a score whose duplicates do not fit alone is given by ranges
  // of the earlier identifier, from its counts.
  int level = static_cast<int>(LEVELS) - 1;
  while (level >= 0) {
    if (found.levels[level] == 0) {
      --level;
      continue;
    }
    if (found.levels[level] > part) {
      const auto score = static_cast<std::uint8_t>(level);
      PerThread<std::uint32_t> counters(ranks);
      run_slices(slices, [&](std::size_t slice) {
        auto counts = counters.take();
        found.visit_slice(slice, [&](Index a, Index b, std::uint8_t byte) {
          if (byte == score) ++(*counts)[std::min(rank[a], rank[b])];
        });
        counters.give_back(std::move(counts));
      });
      std::vector<std::uint64_t> counts(ranks, 0);
      for (const auto& thread_counts : counters.all()) {
        for (std::uint32_t i = 0; i < ranks; ++i) counts[i] += (*thread_counts)[i];
      }
      std::uint32_t from = 0;
      while (from < ranks) {
        std::uint32_t to = from;
        std::size_t taken = 0;
        while (to < ranks && (to == from || taken + counts[to] <= part)) taken += counts[to++];
        if (taken > 0) place(score, from, to, counts);
        from = to;
      }
      --level;
      continue;
    }
    const int highest = level;
    std::size_t taken = 0;
    while (level >= 0 && taken + found.levels[level] <= part) taken += found.levels[level--];
    give(static_cast<std::uint8_t>(level + 1), static_cast<std::uint8_t>(highest));
  }
}

std::vector<SidePair> DuplicateTable::pairs() const {
  std::vector<SidePair> all;
  all.reserve(size());
  visit_in_order(size(),
                 [&all](std::span<const SidePair> part) { all.insert(all.end(), part.begin(), part.end()); });
  return all;
}

std::vector<SidePair> DuplicateTable::duplicates_of(Side::Index index) const {
  const Found& found = *found_;
  std::vector<SidePair> result;
  if (found.total == 0 || index >= found.where.size() || found.paired[index] == 0) return result;
  const Found::Place me = found.where[index];
  const BlockGroups& mine = found.groups[me.block];
  std::optional<int> year;
  if (me.dated) year = mine[me.group].dated[me.position].first;
  // Every pair formed with the person: the compatible members of its own
  // group, and of unknown gender for a man or a woman, of both other groups
  // for a person of unknown gender. Each pair is read in the row of the
  // member that block_rows gives it.
  const auto read = [&](Index other) {
    if (other == index) return;
    const std::uint8_t byte = found.pair_byte(me, found.where[other]);
    if (byte != NO_DUPLICATE) {
      result.push_back(SidePair{std::min(index, other), std::max(index, other), static_cast<double>(byte) / 100.0});
    }
  };
  const auto visit_group = [&](std::uint8_t group) {
    visit_compatible(mine[group], year, NAMESAKE_BIRTH_GAP, [&](Index other) { read(other); });
  };
  visit_group(me.group);
  if (me.group == 2) {
    visit_group(0);
    visit_group(1);
  } else {
    visit_group(2);
  }
  const std::vector<std::uint32_t>& rank = found.rank;
  std::sort(result.begin(), result.end(), [&rank](const SidePair& x, const SidePair& y) {
    if (x.score != y.score) return x.score > y.score;
    const auto ordered = [&rank](const SidePair& pair) {
      return std::pair{std::min(rank[pair.one], rank[pair.other]), std::max(rank[pair.one], rank[pair.other])};
    };
    return ordered(x) < ordered(y);
  });
  return result;
}

std::optional<double> DuplicateTable::score_of(Side::Index one, Side::Index other) const {
  const Found& found = *found_;
  if (one == other || one >= found.where.size() || other >= found.where.size()) return std::nullopt;
  if (found.paired[one] == 0 || found.paired[other] == 0) return std::nullopt;
  const Found::Place& mine = found.where[one];
  const Found::Place& theirs = found.where[other];
  // Formed only within a block, of compatible genders and births.
  if (mine.block != theirs.block || (mine.group != theirs.group && mine.group != 2 && theirs.group != 2)) {
    return std::nullopt;
  }
  if (mine.dated && theirs.dated) {
    const int gap = found.groups[mine.block][mine.group].dated[mine.position].first -
                    found.groups[theirs.block][theirs.group].dated[theirs.position].first;
    if (gap > NAMESAKE_BIRTH_GAP || gap < -NAMESAKE_BIRTH_GAP) return std::nullopt;
  }
  const std::uint8_t byte = found.pair_byte(mine, theirs);
  if (byte == NO_DUPLICATE) return std::nullopt;
  return static_cast<double>(byte) / 100.0;
}

std::vector<SidePair> DuplicateTable::named_first(Side::Index index) const {
  std::vector<SidePair> own = duplicates_of(index);
  const std::vector<std::uint32_t>& rank = found_->rank;
  std::erase_if(own, [&](const SidePair& pair) { return rank[pair.one == index ? pair.other : pair.one] < rank[index]; });
  return own;
}

std::vector<std::uint32_t> DuplicateTable::first_counts() const {
  const Found& found = *found_;
  std::vector<std::uint32_t> counts(found.paired.size(), 0);
  if (found.total == 0) return counts;
  const std::vector<std::uint32_t>& rank = found.rank;
  PerThread<std::uint32_t> counters(counts.size());
  run_slices(found.slice_starts.size() - 1, [&](std::size_t slice) {
    auto mine = counters.take();
    found.visit_slice(slice, [&](Index a, Index b, std::uint8_t byte) {
      if (byte != NO_DUPLICATE) ++(*mine)[rank[a] < rank[b] ? a : b];
    });
    counters.give_back(std::move(mine));
  });
  for (const auto& thread_counts : counters.all()) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += (*thread_counts)[i];
  }
  return counts;
}

DuplicatesByFirst::DuplicatesByFirst(const DuplicateTable& table) : table_(&table) {
  const std::vector<std::uint32_t> counts = table.first_counts();
  starts_.assign(counts.size() + 1, 0);
  for (std::size_t i = 0; i < counts.size(); ++i) starts_[i + 1] = starts_[i] + counts[i];
}

std::vector<SidePair> DuplicatesByFirst::range(std::size_t from, std::size_t count) const {
  std::vector<SidePair> result;
  const std::size_t end = std::min(size(), from + std::min(count, size()));
  if (from >= end) return result;
  result.reserve(end - from);
  // The person whose duplicates hold `from`, then the next ones.
  auto person = static_cast<Index>(std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin() - 1);
  std::size_t at = from;
  while (at < end) {
    const std::vector<SidePair> own = table_->named_first(person);
    const std::size_t skip = at - starts_[person];
    const std::size_t take = std::min(own.size() - skip, end - at);
    result.insert(result.end(), own.begin() + static_cast<std::ptrdiff_t>(skip),
                  own.begin() + static_cast<std::ptrdiff_t>(skip + take));
    at += take;
    ++person;
    while (at < end && starts_[person + 1] == starts_[person]) ++person;
  }
  return result;
}

std::vector<Duplicate> records_of(const Side& side, std::span<const SidePair> pairs) {
  constexpr std::size_t SLICE_RECORDS = 4096;
  std::vector<Duplicate> records(pairs.size());
  const std::size_t slices = (pairs.size() + SLICE_RECORDS - 1) / SLICE_RECORDS;
  Scorers scorers;
  run_slices(slices, [&](std::size_t slice) {
    std::unique_ptr<DuplicateScorer> scorer = scorers.take();
    const std::size_t end = std::min(pairs.size(), (slice + 1) * SLICE_RECORDS);
    for (std::size_t i = slice * SLICE_RECORDS; i < end; ++i) {
      records[i] = scorer->record(side, pairs[i].one, pairs[i].other);
    }
    scorers.give_back(std::move(scorer));
  });
  return records;
}

namespace {

// The position in `persons` of a person of a side built over them.
std::uint32_t position_in(const std::vector<models::Person>& persons, const Side& side, Index index) {
  return static_cast<std::uint32_t>(&side.person(index) - persons.data());
}

// How many duplicates of a search are given at once: at least about a
// million (24 MB of keys and pairs), more where there are so many that the
// passes over the search's bytes, one for each part, would cost more than
// making them (at most some 32 parts).
std::size_t order_part(std::size_t duplicates) { return std::max(std::size_t{1} << 20, duplicates / 32); }

}  // namespace
}  // namespace detail

std::vector<Duplicate> find_duplicates(const std::vector<models::Person>& persons,
                                       const graph::FamilyGraph& graph) {
  const detail::Side side(persons, graph);
  const detail::DuplicateTable table(side);
  return detail::records_of(side, table.pairs());
}

std::vector<DuplicatePair> find_duplicate_pairs(const std::vector<models::Person>& persons,
                                                const graph::FamilyGraph& graph) {
  const detail::Side side(persons, graph);
  const detail::DuplicateTable table(side);
  std::vector<DuplicatePair> pairs;
  pairs.reserve(table.size());
  table.visit_in_order(detail::order_part(table.size()), [&](std::span<const detail::SidePair> part) {
    for (const detail::SidePair& pair : part) {
      std::uint32_t first = detail::position_in(persons, side, pair.one);
      std::uint32_t second = detail::position_in(persons, side, pair.other);
      if (side.identifier(pair.other) < side.identifier(pair.one)) std::swap(first, second);
      pairs.push_back(DuplicatePair{first, second, pair.score});
    }
  });
  return pairs;
}

std::vector<Duplicate> duplicate_records(const std::vector<models::Person>& persons, const graph::FamilyGraph& graph,
                                         std::span<const DuplicatePair> pairs) {
  const detail::Side side(persons, graph);
  std::vector<detail::SidePair> found;
  found.reserve(pairs.size());
  for (const DuplicatePair& pair : pairs) {
    if (pair.first >= persons.size() || pair.second >= persons.size()) {
      throw std::out_of_range("duplicate pair outside the persons");
    }
    const detail::Index a = *side.find(persons[pair.first].identifier);
    const detail::Index b = *side.find(persons[pair.second].identifier);
    found.push_back(detail::SidePair{std::min(a, b), std::max(a, b), pair.score});
  }
  return detail::records_of(side, found);
}

struct DuplicateRecords::Found {
  detail::Side side;
  std::optional<detail::DuplicateTable> table;

  Found(const std::vector<models::Person>& persons, const graph::FamilyGraph& graph) : side(persons, graph) {}
};

DuplicateRecords::DuplicateRecords(const std::vector<models::Person>& persons, const graph::FamilyGraph& graph)
    : found_(std::make_unique<Found>(persons, graph)) {
  found_->table.emplace(found_->side);
}

DuplicateRecords::~DuplicateRecords() = default;

std::size_t DuplicateRecords::size() const { return found_->table->size(); }

void DuplicateRecords::visit_records(std::size_t batch,
                                     const std::function<void(std::vector<Duplicate>&)>& visit) const {
  batch = std::max<std::size_t>(batch, 1);
  found_->table->visit_in_order(
      detail::order_part(found_->table->size()), [&](std::span<const detail::SidePair> pairs) {
        for (std::size_t start = 0; start < pairs.size(); start += batch) {
          std::vector<Duplicate> records =
              detail::records_of(found_->side, pairs.subspan(start, std::min(batch, pairs.size() - start)));
          visit(records);
        }
      });
}

}  // namespace corvanthel::domain::matching
