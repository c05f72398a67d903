// Whole-tree loading: every person sorted for display, and the family graph.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/worker_threads.hpp"
#include "corvanthel/storage/sqlite_rows.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

namespace {

// Rows (of persons, links, unions) are turned into records in chunks of this
// size on other threads while the next rows are read; at most this many
// chunks at once.
constexpr std::size_t CHUNK_ROWS = 16384;
constexpr std::size_t CHUNKS_AT_ONCE = 8;

// The room a list of all persons is made with beyond its persons: the first
// persons a write adds to it then move nobody to a new allocation.
constexpr std::size_t with_room(std::size_t count) { return count + count / 32 + 64; }

// The distinct names of a tree, numbered in the order first met.
class NameTable {
 public:
  std::uint32_t number_of(std::string_view name) {
    auto found = numbers_.find(name);
    if (found != numbers_.end()) return found->second;
    const auto number = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    numbers_.emplace(std::string(name), number);
    return number;
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::unordered_map<std::string, std::uint32_t, support::StringHash, std::equal_to<>> numbers_;
  std::vector<std::string> names_;
};

// The rank of each name in the order of NOCASE (the 26 ASCII capitals
// lowered, then the bytes compared); equal names share their rank.
std::vector<std::uint32_t> ranks_ignoring_ascii_case(const std::vector<std::string>& distinct) {
  std::vector<std::uint32_t> rank(distinct.size());
  std::vector<std::string> folded(distinct.size());
  for (std::size_t n = 0; n < distinct.size(); ++n) folded[n] = support::ascii_lower(distinct[n]);
  std::vector<std::uint32_t> by_key(distinct.size());
  for (std::uint32_t n = 0; n < by_key.size(); ++n) by_key[n] = n;
  std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) { return folded[a] < folded[b]; });
  for (std::size_t i = 0; i < by_key.size(); ++i) {
    const bool same = i > 0 && folded[by_key[i]] == folded[by_key[i - 1]];
    rank[by_key[i]] = same ? rank[by_key[i - 1]] : static_cast<std::uint32_t>(i);
  }
  return rank;
}

}  // namespace

namespace {

// Turns rows into records in chunks on the shared pool while the next rows
// are read (at most CHUNKS_AT_ONCE chunks wait; beyond, the reading thread
// converts its chunk itself); finish() gives the records in row order, and
// the first refusal in row order is the one thrown.
template <class Record, class Row, class Convert>
class ChunkedConversion {
 public:
  explicit ChunkedConversion(Convert convert)
      : convert_(std::move(convert)), group_(support::WorkerPool::shared()) {
    start_chunk();
  }
  ~ChunkedConversion() { group_.wait_quietly(); }
  // The next row, to be filled, then ended with row_done().
  Row& next_row() { return current_->rows.emplace_back(); }
  void row_done() {
    if (current_->rows.size() == CHUNK_ROWS) hand_over();
  }
  void push(Row row) {
    next_row() = std::move(row);
    row_done();
  }
  std::vector<Record> finish() {
    convert_chunk(*current_);
    group_.wait();
    std::size_t count = 0;
    for (const auto& chunk : chunks_) {
      if (chunk->error) std::rethrow_exception(chunk->error);
      count += chunk->records.size();
    }
    std::vector<Record> records;
    records.reserve(count);
    for (auto& chunk : chunks_) {
      for (auto& record : chunk->records) records.push_back(std::move(record));
      chunk.reset();
    }
    return records;
  }

 private:
  struct Chunk {
    std::vector<Row> rows;
    std::vector<Record> records;
    std::exception_ptr error;
  };
  void start_chunk() {
    chunks_.push_back(std::make_unique<Chunk>());
    current_ = chunks_.back().get();
    current_->rows.reserve(CHUNK_ROWS);
  }
  void convert_chunk(Chunk& chunk) const {
    chunk.records.reserve(chunk.rows.size());
    try {
      for (auto& row : chunk.rows) chunk.records.push_back(convert_(std::move(row)));
    } catch (...) {
      chunk.error = std::current_exception();
    }
    chunk.rows = {};
  }
  void hand_over() {
    Chunk* chunk = current_;
    start_chunk();
    if (waiting_.load(std::memory_order_relaxed) >= static_cast<int>(CHUNKS_AT_ONCE)) {
      convert_chunk(*chunk);
      return;
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
    group_.run([this, chunk] {
      convert_chunk(*chunk);
      waiting_.fetch_sub(1, std::memory_order_relaxed);
    });
  }

  Convert convert_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  Chunk* current_ = nullptr;
  std::atomic<int> waiting_{0};
  support::WorkerPool::Group group_;
};

template <class Record, class Row, class Convert>
ChunkedConversion<Record, Row, Convert> chunked(Convert convert) {
  return ChunkedConversion<Record, Row, Convert>(std::move(convert));
}

struct StoredLink {
  std::string parent;
  std::string child;
  models::ParentLinkKind kind;
  models::Provenance provenance;
};

}  // namespace

std::vector<Person> FamilyRepository::all_persons() {
  {
    std::lock_guard guard(lock_);
    if (auto readers = readers_at_one_state(ALL_PERSONS_READERS)) {
      return all_persons_in_parallel(readers);
    }
  }
  detail::ProfessionsMap professions;
  detail::SituationsMap situations;
  std::vector<std::int64_t> rowids;
  std::vector<std::uint32_t> last_numbers;
  std::vector<std::uint32_t> first_numbers;
  NameTable names;
  // Each chunk takes its persons' professions (distinct entries of the map,
  // which no thread inserts into) and copies their situations.
  auto convert = [&professions, &situations](detail::StoredPerson row) {
    std::vector<std::string> own_professions;
    if (auto found = professions.find(row.identifier); found != professions.end()) {
      own_professions = std::move(found->second);
    }
    std::set<PersonSituation> own_situations;
    if (!situations.empty()) {
      if (auto found = situations.find(row.identifier); found != situations.end()) {
        own_situations = found->second;
      }
    }
    return detail::person_from_row(std::move(row), std::move(own_professions),
                                   std::move(own_situations));
  };
  ChunkedConversion<Person, detail::StoredPerson, decltype(convert)> conversion(convert);
  {
    const ReadAccess access = read_access();
    sqlite::Connection& connection = access.connection();
    detail::OneStateRead one_state(connection);
    {
      auto select = connection.prepare(
          "SELECT person_identifier, name FROM professions ORDER BY person_identifier, position");
      sqlite::HeldConnectionMutex held(select);
      while (select.step()) {
        auto found = professions.find(select.text_view(0));
        if (found == professions.end()) found = professions.try_emplace(select.text(0)).first;
        found->second.push_back(select.text(1));
      }
    }
    situations = detail::situations_by_person(connection, std::nullopt);
    // Read in storage order and sorted below, in the order of the person
    // search, without SQLite sorting whole rows. A profession or situation
    // of a person that this read does not see (another connection committed
    // in between) is never used.
    auto select = connection.prepare("SELECT rowid AS loading_rowid, * FROM persons");
    detail::PersonRowReader reader(select);
    sqlite::HeldConnectionMutex held(select);
    while (select.step()) {
      rowids.push_back(select.integer(0));
      auto& row = conversion.next_row();
      reader.read_into(select, row);
      last_numbers.push_back(names.number_of(row.last_name));
      first_numbers.push_back(names.number_of(row.first_name));
      conversion.row_done();
    }
  }
  // ORDER BY last_name = '?', last_name COLLATE NOCASE, first_name = '?',
  // first_name COLLATE NOCASE: NOCASE lowers the 26 ASCII capitals and
  // compares the bytes; ties keep the storage order. Trees repeat their
  // names, so each distinct name is ranked once and the rows are sorted on
  // numbers.
  const auto& distinct = names.names();
  const std::vector<std::uint32_t> rank = ranks_ignoring_ascii_case(distinct);
  // Ranks fit in 31 bits; the top bit puts the name "?" last.
  auto key_of = [&](std::uint32_t name) -> std::uint64_t {
    return (static_cast<std::uint64_t>(distinct[name] == models::UNKNOWN_NAME) << 31) | rank[name];
  };
  struct SortKey {
    std::uint64_t names;
    std::int64_t rowid;
    std::uint32_t row;
  };
  std::vector<SortKey> sort_keys(rowids.size());
  for (std::uint32_t i = 0; i < rowids.size(); ++i) {
    sort_keys[i] = {key_of(last_numbers[i]) << 32 | key_of(first_numbers[i]), rowids[i], i};
  }
  std::sort(sort_keys.begin(), sort_keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.names != b.names ? a.names < b.names : a.rowid < b.rowid;
  });
  // The records in storage order (the first refusal met is the first in
  // storage order); each person then moves once, to its place.
  std::vector<Person> built = conversion.finish();
  std::vector<Person> persons;
  persons.reserve(with_room(sort_keys.size()));
  for (const auto& key : sort_keys) persons.push_back(std::move(built[key.row]));
  return persons;
}


domain::graph::FamilyGraph FamilyRepository::load_graph(
    const std::optional<std::pair<std::string, std::string>>& excluded_link) {
  std::vector<std::pair<std::string, models::Gender>> genders;
  std::vector<models::ParentLink> links;
  std::vector<models::Union> unions;
  {
    std::unique_lock guard(lock_);
    if (auto readers = readers_at_one_state(GRAPH_READERS)) {
      return load_graph_in_parallel(readers, excluded_link, guard);
    }
  }
  ReadAccess access = read_access();
  sqlite::Connection& connection = access.connection();
  detail::OneStateRead one_state(connection);
  {
    auto select = connection.prepare("SELECT identifier, gender FROM persons");
    sqlite::HeldConnectionMutex held(select);
    while (select.step()) {
      genders.emplace_back(select.text(0), models::parse_gender(select.text_view(1)));
    }
  }
  {
    auto conversion = chunked<models::ParentLink, StoredLink>([](StoredLink row) {
      return models::ParentLink(std::move(row.parent), std::move(row.child), row.kind, row.provenance);
    });
    auto select = connection.prepare(
        "SELECT parent_identifier, child_identifier, kind, provenance FROM parent_links");
    sqlite::HeldConnectionMutex held(select);
    while (select.step()) {
      std::string_view parent = select.text_view(0);
      std::string_view child = select.text_view(1);
      // The test is made on the rows read: the pair is ordered and exact.
      if (excluded_link && excluded_link->first == parent && excluded_link->second == child) {
        continue;
      }
      conversion.push({std::string(parent), std::string(child),
                       models::parse_parent_link_kind(select.text_view(2)),
                       models::parse_provenance(select.text_view(3))});
    }
    links = conversion.finish();
  }
  {
    auto conversion = chunked<models::Union, detail::StoredUnion>(
        [](detail::StoredUnion row) { return detail::union_from_stored(std::move(row)); });
    auto select = connection.prepare(detail::select_sql("unions", UNION_COLUMNS));
    detail::UnionRowReader reader(select);
    sqlite::HeldConnectionMutex held(select);
    while (select.step()) conversion.push(reader.read(select));
    unions = conversion.finish();
  }
  one_state.end();
  access.release();
  return domain::graph::FamilyGraph::build(genders, std::move(links), std::move(unions));
}

}  // namespace corvanthel::storage::repository

// ---------------------------------------------------------------------------
// Whole-tree loading in parallel, on read connections of one state. Each
// table is read in ranges of rowids, one range per connection, in storage
// order; the reading threads only copy the rows' cells (CopiedRows) and the
// pool's workers make the records. Every refusal is the one the plain reads
// above would raise: the tables are read in the same order of precedence,
// and within a table the first bad row in storage order wins, a row that
// cannot be read before a record that cannot be built.

namespace corvanthel::storage::repository {

namespace {

// Rows per block of copied rows, and blocks waiting for a worker at most
// (a reading thread that finds this many makes the records of its block
// itself): the copies in memory stay bounded.
constexpr std::size_t BLOCK_ROWS = 8192;
constexpr int BLOCKS_WAITING = 24;

constexpr const char* PERSONS_SQL =
    "SELECT rowid AS loading_rowid, * FROM persons WHERE rowid BETWEEN ? AND ?";


template <class Record>
struct Block {
  std::optional<sqlite::CopiedRows> raw;
  std::vector<Record> records;
  std::exception_ptr read_error;
  std::exception_ptr build_error;
};
template <class Record>
using Blocks = std::vector<std::unique_ptr<Block<Record>>>;

// The rowids [first, last] of a table split into `count` ranges.
std::vector<std::pair<std::int64_t, std::int64_t>> rowid_ranges(sqlite::Connection& connection,
                                                                std::string_view table,
                                                                std::size_t count) {
  // Only the fixed table names of this file reach the text. Two subqueries:
  // min and max together would scan the table, each alone is one search.
  const std::string name(table);
  auto select = connection.prepare("SELECT (SELECT min(rowid) FROM " + name +
                                   "), (SELECT max(rowid) FROM " + name + ")");
  select.step();
  auto first = select.optional_integer(0);
  auto last = select.optional_integer(1);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  if (!first || !last) {
    ranges.emplace_back(1, 0);
    return ranges;
  }
  const std::uint64_t span = static_cast<std::uint64_t>(*last - *first) + 1;
  count = static_cast<std::size_t>(std::clamp<std::uint64_t>(span / BLOCK_ROWS, 1, count));
  std::int64_t begin = *first;
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t end = i + 1 == count
                           ? *last
                           : *first + static_cast<std::int64_t>(span * (i + 1) / count) - 1;
    ranges.emplace_back(begin, end);
    begin = end + 1;
  }
  return ranges;
}

// Steps the statement and hands each full block of copied rows to `process`
// on the pool (or runs it here when too many blocks wait).
template <class Record, class Process>
void read_in_blocks(support::WorkerPool::Group& group, std::atomic<int>& waiting,
                    sqlite::Statement& select, Blocks<Record>& blocks, const Process& process) {
  Block<Record>* current = nullptr;
  auto hand_over = [&] {
    Block<Record>* block = std::exchange(current, nullptr);
    if (waiting.load(std::memory_order_relaxed) >= BLOCKS_WAITING) {
      process(*block);
      return;
    }
    waiting.fetch_add(1, std::memory_order_relaxed);
    group.run([block, &waiting, process] {
      waiting.fetch_sub(1, std::memory_order_relaxed);
      process(*block);
    });
  };
  while (select.step()) {
    if (current == nullptr) {
      blocks.push_back(std::make_unique<Block<Record>>());
      current = blocks.back().get();
      current->raw.emplace(select, BLOCK_ROWS);
    }
    current->raw->append(select);
    if (current->raw->size() == BLOCK_ROWS) hand_over();
  }
  if (current != nullptr) hand_over();
}

// Rethrows the first read error of the blocks in order, then the first
// build error.
template <class Record>
void rethrow_first_error(const std::vector<Blocks<Record>>& ranges) {
  for (const auto& blocks : ranges) {
    for (const auto& block : blocks) {
      if (block->read_error) std::rethrow_exception(block->read_error);
    }
  }
  for (const auto& blocks : ranges) {
    for (const auto& block : blocks) {
      if (block->build_error) std::rethrow_exception(block->build_error);
    }
  }
}

template <class Record>
std::vector<Record> concatenated(std::vector<Blocks<Record>>& ranges) {
  std::size_t count = 0;
  for (const auto& blocks : ranges) {
    for (const auto& block : blocks) count += block->records.size();
  }
  std::vector<Record> records;
  records.reserve(count);
  for (auto& blocks : ranges) {
    for (auto& block : blocks) {
      for (auto& record : block->records) records.push_back(std::move(record));
      block.reset();
    }
  }
  return records;
}

}  // namespace


namespace {

// A person with nothing in it, to be assigned over.
Person empty_person() {
  Person person(models::PersonFields{.first_name = "?", .last_name = "?"});
  person.identifier = std::string();
  return person;
}

// A block of persons rows, until its persons are in their places.
struct PersonBlock {
  std::optional<sqlite::CopiedRows> raw;
  std::exception_ptr read_error;
  std::exception_ptr build_error;
};

// The place in display order of every person, by rowid: ORDER BY last_name
// = '?', last_name COLLATE NOCASE, first_name = '?', first_name COLLATE
// NOCASE, ties in storage order (as above: each distinct name ranked once).
// Read from the names index, which holds the names and rowids of every row.
// A name that is not valid text only gives the row some place: reading the
// row itself refuses it.
struct DisplayOrder {
  std::int64_t first_rowid = 0;
  std::vector<std::uint32_t> place;  // by rowid - first_rowid
};

DisplayOrder display_order(sqlite::Connection& connection) {
  struct Entry {
    std::int64_t rowid;
    std::uint32_t last_name;
    std::uint32_t first_name;
  };
  NameTable names;
  std::vector<Entry> entries;
  {
    auto select = connection.prepare(
        "SELECT rowid, last_name, first_name FROM persons");
    sqlite3_stmt* handle = select.handle();
    auto name_of = [handle](int column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
      return std::string_view(text != nullptr ? text : "",
                              static_cast<std::size_t>(sqlite3_column_bytes(handle, column)));
    };
    while (select.step()) {
      entries.push_back({sqlite3_column_int64(handle, 0), names.number_of(name_of(1)),
                         names.number_of(name_of(2))});
    }
  }
  const auto& distinct = names.names();
  const std::vector<std::uint32_t> rank = ranks_ignoring_ascii_case(distinct);
  // Ranks fit in 31 bits; the top bit puts the name "?" last.
  std::vector<std::uint64_t> key_of(distinct.size());
  for (std::size_t n = 0; n < distinct.size(); ++n) {
    key_of[n] = (static_cast<std::uint64_t>(distinct[n] == models::UNKNOWN_NAME) << 31) | rank[n];
  }
  struct SortKey {
    std::uint64_t names;
    std::int64_t rowid;
  };
  std::vector<SortKey> keys;
  keys.reserve(entries.size());
  DisplayOrder order;
  std::int64_t last_rowid = 0;
  for (const auto& entry : entries) {
    keys.push_back({key_of[entry.last_name] << 32 | key_of[entry.first_name], entry.rowid});
    if (keys.size() == 1 || entry.rowid < order.first_rowid) order.first_rowid = entry.rowid;
    if (keys.size() == 1 || entry.rowid > last_rowid) last_rowid = entry.rowid;
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.names != b.names ? a.names < b.names : a.rowid < b.rowid;
  });
  if (!keys.empty()) order.place.assign(static_cast<std::size_t>(last_rowid - order.first_rowid) + 1, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    order.place[static_cast<std::size_t>(keys[i].rowid - order.first_rowid)] =
        static_cast<std::uint32_t>(i);
  }
  return order;
}

}  // namespace

std::vector<Person> FamilyRepository::all_persons_in_parallel(StateReaders& readers) {
  // Connections: 0 the list of empty persons, 1 professions, 2 situations,
  // 3 the display order, the others the persons rows in ranges of rowids.
  auto& connections = readers.connections;
  constexpr std::size_t FIRST_ROWS_READER = 4;
  detail::ProfessionsMap professions;
  detail::SituationsMap situations;
  DisplayOrder order;
  std::vector<Person> persons;
  const auto ranges = rowid_ranges(*connections[FIRST_ROWS_READER], "persons",
                                   connections.size() - FIRST_ROWS_READER);
  std::vector<std::vector<std::unique_ptr<PersonBlock>>> blocks(ranges.size());
  // Each person is built into its place in the list: blocks read before the
  // list, the two lists of professions and situations and the order are
  // complete wait, parked, and are handed to the workers by the task that
  // completes the last of them.
  struct Pipeline {
    std::mutex mutex;
    int missing = 4;
    std::vector<PersonBlock*> parked;
    std::atomic<int> waiting{0};
  } pipeline;
  support::WorkerPool::Group group(support::WorkerPool::shared());
  // Each block takes its persons' professions and situations (distinct
  // entries of the maps, which no thread inserts into once complete).
  const detail::PersonRowReader reader(connections[FIRST_ROWS_READER]->prepare(PERSONS_SQL));
  auto make_records = [&](PersonBlock& block) {
    const auto& raw = *block.raw;
    std::vector<detail::StoredPerson> rows(raw.size());
    std::vector<std::int64_t> rowids;
    rowids.reserve(raw.size());
    try {
      for (std::size_t i = 0; i < raw.size(); ++i) {
        auto row = raw.row(i);
        rowids.push_back(row.integer(0));
        reader.read_into(row, rows[i]);
      }
    } catch (...) {
      block.read_error = std::current_exception();
    }
    block.raw.reset();
    if (block.read_error) return;
    try {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& row = rows[i];
        std::vector<std::string> own_professions;
        if (auto found = professions.find(row.identifier); found != professions.end()) {
          own_professions = std::move(found->second);
        }
        std::set<PersonSituation> own_situations;
        if (!situations.empty()) {
          if (auto found = situations.find(row.identifier); found != situations.end()) {
            own_situations = std::move(found->second);
          }
        }
        // The order and the count read the same state as the rows.
        const auto at = static_cast<std::size_t>(rowids[i] - order.first_rowid);
        if (rowids[i] < order.first_rowid || at >= order.place.size() ||
            order.place[at] >= persons.size()) {
          throw std::logic_error("ligne de personne hors de l'ordre lu");
        }
        persons[order.place[at]] = detail::person_from_row(
            std::move(row), std::move(own_professions), std::move(own_situations));
      }
    } catch (...) {
      block.build_error = std::current_exception();
    }
  };
  // Hands a block of rows over to a worker (or makes its records here when
  // too many blocks wait), or parks it while something is missing.
  auto hand_over = [&](PersonBlock* block) {
    {
      std::lock_guard guard(pipeline.mutex);
      if (pipeline.missing > 0) {
        pipeline.parked.push_back(block);
        return;
      }
    }
    if (pipeline.waiting.load(std::memory_order_relaxed) >= BLOCKS_WAITING) {
      make_records(*block);
      return;
    }
    pipeline.waiting.fetch_add(1, std::memory_order_relaxed);
    group.run([block, &pipeline, &make_records] {
      pipeline.waiting.fetch_sub(1, std::memory_order_relaxed);
      make_records(*block);
    });
  };
  auto done = [&] {
    std::vector<PersonBlock*> parked;
    {
      std::lock_guard guard(pipeline.mutex);
      if (--pipeline.missing > 0) return;
      parked.swap(pipeline.parked);
    }
    for (PersonBlock* block : parked) group.run([block, &make_records] { make_records(*block); });
  };
  // The list is made of as many empty persons (a cheap copy, but a fresh
  // page every few persons) while the rows are read.
  group.run([&persons, &done, &connection = *connections[0]] {
    auto select = connection.prepare("SELECT COUNT(*) FROM persons");
    select.step();
    persons.reserve(with_room(static_cast<std::size_t>(select.integer(0))));
    persons.assign(static_cast<std::size_t>(select.integer(0)), empty_person());
    done();
  });
  // In the order of precedence of their refusals.
  group.run([&professions, &done, &connection = *connections[1]] {
    auto select = connection.prepare(
        "SELECT person_identifier, name FROM professions ORDER BY person_identifier, position");
    while (select.step()) {
      auto found = professions.find(select.text_view(0));
      if (found == professions.end()) found = professions.try_emplace(select.text(0)).first;
      found->second.push_back(select.text(1));
    }
    done();
  });
  group.run([&situations, &done, &connection = *connections[2]] {
    situations = detail::situations_by_person(connection, std::nullopt);
    done();
  });
  group.run([&order, &done, &connection = *connections[3]] {
    order = display_order(connection);
    done();
  });
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    group.run([&, r, &connection = *connections[FIRST_ROWS_READER + r]] {
      auto select = connection.prepare(PERSONS_SQL);
      select.bind(1, ranges[r].first).bind(2, ranges[r].second);
      PersonBlock* current = nullptr;
      while (select.step()) {
        if (current == nullptr) {
          blocks[r].push_back(std::make_unique<PersonBlock>());
          current = blocks[r].back().get();
          current->raw.emplace(select, BLOCK_ROWS);
        }
        current->raw->append(select);
        if (current->raw->size() == BLOCK_ROWS) hand_over(std::exchange(current, nullptr));
      }
      if (current != nullptr) hand_over(current);
    });
  }
  // A task that failed leaves the blocks parked: they are never read, its
  // refusal comes first.
  group.wait();
  readers.end();
  for (const auto& range : blocks) {
    for (const auto& block : range) {
      if (block->read_error) std::rethrow_exception(block->read_error);
    }
  }
  for (const auto& range : blocks) {
    for (const auto& block : range) {
      if (block->build_error) std::rethrow_exception(block->build_error);
    }
  }
  return persons;
}

domain::graph::FamilyGraph FamilyRepository::load_graph_in_parallel(
    StateReaders& readers, const std::optional<std::pair<std::string, std::string>>& excluded_link,
    std::unique_lock<std::recursive_mutex>& guard) {
  auto& connections = readers.connections;
  // Two connections read the genders, half of the others the links and the
  // rest the unions.
  const std::size_t gender_readers = 2;
  const std::size_t link_readers = (connections.size() - gender_readers + 1) / 2;
  const std::size_t union_readers = connections.size() - gender_readers - link_readers;
  const auto gender_ranges = rowid_ranges(*connections[0], "persons", gender_readers);
  const auto link_ranges =
      rowid_ranges(*connections[gender_readers], "parent_links", link_readers);
  const auto union_ranges =
      rowid_ranges(*connections[gender_readers + link_readers], "unions", union_readers);
  std::vector<std::vector<std::pair<std::string, models::Gender>>> genders(gender_ranges.size());
  std::vector<Blocks<models::ParentLink>> links(link_ranges.size());
  std::vector<Blocks<models::Union>> unions(union_ranges.size());
  std::atomic<int> waiting{0};
  {
    support::WorkerPool::Group group(support::WorkerPool::shared());
    for (std::size_t r = 0; r < gender_ranges.size(); ++r) {
      group.run([&, r, &connection = *connections[r]] {
        auto select = connection.prepare(
            "SELECT identifier, gender FROM persons WHERE rowid BETWEEN ? AND ?");
        select.bind(1, gender_ranges[r].first).bind(2, gender_ranges[r].second);
        while (select.step()) {
          genders[r].emplace_back(select.text(0), models::parse_gender(select.text_view(1)));
        }
      });
    }
    for (std::size_t r = 0; r < link_ranges.size(); ++r) {
      group.run([&, r, &connection = *connections[gender_readers + r]] {
        auto select = connection.prepare(
            "SELECT parent_identifier, child_identifier, kind, provenance FROM parent_links "
            "WHERE rowid BETWEEN ? AND ?");
        select.bind(1, link_ranges[r].first).bind(2, link_ranges[r].second);
        auto decode = [&excluded_link](Block<models::ParentLink>& block) {
          const auto& raw = *block.raw;
          std::vector<StoredLink> rows;
          rows.reserve(raw.size());
          try {
            for (std::size_t i = 0; i < raw.size(); ++i) {
              auto row = raw.row(i);
              std::string_view parent = row.text_view(0);
              std::string_view child = row.text_view(1);
              // The test is made on the rows read: the pair is ordered and exact.
              if (excluded_link && excluded_link->first == parent &&
                  excluded_link->second == child) {
                continue;
              }
              rows.push_back({std::string(parent), std::string(child),
                              models::parse_parent_link_kind(row.text_view(2)),
                              models::parse_provenance(row.text_view(3))});
            }
          } catch (...) {
            block.read_error = std::current_exception();
          }
          block.raw.reset();
          if (block.read_error) return;
          block.records.reserve(rows.size());
          try {
            for (auto& row : rows) {
              block.records.emplace_back(std::move(row.parent), std::move(row.child), row.kind,
                                         row.provenance);
            }
          } catch (...) {
            block.build_error = std::current_exception();
          }
        };
        read_in_blocks(group, waiting, select, links[r], decode);
      });
    }
    for (std::size_t r = 0; r < union_ranges.size(); ++r) {
      group.run([&, r, &connection = *connections[gender_readers + link_readers + r]] {
        auto select = connection.prepare(detail::select_sql("unions", UNION_COLUMNS) +
                                         " WHERE rowid BETWEEN ? AND ?");
        select.bind(1, union_ranges[r].first).bind(2, union_ranges[r].second);
        const detail::UnionRowReader reader(select);
        auto decode = [reader](Block<models::Union>& block) {
          const auto& raw = *block.raw;
          std::vector<detail::StoredUnion> rows;
          rows.reserve(raw.size());
          try {
            for (std::size_t i = 0; i < raw.size(); ++i) rows.push_back(reader.read(raw.row(i)));
          } catch (...) {
            block.read_error = std::current_exception();
          }
          block.raw.reset();
          if (block.read_error) return;
          block.records.reserve(rows.size());
          try {
            for (auto& row : rows) block.records.push_back(detail::union_from_stored(std::move(row)));
          } catch (...) {
            block.build_error = std::current_exception();
          }
        };
        read_in_blocks(group, waiting, select, unions[r], decode);
      });
    }
    group.wait();
  }
  // Genders, links, unions: the order in which the plain reads refuse.
  rethrow_first_error(links);
  rethrow_first_error(unions);
  // The graph is built without the lock (and the readers are free again).
  readers.end();
  guard.unlock();
  // The three lists are put together at once, each on a worker.
  std::vector<std::pair<std::string, models::Gender>> all_genders;
  std::vector<models::ParentLink> all_links;
  std::vector<models::Union> all_unions;
  {
    support::WorkerPool::Group group(support::WorkerPool::shared());
    group.run([&] {
      std::size_t gender_count = 0;
      for (const auto& part : genders) gender_count += part.size();
      all_genders.reserve(gender_count);
      for (auto& part : genders) {
        for (auto& gender : part) all_genders.push_back(std::move(gender));
        part = {};
      }
    });
    group.run([&] { all_links = concatenated(links); });
    group.run([&] { all_unions = concatenated(unions); });
    group.wait();
  }
  return domain::graph::FamilyGraph::build(all_genders, std::move(all_links),
                                           std::move(all_unions));
}

}  // namespace corvanthel::storage::repository
