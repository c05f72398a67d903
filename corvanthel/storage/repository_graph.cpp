// Whole-tree loading: every person sorted for display, and the family graph.
#include <algorithm>
#include <future>
#include <unordered_map>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

namespace {

// Rows (of persons, links, unions) are turned into records in chunks of this
// size on other threads while the next rows are read; at most this many
// chunks at once.
constexpr std::size_t CHUNK_ROWS = 16384;
constexpr std::size_t CHUNKS_AT_ONCE = 8;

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

}  // namespace

std::vector<Person> FamilyRepository::all_persons() {
  detail::ProfessionsMap professions;
  detail::SituationsMap situations;
  std::vector<std::int64_t> rowids;
  std::vector<std::uint32_t> last_numbers;
  std::vector<std::uint32_t> first_numbers;
  NameTable names;
  // Each chunk takes its persons' professions (distinct entries of the map,
  // which no thread inserts into) and copies their situations.
  auto convert = [&professions, &situations](std::vector<detail::StoredPerson> rows) {
    std::vector<Person> persons;
    persons.reserve(rows.size());
    for (auto& row : rows) {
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
      persons.push_back(detail::person_from_row(std::move(row), std::move(own_professions),
                                                std::move(own_situations)));
    }
    return persons;
  };
  std::vector<std::future<std::vector<Person>>> converted_chunks;
  std::vector<detail::StoredPerson> chunk;
  {
    std::lock_guard guard(lock_);
    sqlite::Connection& connection = open_connection();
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
    chunk.reserve(CHUNK_ROWS);
    std::size_t waited = 0;
    while (select.step()) {
      rowids.push_back(select.integer(0));
      reader.read_into(select, chunk.emplace_back());
      last_numbers.push_back(names.number_of(chunk.back().last_name));
      first_numbers.push_back(names.number_of(chunk.back().first_name));
      if (chunk.size() == CHUNK_ROWS) {
        if (converted_chunks.size() - waited >= CHUNKS_AT_ONCE) converted_chunks[waited++].wait();
        converted_chunks.push_back(std::async(std::launch::async, convert, std::move(chunk)));
        chunk = {};
        chunk.reserve(CHUNK_ROWS);
      }
    }
  }
  // ORDER BY last_name = '?', last_name COLLATE NOCASE, first_name = '?',
  // first_name COLLATE NOCASE: NOCASE lowers the 26 ASCII capitals and
  // compares the bytes; ties keep the storage order. Trees repeat their
  // names, so each distinct name is ranked once and the rows are sorted on
  // numbers.
  const auto& distinct = names.names();
  std::vector<std::uint32_t> rank(distinct.size());
  {
    std::vector<std::string> folded(distinct.size());
    for (std::size_t n = 0; n < distinct.size(); ++n) folded[n] = support::ascii_lower(distinct[n]);
    std::vector<std::uint32_t> by_key(distinct.size());
    for (std::uint32_t n = 0; n < by_key.size(); ++n) by_key[n] = n;
    std::sort(by_key.begin(), by_key.end(),
              [&](std::uint32_t a, std::uint32_t b) { return folded[a] < folded[b]; });
    for (std::size_t i = 0; i < by_key.size(); ++i) {
      const bool same = i > 0 && folded[by_key[i]] == folded[by_key[i - 1]];
      rank[by_key[i]] = same ? rank[by_key[i - 1]] : static_cast<std::uint32_t>(i);
    }
  }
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
  // The chunks in order, so that the first refusal met is the first in
  // storage order; each person then moves once, to its place.
  std::vector<std::vector<Person>> parts;
  parts.reserve(converted_chunks.size() + 1);
  for (auto& future : converted_chunks) parts.push_back(future.get());
  parts.push_back(convert(std::move(chunk)));
  std::vector<Person> persons;
  persons.reserve(sort_keys.size());
  for (const auto& key : sort_keys) {
    persons.push_back(std::move(parts[key.row / CHUNK_ROWS][key.row % CHUNK_ROWS]));
  }
  return persons;
}

namespace {

// Turns rows into records in chunks on other threads while the next rows
// are read; finish() gives the records in row order, and the first refusal
// in row order is the one thrown.
template <class Record, class Row, class Convert>
class ChunkedConversion {
 public:
  explicit ChunkedConversion(Convert convert) : convert_(std::move(convert)) {
    chunk_.reserve(CHUNK_ROWS);
  }
  void push(Row row) {
    chunk_.push_back(std::move(row));
    if (chunk_.size() < CHUNK_ROWS) return;
    if (started_.size() - waited_ >= CHUNKS_AT_ONCE) started_[waited_++].wait();
    started_.push_back(std::async(std::launch::async, [this, rows = std::move(chunk_)]() mutable {
      return convert_all(rows);
    }));
    chunk_ = {};
    chunk_.reserve(CHUNK_ROWS);
  }
  std::vector<Record> finish() {
    std::vector<Record> records;
    // Every chunk started is full: the records are placed once, without the
    // vector growing (and moving them) a score of times.
    records.reserve(started_.size() * CHUNK_ROWS + chunk_.size());
    for (auto& future : started_) {
      for (auto& record : future.get()) records.push_back(std::move(record));
    }
    for (auto& record : convert_all(chunk_)) records.push_back(std::move(record));
    return records;
  }

 private:
  std::vector<Record> convert_all(std::vector<Row>& rows) const {
    std::vector<Record> records;
    records.reserve(rows.size());
    for (auto& row : rows) records.push_back(convert_(std::move(row)));
    return records;
  }

  Convert convert_;
  std::vector<Row> chunk_;
  std::vector<std::future<std::vector<Record>>> started_;
  std::size_t waited_ = 0;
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

domain::graph::FamilyGraph FamilyRepository::load_graph(
    const std::optional<std::pair<std::string, std::string>>& excluded_link) {
  std::vector<std::pair<std::string, models::Gender>> genders;
  std::vector<models::ParentLink> links;
  std::vector<models::Union> unions;
  std::unique_lock guard(lock_);
  sqlite::Connection& connection = open_connection();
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
  guard.unlock();
  return domain::graph::FamilyGraph::build(genders, std::move(links), std::move(unions));
}

}  // namespace corvanthel::storage::repository
