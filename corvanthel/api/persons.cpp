/*
 * Serves the person resource over HTTP: search, creation, reading, replacement and deletion, with
 * photos and attached documents. The route functions at the end unpack the request and call the
 * plain functions above them, which work on a repository and, where files are involved, a file
 * store. The full page is gathered by build_person_detail under one read snapshot, from the
 * person, the cached graph and one batch of relatives. Its anomalies come from an index by person,
 * cached with the repository's state and updated from the previous index when possible. File
 * removals are marked before the row changes and finished after it.
 */
#include "corvanthel/api/persons.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>

#include "corvanthel/api/anomalies.hpp"
#include "corvanthel/domain/anomalies.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/kinship.hpp"
#include "corvanthel/domain/kinship_labels.hpp"
#include "corvanthel/domain/orphanhood.hpp"
#include "corvanthel/http/static_files.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::api::persons {

namespace models = domain::models;
namespace kinship = domain::kinship;
namespace labels = domain::kinship_labels;
using domain::graph::FamilyGraph;
using models::ParentLink;
using models::Person;

// The table is built on the first call and lives until the program ends, so slot_label may hand
// out references into it. The empty slot stands for the record as a whole, which is why it has a
// label of its own.
const std::vector<std::pair<std::string, std::string>>& kept_slot_labels() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"", "Fiche"},
      {"NAME", "Nom"},
      {"BIRT", "Naissance"},
      {"DEAT", "Décès"},
      {"start", "Début de l'union"},
      {"end", "Fin de l'union"},
  };
  return table;
}

namespace {

// The slot's label in the table, or the slot itself.
const std::string& slot_label(const std::string& slot) {
  // A linear search, as the table has six rows.
  for (const auto& [known, label] : kept_slot_labels()) {
    if (known == slot) return label;
  }
  // This hands back the caller's own string, so the argument must outlive the reference that is
  // returned.
  return slot;
}

// Tells whether a kept text is shown: it must not be empty, and its slot must not begin with an
// underscore. The empty slot passes, and it is tested first because front() on an empty string is
// undefined. So "" and "NAME" are shown, "_NAME" is not.
bool kept_slot(const std::string& slot, const std::string& text) {
  return !text.empty() && (slot.empty() || slot.front() != '_');
}

// Takes the first blood relation in the order relationships_between gives them, and an empty
// string when the two share none. The workspace is the caller's, so that one can serve a whole
// list of siblings.
std::string sibling_label_in(kinship::Workspace& workspace, std::string_view identifier,
                             std::string_view sibling) {
  for (kinship::Relationship& relationship : kinship::relationships_between(workspace, identifier, sibling)) {
    if (relationship.category == kinship::RelationshipCategory::CONSANGUINITY) {
      // The label can be moved out because the list of relationships is a temporary that nobody
      // else reads.
      return std::move(relationship.label);
    }
  }
  return {};
}

// The word for the person at one end of a link: the parent (or caregiver) as
// seen from the child when `caregiver`, the child as seen from the parent
// otherwise; in the form for the graph's gender of that person.
std::string link_label(const FamilyGraph& graph, const ParentLink& link, bool caregiver) {
  // The person named is the other end of the link from the one whose page is built, and the gender
  // looked up is that person's, not that of the page's owner.
  const std::string& named = caregiver ? link.parent_identifier() : link.child_identifier();
  const models::Gender gender = graph.gender_of(named);
  if (models::is_filiation(link.kind())) {
    // The two ends of a filiation are one generation apart, hence the 1; the flag is true when the
    // person named is the child.
    return labels::direct_line_word(1, !caregiver).for_gender(gender);
  }
  // Links other than filiation take their word from the kind of care, the end that is named and
  // the gender.
  return labels::care_label(link.kind(), caregiver, gender);
}

using PersonsByIdentifier = std::unordered_map<std::string_view, const Person*>;

// The relatives' entries of links, in the order given; a relative that the
// store no longer holds is left out.
void add_link_entries(std::vector<schemas::RelativeEntry>& entries, const FamilyGraph& graph,
                      const std::vector<ParentLink>& links, bool caregiver,
                      const PersonsByIdentifier& relatives, std::string_view base_url) {
  for (const ParentLink& link : links) {
    const std::string& relative = caregiver ? link.parent_identifier() : link.child_identifier();
    auto found = relatives.find(relative);
    if (found == relatives.end()) continue;
    // The summary is built from the Person that the map points to, so the vector behind the map
    // must still be alive and unchanged here.
    entries.push_back(schemas::RelativeEntry{schemas::PersonSummary::from_domain(*found->second, base_url),
                                             link_label(graph, link, caregiver), link.kind(),
                                             link.provenance()});
  }
}

// Sorts small pairs of key and position rather than the entries themselves, so that each key is
// computed once and each entry is moved once into its place. Entries with equal keys keep the
// order they came in, thanks to the stable sort. For births in 1920, 1900 and 1910 the sorted
// positions are 1, 2, 0.
void sort_by_birth(std::vector<schemas::RelativeEntry>& entries) {
  std::vector<std::pair<detail::BirthSortKey, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(detail::birth_sort_key(entries[i].person), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  std::vector<schemas::RelativeEntry> sorted;
  sorted.reserve(entries.size());
  // Each position occurs once among the keys, so no entry is moved from twice.
  for (const auto& [key, position] : keys) sorted.push_back(std::move(entries[position]));
  entries = std::move(sorted);
}

// A template, so that it takes whatever range of links the graph's lists give. The links are
// copied, which lets the page join two lists in one vector of its own.
template <class Links>
void append_links(std::vector<ParentLink>& out, const Links& links) {
  for (const ParentLink& link : links) out.push_back(link);
}

// The cache entry of the records of the search (marked or not: the
// anomalies before its probable duplicates, which its list of them answers
// by person) by the persons they name, for the state the search belongs to.
constexpr std::string_view ANOMALIES_BY_PERSON = "anomalies_by_person";

// The lists of all the numbered persons lie end to end in one vector. With three persons who have
// 2, 0 and 1 anomalies, offsets is {0, 2, 2, 3} and entries holds three positions. The search is
// kept with the index because the positions mean nothing without it, and because the keys of
// `others` are views of identifiers that it gave.
struct AnomaliesByPerson {
  std::shared_ptr<const anomalies::detail::SearchResult> search;
  // Persons are numbered as by the graph of the same state, whose lineage
  // and person count are kept (not the graph itself, which a later state's
  // graph takes over when it only adds to it): each one's anomalies are
  // entries[offsets[n]] up to entries[offsets[n + 1]], their positions in the
  // search, in the search's order.
  std::uint64_t graph_lineage = 0;
  std::size_t graph_persons = 0;
  // A hash of the identifier of each person numbered, by number: a later
  // graph numbers them alike when it gives the same identifiers.
  std::vector<std::size_t> numbered;
  // One more element than there are numbered persons, so that the last person's list has an end
  // too.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> entries;
  // The persons that the graph does not number.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> others;

  // Whether `graph` is the index's own graph or one that only added to it.
  bool numbers_as(const FamilyGraph& graph) const {
    // A graph with more persons passes: those numbered after the index was made have no list in
    // offsets, and of() tests for that before it reads.
    return graph.lineage() == graph_lineage && graph.person_count() >= graph_persons;
  }
  // Whether `graph` numbers the persons of the index alike, whatever its
  // history (it may number more after them).
  bool numbers_alike(const FamilyGraph& graph) const {
    // With fewer persons, some numbers of the index would have no identifier to compare.
    if (graph.person_count() < graph_persons) return false;
    for (std::size_t n = 0; n < graph_persons; ++n) {
      const std::string_view identifier = graph.identifier_of(static_cast<domain::graph::PersonNumber>(n));
      // One differing hash is enough to refuse. The hashes are compared only within one run of the
      // program, which is as far as std::hash promises equal results.
      if (std::hash<std::string_view>{}(identifier) != numbered[n]) return false;
    }
    return true;
  }
  // Records what numbers_as and numbers_alike compare later. It must be given the graph whose
  // numbers are used to fill offsets and entries, which is why both builders call it with the same
  // graph they number by.
  void number_as(const FamilyGraph& graph) {
    graph_lineage = graph.lineage();
    graph_persons = graph.person_count();
    numbered.resize(graph_persons);
    for (std::size_t n = 0; n < graph_persons; ++n) {
      numbered[n] = std::hash<std::string_view>{}(graph.identifier_of(static_cast<domain::graph::PersonNumber>(n)));
    }
  }
  // `graph` numbers as the index does (numbers_as).
  std::span<const std::uint32_t> of(std::string_view identifier, const FamilyGraph& graph) const {
    // The span points into this index, so the caller has to hold the index while reading it.
    const domain::graph::PersonNumber number = graph.number_of(identifier);
    // The sum is compared with the size because offsets[number + 1] is read below. With three
    // persons offsets has 4 elements: number 2 passes (3 < 4), number 3 does not and is looked up
    // in `others`.
    if (number != domain::graph::NO_PERSON && number + 1 < offsets.size()) {
      return {entries.data() + offsets[number], entries.data() + offsets[number + 1]};
    }
    auto found = others.find(identifier);
    // An empty span means that no anomaly of the index names the person.
    if (found == others.end()) return {};
    return found->second;
  }
};

// Whether the anomaly at `position` names its i-th person before too (an
// anomaly naming a person twice counts once for that person).
bool names_earlier(const domain::anomalies::SearchedAnomalies& found, std::size_t position, std::size_t i) {
  // For persons A, B, A the third naming (i = 2) matches the first (j = 0) and is skipped by the
  // callers. With i = 0 the loop does not run, so the first person named counts.
  for (std::size_t j = 0; j < i; ++j) {
    if (found.person(position, j) == found.person(position, i)) return true;
  }
  return false;
}

// Builds the index from nothing in two passes: the first counts each person's anomalies and notes
// the pairs, the second places them. With three persons and the pairs (2, 0), (0, 0), (0, 1) of
// number and position, sizes starts {2, 0, 1}, offsets becomes {0, 2, 2, 3} and entries {0, 1, 0}.
// Positions are met in ascending order, so each list follows the search's order without a sort.
AnomaliesByPerson index_anomalies(const std::shared_ptr<const FamilyGraph>& graph,
                                  std::shared_ptr<const anomalies::detail::SearchResult> search) {
  AnomaliesByPerson index;
  index.number_as(*graph);
  index.search = std::move(search);
  // Each anomaly's distinct persons by number (an anomaly naming a person
  // twice counts once for that person), counted, then placed.
  const std::size_t count = graph->person_count();
  std::vector<std::uint32_t> sizes(count + 1, 0);
  std::vector<std::pair<domain::graph::PersonNumber, std::uint32_t>> named_by_number;
  // Read through the index, since the parameter `search` has just been moved from.
  const auto& found = *index.search->anomalies;
  for (std::size_t position = 0; position < found.record_count(); ++position) {
    const std::size_t named = found.person_count(position);
    for (std::size_t i = 0; i < named; ++i) {
      const std::string_view identifier = found.person(position, i);
      if (names_earlier(found, position, i)) continue;
      const domain::graph::PersonNumber number = graph->number_of(identifier);
      // A person without a number that fits the arrays goes to the map instead; indexing `sizes`
      // with such a number would run past its end.
      if (number == domain::graph::NO_PERSON || number >= count) {
        index.others[identifier].push_back(static_cast<std::uint32_t>(position));
        continue;
      }
      ++sizes[number];
      named_by_number.emplace_back(number, static_cast<std::uint32_t>(position));
    }
  }
  index.offsets.assign(count + 1, 0);
  // A running sum: each person's list begins where the one before it ends.
  for (std::size_t n = 0; n < count; ++n) index.offsets[n + 1] = index.offsets[n] + sizes[n];
  index.entries.resize(named_by_number.size());
  // The place of the next write for each person, which begins at the start of that person's list.
  // The last offset is left out because it is only an end.
  std::vector<std::uint32_t> next(index.offsets.begin(), index.offsets.end() - 1);
  for (const auto& [number, position] : named_by_number) index.entries[next[number]++] = position;
  return index;
}

// The index of the next state from the previous one, when the search was
// brought up to date from the previous index's search and the graph still
// numbers its persons alike: the kept anomalies' entries move to their new
// positions, the fresh anomalies' entries are merged in. Exactly what
// index_anomalies gives; nullptr when it cannot.
std::shared_ptr<const AnomaliesByPerson> updated_index(const std::shared_ptr<const FamilyGraph>& graph,
                                                       const std::shared_ptr<const anomalies::detail::SearchResult>& search,
                                                       const AnomaliesByPerson& previous) {
  using anomalies::detail::SearchResult;
  // earlier_positions refers to places in one particular earlier search, recognised by its serial.
  // Against another search the places would point at unrelated anomalies. A zero serial is refused
  // as well, so that it never counts as a match.
  if (search->earlier_serial == 0 || search->earlier_serial != previous.search->serial) return nullptr;
  // The earlier lists are taken over by number, so each number must still stand for the same
  // person. The identifiers are compared and not the lineage, so a graph that was built anew can
  // pass.
  if (!previous.numbers_alike(*graph)) return nullptr;
  const auto& found = *search->anomalies;
  // `moved` turns an earlier position into the new one. An element that still holds FRESH after
  // the loop below belongs to an anomaly that the new search no longer has.
  const std::size_t earlier_count = previous.search->anomalies->record_count();
  std::vector<std::uint32_t> moved(earlier_count, SearchResult::FRESH);
  // The fresh anomalies' distinct persons, by number.
  std::vector<std::pair<domain::graph::PersonNumber, std::uint32_t>> fresh;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> fresh_others;
  const std::size_t count = graph->person_count();
  for (std::size_t position = 0; position < found.record_count(); ++position) {
    // With three earlier records and earlier_positions {1, FRESH, 2}, `moved` becomes {FRESH, 0,
    // 2}: record 1 is now first, record 2 stays in place, record 0 is gone, and the record at new
    // position 1 is fresh.
    const std::uint32_t earlier = search->earlier_positions[position];
    if (earlier != SearchResult::FRESH) {
      moved[earlier] = static_cast<std::uint32_t>(position);
      // The persons of a kept anomaly are not looked up again, as the previous index already lists
      // it under them; this is where the update saves work.
      continue;
    }
    const std::size_t named = found.person_count(position);
    for (std::size_t i = 0; i < named; ++i) {
      const std::string_view identifier = found.person(position, i);
      if (names_earlier(found, position, i)) continue;
      const domain::graph::PersonNumber number = graph->number_of(identifier);
      if (number == domain::graph::NO_PERSON || number >= count) {
        fresh_others[identifier].push_back(static_cast<std::uint32_t>(position));
      } else {
        fresh.emplace_back(number, static_cast<std::uint32_t>(position));
      }
    }
  }
  // Pairs compare by number, then by position. The loop over persons below needs each person's
  // fresh anomalies in one run, and merge_into needs that run in ascending order.
  std::sort(fresh.begin(), fresh.end());
  // Each list: the earlier entries at their new places, the fresh ones
  // merged in by position.
  auto merge_into = [&moved](std::span<const std::uint32_t> earlier, auto fresh_begin, auto fresh_end, auto position_of,
                             std::vector<std::uint32_t>& out) {
    for (const std::uint32_t old : earlier) {
      const std::uint32_t now = moved[old];
      // The anomaly is gone from the new search, so its entry is dropped.
      if (now == SearchResult::FRESH) continue;
      while (fresh_begin != fresh_end && position_of(*fresh_begin) < now) out.push_back(position_of(*fresh_begin++));
      out.push_back(now);
    }
    while (fresh_begin != fresh_end) out.push_back(position_of(*fresh_begin++));
  };
  auto index = std::make_shared<AnomaliesByPerson>();
  index->number_as(*graph);
  index->search = search;
  index->offsets.assign(count + 1, 0);
  index->entries.reserve(previous.entries.size() + fresh.size());
  // An offsets vector without elements would make the subtraction wrap around to a huge number,
  // hence the test.
  const std::size_t earlier_persons = previous.offsets.empty() ? 0 : previous.offsets.size() - 1;
  auto next_fresh = fresh.begin();
  const auto second = [](const auto& entry) { return entry.second; };
  // Persons are taken in number order while next_fresh walks once through the sorted fresh pairs,
  // so the whole pass is linear in persons and entries. Entries are appended to one vector, which
  // keeps the lists end to end.
  for (std::size_t n = 0; n < count; ++n) {
    auto fresh_end = next_fresh;
    while (fresh_end != fresh.end() && fresh_end->first == n) ++fresh_end;
    std::span<const std::uint32_t> earlier;
    // A person numbered since the previous index has no earlier list, only fresh entries if any.
    if (n < earlier_persons) {
      earlier = {previous.entries.data() + previous.offsets[n], previous.entries.data() + previous.offsets[n + 1]};
    }
    merge_into(earlier, next_fresh, fresh_end, second, index->entries);
    // merge_into advanced a copy, so the start of the next person's run is set here.
    next_fresh = fresh_end;
    // Written for each person, even one without entries, so that an empty list has equal start and
    // end.
    index->offsets[n + 1] = static_cast<std::uint32_t>(index->entries.size());
  }
  // The persons that the graph does not number: their identifiers are
  // taken from an anomaly of the new search that names them.
  auto identity = [](std::uint32_t position) { return position; };
  // Files a list under an identifier in the new index. The key is taken from the new search, which
  // this index holds, and not from the argument, which may be a view into the previous search and
  // would dangle once that one is released. Any anomaly of the list names the person, so the first
  // is enough to find the text.
  auto keep_other = [&](std::string_view identifier, std::vector<std::uint32_t>&& list) {
    // No anomaly names the person any more, so the person gets no entry.
    if (list.empty()) return;
    for (std::size_t i = 0; i < found.person_count(list.front()); ++i) {
      const std::string_view named = found.person(list.front(), i);
      if (named == identifier) {
        index->others.emplace(named, std::move(list));
        return;
      }
    }
  };
  for (const auto& [identifier, list] : previous.others) {
    // A person who had no number now has one, and the earlier entries would belong in the numbered
    // lists. That case is left to a full build.
    if (graph->number_of(identifier) != domain::graph::NO_PERSON) return nullptr;
    std::vector<std::uint32_t> merged;
    // An empty list to refer to when the person has no fresh anomaly, so that the merge needs no
    // second form.
    std::vector<std::uint32_t> none;
    const auto fresh_list = fresh_others.find(identifier);
    const std::vector<std::uint32_t>& own_fresh = fresh_list != fresh_others.end() ? fresh_list->second : none;
    merge_into(list, own_fresh.begin(), own_fresh.end(), identity, merged);
    keep_other(identifier, std::move(merged));
    // Erased only after the merge, because own_fresh refers to the list inside the map. What
    // remains afterwards are the persons that the previous index did not have in its map.
    if (fresh_list != fresh_others.end()) fresh_others.erase(fresh_list);
  }
  for (auto& [identifier, list] : fresh_others) keep_other(identifier, std::move(list));
  return index;
}

// The unmarked anomalies that name the person, in the search's order: the
// person's entries of the index less those whose key is marked, exactly as
// tree_anomalies leaves them out. The index spares the page a look at every
// anomaly of the tree. The page asks for one search, that of the split by
// the marks, and derives the index from it (the graph given is the page's):
// at a state whose values are not kept (an older read snapshot) the search
// thus runs once, not once for each value.
std::vector<schemas::PersonAnomaly> anomalies_of(FamilyRepository& repository, const std::string& identifier,
                                                 const std::shared_ptr<const FamilyGraph>& graph) {
  std::vector<schemas::PersonAnomaly> result;
  // Read before the split is asked for, so that a state which moves in the meantime shows as a
  // difference in inputs().
  const FamilyRepository::Version version = repository.state();
  const std::shared_ptr<const anomalies::detail::Split> split = anomalies::detail::split_anomalies(repository);
  // The split's search and the page's graph are those of the state the index
  // is cached for only while that state is the one they were read at; a
  // state that moved since takes its own.
  const auto inputs = [&] {
    if (repository.state() == version) return std::make_pair(graph, split->search);
    return std::make_pair(repository.shared_graph(), anomalies::detail::all_anomalies(repository));
  };
  // The first function builds the index from nothing, the second tries to derive it from the one
  // cached before. Both take their graph and search through inputs(), so that an index is made
  // from a matching pair.
  const auto index = repository.cached(
      ANOMALIES_BY_PERSON,
      [&] {
        const auto [own_graph, search] = inputs();
        return index_anomalies(own_graph, search);
      },
      [&](std::shared_ptr<const AnomaliesByPerson>& previous, const storage::repository::StateChanges&) {
        const auto [own_graph, search] = inputs();
        return updated_index(own_graph, search, *previous);
      });
  const anomalies::detail::SearchResult& search = *split->search;
  // The searches are compared as pointers, since a position is only valid in the very search it
  // was made for, even when another holds the same anomalies. The graph is tested too, because
  // of() looks the person up by number.
  if (index->search != split->search || !index->numbers_as(*graph)) {
    // The index was made from another search or graph than the page's (a
    // state that moved while one of them was computed): every record is
    // looked at.
    const domain::anomalies::SearchedAnomalies& found = *search.anomalies;
    // Walks the positions the split reports, so the marks need no test here, unlike in the branch
    // below.
    for (const std::uint32_t position : split->reported) {
      bool names = false;
      // Stops at the first match, so an anomaly that names the person twice gives one entry, as it
      // does in the index.
      for (std::size_t i = 0; i < found.person_count(position) && !names; ++i) {
        names = found.person(position, i) == identifier;
      }
      if (names) result.push_back(detail::person_anomaly(repository, *found.anomaly(position), identifier));
    }
  } else {
    const std::span<const std::uint32_t> own = index->of(identifier, *graph);
    const std::set<std::string>& marked = split->marked;
    for (const std::uint32_t position : own) {
      // Without marks the key of the anomaly is not even asked for.
      if (!marked.empty() && marked.contains(search.key(position))) continue;
      result.push_back(detail::person_anomaly(repository, *search.anomalies->anomaly(position), identifier));
    }
  }
  // The probable duplicates, which come after every record, read from the
  // search's list of them.
  const domain::anomalies::DuplicateAnomalies& duplicates = search.anomalies->duplicates();
  // Added after either branch, since neither the index nor the walk over the records covers them.
  std::vector<domain::anomalies::DuplicateAnomalies::Entry> own_duplicates = duplicates.of(identifier);
  // The ignored ones are dropped while they are still plain entries, so that only those shown are
  // turned into anomalies on the next line.
  std::erase_if(own_duplicates, [&split](const auto& entry) { return split->is_ignored(entry); });
  for (const auto& anomaly : duplicates.anomalies(own_duplicates)) {
    result.push_back(detail::person_anomaly(repository, *anomaly, identifier));
  }
  return result;
}

}  // namespace

namespace detail {

// Makes a workspace for this single question. The page of a person shares one among all the
// siblings instead.
std::string sibling_label(const FamilyGraph& graph, std::string_view identifier, std::string_view sibling) {
  kinship::Workspace workspace(graph);
  return sibling_label_in(workspace, identifier, sibling);
}

// Turns a domain anomaly into the form shown on one person's page. For a probable duplicate it
// also names the other person, so that the page can refer to them; the other severities leave that
// field empty.
schemas::PersonAnomaly person_anomaly(FamilyRepository& repository, const domain::anomalies::Anomaly& anomaly,
                                      std::string_view identifier) {
  std::optional<schemas::PersonReference> other;
  if (anomaly.severity() == domain::anomalies::Severity::DUPLICATE) {
    const auto& named = anomaly.persons();
    // Takes the first person named who is not the page's own. When there is none, `other` stays
    // empty.
    auto found = std::find_if(named.begin(), named.end(),
                              [&](const std::string& person) { return person != identifier; });
    if (found != named.end()) {
      const Person person = repository.get_person(*found);
      // Stripped because the joining space stays at one end when a name is empty: "Anne" and ""
      // give "Anne", not "Anne ".
      other = schemas::PersonReference{person.identifier,
                                       support::strip(person.first_name + " " + person.last_name)};
    }
  }
  return schemas::PersonAnomaly{anomaly.key(), anomaly.code(), std::string(domain::anomalies::to_value(anomaly.severity())),
                                anomaly.message(), std::move(other)};
}

// Gives the year, month, day and display name by which relatives are ordered. An undated birth
// gets the year 10000, which places it after any four-digit year. A missing month or day counts as
// 0, so "1900" comes before "March 1900". The name settles equal dates.
BirthSortKey birth_sort_key(const schemas::PersonSummary& person) {
  const std::optional<schemas::PartialDateSchema>& date = person.birth.date;
  if (!date) return {10000, 0, 0, person.display_name};
  return {static_cast<int>(date->year), static_cast<int>(date->month.value_or(0)),
          static_cast<int>(date->day.value_or(0)), person.display_name};
}

}  // namespace detail

// Lists the GEDCOM text kept with a person: first the person's own slots, then the events, then
// the unions, each in the order given. Each text gets a label in French for the page.
std::vector<schemas::KeptGedcom> kept_gedcom(const Person& person, const std::vector<models::PersonEvent>& events,
                                             const std::vector<models::Union>& unions) {
  std::vector<schemas::KeptGedcom> result;
  for (const auto& [slot, text] : person.gedcom_extra) {
    if (kept_slot(slot, text)) result.push_back({slot_label(slot), text});
  }
  for (const models::PersonEvent& event : events) {
    // Both an absent text and an empty one are skipped.
    if (!event.gedcom_extra() || event.gedcom_extra()->empty()) continue;
    std::string label = "Événement : ";
    // An event without a title, or with an empty one, is named by its kind.
    if (event.title() && !event.title()->empty()) {
      label += *event.title();
    } else {
      label += models::to_value(event.kind());
    }
    result.push_back({std::move(label), *event.gedcom_extra()});
  }
  for (const models::Union& union_record : unions) {
    for (const auto& [slot, text] : union_record.gedcom_extra()) {
      if (!kept_slot(slot, text)) continue;
      std::string label = "Union : ";
      // The empty slot is named here and not through the table, whose word for it, "Fiche", is the
      // one used for a person. Other labels follow a colon and are put in lower case: "start"
      // gives "Union : début de l'union".
      label += slot.empty() ? std::string("famille") : support::to_lower(slot_label(slot));
      result.push_back({std::move(label), text});
    }
  }
  return result;
}

schemas::PersonDetail build_person_detail(FamilyRepository& repository, const std::string& identifier,
                                          std::string_view base_url) {
  // Held until the function returns, so that the person, the graph, the relatives, the documents
  // and the anomalies are all read from one state of the repository.
  const auto snapshot = repository.read_snapshot({anomalies::ANOMALIES_CACHE_NAME});

  // 1. The reads: the person, the cached graph, the relatives in one batch,
  // the events; the documents and the anomalies follow below.
  const Person person = repository.get_person(identifier);
  // The pointer keeps the graph alive for the whole function, as `graph` is only a reference into
  // it.
  const std::shared_ptr<const FamilyGraph> shared = repository.shared_graph();
  const FamilyGraph& graph = *shared;

  std::vector<ParentLink> parent_links;
  // Parents and caregivers share one list, parents first. The kind of each link tells them apart
  // afterwards, as in the orphanhood step.
  append_links(parent_links, graph.parent_links().list(identifier));
  append_links(parent_links, graph.care_links().list(identifier));
  std::vector<ParentLink> child_links;
  // The same from the other side: children first, then the persons cared for.
  append_links(child_links, graph.child_links().list(identifier));
  append_links(child_links, graph.caregiver_links().list(identifier));
  const std::vector<models::Union> unions = graph.unions_of(identifier);
  const std::vector<std::string> siblings = graph.siblings_of(identifier);

  // A set, so that somebody who is related in two ways, say a caregiver who is also a sibling, is
  // asked for once.
  std::set<std::string> relative_identifiers;
  for (const ParentLink& link : parent_links) relative_identifiers.insert(link.parent_identifier());
  for (const ParentLink& link : child_links) relative_identifiers.insert(link.child_identifier());
  for (const models::Union& union_record : unions) {
    relative_identifiers.insert(union_record.other_partner(identifier));
  }
  relative_identifiers.insert(siblings.begin(), siblings.end());
  // One batch read replaces a read for each relative. A relative who does not come back from it is
  // left out of each list below.
  const std::vector<Person> read = repository.get_persons(
      std::vector<std::string>(relative_identifiers.begin(), relative_identifiers.end()));
  PersonsByIdentifier relatives;
  relatives.reserve(read.size());
  // Keys and values point into `read`, which must not change or go away while the map is in use;
  // it is const and declared before the map for the same scope.
  for (const Person& relative : read) relatives.emplace(relative.identifier, &relative);

  const std::vector<models::PersonEvent> events = repository.list_events(identifier);

  schemas::PersonDetail detail;
  detail.person = schemas::PersonSummary::from_domain(person, base_url);

  // 5. Orphanhood, over the filiation parents only.
  std::vector<Person> filiation_parents;
  for (const ParentLink& link : parent_links) {
    // Caregivers do not count: losing one does not make the person an orphan here.
    if (!models::is_filiation(link.kind())) continue;
    if (auto found = relatives.find(link.parent_identifier()); found != relatives.end()) {
      filiation_parents.push_back(*found->second);
    }
  }
  for (const domain::orphanhood::Orphanhood& loss :
       domain::orphanhood::compute_orphanhood(person, filiation_parents)) {
    // The link is needed for its kind, which chooses the word for the lost parent. The parents
    // passed to the computation were all drawn from parent_links, and the dereference below relies
    // on the loss naming one of them.
    auto link = std::find_if(parent_links.begin(), parent_links.end(), [&](const ParentLink& candidate) {
      return candidate.parent_identifier() == loss.parent.identifier;
    });
    detail.orphanhood.push_back(
        schemas::OrphanhoodSchema::from_domain(loss, link_label(graph, *link, true), base_url));
  }

  // 2, 3. Parents in the graph's order; children sorted by birth.
  add_link_entries(detail.parents, graph, parent_links, true, relatives, base_url);
  // With the flag false the entries name the child end of each link. Only this list is sorted
  // afterwards; the parents keep the graph's order.
  add_link_entries(detail.children, graph, child_links, false, relatives, base_url);
  sort_by_birth(detail.children);

  // 6. Siblings, each named by the closest blood relation.
  kinship::Workspace workspace(graph);
  // A sibling has no single link to the person, so the label comes from a search of relationships,
  // and the link's kind and provenance stay empty. The one workspace serves the whole loop.
  for (const std::string& sibling : siblings) {
    auto found = relatives.find(sibling);
    if (found == relatives.end()) continue;
    detail.siblings.push_back(schemas::RelativeEntry{schemas::PersonSummary::from_domain(*found->second, base_url),
                                                     sibling_label_in(workspace, identifier, sibling),
                                                     std::nullopt, std::nullopt});
  }
  sort_by_birth(detail.siblings);

  // 7. Unions in the graph's order.
  for (const models::Union& union_record : unions) {
    // A union is stored once for both partners, so the other one is asked for relative to the
    // page's person.
    const std::string& partner = union_record.other_partner(identifier);
    auto found = relatives.find(partner);
    if (found == relatives.end()) continue;
    // The partner's word depends on the kind of union, on whether it has ended and on the
    // partner's gender.
    detail.unions.push_back(schemas::UnionEntry{
        schemas::UnionSchema::from_domain(union_record),
        schemas::PersonSummary::from_domain(*found->second, base_url),
        labels::partner_label(union_record.kind(), union_record.is_ended(), graph.gender_of(partner))});
  }

  // 9. Events and documents in the repository's order.
  detail.events.reserve(events.size());
  for (const models::PersonEvent& event : events) detail.events.push_back(schemas::EventSchema::from_domain(event));
  for (const models::Document& document : repository.list_documents(identifier)) {
    detail.documents.push_back(schemas::DocumentSchema::from_domain(document, base_url));
  }

  // 10. Kept GEDCOM lines; 8. the anomalies that name the person.
  detail.kept_gedcom = kept_gedcom(person, events, unions);
  // Passes the same graph that the rest of the page was built from, so that the index can be
  // checked against it.
  detail.anomalies = anomalies_of(repository, identifier, shared);
  return detail;
}

// Runs reads that the page depends on and throws their results away; only an exception from them
// matters. The writers hand it to answer_after_write along with the write, so that a page which
// cannot be read is noticed by more than the final answer. Without an identifier, as at a
// creation, the person's own reads are left out.
void require_readable_page(FamilyRepository& repository, const std::optional<std::string>& identifier) {
  const auto snapshot = repository.read_snapshot({anomalies::ANOMALIES_CACHE_NAME});
  if (identifier) repository.get_person(*identifier);
  // The empty identifier serves when there is no person yet: the search of anomalies and its index
  // are still computed, which is the part being tried.
  anomalies_of(repository, identifier.value_or(std::string()), repository.shared_graph());
  if (identifier) repository.list_documents(*identifier);
}

// Builds the record to store from what the client sent. The photo is not part of that input: a
// creation passes none, and an update passes the name already stored, without which a replacement
// of the data would lose the photo.
Person person_from_input(const schemas::PersonInput& data, const std::string& identifier,
                         const std::optional<std::string>& photo_file_name) {
  models::LifeEvent birth = data.birth.to_domain();
  models::LifeEvent death = data.death.to_domain();
  std::vector<models::SituationValue> situations;
  {
    // Passing through a set removes repeated situations and puts the rest in the order of the
    // enumeration, so the order sent by the client has no effect on what is stored.
    const std::set<models::PersonSituation> members(data.situations.begin(), data.situations.end());
    situations.assign(members.begin(), members.end());
  }
  std::optional<models::BirthFromAge> birth_from_age;
  if (data.birth_from_age) birth_from_age = data.birth_from_age->to_domain();
  std::optional<std::string> source;
  // A source made only of blanks is stored as none, and surrounding blanks are removed: "  " gives
  // no source, " registre " gives "registre".
  if (data.source) {
    std::string trimmed = support::strip(*data.source);
    if (!trimmed.empty()) source = std::move(trimmed);
  }
  return Person(models::PersonFields{.first_name = data.first_name,
                                     .last_name = data.last_name,
                                     .identifier = identifier,
                                     .gender = data.gender,
                                     .vital_status = data.vital_status,
                                     .birth = std::move(birth),
                                     .death = std::move(death),
                                     .professions = data.professions,
                                     .photo_file_name = photo_file_name,
                                     .situations = std::move(situations),
                                     .birth_from_age = std::move(birth_from_age),
                                     .source = std::move(source)});
}

schemas::PersonDetail read_person(const std::string& identifier, FamilyRepository& repository,
                                  std::string_view base_url) {
  return build_person_detail(repository, identifier, base_url);
}

schemas::PersonDetail update_person(const std::string& identifier, const schemas::PersonInput& data,
                                    FamilyRepository& repository, std::string_view base_url) {
  // The stored photo name is read alone: the row it replaces need not be
  // readable as a person.
  return answer_after_write<schemas::PersonDetail>(
      [&] { require_readable_page(repository, identifier); },
      [&](const std::function<void()>& before_commit) {
        // Held over both the read of the photo name and the write, so that the name written back
        // is the one the row has at that moment and not one that an upload has since replaced.
        const auto held = repository.hold_snapshot();
        const std::optional<std::string> photo = repository.stored_photo_file_name(identifier);
        repository.update_person(person_from_input(data, identifier, photo), before_commit);
      },
      [&] { return build_person_detail(repository, identifier, base_url); });
}

namespace {

namespace files = storage::files;

// What the multipart framing and the text fields may add to a file part.
constexpr std::uint64_t MULTIPART_ALLOWANCE_BYTES = 1u << 20;

constexpr std::string_view PHOTO_FORMAT_MESSAGE =
    "Format de photo non pris en charge : il faut une image JPEG, PNG, WebP ou GIF lisible.";

// Removes the files of a committed deletion, leaving on disk those the file
// system refuses to remove.
void finish_quietly(files::PendingRemoval& removal) noexcept {
  // Called once the rows are already changed. An error here would report a failure for a deletion
  // that did take place, so it is swallowed.
  try {
    removal.finish();
  } catch (const std::exception&) {
  }
}

// Only badbit throws, so a failing read is an error, while reaching the end of the file, which
// sets other bits, remains an ordinary end of the loop that reads it.
std::ifstream open_upload(const http::UploadedFile& upload) {
  std::ifstream stream = support::open_input_file(upload.path);
  stream.exceptions(std::ios::badbit);
  return stream;
}

// A file answer with the length, last modification time and entity tag of
// the file as it is now.
http::Response stored_file_answer(const std::filesystem::path& path, std::string media_type) {
  struct stat info {};
  // The error carries only the file's name, not the directory of the store.
  if (::stat(path.c_str(), &info) != 0) throw support::FileNotFoundError(path.filename().string());
  http::Response answer = http::Response::file(path, std::move(media_type));
  // Seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit type.
  // 5 s and 250 ns give 5000000250.
  const std::int64_t modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  // The tag is made from the time in nanoseconds and the size, so two writes within one second can
  // still differ, which the date in whole seconds below cannot show.
  answer.set_header("etag", http::entity_tag(modified_ns, static_cast<std::uint64_t>(info.st_size)));
  answer.set_header("last-modified", http::http_date(info.st_mtim.tv_sec));
  answer.set_header("accept-ranges", "bytes");
  return answer;
}

// Chooses the type from the extension of the stored file. The comparison is exact, so ".JPG" or an
// extension not listed goes to the general table of media types.
std::string photo_media_type(const std::filesystem::path& path) {
  const std::string extension = detail::file_extension(path.filename().string());
  if (extension == ".jpg") return "image/jpeg";
  if (extension == ".png") return "image/png";
  if (extension == ".webp") return "image/webp";
  if (extension == ".gif") return "image/gif";
  return http::media_type_for(path);
}

// An absent name and an empty one both mean no photo. Callers dereference photo_file_name only
// after this has returned true.
bool has_photo(const Person& person) { return person.photo_file_name && !person.photo_file_name->empty(); }

}  // namespace

namespace detail {

// Gives the extension with its dot, or an empty string. "a/scan.tar.gz" gives ".gz"; ".profile",
// "scan." and "scan" give nothing. Only the part after the last slash counts, so "v1.2/scan" gives
// nothing either.
std::string file_extension(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  return std::string(last.substr(dot));
}

// Builds the header that tells a browser whether to show or download a file and under which name.
// Bytes outside a small ASCII set are percent-encoded. A name that needs none is written plainly
// in quotes, any other in the extended form: "é.pdf" in UTF-8 becomes filename*=utf-8''%C3%A9.pdf.
// Quotes and line breaks are encoded too, so the quoted form needs no escapes.
std::string content_disposition(std::string_view disposition, std::string_view file_name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : file_name) {
    // A plain char may be negative, and then the shift below would give a negative index into HEX.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '_' || byte == '.' || byte == '-' || byte == '~' || byte == '/';
    if (kept) {
      encoded += c;
    } else {
      encoded += '%';
      // The high half of the byte, then the low half: 0xC3 gives 12 and 3, hence "C3".
      encoded += HEX[byte >> 4];
      encoded += HEX[byte & 0x0f];
    }
  }
  std::string header(disposition);
  if (encoded == file_name) {
    header += "; filename=\"" + encoded + "\"";
  } else {
    header += "; filename*=utf-8''" + encoded;
  }
  return header;
}

}  // namespace detail

schemas::PersonPage search_persons(FamilyRepository& repository, std::string_view query, std::int64_t limit,
                                   std::int64_t offset, std::string_view base_url) {
  // The page of persons and the total come from the same call, so they describe the same search.
  auto [found, total] = repository.search_persons(query, limit, offset);
  schemas::PersonPage page;
  page.persons.reserve(found.size());
  for (const Person& person : found) page.persons.push_back(schemas::PersonSummary::from_domain(person, base_url));
  page.total = total;
  return page;
}

schemas::PersonDetail create_person(const schemas::PersonCreation& data, FamilyRepository& repository,
                                    std::string_view base_url) {
  // An imported identifier is kept as given; otherwise a new one is made.
  const std::string identifier = data.identifier ? *data.identifier : models::generate_identifier();
  // Built before anything is written, so that input the domain refuses throws with the repository
  // untouched.
  const Person person = person_from_input(data, identifier, std::nullopt);
  // The check runs without an identifier because the row does not exist yet. The page in the
  // answer is read back from the repository after the write and not made from the input.
  return answer_after_write<schemas::PersonDetail>(
      [&] { require_readable_page(repository); },
      [&](const std::function<void()>& before_commit) { repository.add_person(person, before_commit); },
      [&] { return build_person_detail(repository, identifier, base_url); });
}

void delete_person(const std::string& identifier, FamilyRepository& repository, FileStore& store) {
  // One transaction collects the file names and deletes the rows, without
  // reading the person as a record.
  // Its files take their unfinished names before the commit (see
  // PendingRemoval): a crash at any moment leaves no file that no row names.
  files::PendingRemoval removal(store);
  // The callback marks the files while the deletion is under way. An exception from either leaves
  // this function before finish_quietly, so the files are then not finally removed.
  repository.delete_person(identifier, [&](const std::vector<std::string>& file_names) {
    removal.mark(file_names);
  });
  finish_quietly(removal);
}

schemas::PersonSummary upload_photo(const std::string& identifier, const http::UploadedFile& photo,
                                    FamilyRepository& repository, FileStore& store, std::string_view base_url) {
  // The result is not used: the call is there to refuse an unknown person before any content is
  // read or stored.
  repository.get_person(identifier);
  std::string content;
  {
    std::ifstream stream = open_upload(photo);
    // The photo is read whole into memory, within its limit, because its format is detected from
    // the content. The block closes the upload's file as soon as that is done.
    content = files::read_upload(stream, files::MAXIMUM_PHOTO_BYTES);
  }
  // The format comes from the bytes and not from the name or type the client sent; the suffix
  // found becomes that of the stored file.
  const std::optional<std::string> suffix = files::detect_photo_suffix(content);
  if (!suffix) throw models::DomainError(std::string(PHOTO_FORMAT_MESSAGE));
  // Pending until the row names it: a failure or a crash before the commit
  // leaves no file that no row names (see FileStore).
  files::PendingFile file = store.write_bytes(content, *suffix, files::MAXIMUM_PHOTO_BYTES);
  // A reference into `file`, so that object has to live until the last use of the name, inside the
  // function below.
  const std::string& stored = file.name();
  // Lets go of the photo's bytes before the repository is held; clear() alone would keep the
  // memory reserved.
  content.clear();
  content.shrink_to_fit();

  // The photo it replaces is removed in step with the row (see PendingRemoval).
  files::PendingRemoval replaced(store);
  // A function called on the spot, so that the hold on the repository ends with it, before the old
  // file is removed and the answer is built.
  Person person = [&] {
    const auto held = repository.hold_snapshot();
    // Read again under the hold: the person may have changed since the first check, and writing
    // back the earlier copy would undo that change.
    Person current = repository.get_person(identifier);
    // A row that already names the stored file must not have it marked, or the photo just written
    // would be the one removed.
    if (has_photo(current) && *current.photo_file_name != stored) replaced.mark({*current.photo_file_name});
    current.photo_file_name = stored;
    repository.update_person(current);
    // Renamed while the person is held: a later upload that replaces this
    // photo removes it only once it has its final name.
    file.keep();
    return current;
  }();
  finish_quietly(replaced);
  return schemas::PersonSummary::from_domain(person, base_url);
}

// Serves the photo with caching that depends on the version asked for. An address that carries the
// current version can be kept for good, since a new photo gets a new version; without it, or with
// an older one, the answer is the current photo under "no-cache".
http::Response read_photo(const std::string& identifier, const std::optional<std::string>& version,
                          FamilyRepository& repository, FileStore& store) {
  const Person person = repository.get_person(identifier);
  if (!has_photo(person)) throw support::NotFoundError("photo");
  // The version is computed from the stored file name, so no separate counter is kept in the row.
  const bool current = version && *version == schemas::photo_version(*person.photo_file_name);
  const std::filesystem::path path = store.path_of(*person.photo_file_name);
  http::Response answer = stored_file_answer(path, photo_media_type(path));
  // "no-cache" lets a client keep the photo but makes it ask again before each use, which the
  // entity tag set by stored_file_answer makes cheap.
  answer.set_header("cache-control", current ? std::string(PERMANENT_CACHE_CONTROL) : std::string("no-cache"));
  answer.set_header("content-security-policy", std::string(files::SHOWN_FILE_CONTENT_SECURITY_POLICY));
  return answer;
}

void delete_photo(const std::string& identifier, FamilyRepository& repository, FileStore& store) {
  // The file takes its unfinished name before the row forgets it (see
  // PendingRemoval).
  files::PendingRemoval removal(store);
  {
    const auto held = repository.hold_snapshot();
    Person person = repository.get_person(identifier);
    // Nothing to remove is not an error, so repeating the deletion of a photo succeeds.
    if (!has_photo(person)) return;
    // Marked while the row still names the file; once photo_file_name is cleared below, the name
    // would be lost.
    removal.mark({*person.photo_file_name});
    person.photo_file_name = std::nullopt;
    repository.update_person(person);
  }
  finish_quietly(removal);
}

schemas::DocumentSchema upload_document(const std::string& identifier, const http::UploadedFile& document,
                                        std::string_view title, std::string_view description,
                                        FamilyRepository& repository, FileStore& store,
                                        std::string_view base_url) {
  repository.get_person(identifier);
  // An upload sent without a file name is called "document", which then also serves as its title
  // when none is given.
  const std::string sent_name = document.filename.empty() ? std::string("document") : document.filename;
  // Pending until the row names it: a failure or a crash before the commit
  // leaves no file that no row names (see FileStore).
  files::PendingFile file;
  {
    std::ifstream stream = open_upload(document);
    // Copied from stream to store with the document's limit, without holding the whole file in
    // memory here. The extension is taken from the name sent, and the content is not examined.
    file = store.write(stream, detail::file_extension(sent_name), files::MAXIMUM_DOCUMENT_BYTES);
  }
  const std::string& stored = file.name();
  {
    std::string kept_title = support::strip(title);
    // A title of blanks falls back to the file's name: "  " for "acte.pdf" is stored as
    // "acte.pdf".
    if (kept_title.empty()) kept_title = sent_name;
    std::string kept_description = support::strip(description);
    const models::Document record(
        models::generate_identifier(), identifier, std::move(kept_title), stored,
        document.content_type.empty() ? std::string(files::DOWNLOAD_MEDIA_TYPE) : document.content_type,
        kept_description.empty() ? std::nullopt : std::optional<std::string>(std::move(kept_description)));
    const models::Document added = repository.add_document(record);
    // Only now does the file get its final name. An exception from add_document skips this line
    // and leaves the file pending.
    file.keep();
    return schemas::DocumentSchema::from_domain(added, base_url);
  }
}

http::Response read_document_file(const std::string& identifier, FamilyRepository& repository,
                                  FileStore& store) {
  const models::Document document = repository.get_document(identifier);
  const std::string extension = detail::file_extension(document.file_name());
  // The media type recorded at the upload decides how the file is delivered: the type announced,
  // shown or downloaded, and under which content policy.
  const files::FileDelivery delivery = files::get_document_delivery(document.media_type());
  const std::filesystem::path path = store.path_of(document.file_name());
  // Adds the stored file's extension unless the title already ends with it: "Acte" gives
  // "Acte.pdf" and "Acte.pdf" stays as it is. A file without an extension leaves the title
  // unchanged, since every string ends with the empty one.
  const std::string download_name =
      document.title().ends_with(extension) ? document.title() : document.title() + extension;
  http::Response answer = stored_file_answer(path, delivery.media_type);
  answer.set_header("content-disposition",
                    detail::content_disposition(files::to_value(delivery.disposition), download_name));
  // Some deliveries come without a policy, and then the header is left out altogether.
  if (delivery.content_security_policy) {
    answer.set_header("content-security-policy", *delivery.content_security_policy);
  }
  return answer;
}

void delete_document(const std::string& identifier, FamilyRepository& repository, FileStore& store) {
  // The file takes its unfinished name before the row goes (see
  // PendingRemoval).
  files::PendingRemoval removal(store);
  {
    const auto held = repository.hold_snapshot();
    // The row is the only source of the file's name, so it is read before remove_document, under
    // the same hold.
    removal.mark({repository.get_document(identifier).file_name()});
    repository.remove_document(identifier);
  }
  finish_quietly(removal);
}

namespace {

// Shows the pattern of the route functions below: the parameters declare names, bounds and
// defaults, the handler fetches the values by the same names, and the dependency flags list what
// the handler takes from the context. A handler that uses something new needs its flag too. Here a
// request without parameters asks for the first 50 persons.
void add_search_persons(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "GET",
            .path = "/persons",
            .name = "search_persons",
            .description = "Search persons by first and last name, one page at a time.",
            .parameters = {http::Parameter::query("query", http::ParameterType::Text,
                                                  {.required = false, .max_length = 200}, http::JsonValue("")),
                           http::Parameter::query("limit", http::ParameterType::Integer,
                                                  {.required = false, .ge = 1, .le = 500},
                                                  http::JsonValue(std::int64_t{50})),
                           http::Parameter::query("offset", http::ParameterType::Integer,
                                                  {.required = false, .ge = 0}, http::JsonValue(std::int64_t{0}))},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(search_persons(dependencies::repository(context),
                                                            context.text("query"), context.integer("limit"),
                                                            context.integer("offset"),
                                                            dependencies::base_url(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .answer<schemas::PersonPage>();
}

// The status 201 is given twice, in the response and in the declared answer, and the two have to
// agree.
void add_create_person(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "POST",
            .path = "/persons",
            .name = "create_person",
            .description = "Create a person, under an imported identifier when one is given.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(create_person(context.body<schemas::PersonCreation>(),
                                                           dependencies::repository(context),
                                                           dependencies::base_url(context)),
                                             201);
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .body<schemas::PersonCreation>()
      .answer<schemas::PersonDetail>(201);
}

void add_read_person(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "GET",
            .path = "/persons/{identifier}",
            .name = "read_person",
            .description = "The person page: the person with immediate family and documents.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(read_person(context.text("identifier"),
                                                         dependencies::repository(context),
                                                         dependencies::base_url(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .answer<schemas::PersonDetail>();
}

// The person is chosen by the path, and the body has only the data. The photo name is not among
// it, which is why update_person looks it up.
void add_update_person(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "PUT",
            .path = "/persons/{identifier}",
            .name = "update_person",
            .description = "Replace the data of a person; its links and its photo stay.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(update_person(context.text("identifier"),
                                                           context.body<schemas::PersonInput>(),
                                                           dependencies::repository(context),
                                                           dependencies::base_url(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .body<schemas::PersonInput>()
      .answer<schemas::PersonDetail>();
}

// Needs the file store as well as the repository, because the person's files go with the rows.
void add_delete_person(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "DELETE",
            .path = "/persons/{identifier}",
            .name = "delete_person",
            .description = "Delete a person with its links, unions, events, documents and files.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  delete_person(context.text("identifier"), dependencies::repository(context),
                                dependencies::file_store(context));
                  return http::Response::empty(204);
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .file_store = true})})
      .answer_without_body(204, "Successful Response");
}

// The dependencies of an upload for the person of the path: the profile's,
// then the person itself, checked from the request's head so that an upload
// for nobody is answered 404 before any byte of it is read. The person's
// dependency carries the path parameter "identifier".
std::vector<http::Dependency> person_upload_dependencies(const dependencies::ApplicationState& state) {
  std::vector<http::Dependency> result = dependencies::profile_route_dependencies(
      state, {.repository = true, .file_store = true, .base_url = true});
  // Appended last, because its check uses the repository that one of the profile's dependencies
  // provides.
  result.push_back(http::Dependency{
      .name = "person",
      .parameters = {http::Parameter::path("identifier")},
      .resolve = [](http::RequestContext& context) {
        // Without the repository (a malformed profile identifier) the 422 answers.
        if (auto* found = context.find<dependencies::RepositoryDependency>()) {
          // Called for its exception alone; the handlers look the person up again, as it may be
          // deleted while the upload arrives.
          found->repository->get_person(context.text("identifier"));
        }
      }});
  return result;
}

// Two limits apply. limit_upload covers the request, as the photo's limit plus 1048576 bytes for
// framing and text fields, while upload_photo applies the exact limit to the photo's own bytes.
void add_upload_photo(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "PUT",
            .path = "/persons/{identifier}/photo",
            .name = "upload_photo",
            .description = "Set or replace the photo of a person (JPEG, PNG, WebP or GIF).",
            // No cap of the upload layer: the photo's own limit answers.
            .parameters = {http::Parameter::file("photo", 0)},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(upload_photo(context.text("identifier"), *context.file("photo"),
                                                          dependencies::repository(context),
                                                          dependencies::file_store(context),
                                                          dependencies::base_url(context)));
                },
            .dependencies = person_upload_dependencies(state)})
      .limit_upload(files::MAXIMUM_PHOTO_BYTES, MULTIPART_ALLOWANCE_BYTES)
      .answer<schemas::PersonSummary>();
}

void add_read_photo(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "GET",
            .path = "/persons/{identifier}/photo",
            .name = "read_photo",
            .description = "The photo of a person; permanent in caches under its current version.",
            .parameters = {http::Parameter::path("identifier"),
                           http::Parameter::query("v", http::ParameterType::Text,
                                                  {.required = false, .max_length = 64})},
            .handler =
                [](http::RequestContext& context) {
                  // An absent version, or one that is not text, leaves `wanted` empty, and
                  // read_photo then answers with "no-cache".
                  const http::JsonValue* version = context.parameter("v");
                  std::optional<std::string> wanted;
                  if (version != nullptr && version->is_string()) wanted = version->as_string();
                  return read_photo(context.text("identifier"), wanted, dependencies::repository(context),
                                    dependencies::file_store(context));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .file_store = true})})
      .answer_without_body(200, "Successful Response", "image/*");
}

// Answers 204 whether or not there was a photo, since delete_photo returns quietly when there is
// none.
void add_delete_photo(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "DELETE",
            .path = "/persons/{identifier}/photo",
            .name = "delete_photo",
            .description = "Remove the photo of a person.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  delete_photo(context.text("identifier"), dependencies::repository(context),
                               dependencies::file_store(context));
                  return http::Response::empty(204);
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .file_store = true})})
      .answer_without_body(204, "Successful Response");
}

// An optional text field of a form, with the empty string as its value when it is not sent. The
// handler can thus read it as text in any case, and upload_document treats empty as not given.
http::Parameter text_form_field(std::string name, std::size_t max_length) {
  http::Parameter parameter = http::Parameter::form(std::move(name), {.required = false, .max_length = max_length});
  parameter.default_value = http::JsonValue("");
  return parameter;
}

// Works like the photo's route, with the document's own limit and status 201, as each call adds a
// document instead of replacing one.
void add_upload_document(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "POST",
            .path = "/persons/{identifier}/documents",
            .name = "upload_document",
            .description = "Attach a document file to a person.",
            // No cap of the upload layer: the document's own limit answers.
            .parameters = {http::Parameter::file("document", 0),
                           text_form_field("title", 300), text_form_field("description", 5000)},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(
                      upload_document(context.text("identifier"), *context.file("document"), context.text("title"),
                                      context.text("description"), dependencies::repository(context),
                                      dependencies::file_store(context), dependencies::base_url(context)),
                      201);
                },
            .dependencies = person_upload_dependencies(state)})
      .limit_upload(files::MAXIMUM_DOCUMENT_BYTES, MULTIPART_ALLOWANCE_BYTES)
      .answer<schemas::DocumentSchema>(201);
}

// The identifier in this path is the document's, not the person's. The media type declared below
// is a general one; the type actually sent is chosen for each document by read_document_file.
void add_read_document_file(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "GET",
            .path = "/documents/{identifier}/file",
            .name = "read_document_file",
            .description = "The file of a document, shown when harmless, else downloaded.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  return read_document_file(context.text("identifier"), dependencies::repository(context),
                                            dependencies::file_store(context));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .file_store = true})})
      .answer_without_body(200, "Successful Response", "application/octet-stream");
}

// As with reading a document's file, the path names the document alone, so the caller need not
// know whose it is.
void add_delete_document(http::Router& router, const dependencies::ApplicationState& state) {
  router
      .add({.method = "DELETE",
            .path = "/documents/{identifier}",
            .name = "delete_document",
            .description = "Delete a document and its file.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  delete_document(context.text("identifier"), dependencies::repository(context),
                                  dependencies::file_store(context));
                  return http::Response::empty(204);
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .file_store = true})})
      .answer_without_body(204, "Successful Response");
}

}  // namespace

// Adds the routes to a router that the caller supplies, with paths relative to that router's
// prefix. A new route function in this group takes effect only once it is called here.
void add_routes(http::Router& router, const dependencies::ApplicationState& state) {
  add_search_persons(router, state);
  add_create_person(router, state);
  add_read_person(router, state);
  add_update_person(router, state);
  add_delete_person(router, state);
  add_upload_photo(router, state);
  add_read_photo(router, state);
  add_delete_photo(router, state);
  add_upload_document(router, state);
  add_read_document_file(router, state);
  add_delete_document(router, state);
}

// Makes a separate router under the profile prefix, so that each path above is reached within a
// profile.
http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"persons"});
  add_routes(result, state);
  return result;
}

}  // namespace corvanthel::api::persons
