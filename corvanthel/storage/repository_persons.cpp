// Persons: births derived from an age, storing, reading, searching and
// counting.
// The system library is built with the hook that shows a row before and
// after each change (SQLITE_ENABLE_PREUPDATE_HOOK); its declarations need it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <tuple>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/worker_threads.hpp"
#include "corvanthel/storage/sqlite_in_place.hpp"
#include "corvanthel/storage/text_folding.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;
using models::DomainError;

namespace {

std::string joined(const std::vector<std::string>& names, std::size_t begin, std::size_t end,
                   std::string_view suffix = "") {
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) text += ", ";
    text += names[i];
    text += suffix;
  }
  return text;
}

const std::string& insert_person_sql() {
  static const std::string sql = "INSERT INTO persons (" +
                                 joined(PERSON_COLUMNS, 0, PERSON_COLUMNS.size()) + ") VALUES (" +
                                 detail::placeholders(PERSON_COLUMNS.size()) + ")";
  return sql;
}

// Columns 2 to 27: neither the identifier nor provenance and kept lines.
const std::string& update_person_sql() {
  static const std::string sql = "UPDATE persons SET " +
                                 joined(PERSON_COLUMNS, 1, PERSON_COLUMNS.size() - 2, " = ?") +
                                 ", updated_at = CURRENT_TIMESTAMP WHERE identifier = ?";
  return sql;
}

const std::string& refresh_birth_sql() {
  static const std::string sql = [] {
    auto birth = detail::event_columns("birth");
    return "UPDATE persons SET " + joined(birth, 0, birth.size(), " = ?") +
           ", updated_at = CURRENT_TIMESTAMP WHERE identifier = ?";
  }();
  return sql;
}

// The distinct identifiers of a list, in first-seen order.
std::vector<std::string> distinct(const std::vector<std::string>& identifiers) {
  std::vector<std::string> result;
  result.reserve(identifiers.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(identifiers.size());
  for (const auto& identifier : identifiers) {
    if (seen.insert(identifier).second) result.push_back(identifier);
  }
  return result;
}

// Lists of at most this many identifiers (a person and the relatives of a
// page) are read by statements kept prepared, one per length.
constexpr std::size_t MOST_KEPT_PLACEHOLDERS = 16;

// Runs `each(statement)` over the rows of `prefix + "(?, ...)" + suffix` for
// slices of the identifiers no longer than the parameter limit. Binding a
// repeated identifier again would not change what IN selects, so the callers
// give distinct identifiers and the slices never return a row twice.
template <class Each>
void for_each_slice(sqlite::Connection& connection, const std::vector<std::string>& identifiers,
                    const std::string& prefix, const std::string& suffix, Each&& each) {
  const std::size_t slice = detail::parameter_slice(connection);
  for (std::size_t begin = 0; begin < identifiers.size(); begin += slice) {
    std::size_t count = std::min(slice, identifiers.size() - begin);
    const std::string sql = prefix + detail::placeholders(count) + ")" + suffix;
    auto statement =
        count <= MOST_KEPT_PLACEHOLDERS ? connection.prepare(sql) : connection.prepare_uncached(sql);
    for (std::size_t i = 0; i < count; ++i) {
      statement.bind(static_cast<int>(i + 1), identifiers[begin + i]);
    }
    each(statement);
  }
}

// The birth calculated from an age: the year alone, qualified calculated,
// the place kept, no source.
LifeEvent calculated_birth(const BirthFromAge& rule, const std::optional<PartialDate>& date,
                           const std::optional<std::string>& place) {
  return LifeEvent(rule.birth_date(date), place, std::nullopt);
}

}  // namespace

namespace detail {

std::size_t parameter_slice(const sqlite::Connection& connection) {
  int limit = connection.parameter_limit();
  return static_cast<std::size_t>(std::max(limit, 1));
}

std::string placeholders(std::size_t count) {
  std::string text;
  text.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

// ---------------------------------------------------------------------------
// Births derived from an age

std::pair<bool, std::optional<PartialDate>> age_reference_date(sqlite::Connection& connection,
                                                               std::string_view person_identifier,
                                                               std::string_view reference,
                                                               const LifeEvent& death) {
  if (reference == "death") return {true, death.date()};
  auto colon = reference.find(':');
  std::string_view kind = reference.substr(0, colon);
  std::string_view identifier =
      colon == std::string_view::npos ? std::string_view() : reference.substr(colon + 1);
  const bool is_union = kind == "union";
  auto statement = connection.prepare(
      is_union ? "SELECT * FROM unions WHERE identifier = ? AND ? IN "
                 "(first_partner_identifier, second_partner_identifier)"
               : "SELECT * FROM events WHERE identifier = ? AND person_identifier = ?");
  statement.bind(1, identifier).bind(2, person_identifier);
  if (!statement.step()) return {false, std::nullopt};
  return {true, event_from_row(statement, is_union ? "start" : "date").date()};
}

void apply_birth_from_age(sqlite::Connection& connection, Person& person) {
  if (!person.birth_from_age) return;
  auto [found, date] = age_reference_date(connection, person.identifier,
                                          person.birth_from_age->reference(), person.death);
  if (!found) {
    throw DomainError("L'événement de référence de l'âge n'appartient pas à cette personne.");
  }
  person.birth = calculated_birth(*person.birth_from_age, date, person.birth.place());
}

void refresh_ages(sqlite::Connection& connection, std::string_view reference) {
  struct Dependent {
    std::string identifier;
    std::optional<std::int64_t> age;
    std::string reference;
    std::optional<std::string> birth_place;
    StoredEvent death;
  };
  std::vector<Dependent> dependents;
  {
    auto select = connection.prepare("SELECT * FROM persons WHERE birth_age_reference = ?");
    select.bind(1, reference);
    int identifier = select.column_index("identifier");
    int age = select.column_index("birth_age");
    int birth_place = select.column_index("birth_place");
    EventColumnPositions death(select, "death");
    while (select.step()) {
      dependents.push_back({select.text(identifier), select.optional_integer(age),
                            std::string(reference), select.optional_text(birth_place),
                            death.read(select)});
    }
  }
  auto update = connection.prepare(refresh_birth_sql());
  for (auto& dependent : dependents) {
    if (!dependent.age) {
      throw support::ValueError("birth_age absent pour la référence " + dependent.reference);
    }
    BirthFromAge rule(*dependent.age, dependent.reference);
    auto [found, date] = age_reference_date(connection, dependent.identifier, reference,
                                            event_from_stored(dependent.death));
    (void)found;  // an event that no longer belongs to the person gives no date
    update.bind_all(event_values(calculated_birth(rule, date, dependent.birth_place)));
    update.bind(10, dependent.identifier);
    update.run();
    update.reset();
  }
}

void forget_ages(sqlite::Connection& connection, const std::vector<std::string>& references) {
  auto update = connection.prepare(
      "UPDATE persons SET birth_age = NULL, birth_age_reference = NULL "
      "WHERE birth_age_reference = ?");
  for (const auto& reference : references) {
    update.bind(1, reference);
    update.run();
    update.reset();
  }
}

// ---------------------------------------------------------------------------
// Storing persons

void insert_person_row(sqlite::Connection& connection, const Person& person) {
  // The texts are read in place: the person outlives the statement's use.
  std::optional<std::string> kept_lines;
  auto insert = connection.prepare(insert_person_sql());
  bind_person_values(insert, person, kept_lines);
  insert.run();
}

void write_professions(sqlite::Connection& connection, const Person& person) {
  connection.prepare("DELETE FROM professions WHERE person_identifier = ?")
      .bind(1, person.identifier)
      .run();
  insert_professions(connection, person);
}

void insert_professions(sqlite::Connection& connection, const Person& person) {
  if (person.professions.empty()) return;
  auto insert =
      connection.prepare("INSERT INTO professions (person_identifier, position, name) VALUES (?, ?, ?)");
  std::int64_t position = 0;
  for (const auto& name : person.professions) {
    sqlite::bind_in_place(insert, 1, person.identifier);
    insert.bind(2, position++);
    sqlite::bind_in_place(insert, 3, name);
    insert.run();
    insert.reset();
  }
}

void write_situations(sqlite::Connection& connection, const Person& person) {
  connection.prepare("DELETE FROM person_situations WHERE person_identifier = ?")
      .bind(1, person.identifier)
      .run();
  insert_situations(connection, person);
}

void insert_situations(sqlite::Connection& connection, const Person& person) {
  if (person.situations.empty()) return;
  auto insert =
      connection.prepare("INSERT INTO person_situations (person_identifier, situation) VALUES (?, ?)");
  // The set orders its members by their texts: the rows go in that order.
  for (PersonSituation situation : person.situations) {
    insert.bind(1, person.identifier).bind(2, models::to_value(situation));
    insert.run();
    insert.reset();
  }
}

ProfessionsMap professions_by_person(sqlite::Connection& connection,
                                     const std::vector<std::string>& identifiers) {
  ProfessionsMap professions;
  if (identifiers.empty()) return professions;
  auto keys = distinct(identifiers);
  professions.reserve(keys.size());
  for (const auto& identifier : keys) professions.try_emplace(identifier);
  for_each_slice(connection, keys,
                 "SELECT person_identifier, name FROM professions WHERE person_identifier IN (",
                 " ORDER BY person_identifier, position", [&](sqlite::Statement& statement) {
                   while (statement.step()) {
                     auto found = professions.find(statement.text_view(0));
                     if (found != professions.end()) found->second.push_back(statement.text(1));
                   }
                 });
  return professions;
}

SituationsMap situations_by_person(sqlite::Connection& connection,
                                   const std::optional<std::vector<std::string>>& identifiers) {
  SituationsMap situations;
  auto collect = [&](sqlite::Statement& statement) {
    while (statement.step()) {
      auto situation = models::parse_person_situation(statement.text(1));
      std::string identifier = statement.text(0);
      auto found = situations.find(identifier);
      if (found == situations.end()) {
        found = situations.try_emplace(std::move(identifier)).first;
      }
      found->second.insert(situation);
    }
  };
  if (!identifiers) {
    auto statement = connection.prepare("SELECT person_identifier, situation FROM person_situations");
    collect(statement);
    return situations;
  }
  if (identifiers->empty()) return situations;
  for_each_slice(connection, distinct(*identifiers),
                 "SELECT person_identifier, situation FROM person_situations WHERE "
                 "person_identifier IN (",
                 "", collect);
  return situations;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Operations

Person FamilyRepository::add_person(Person person, const std::function<void()>& before_commit) {
  const std::string& sql = insert_person_sql();  // built before the lock is taken
  (void)sql;
  return transaction([&](sqlite::Connection& connection) {
    detail::apply_birth_from_age(connection, person);
    try {
      detail::insert_person_row(connection, person);
    } catch (const sqlite::DatabaseError& error) {
      if (!error.is_constraint_violation()) throw;
      std::throw_with_nested(
          DomainError("L'identifiant " + person.identifier + " existe déjà."));
    }
    detail::write_professions(connection, person);
    detail::write_situations(connection, person);
    if (before_commit) before_commit();
    return person;
  });
}

Person FamilyRepository::update_person(Person person, const std::function<void()>& before_commit) {
  const std::string& sql = update_person_sql();
  return transaction([&](sqlite::Connection& connection) {
    detail::apply_birth_from_age(connection, person);
    auto values = detail::person_values(person);
    auto update = connection.prepare(sql);
    for (std::size_t i = 1; i + 2 < values.size(); ++i) {
      update.bind(static_cast<int>(i), values[i]);
    }
    update.bind(static_cast<int>(values.size() - 2), person.identifier);
    update.run();
    if (connection.changes() == 0) throw support::NotFoundError(person.identifier);
    detail::write_professions(connection, person);
    detail::write_situations(connection, person);
    if (before_commit) before_commit();
    return person;
  });
}

std::optional<std::string> FamilyRepository::stored_photo_file_name(const std::string& identifier) {
  const ReadAccess access = read_access();
  auto select = access.connection().prepare("SELECT photo_file_name FROM persons WHERE identifier = ?");
  select.bind(1, identifier);
  if (!select.step()) throw support::NotFoundError(identifier);
  return select.optional_text(0);
}

FamilyRepository::LoadedPersons FamilyRepository::load_persons_by_identifier(
    sqlite::Connection& connection, const std::vector<std::string>& identifiers) {
  LoadedPersons loaded;
  auto keys = distinct(identifiers);
  for_each_slice(connection, keys, "SELECT * FROM persons WHERE identifier IN (", "",
                 [&](sqlite::Statement& statement) {
                   detail::PersonRowReader reader(statement);
                   while (statement.step()) loaded.rows.push_back(reader.read(statement));
                 });
  std::vector<std::string> found;
  found.reserve(loaded.rows.size());
  for (const auto& row : loaded.rows) found.push_back(row.identifier);
  loaded.professions = detail::professions_by_person(connection, found);
  loaded.situations = detail::situations_by_person(connection, found);
  return loaded;
}

std::vector<Person> FamilyRepository::build_persons(LoadedPersons loaded) {
  auto build = [&loaded](std::size_t begin, std::size_t end, std::vector<Person>& persons) {
    persons.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      auto& row = loaded.rows[i];
      std::vector<std::string> professions;
      if (auto found = loaded.professions.find(row.identifier); found != loaded.professions.end()) {
        professions = std::move(found->second);
      }
      std::set<PersonSituation> situations;
      if (auto found = loaded.situations.find(row.identifier); found != loaded.situations.end()) {
        situations = std::move(found->second);
      }
      persons.push_back(detail::person_from_row(std::move(row), std::move(professions),
                                                std::move(situations)));
    }
  };
  // Thousands of records (a view's persons) are built on the shared pool's
  // threads; a handful is not worth it. Every row is its own (distinct
  // identifiers), so the tasks share nothing they write.
  constexpr std::size_t ROWS_PER_TASK = 2'000;
  const std::size_t count = loaded.rows.size();
  std::vector<Person> persons;
  if (count < 2 * ROWS_PER_TASK) {
    build(0, count, persons);
    return persons;
  }
  const std::size_t tasks = count / ROWS_PER_TASK;
  std::vector<std::vector<Person>> parts(tasks);
  {
    support::WorkerPool::Group group(support::WorkerPool::shared());
    for (std::size_t part = 0; part < tasks; ++part) {
      group.run([&, part] { build(part * count / tasks, (part + 1) * count / tasks, parts[part]); });
    }
    // The refusal of the first bad row in row order, as a single pass would give.
    group.wait();
  }
  persons.reserve(count);
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(persons));
  return persons;
}

std::vector<Person> FamilyRepository::get_persons_in_parallel(
    StateReaders& readers, const std::vector<std::string>& keys) {
  // The plain read takes the identifiers in slices of the parameter limit,
  // and SQLite returns each slice's rows in identifier order; here each
  // slice is sorted and cut into parts, one per reader at a time, so the
  // parts in order are the plain read's order.
  auto& connections = readers.connections;
  const std::size_t limit = detail::parameter_slice(*connections.front());
  std::vector<std::vector<std::string>> parts;
  for (std::size_t begin = 0; begin < keys.size(); begin += limit) {
    const std::size_t end = std::min(keys.size(), begin + limit);
    std::vector<std::string> slice(keys.begin() + static_cast<std::ptrdiff_t>(begin),
                                   keys.begin() + static_cast<std::ptrdiff_t>(end));
    std::sort(slice.begin(), slice.end());
    const std::size_t count = slice.size();
    const std::size_t cut = std::min(connections.size(), std::max<std::size_t>(count / 1'000, 1));
    for (std::size_t part = 0; part < cut; ++part) {
      parts.emplace_back(std::make_move_iterator(slice.begin() + static_cast<std::ptrdiff_t>(part * count / cut)),
                         std::make_move_iterator(slice.begin() + static_cast<std::ptrdiff_t>((part + 1) * count / cut)));
    }
  }
  // The stages of the plain read in the order in which they refuse: rows,
  // professions, situations, records.
  struct Part {
    int failed_stage = 4;
    std::exception_ptr error;
    std::vector<Person> persons;
  };
  std::vector<Part> results(parts.size());
  for (std::size_t first = 0; first < parts.size(); first += connections.size()) {
    support::WorkerPool::Group group(support::WorkerPool::shared());
    for (std::size_t p = first; p < std::min(parts.size(), first + connections.size()); ++p) {
      group.run([&, p, &connection = *connections[p - first]] {
        Part& result = results[p];
        int stage = 0;
        try {
          LoadedPersons loaded;
          for_each_slice(connection, parts[p], "SELECT * FROM persons WHERE identifier IN (", "",
                         [&](sqlite::Statement& statement) {
                           detail::PersonRowReader reader(statement);
                           while (statement.step()) loaded.rows.push_back(reader.read(statement));
                         });
          std::vector<std::string> found;
          found.reserve(loaded.rows.size());
          for (const auto& row : loaded.rows) found.push_back(row.identifier);
          stage = 1;
          loaded.professions = detail::professions_by_person(connection, found);
          stage = 2;
          loaded.situations = detail::situations_by_person(connection, found);
          stage = 3;
          result.persons = build_persons(std::move(loaded));
        } catch (...) {
          result.failed_stage = stage;
          result.error = std::current_exception();
        }
      });
    }
    group.wait();
  }
  readers.end();
  const Part* failed = nullptr;
  for (const auto& result : results) {
    if (result.error && (failed == nullptr || result.failed_stage < failed->failed_stage)) {
      failed = &result;
    }
  }
  if (failed != nullptr) std::rethrow_exception(failed->error);
  std::vector<Person> built;
  std::size_t count = 0;
  for (const auto& result : results) count += result.persons.size();
  built.reserve(count);
  for (auto& result : results) {
    std::move(result.persons.begin(), result.persons.end(), std::back_inserter(built));
  }
  return built;
}

std::vector<Person> FamilyRepository::get_persons(const std::vector<std::string>& identifiers) {
  if (identifiers.empty()) return {};
  std::vector<Person> built;
  bool read = false;
  {
    auto keys = distinct(identifiers);
    // Thousands of persons are read on several connections of one state.
    if (keys.size() >= PARALLEL_GET_PERSONS) {
      std::lock_guard guard(lock_);
      if (auto readers = readers_at_one_state(std::min(GET_PERSONS_READERS, keys.size() / 1'000))) {
        built = get_persons_in_parallel(readers, keys);
        read = true;
      }
    }
  }
  if (!read) {
    LoadedPersons loaded;
    {
      const ReadAccess access = read_access();
      detail::OneStateRead one_state(access.connection());
      loaded = load_persons_by_identifier(access.connection(), identifiers);
    }
    built = build_persons(std::move(loaded));
  }
  // Each person goes to its places in the list: moved to its last one,
  // copied to the others. Every place is found before anything is moved.
  std::unordered_map<std::string_view, std::size_t> by_identifier;
  by_identifier.reserve(built.size());
  for (std::size_t i = 0; i < built.size(); ++i) by_identifier.emplace(built[i].identifier, i);
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<std::size_t> places(identifiers.size(), NONE);
  std::vector<std::size_t> remaining(built.size(), 0);
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (auto found = by_identifier.find(identifiers[i]); found != by_identifier.end()) {
      places[i] = found->second;
      ++remaining[found->second];
    }
  }
  std::vector<Person> persons;
  persons.reserve(identifiers.size());
  for (std::size_t place : places) {
    if (place == NONE) continue;
    if (--remaining[place] == 0) {
      persons.push_back(std::move(built[place]));
    } else {
      persons.push_back(built[place]);
    }
  }
  return persons;
}

Person FamilyRepository::get_person(const std::string& identifier) {
  auto persons = get_persons({identifier});
  if (persons.empty()) throw support::NotFoundError(identifier);
  return std::move(persons.front());
}

namespace detail {

namespace {

// A distinct pair of names as stored, with its number of persons.
struct CountedPair {
  std::string first_name;
  std::string last_name;
  std::int64_t persons;
};

constexpr const char* COUNTED_PAIRS_SQL =
    "SELECT first_name, last_name, COUNT(*) FROM persons";
constexpr const char* COUNTED_PAIRS_GROUPS = " GROUP BY last_name, first_name";

void read_counted_pairs(sqlite::Statement& select, std::vector<CountedPair>& pairs) {
  while (select.step()) {
    pairs.push_back({select.text(0), select.text(1), select.integer(2)});
  }
}

SearchIndex index_of_pairs(std::vector<CountedPair> pairs);

}  // namespace

SearchIndex build_search_index(sqlite::Connection& connection) {
  std::vector<CountedPair> pairs;
  auto select = connection.prepare(std::string(COUNTED_PAIRS_SQL) + COUNTED_PAIRS_GROUPS);
  read_counted_pairs(select, pairs);
  return index_of_pairs(std::move(pairs));
}

SearchIndex build_search_index(const std::vector<sqlite::Connection*>& readers) {
  // The names index is read in ranges of last names, one per reader: a pair
  // of names falls in one range only. The bounds are the last names of
  // persons spread over the rowids.
  sqlite::Connection& first = *readers.front();
  std::vector<std::string> bounds;
  {
    auto limits = first.prepare("SELECT (SELECT min(rowid) FROM persons), (SELECT max(rowid) FROM persons)");
    limits.step();
    auto low = limits.optional_integer(0);
    auto high = limits.optional_integer(1);
    if (low && high) {
      auto at = first.prepare("SELECT last_name FROM persons WHERE rowid >= ? LIMIT 1");
      for (std::size_t i = 1; i < readers.size(); ++i) {
        at.bind(1, *low + static_cast<std::int64_t>(static_cast<std::uint64_t>(*high - *low) * i /
                                                     readers.size()));
        if (at.step()) bounds.push_back(at.text(0));
        at.reset();
      }
    }
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  const std::size_t ranges = bounds.size() + 1;
  std::vector<std::vector<CountedPair>> parts(ranges);
  {
    support::WorkerPool::Group group(support::WorkerPool::shared());
    for (std::size_t r = 0; r < ranges; ++r) {
      group.run([&, r, &connection = *readers[r]] {
        std::string sql = COUNTED_PAIRS_SQL;
        if (r > 0) sql += " WHERE last_name >= ?";
        if (r + 1 < ranges) sql += r > 0 ? " AND last_name < ?" : " WHERE last_name < ?";
        auto select = connection.prepare(sql + COUNTED_PAIRS_GROUPS);
        int parameter = 1;
        if (r > 0) select.bind(parameter++, bounds[r - 1]);
        if (r + 1 < ranges) select.bind(parameter, bounds[r]);
        read_counted_pairs(select, parts[r]);
      });
    }
    group.wait();
  }
  std::vector<CountedPair> pairs;
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(pairs));
  return index_of_pairs(std::move(pairs));
}

namespace {

SearchIndex index_of_pairs(std::vector<CountedPair> pairs) {
  // Trees repeat their names (family names above all): each distinct pair of
  // names is read once, with its number of persons, and each distinct text
  // folded and ranked once.
  struct Name {
    bool unknown;     // exactly "?"
    std::string key;  // the text as NOCASE compares it
  };
  std::vector<Name> names;
  SearchIndex index;
  std::unordered_map<std::string, std::uint32_t, support::StringHash, std::equal_to<>> numbers;
  auto number_of = [&](std::string_view text) {
    if (auto found = numbers.find(text); found != numbers.end()) return found->second;
    const auto number = static_cast<std::uint32_t>(names.size());
    numbers.emplace(std::string(text), number);
    names.push_back({text == models::UNKNOWN_NAME, support::ascii_lower(text)});
    // LIKE ignores the case of ASCII letters, which folding may leave as
    // capitals (a black-letter capital folds to a Latin capital).
    index.names.push_back(support::ascii_lower(text_folding::fold_text(text)));
    return number;
  };
  struct Counted {
    std::uint32_t first_name;
    std::uint32_t last_name;
    std::int64_t persons;
    SearchIndex::Pair pair;
  };
  std::vector<Counted> counted;
  counted.reserve(pairs.size());
  for (auto& pair : pairs) {
    const std::uint32_t first_name = number_of(pair.first_name);
    const std::uint32_t last_name = number_of(pair.last_name);
    counted.push_back({first_name, last_name, pair.persons,
                       {std::move(pair.first_name), std::move(pair.last_name), pair.persons}});
  }
  // NOCASE folds the 26 ASCII letters and compares the other bytes as they
  // are; equal keys share a rank.
  std::vector<std::uint32_t> by_key(names.size());
  for (std::uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(),
            [&](std::uint32_t a, std::uint32_t b) { return names[a].key < names[b].key; });
  std::vector<std::uint32_t> rank(names.size());
  for (std::size_t i = 0; i < by_key.size(); ++i) {
    bool same = i > 0 && names[by_key[i]].key == names[by_key[i - 1]].key;
    rank[by_key[i]] = same ? rank[by_key[i - 1]] : static_cast<std::uint32_t>(i);
  }
  // The order of a page: last name "?" last, the last name, first name "?"
  // last, the first name; the persons of equal keys then come by rowid.
  auto key = [&](const Counted& pair) {
    return std::make_tuple(names[pair.last_name].unknown, rank[pair.last_name],
                           names[pair.first_name].unknown, rank[pair.first_name]);
  };
  std::sort(counted.begin(), counted.end(),
            [&](const Counted& a, const Counted& b) { return key(a) < key(b); });
  index.pairs.reserve(counted.size());
  for (std::size_t i = 0; i < counted.size(); ++i) {
    if (i == 0 || key(counted[i]) != key(counted[i - 1])) {
      index.groups.push_back({counted[i].first_name, counted[i].last_name, 0, index.pairs.size()});
    }
    index.groups.back().persons += counted[i].persons;
    index.pairs.push_back(std::move(counted[i].pair));
  }
  return index;
}

}  // namespace

namespace {

// The order of the groups: last name "?" last, the last name as NOCASE
// compares it, first name "?" last, the first name likewise.
struct GroupKey {
  bool last_unknown;
  std::string last;
  bool first_unknown;
  std::string first;
  GroupKey(std::string_view first_name, std::string_view last_name)
      : last_unknown(last_name == models::UNKNOWN_NAME),
        last(support::ascii_lower(last_name)),
        first_unknown(first_name == models::UNKNOWN_NAME),
        first(support::ascii_lower(first_name)) {}
  auto tied() const { return std::tie(last_unknown, last, first_unknown, first); }
};

}  // namespace

bool apply_name_change(SearchIndex& index, std::string_view first_name, std::string_view last_name,
                       int persons) {
  const GroupKey key(first_name, last_name);
  auto group_key = [&index](const SearchIndex::Group& group) {
    const auto& pair = index.pairs[group.pairs_begin];
    return GroupKey(pair.first_name, pair.last_name);
  };
  auto found = std::lower_bound(index.groups.begin(), index.groups.end(), key,
                                [&](const SearchIndex::Group& group, const GroupKey& wanted) {
                                  return group_key(group).tied() < wanted.tied();
                                });
  const bool has_group = found != index.groups.end() && group_key(*found).tied() == key.tied();
  if (!has_group) {
    if (persons < 0) return false;
    // A new group, with its one pair, at its place in the order.
    const std::size_t pairs_at =
        found != index.groups.end() ? found->pairs_begin : index.pairs.size();
    const auto first_number = static_cast<std::uint32_t>(index.names.size());
    index.names.push_back(support::ascii_lower(text_folding::fold_text(first_name)));
    index.names.push_back(support::ascii_lower(text_folding::fold_text(last_name)));
    index.pairs.insert(index.pairs.begin() + static_cast<std::ptrdiff_t>(pairs_at),
                       SearchIndex::Pair{std::string(first_name), std::string(last_name), persons});
    found = index.groups.insert(found, {first_number, first_number + 1, persons, pairs_at});
    for (auto later = found + 1; later != index.groups.end(); ++later) ++later->pairs_begin;
    return true;
  }
  const std::size_t begin = found->pairs_begin;
  const std::size_t end =
      found + 1 != index.groups.end() ? (found + 1)->pairs_begin : index.pairs.size();
  std::size_t pair = begin;
  while (pair < end && (index.pairs[pair].first_name != first_name ||
                        index.pairs[pair].last_name != last_name)) {
    ++pair;
  }
  if (pair == end) {
    if (persons < 0) return false;
    // Another spelling of the group's names (ASCII case).
    index.pairs.insert(index.pairs.begin() + static_cast<std::ptrdiff_t>(end),
                       SearchIndex::Pair{std::string(first_name), std::string(last_name), persons});
    found->persons += persons;
    for (auto later = found + 1; later != index.groups.end(); ++later) ++later->pairs_begin;
    return true;
  }
  if (index.pairs[pair].persons + persons < 0) return false;
  index.pairs[pair].persons += persons;
  found->persons += persons;
  if (index.pairs[pair].persons > 0) return true;
  // A pair nobody bears any more goes, and its group with it when it was the last.
  index.pairs.erase(index.pairs.begin() + static_cast<std::ptrdiff_t>(pair));
  if (end - begin == 1) {
    found = index.groups.erase(found);
  } else {
    ++found;
  }
  for (auto later = found; later != index.groups.end(); ++later) --later->pairs_begin;
  return true;
}

// The rowids of a group's persons in rowid order, `count` of them after
// skipping `skip`.
void append_group_rowids(sqlite::Connection& connection, const SearchIndex& index,
                         std::size_t group, std::int64_t skip, std::int64_t count,
                         std::vector<std::int64_t>& rowids) {
  const std::size_t begin = index.groups[group].pairs_begin;
  const std::size_t end = group + 1 < index.groups.size() ? index.groups[group + 1].pairs_begin
                                                          : index.pairs.size();
  std::string conditions;
  for (std::size_t p = begin; p < end; ++p) {
    if (p > begin) conditions += " OR ";
    conditions += "(last_name = ? AND first_name = ?)";
  }
  const std::string sql =
      "SELECT rowid FROM persons WHERE " + conditions + " ORDER BY rowid LIMIT ? OFFSET ?";
  // One pair of names is the rule; names that differ only in the case of
  // ASCII letters are rare and vary.
  auto statement = end - begin == 1 ? connection.prepare(sql) : connection.prepare_uncached(sql);
  int parameter = 1;
  for (std::size_t p = begin; p < end; ++p) {
    statement.bind(parameter++, index.pairs[p].last_name);
    statement.bind(parameter++, index.pairs[p].first_name);
  }
  statement.bind(parameter, count);
  statement.bind(parameter + 1, skip);
  while (statement.step()) rowids.push_back(statement.integer(0));
}

}  // namespace detail

std::pair<std::vector<Person>, std::int64_t> FamilyRepository::search_persons(
    std::string_view query, std::int64_t limit, std::int64_t offset) {
  // Each word, folded as the names are; a word must lie within the first or
  // the last name, where any character (wildcards included) matches only itself.
  std::vector<std::string> words;
  for (const auto& word : support::split_whitespace(query)) {
    words.push_back(support::ascii_lower(text_folding::fold_text(word)));
  }

  LoadedPersons loaded;
  std::int64_t total = 0;
  {
    std::lock_guard guard(lock_);
    const ReadAccess access = read_access();
    sqlite::Connection& connection = access.connection();
    std::shared_ptr<const detail::SearchIndex> index;
    if (const Version* own = own_read_version()) {
      // A read snapshot takes the index of its own state, or makes one of
      // that state for this search only.
      if (search_index_ && search_index_version_ == *own) {
        index = search_index_;
      } else {
        index = std::make_shared<const detail::SearchIndex>(detail::build_search_index(connection));
      }
    } else {
      // The index of this state: kept up to date by this repository's own
      // writes, built again after another connection's commit. An index
      // built while the state moved serves this search only.
      const Version now = version();
      if (!search_index_ || search_index_version_ != now) {
        // After another connection's commit the changed rows are unknown:
        // the index is built again, on readers of one state when there are
        // some.
        auto readers = readers_at_one_state(SEARCH_INDEX_READERS);
        search_index_ =
            std::make_shared<detail::SearchIndex>(readers ? detail::build_search_index(readers.connections)
                                                          : detail::build_search_index(connection));
        readers.end();
        search_index_version_ = now;
        if (version() != now) search_index_version_.reset();
      }
      index = search_index_;
    }
    // Which distinct names hold each word.
    std::vector<std::vector<char>> holds(words.size(), std::vector<char>(index->names.size()));
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::size_t n = 0; n < index->names.size(); ++n) {
        holds[w][n] = index->names[n].find(words[w]) != std::string::npos;
      }
    }
    std::vector<std::int64_t> page;
    const std::int64_t first = std::max<std::int64_t>(offset, 0);
    // SQLite reads a negative limit as no limit at all.
    const std::int64_t last = limit < 0 ? INT64_MAX : first + std::min(limit, INT64_MAX - first);
    for (std::size_t g = 0; g < index->groups.size(); ++g) {
      const auto& group = index->groups[g];
      bool matches = true;
      for (const auto& names : holds) {
        if (!names[group.first_name] && !names[group.last_name]) {
          matches = false;
          break;
        }
      }
      if (!matches) continue;
      // The part of this group that falls within the page.
      const std::int64_t from = std::max(first, total);
      const std::int64_t to = std::min(last, total + group.persons);
      if (from < to) detail::append_group_rowids(connection, *index, g, from - total, to - from, page);
      total += group.persons;
    }
    loaded = load_persons_by_rowid(connection, page);
  }
  return {build_persons(std::move(loaded)), total};
}

FamilyRepository::LoadedPersons FamilyRepository::load_persons_by_rowid(
    sqlite::Connection& connection, const std::vector<std::int64_t>& rowids) {
  LoadedPersons loaded;
  if (rowids.empty()) return loaded;
  std::unordered_map<std::int64_t, detail::StoredPerson> by_rowid;
  const std::size_t slice = detail::parameter_slice(connection);
  for (std::size_t begin = 0; begin < rowids.size(); begin += slice) {
    std::size_t count = std::min(slice, rowids.size() - begin);
    auto statement = connection.prepare_uncached(
        "SELECT rowid AS search_rowid, * FROM persons WHERE rowid IN (" +
        detail::placeholders(count) + ")");
    for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i + 1), rowids[begin + i]);
    detail::PersonRowReader reader(statement);
    while (statement.step()) by_rowid.emplace(statement.integer(0), reader.read(statement));
  }
  // A row that another connection removed since the index was built is
  // simply missing from the page.
  for (std::int64_t rowid : rowids) {
    auto found = by_rowid.find(rowid);
    if (found != by_rowid.end()) loaded.rows.push_back(std::move(found->second));
  }
  std::vector<std::string> identifiers;
  identifiers.reserve(loaded.rows.size());
  for (const auto& row : loaded.rows) identifiers.push_back(row.identifier);
  loaded.professions = detail::professions_by_person(connection, identifiers);
  loaded.situations = detail::situations_by_person(connection, identifiers);
  return loaded;
}

// ---------------------------------------------------------------------------
// The search index after this repository's own writes

// The names of the persons rows that this connection writes, read as each
// row changes (old values of an update or deletion, new ones of an insert
// or update).
struct NameChangeHook {
  static void on_change(void* context, sqlite3* database, int operation, const char* schema,
                        const char* table, sqlite3_int64 old_rowid, sqlite3_int64 new_rowid) {
    auto& repository = *static_cast<FamilyRepository*>(context);
    if (std::string_view(schema) != "main") return;
    repository.note_row_change(database, operation, table, old_rowid, new_rowid);
    if (std::string_view(table) != "persons") return;
    if (repository.name_changes_unknown_) return;
    auto names = [&](bool old_values) -> std::optional<std::pair<std::string, std::string>> {
      sqlite3_value* first = nullptr;
      sqlite3_value* last = nullptr;
      auto read = old_values ? sqlite3_preupdate_old : sqlite3_preupdate_new;
      if (repository.first_name_column_ < 0 ||
          read(database, repository.first_name_column_, &first) != SQLITE_OK ||
          read(database, repository.last_name_column_, &last) != SQLITE_OK ||
          sqlite3_value_type(first) != SQLITE_TEXT || sqlite3_value_type(last) != SQLITE_TEXT) {
        return std::nullopt;
      }
      auto text = [](sqlite3_value* value) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return std::string(bytes != nullptr ? bytes : "",
                           static_cast<std::size_t>(sqlite3_value_bytes(value)));
      };
      return std::pair{text(first), text(last)};
    };
    constexpr std::size_t MOST_CHANGES = 4'096;
    try {
      std::optional<std::pair<std::string, std::string>> old_names;
      std::optional<std::pair<std::string, std::string>> new_names;
      if (operation == SQLITE_UPDATE || operation == SQLITE_DELETE) {
        old_names = names(true);
        if (!old_names) throw std::invalid_argument("names");
      }
      if (operation == SQLITE_UPDATE || operation == SQLITE_INSERT) {
        new_names = names(false);
        if (!new_names) throw std::invalid_argument("names");
      }
      // An update that keeps the names (a birth, a photo) changes nothing.
      if (old_names && new_names && *old_names == *new_names) return;
      if (old_names) {
        repository.name_changes_.push_back(
            {std::move(old_names->first), std::move(old_names->second), -1});
      }
      if (new_names) {
        repository.name_changes_.push_back(
            {std::move(new_names->first), std::move(new_names->second), 1});
      }
      // Beyond a few thousand rows (an import), building again is cheaper.
      if (repository.name_changes_.size() > MOST_CHANGES) throw std::length_error("changes");
    } catch (...) {
      repository.name_changes_unknown_ = true;
      repository.name_changes_.clear();
    }
  }
};

void FamilyRepository::watch_name_changes() {
  if (first_name_column_ >= 0) return;
  sqlite::Connection& connection = open_connection();
  watch_row_changes();
  auto columns = connection.prepare("SELECT cid, name FROM pragma_table_info('persons')");
  while (columns.step()) {
    if (columns.text_view(1) == "first_name") first_name_column_ = static_cast<int>(columns.integer(0));
    if (columns.text_view(1) == "last_name") last_name_column_ = static_cast<int>(columns.integer(0));
  }
  if (first_name_column_ < 0 || last_name_column_ < 0) {
    first_name_column_ = last_name_column_ = -1;
    return;
  }
  sqlite3_preupdate_hook(connection.handle(), &NameChangeHook::on_change, this);
}

void FamilyRepository::settle_search_index(bool committed) noexcept {
  const bool unknown = std::exchange(name_changes_unknown_, false);
  auto changes = std::exchange(name_changes_, {});
  try {
    if (!search_index_ || !search_index_version_) return;
    const std::int64_t data_version = version().second;
    // The index described the state in which the transaction began, and no
    // other connection committed since.
    if (*search_index_version_ != Version{write_count_, data_version}) {
      search_index_version_.reset();
      return;
    }
    if (committed) {
      if (unknown) {
        search_index_version_.reset();
        return;
      }
      for (const auto& change : changes) {
        if (!detail::apply_name_change(*search_index_, change.first_name, change.last_name,
                                       change.persons)) {
          search_index_version_.reset();
          return;
        }
      }
    } else if (open_connection().in_transaction()) {
      // Not rolled back: what the file holds is unknown.
      search_index_version_.reset();
      return;
    }
    search_index_version_ = Version{write_count_ + 1, data_version};
  } catch (...) {
    search_index_.reset();
    search_index_version_.reset();
  }
}

std::int64_t FamilyRepository::count_persons() {
  const ReadAccess access = read_access();
  auto statement = access.connection().prepare("SELECT COUNT(*) FROM persons");
  statement.step();
  return statement.integer(0);
}

std::int64_t FamilyRepository::count_rows(std::string_view table) {
  if (std::find(COUNTED_TABLES.begin(), COUNTED_TABLES.end(), table) == COUNTED_TABLES.end()) {
    throw support::ValueError(std::string(table));
  }
  const ReadAccess access = read_access();
  // Only the names of COUNTED_TABLES ever reach the text of the statement.
  auto statement = access.connection().prepare("SELECT COUNT(*) FROM " + std::string(table));
  statement.step();
  return statement.integer(0);
}

std::optional<std::string> FamilyRepository::last_modified() {
  const ReadAccess access = read_access();
  auto statement = access.connection().prepare("SELECT MAX(updated_at) FROM persons");
  statement.step();
  return statement.optional_text(0);
}

std::vector<std::pair<std::string, std::string>> FamilyRepository::recently_updated(
    std::int64_t limit) {
  std::vector<std::pair<std::string, std::string>> result;
  const std::shared_ptr<const RecentPersons> recent = recent_persons();
  // A negative limit asks for every person.
  if (limit >= 0 && (recent->every_person || limit <= static_cast<std::int64_t>(recent->rows.size()))) {
    const std::size_t count = std::min(recent->rows.size(), static_cast<std::size_t>(limit));
    for (std::size_t i = 0; i < count; ++i) result.emplace_back(recent->rows[i].identifier, recent->rows[i].updated_at);
    return result;
  }
  const ReadAccess access = read_access();
  auto statement = access.connection().prepare(
      "SELECT identifier, updated_at FROM persons ORDER BY updated_at DESC, rowid DESC LIMIT ?");
  statement.bind(1, limit);
  while (statement.step()) result.emplace_back(statement.text(0), statement.text(1));
  return result;
}

}  // namespace corvanthel::storage::repository
