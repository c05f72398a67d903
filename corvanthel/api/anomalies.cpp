#include "corvanthel/api/anomalies.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "corvanthel/api/completeness.hpp"
#include "corvanthel/api/review.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/local_date.hpp"
#include "corvanthel/support/ordered_map.hpp"
#include "corvanthel/support/text.hpp"

const std::vector<std::pair<corvanthel::domain::anomalies::Severity, std::string_view>>&
corvanthel::http::EnumNames<corvanthel::domain::anomalies::Severity>::values() {
  using corvanthel::domain::anomalies::Severity;
  static const std::vector<std::pair<Severity, std::string_view>> table = {
      {Severity::ERROR, "error"}, {Severity::WARNING, "warning"}, {Severity::DUPLICATE, "duplicate"}};
  return table;
}

namespace corvanthel::api::anomalies {

namespace models = domain::models;

namespace {

detail::DaySource day_source = &support::local_today;

// How the key of every probable duplicate begins.
constexpr std::string_view DUPLICATE_KEY_PREFIX = "probable_duplicate:";

// The names of the cached values this module reads besides the search.
constexpr std::string_view SPLIT_CACHE_NAME = "anomalies_marked";
constexpr std::string_view NAMES_CACHE_NAME = "anomaly_person_names";
// Beyond this many persons written, the names are listed again from nothing.
constexpr std::size_t MOST_RENAMED_PERSONS = 256;

using detail::Split;

// Each person's name as the report shows it ("first last", stripped), by
// identifier. The names are the value's own, so that it holds no list of
// persons alive and is brought up to date alone after a write of persons.
struct PersonNames {
  struct Entry {
    std::string identifier;
    std::string name;
  };
  // Sorted by identifier.
  std::vector<Entry> by_identifier;

  std::vector<Entry>::const_iterator lower_bound(std::string_view identifier) const {
    return std::lower_bound(
        by_identifier.begin(), by_identifier.end(), identifier,
        [](const Entry& entry, std::string_view wanted) { return entry.identifier < wanted; });
  }
  const std::string* find(std::string_view identifier) const {
    auto found = lower_bound(identifier);
    return found != by_identifier.end() && found->identifier == identifier ? &found->name : nullptr;
  }
};

std::string shown_name(const models::Person& person) {
  return support::strip(person.first_name + " " + person.last_name);
}

std::shared_ptr<const Split> split_of(FamilyRepository& repository) {
  return repository.cached(SPLIT_CACHE_NAME, [&repository] {
    // The marks first, then the search, as a report reads them.
    Split split;
    split.marked = repository.ignored_anomalies();
    const std::set<std::string>& marked = split.marked;
    split.search = detail::all_anomalies(repository);
    const detail::SearchResult& search = *split.search;
    const domain::anomalies::SearchedAnomalies& found = *search.anomalies;
    // Keys are made only where a mark could match them: a duplicate's when
    // some marked key is a duplicate's.
    const bool duplicates_marked =
        std::any_of(marked.begin(), marked.end(), [](const std::string& key) {
          return key.starts_with(DUPLICATE_KEY_PREFIX);
        });
    split.reported.reserve(found.record_count());
    for (std::uint32_t i = 0; i < found.record_count(); ++i) {
      const Severity severity = found.severity(i);
      const bool may_be_marked = !marked.empty() && (severity != Severity::DUPLICATE || duplicates_marked);
      if (may_be_marked && marked.contains(found.key(i))) {
        split.ignored.push_back(i);
        continue;
      }
      split.reported.push_back(i);
      switch (severity) {
        case Severity::ERROR: ++split.errors; break;
        case Severity::WARNING: ++split.warnings; break;
        case Severity::DUPLICATE: ++split.duplicates; break;
      }
    }
    // The duplicates that follow the records are never read one by one
    // here: each marked key of a duplicate is looked up among them.
    const domain::anomalies::DuplicateAnomalies& duplicates = found.duplicates();
    if (duplicates_marked && !duplicates.empty()) {
      for (const std::string& key : marked) {
        if (!key.starts_with(DUPLICATE_KEY_PREFIX)) continue;
        const std::string_view persons = std::string_view(key).substr(DUPLICATE_KEY_PREFIX.size());
        const std::size_t colon = persons.find(':');
        if (colon == std::string_view::npos || persons.find(':', colon + 1) != std::string_view::npos) continue;
        if (const auto entry = duplicates.find(persons.substr(0, colon), persons.substr(colon + 1))) {
          split.ignored_duplicates.push_back(*entry);
        }
      }
      std::sort(split.ignored_duplicates.begin(), split.ignored_duplicates.end(),
                [&duplicates](const auto& a, const auto& b) { return duplicates.before(a, b); });
    }
    split.duplicates += static_cast<std::int64_t>(duplicates.size() - split.ignored_duplicates.size());
    return split;
  });
}

std::shared_ptr<const PersonNames> person_names(FamilyRepository& repository) {
  return repository.cached(
      NAMES_CACHE_NAME,
      [&repository] {
        const auto persons = repository.shared_persons();
        std::vector<const models::Person*> sorted;
        sorted.reserve(persons->size());
        for (const models::Person& person : *persons) sorted.push_back(&person);
        // Stable: of two persons with one identifier, the first listed is found.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const models::Person* left, const models::Person* right) {
                           return left->identifier < right->identifier;
                         });
        PersonNames names;
        names.by_identifier.reserve(sorted.size());
        for (const models::Person* person : sorted)
          names.by_identifier.push_back({person->identifier, shown_name(*person)});
        return names;
      },
      // Only the persons whose rows changed have other names, or none, or
      // come in: each is put at its place or taken out.
      [&repository](std::shared_ptr<const PersonNames>& previous,
                    const storage::repository::StateChanges& changes) -> std::shared_ptr<const PersonNames> {
        const auto changed = changes.persons_in({"persons"});
        if (changed.empty()) return previous;
        if (changed.size() > MOST_RENAMED_PERSONS) return nullptr;
        std::vector<models::Person> fresh =
            repository.get_persons(std::vector<std::string>(changed.begin(), changed.end()));
        PersonNames names = FamilyRepository::take_cached(previous);
        std::vector<PersonNames::Entry>& entries = names.by_identifier;
        std::size_t next = 0;
        for (const std::string& identifier : changed) {
          // Both lists go by identifier: the fresh persons come in the order asked.
          const models::Person* person =
              next < fresh.size() && fresh[next].identifier == identifier ? &fresh[next++] : nullptr;
          auto place = entries.begin() + (names.lower_bound(identifier) - entries.cbegin());
          const bool listed = place != entries.end() && place->identifier == identifier;
          if (person == nullptr) {
            if (listed) entries.erase(place);
          } else if (listed) {
            place->name = shown_name(*person);
          } else {
            entries.insert(place, PersonNames::Entry{identifier, shown_name(*person)});
          }
        }
        return std::make_shared<PersonNames>(std::move(names));
      });
}

using domain::anomalies::DuplicateAnomalies;

// An anomaly list of the records at `positions` (the first `count` of
// them), then of the duplicates given, their records made now.
AnomalyList list_of(const Split& split, const std::vector<std::uint32_t>& positions, std::size_t count,
                    std::span<const DuplicateAnomalies::Entry> duplicates) {
  const domain::anomalies::SearchedAnomalies& found = *split.search->anomalies;
  auto records = std::make_shared<std::vector<std::shared_ptr<const Anomaly>>>();
  records->reserve(count + duplicates.size());
  for (std::size_t i = 0; i < count; ++i) records->push_back(found.anomaly(positions[i]));
  for (auto& anomaly : found.duplicates().anomalies(duplicates)) records->push_back(std::move(anomaly));
  std::vector<const Anomaly*> items;
  items.reserve(records->size());
  for (const auto& record : *records) items.push_back(record.get());
  return AnomalyList(std::move(records), std::move(items));
}

// The reported anomalies, at most `most` of them, in the search's order.
AnomalyList reported_of(const Split& split, std::size_t most) {
  const std::size_t records = std::min(split.reported.size(), most);
  std::vector<DuplicateAnomalies::Entry> duplicates;
  if (records < most) {
    split.search->anomalies->duplicates().visit([&](const DuplicateAnomalies::Entry& entry) {
      if (!split.is_ignored(entry)) duplicates.push_back(entry);
      return records + duplicates.size() < most;
    });
  }
  return list_of(split, split.reported, records, duplicates);
}

// The ignored anomalies, at most `most` of them, in the search's order.
AnomalyList ignored_of(const Split& split, std::size_t most) {
  const std::size_t records = std::min(split.ignored.size(), most);
  const std::size_t duplicates = std::min(split.ignored_duplicates.size(), most - records);
  return list_of(split, split.ignored, records, std::span(split.ignored_duplicates.data(), duplicates));
}

// The cached values that marks cannot change, kept across ignore and
// restore: the tree itself, what is derived from it alone (the name index of
// the search, the suggestions, the completeness reports, the review list),
// and, when made the same day, the search. The split by the marks is not.
std::vector<std::string_view> values_independent_of_marks(bool with_search) {
  static const std::string completeness_reports = std::string(completeness::detail::CACHE_PREFIX) + "*";
  static const std::string review_lists = std::string(review::detail::CACHE_PREFIX) + "*";
  std::vector<std::string_view> kept = {"persons",
                                        "graph",
                                        "events_by_person",
                                        NAMES_CACHE_NAME,
                                        FamilyRepository::SEARCH_INDEX_NAME,
                                        "suggestions:*",
                                        completeness_reports,
                                        review_lists};
  if (with_search) kept.push_back(ANOMALIES_CACHE_NAME);
  return kept;
}

AnomalyReport set_mark(const std::string& key, bool ignored, FamilyRepository& repository) {
  {
    auto snapshot = repository.hold_snapshot();
    const FamilyRepository::Version before = repository.state();
    // The result the cache holds for this state (computed now if it has
    // none: the answer needs it anyway). A search that fails does not keep
    // the mark from being written; the answer then fails as it would.
    std::shared_ptr<const detail::SearchResult> current;
    try {
      current = detail::all_anomalies(repository);
    } catch (...) {
      current = nullptr;
    }
    repository.set_anomaly_ignored(key, ignored);
    // A search of another day would not give the same result after the
    // write: that one is computed again.
    if (current) repository.carry_cached_over(before, values_independent_of_marks(current->day == day_source()));
  }
  return read_anomalies(repository);
}

}  // namespace

const http::Pattern& anomaly_key_pattern() {
  static const http::Pattern pattern{std::string(ANOMALY_KEY_REGEX), [](std::string_view text) {
                                       return domain::anomalies::matches_key_pattern(text);
                                     }};
  return pattern;
}

// ---------------------------------------------------------------------------
// Records

const http::Record<AnomalyPerson>& AnomalyPerson::record() {
  static const http::Record<AnomalyPerson> table{
      "AnomalyPerson", "A person involved in an anomaly.",
      {http::field("identifier", &AnomalyPerson::identifier),
       http::field("display_name", &AnomalyPerson::display_name)}};
  return table;
}

const http::Record<AnomalySchema>& AnomalySchema::record() {
  static const http::Record<AnomalySchema> table{
      "AnomalySchema",
      "Something impossible (\"error\") or unlikely (\"warning\") in the tree, or a probable "
      "duplicate (\"duplicate\").",
      {http::field("key", &AnomalySchema::key), http::field("code", &AnomalySchema::code),
       http::field("severity", &AnomalySchema::severity), http::field("message", &AnomalySchema::message),
       http::field("persons", &AnomalySchema::persons)}};
  return table;
}

const http::Record<AnomalyReport>& AnomalyReport::record() {
  static const http::Record<AnomalyReport> table{
      "AnomalyReport",
      "Anomalies of a tree, errors first; the lists are capped, the counts are not.\n\n"
      "``ignored_items`` are the anomalies that the user marked as correct; they are left out of "
      "``items`` and of the counts.",
      {http::field("errors", &AnomalyReport::errors), http::field("warnings", &AnomalyReport::warnings),
       http::field("duplicates", &AnomalyReport::duplicates), http::field("ignored", &AnomalyReport::ignored),
       http::field("items", &AnomalyReport::items), http::field("ignored_items", &AnomalyReport::ignored_items)}};
  return table;
}

const http::Record<AnomalyKey>& AnomalyKey::record() {
  static const http::Record<AnomalyKey> table{
      "AnomalyKey", "An anomaly to ignore or to report again.",
      {http::field("key", &AnomalyKey::key, {.pattern = &anomaly_key_pattern()})}};
  return table;
}

// ---------------------------------------------------------------------------
// Functions

namespace detail {

std::shared_ptr<const SearchResult> all_anomalies(FamilyRepository& repository) {
  // The search of the current inputs, from nothing or from the previous
  // state's search and the persons that this repository's writes touched.
  auto search = [&repository](const SearchResult* previous, const std::vector<std::string>* changed) {
    // Read in this order: persons, graph, events.
    const auto persons = repository.shared_persons();
    const auto graph = repository.shared_graph();
    const auto events = repository.shared_events_by_person();
    // The day of the computation, given explicitly so that it is known.
    auto result = std::make_shared<SearchResult>();
    static std::atomic<std::uint64_t> serials{0};
    result->serial = ++serials;
    result->day = day_source();
    if (previous != nullptr && changed != nullptr) {
      // The previous result keeps its own list; the search moves on.
      previous->kept->update(persons, graph, *events, *changed, result->day);
      result->kept = previous->kept;
    } else {
      result->kept = std::make_shared<domain::anomalies::AnomalySearch>(persons, graph, *events, result->day);
    }
    result->anomalies = result->kept->result();
    const auto& found = *result->anomalies;
    const std::vector<std::uint32_t>* fresh = previous != nullptr ? result->kept->fresh_positions() : nullptr;
    if (fresh != nullptr) {
      // The anomalies kept from the previous result come in its order: each
      // is found by walking that list once.
      const auto& earlier = *previous->anomalies;
      result->earlier_positions.reserve(found.record_count());
      std::size_t next_fresh = 0;
      std::size_t at = 0;
      for (std::size_t position = 0; position < found.record_count(); ++position) {
        if (next_fresh < fresh->size() && (*fresh)[next_fresh] == position) {
          ++next_fresh;
          result->earlier_positions.push_back(SearchResult::FRESH);
          continue;
        }
        while (at < earlier.record_count() && !found.same(position, earlier, at)) ++at;
        if (at == earlier.record_count()) {
          // Not the previous list's order.
          fresh = nullptr;
          break;
        }
        result->earlier_positions.push_back(static_cast<std::uint32_t>(at));
        ++at;
      }
      if (fresh != nullptr) result->earlier_serial = previous->serial;
    }
    if (fresh == nullptr) {
      result->earlier_positions.clear();
      result->earlier_positions.shrink_to_fit();
    }
    return std::shared_ptr<const SearchResult>(std::move(result));
  };
  return repository.cached(
      ANOMALIES_CACHE_NAME, [&search] { return search(nullptr, nullptr); },
      [&search](std::shared_ptr<const SearchResult>& previous,
                const storage::repository::StateChanges& changes) -> std::shared_ptr<const SearchResult> {
        if (!previous->kept) return nullptr;
        const auto touched = changes.persons_in(
            {"persons", "professions", "person_situations", "events", "parent_links", "unions"});
        const std::vector<std::string> changed(touched.begin(), touched.end());
        return search(previous.get(), &changed);
      });
}

std::shared_ptr<const std::set<std::string>> marked_keys(FamilyRepository& repository) {
  const std::shared_ptr<const Split> split = split_of(repository);
  return std::shared_ptr<const std::set<std::string>>(split, &split->marked);
}

std::shared_ptr<const Split> split_anomalies(FamilyRepository& repository) { return split_of(repository); }

bool Split::is_ignored(const domain::anomalies::DuplicateAnomalies::Entry& entry) const {
  if (ignored_duplicates.empty()) return false;
  const domain::anomalies::DuplicateAnomalies& duplicates = search->anomalies->duplicates();
  const auto before = [&duplicates](const auto& a, const auto& b) { return duplicates.before(a, b); };
  return std::binary_search(ignored_duplicates.begin(), ignored_duplicates.end(), entry, before);
}

void set_day_source(DaySource source) { day_source = source; }

std::vector<AnomalySchema> schemas(FamilyRepository& repository, const AnomalyList& anomalies) {
  const std::shared_ptr<const PersonNames> names = person_names(repository);
  std::vector<AnomalySchema> result;
  result.reserve(anomalies.size());
  for (const Anomaly& anomaly : anomalies) {
    AnomalySchema schema{.key = anomaly.key(), .code = anomaly.code(), .severity = anomaly.severity(),
                         .message = anomaly.message(), .persons = {}};
    schema.persons.reserve(anomaly.persons().size());
    for (const std::string& identifier : anomaly.persons()) {
      const std::string* found = names->find(identifier);
      schema.persons.push_back(AnomalyPerson{identifier, found != nullptr ? *found : std::string("?")});
    }
    result.push_back(std::move(schema));
  }
  return result;
}

}  // namespace detail

AnomalyList tree_anomalies(FamilyRepository& repository) {
  const std::shared_ptr<const Split> split = split_of(repository);
  return reported_of(*split, std::numeric_limits<std::size_t>::max());
}

AnomalyReport read_anomalies(FamilyRepository& repository) {
  const std::shared_ptr<const Split> split = split_of(repository);
  AnomalyReport report;
  report.errors = split->errors;
  report.warnings = split->warnings;
  report.duplicates = split->duplicates;
  report.ignored = static_cast<std::int64_t>(split->ignored.size() + split->ignored_duplicates.size());
  report.items = detail::schemas(repository, reported_of(*split, MAXIMUM_ANOMALIES));
  report.ignored_items = detail::schemas(repository, ignored_of(*split, MAXIMUM_ANOMALIES));
  return report;
}

AnomalyReport ignore_anomaly(const AnomalyKey& data, FamilyRepository& repository) {
  return set_mark(data.key, true, repository);
}

AnomalyReport restore_anomaly(const AnomalyKey& data, FamilyRepository& repository) {
  return set_mark(data.key, false, repository);
}

http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"anomalies"});
  result
      .add({.method = "GET",
            .path = "/anomalies",
            .name = "read_anomalies",
            .description =
                "Search the tree for impossible or unlikely dates and links, and for probable duplicates.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(read_anomalies(dependencies::repository(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true})})
      .answer<AnomalyReport>();
  result
      .add({.method = "POST",
            .path = "/anomalies/ignore",
            .name = "ignore_anomaly",
            .description =
                "Mark an anomaly as correct: it is no longer reported while the persons involved stay the same.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(
                      ignore_anomaly(context.body<AnomalyKey>(), dependencies::repository(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true})})
      .body<AnomalyKey>()
      .answer<AnomalyReport>();
  result
      .add({.method = "POST",
            .path = "/anomalies/restore",
            .name = "restore_anomaly",
            .description = "Report again an anomaly marked as correct.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(
                      restore_anomaly(context.body<AnomalyKey>(), dependencies::repository(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true})})
      .body<AnomalyKey>()
      .answer<AnomalyReport>();
  return result;
}

}  // namespace corvanthel::api::anomalies
