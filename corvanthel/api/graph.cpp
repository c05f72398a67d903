#include "corvanthel/api/graph.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "corvanthel/api/cached_answer.hpp"
#include "corvanthel/domain/neighborhood.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/parallel_sort.hpp"

namespace corvanthel::api::graph {

namespace models = domain::models;
using domain::graph::FamilyGraph;
using domain::graph::PersonNumber;
using domain::graph::NO_PERSON;

// ---------------------------------------------------------------------------
// Records

ParentLinkSchema ParentLinkSchema::from_domain(const models::ParentLink& link) {
  return ParentLinkSchema{link.parent_identifier(), link.child_identifier(), link.kind(), link.provenance()};
}

const http::Record<ParentLinkSchema>& ParentLinkSchema::record() {
  static const http::Record<ParentLinkSchema> table{
      "ParentLinkSchema",
      "A link from a parent to a child.",
      {http::field("parent_identifier", &ParentLinkSchema::parent_identifier),
       http::field("child_identifier", &ParentLinkSchema::child_identifier),
       http::field("kind", &ParentLinkSchema::kind),
       http::field("provenance", &ParentLinkSchema::provenance, {.required = false})}};
  return table;
}

const http::Record<ChronologyFields>& ChronologyFields::record() {
  static const http::Record<ChronologyFields> table{
      "ChronologyFields",
      "The birth year of a person, recorded or estimated, for the chronological layering.",
      {http::field("birth_year", &ChronologyFields::birth_year, {.required = false}),
       http::field("birth_year_estimated", &ChronologyFields::birth_year_estimated, {.required = false})}};
  return table;
}

const http::Record<GraphNode>& GraphNode::record() {
  static const http::Record<GraphNode> table{
      "GraphNode",
      "A person of the whole graph with its generation row.",
      ChronologyFields::record(),
      {http::field("person", &GraphNode::person), http::field("generation", &GraphNode::generation)}};
  return table;
}

const http::Record<GraphResponse>& GraphResponse::record() {
  static const http::Record<GraphResponse> table{
      "GraphResponse",
      "The whole family graph of a profile.",
      {http::field("persons", &GraphResponse::persons), http::field("parent_links", &GraphResponse::parent_links),
       http::field("unions", &GraphResponse::unions)}};
  return table;
}

const http::Record<TreeNode>& TreeNode::record() {
  static const http::Record<TreeNode> table{
      "TreeNode",
      "A person of the tree view, named as seen from the focus person.",
      ChronologyFields::record(),
      {http::field("person", &TreeNode::person), http::field("label", &TreeNode::label)}};
  return table;
}

const http::Record<TreeResponse>& TreeResponse::record() {
  static const http::Record<TreeResponse> table{
      "TreeResponse",
      "The persons and edges shown around a focus person.",
      {http::field("focus_identifier", &TreeResponse::focus_identifier),
       http::field("ancestor_depth", &TreeResponse::ancestor_depth),
       http::field("descendant_depth", &TreeResponse::descendant_depth),
       http::field("sibling_identifiers", &TreeResponse::sibling_identifiers),
       http::field("persons", &TreeResponse::persons),
       http::field("parent_links", &TreeResponse::parent_links),
       http::field("unions", &TreeResponse::unions)}};
  return table;
}

// ---------------------------------------------------------------------------
// Whole-profile values

namespace {

using domain::layering::Layout;

// The rows as kept: the layout, and the number of the computation from
// nothing that it comes from through updates that only added entries (along
// one lineage the rows of earlier entries never change).
struct KeptRows {
  Layout layout;
  std::uint64_t lineage = 0;
};
std::atomic<std::uint64_t> next_lineage{1};

// The place of an identifier among the entries of a map (the order of
// their first setting), or none.
template <class V>
std::optional<std::size_t> entry_of(const domain::graph::IdentifierMap<V>& map, std::string_view identifier) {
  const PersonNumber entry = map.position_of(identifier);
  if (entry == NO_PERSON) return std::nullopt;
  return entry;
}

// The links of a person in the whole graph, counted as the anchor of a group
// is chosen: parents (adoptive ones included), children, partners.
struct Neighbours {
  std::vector<PersonNumber> parents;
  std::size_t children = 0;
  std::size_t partners = 0;
  std::size_t count() const { return parents.size() + children + partners; }
};
Neighbours neighbours_of(const FamilyGraph& graph, std::string_view identifier) {
  Neighbours found;
  const PersonNumber number = graph.number_of(identifier);
  if (number == NO_PERSON) return found;
  std::vector<PersonNumber> buffer;
  graph.parent_numbers(number, true, found.parents);
  graph.child_numbers(number, buffer);
  found.children = buffer.size();
  graph.partner_numbers(number, buffer);
  found.partners = buffer.size();
  return found;
}

// The rows after a write that adds persons, each either with no link that
// the rows follow or as a leaf: one parent by filiation who was a person
// before, no child, no partner; the persons already there keep their links
// but for their new leaf children, no person is removed, no union changes.
// Then every group keeps its members' rows, as long as its anchor (the most
// connected member, on a tie the smallest identifier) stays: a leaf is first
// reached from its parent, one row below, is pushed below it again each
// round, and is on no cycle, in no couple and never the top of its group;
// a person without links is a group of its own on row 0. None when the
// write is not of that kind (the rows are then computed again). The new
// entries come last, not where a fresh computation puts them: the rows are
// only ever read by identifier (and counted as a set by the dashboard).
std::shared_ptr<const KeptRows> layout_with_leaves(FamilyRepository& repository,
                                                   std::shared_ptr<const KeptRows>& kept,
                                                   const storage::repository::StateChanges& changes) {
  const Layout* previous = &kept->layout;
  const auto* persons = changes.table("persons");
  const auto* links = changes.table("parent_links");
  if (!previous->acyclic || changes.touches("unions") || (persons != nullptr && persons->deleted) ||
      (links != nullptr && (links->updated || links->deleted))) {
    return nullptr;
  }
  const Generations& rows = previous->generations;
  const std::shared_ptr<const FamilyGraph> graph = repository.shared_graph();
  struct Added {
    std::string identifier;
    std::optional<std::size_t> parent;  // the parent's entry, for a leaf
  };
  std::vector<Added> added;
  std::map<std::size_t, int> new_children;  // by entry of an earlier person
  std::vector<std::size_t> named_before;
  for (const std::string& identifier : changes.persons_in({"persons", "parent_links"})) {
    if (std::optional<std::size_t> entry = entry_of(rows, identifier)) {
      named_before.push_back(*entry);
      continue;
    }
    if (rows.contains(identifier)) return nullptr;
    const Neighbours neighbours = neighbours_of(*graph, identifier);
    if (neighbours.children != 0 || neighbours.partners != 0 || neighbours.parents.size() > 1) return nullptr;
    Added person{identifier, std::nullopt};
    if (!neighbours.parents.empty()) {
      person.parent = entry_of(rows, graph->identifier_of(neighbours.parents.front()));
      if (!person.parent) return nullptr;
      new_children[*person.parent] += 1;
    }
    added.push_back(std::move(person));
  }
  if (static_cast<std::size_t>(repository.count_persons()) != rows.size() + added.size()) return nullptr;
  // Every earlier person named keeps its links but for its new children.
  std::map<std::size_t, int> counts;
  for (std::size_t entry : named_before) {
    const auto more = new_children.find(entry);
    const int expected = previous->connections[entry] + (more != new_children.end() ? more->second : 0);
    if (static_cast<int>(neighbours_of(*graph, (*Generations::iterator(&rows, entry)).first).count()) != expected) {
      return nullptr;
    }
    counts[entry] = expected;
  }
  for (const auto& [entry, children] : new_children) {
    if (counts.find(entry) == counts.end()) return nullptr;
  }
  auto count_of = [&](std::size_t entry) {
    const auto found = counts.find(entry);
    return found != counts.end() ? found->second : previous->connections[entry];
  };
  auto name_of = [&](std::size_t entry) { return (*Generations::iterator(&rows, entry)).first; };
  // Every anchor stays ahead of the members whose count grew and of the leaves.
  for (const Added& person : added) {
    if (!person.parent) continue;
    const std::size_t anchor = previous->anchor_of[previous->group_of[*person.parent]];
    const int anchor_count = count_of(anchor);
    const int parent_count = count_of(*person.parent);
    if (*person.parent != anchor && (parent_count > anchor_count ||
                                     (parent_count == anchor_count && name_of(*person.parent) < name_of(anchor)))) {
      return nullptr;
    }
    if (1 > anchor_count || (1 == anchor_count && std::string_view(person.identifier) < name_of(anchor))) {
      return nullptr;
    }
  }

  // The new entries, read before the earlier value is taken over.
  struct Entry {
    int row;
    std::optional<std::uint32_t> group;  // none: a group of its own
  };
  std::vector<Entry> entries;
  entries.reserve(added.size());
  for (const Added& person : added) {
    if (person.parent) {
      entries.push_back(Entry{*rows.get(name_of(*person.parent)) + 1, previous->group_of[*person.parent]});
    } else {
      entries.push_back(Entry{0, std::nullopt});
    }
  }

  KeptRows taken = FamilyRepository::take_cached(kept);
  Layout& next = taken.layout;
  for (const auto& [entry, count] : counts) next.connections[entry] = count;
  for (std::size_t i = 0; i < added.size(); ++i) {
    const std::uint32_t entry = static_cast<std::uint32_t>(next.generations.size());
    next.generations.assign(added[i].identifier, entries[i].row);
    if (entries[i].group) {
      next.group_of.push_back(*entries[i].group);
      next.connections.push_back(1);
    } else {
      next.group_of.push_back(static_cast<std::uint32_t>(next.anchor_of.size()));
      next.anchor_of.push_back(entry);
      next.connections.push_back(0);
    }
  }
  return std::make_shared<const KeptRows>(std::move(taken));
}

// The rows with their lineage, cached under "generations".
std::shared_ptr<const KeptRows> kept_rows(FamilyRepository& repository) {
  return repository.cached(
      "generations",
      [&repository] {
        const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
        std::vector<std::string_view> identifiers(persons->size());
        support::run_in_parts(persons->size(), support::part_count(persons->size(), 16384),
                              [&](std::size_t, std::size_t begin, std::size_t end) {
                                for (std::size_t i = begin; i < end; ++i) identifiers[i] = (*persons)[i].identifier;
                              });
        return KeptRows{domain::layering::compute_layout(*repository.shared_graph(),
                                                         std::span<const std::string_view>(identifiers)),
                        next_lineage.fetch_add(1)};
      },
      [&repository](std::shared_ptr<const KeptRows>& previous,
                    const storage::repository::StateChanges& changes) -> std::shared_ptr<const KeptRows> {
        const auto* persons = changes.table("persons");
        if (changes.touches("parent_links") || changes.touches("unions") ||
            (persons != nullptr && (persons->inserted || persons->deleted))) {
          return layout_with_leaves(repository, previous, changes);
        }
        return previous;
      });
}

}  // namespace

// The rows depend on the set of persons and on the links and unions that
// join them: a write that adds or removes no person and changes no link or
// union keeps them; one that adds persons without links or as leaves keeps
// the rows of the others (layout_with_leaves).
std::shared_ptr<const Generations> whole_graph_generations(FamilyRepository& repository) {
  const std::shared_ptr<const KeptRows> kept = kept_rows(repository);
  return std::shared_ptr<const Generations>(kept, &kept->layout.generations);
}

namespace {

// The birth years with what they were made from, so that a later write can
// be seen not to reach them: the dates of every person (by a hash of the
// identifier, sorted; `updatable` false when two identifiers share a hash),
// the current year of the computation, the offsets of the rows and how many
// persons got their year from them, and the rows' lineage and number of
// entries (the persons) at the time.
struct KeptBirthYears {
  BirthYears years;
  struct Entry {
    std::size_t hash;
    domain::chronology::PersonDates dates;
  };
  std::vector<Entry> dates;
  bool updatable = true;
  int today = 0;
  std::vector<long long> offsets;
  std::size_t placed_by_rows = 0;
  std::vector<int> unadjusted;  // by entry of `years`
  std::vector<unsigned char> by_rows;
  std::uint64_t lineage = 0;
  std::size_t persons = 0;

  const domain::chronology::PersonDates* dates_of(std::string_view identifier) const {
    const std::size_t hash = std::hash<std::string_view>{}(identifier);
    const auto found = std::lower_bound(dates.begin(), dates.end(), hash,
                                        [](const Entry& entry, std::size_t value) { return entry.hash < value; });
    return found != dates.end() && found->hash == hash ? &found->dates : nullptr;
  }
};

// The most persons named by one write's rows that are read again to see
// whether their dates changed; more and the years are computed again.
constexpr std::size_t MOST_PERSONS_CHECKED = 256;

// Whether every person named by the changed rows that was there before keeps
// its dates.
bool dates_kept(FamilyRepository& repository, const KeptBirthYears& previous,
                const std::set<std::string, std::less<>>& named) {
  for (const std::string& identifier : named) {
    const domain::chronology::PersonDates* before = previous.dates_of(identifier);
    if (before == nullptr) return false;
    try {
      if (!(domain::chronology::dates_of(repository.get_person(identifier)) == *before)) return false;
    } catch (const support::NotFoundError&) {
      return false;
    }
  }
  return true;
}

// The years after a write whose rows were brought up to date by adding
// persons without links or as leaves (layout_with_leaves, same lineage).
// Nobody's estimate but the parent's reads a new person's year: with the
// parent's year recorded, or with the parent's adjustment giving what it
// gave before (then a new person under an estimated parent has no date of
// its own and takes its year from the parent alone), the others keep their
// years as long as the offset of the rows stays (or nobody got a year from
// the rows). None otherwise (computed again).
std::shared_ptr<const KeptBirthYears> years_with_added(FamilyRepository& repository,
                                                       std::shared_ptr<const KeptBirthYears>& previous,
                                                       const storage::repository::StateChanges& changes,
                                                       const std::set<std::string, std::less<>>& named) {
  namespace chronology = domain::chronology;
  const auto* persons = changes.table("persons");
  const auto* links = changes.table("parent_links");
  if (changes.touches("unions") || (persons != nullptr && persons->deleted) ||
      (links != nullptr && (links->updated || links->deleted)) || previous->years.empty() ||
      previous->offsets.empty()) {
    return nullptr;
  }
  const std::shared_ptr<const KeptRows> rows = kept_rows(repository);
  const Generations& generations = rows->layout.generations;
  if (rows->lineage != previous->lineage || generations.size() < previous->persons) return nullptr;
  const std::shared_ptr<const FamilyGraph> graph = repository.shared_graph();
  const BirthYears& years = previous->years;

  // The parent of a new person, as it stood.
  struct Parent {
    std::string_view identifier;
    bool recorded = false;
    int final_year = 0;
    int unadjusted = 0;
    bool by_rows = false;
  };
  struct Added {
    models::Person person;
    std::optional<Parent> parent;
    std::optional<chronology::BirthYear> before_rows;
    int row = 0;
  };
  std::vector<Added> added;
  std::set<std::string, std::less<>> earlier;
  for (const std::string& identifier : named) {
    const std::optional<std::size_t> entry = entry_of(generations, identifier);
    if (!entry) return nullptr;
    if (*entry < previous->persons) {
      earlier.insert(identifier);
      continue;
    }
    const Neighbours neighbours = neighbours_of(*graph, identifier);
    if (neighbours.children != 0 || neighbours.partners != 0 || neighbours.parents.size() > 1) return nullptr;
    models::Person person = repository.get_person(identifier);
    std::optional<Parent> parent;
    if (!neighbours.parents.empty()) {
      Parent facts{graph->identifier_of(neighbours.parents.front())};
      const std::optional<std::size_t> parent_entry = entry_of(generations, facts.identifier);
      const std::optional<std::size_t> year_entry = entry_of(years, facts.identifier);
      const chronology::PersonDates* dates = previous->dates_of(facts.identifier);
      if (!parent_entry || *parent_entry >= previous->persons || named.find(facts.identifier) == named.end() ||
          dates == nullptr || !year_entry) {
        return nullptr;
      }
      facts.recorded = dates->birth.has_value();
      facts.final_year = (*years.get(facts.identifier)).year;
      facts.unadjusted = previous->unadjusted[*year_entry];
      facts.by_rows = previous->by_rows[*year_entry] != 0;
      if (!facts.recorded && (person.birth.date() || person.death.date())) return nullptr;
      parent = facts;
    }
    std::optional<int> parent_before_rows;
    if (parent && !parent->by_rows) parent_before_rows = parent->unadjusted;
    auto before_rows = chronology::added_year_before_rows(person, parent_before_rows, previous->today);
    added.push_back(Added{std::move(person), parent, before_rows, *generations.get(identifier)});
  }
  if (!dates_kept(repository, *previous, earlier)) return nullptr;
  if (static_cast<std::size_t>(repository.count_persons()) != previous->persons + added.size() ||
      generations.size() != previous->persons + added.size()) {
    return nullptr;
  }
  std::vector<long long> offsets = previous->offsets;
  for (const Added& person : added) {
    if (person.before_rows) {
      const long long offset = static_cast<long long>(person.before_rows->year) -
                               static_cast<long long>(chronology::GENERATION_SPAN) * person.row;
      offsets.insert(std::upper_bound(offsets.begin(), offsets.end(), offset), offset);
    }
  }
  const std::optional<long long> offset = chronology::rows_offset(offsets);
  if (previous->placed_by_rows > 0 && offset != chronology::rows_offset(previous->offsets)) return nullptr;

  // The new years: before the adjustment, then adjusted after the parent as
  // it stood at their turn (before its own adjustment when it comes later).
  std::vector<std::optional<chronology::BirthYear>> unadjusted(added.size());
  std::vector<std::optional<chronology::BirthYear>> final_years(added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    const Added& person = added[i];
    unadjusted[i] = chronology::added_unadjusted_year(person.person, person.before_rows, offset, person.row,
                                                      previous->today);
    final_years[i] = unadjusted[i];
    if (!unadjusted[i] || !unadjusted[i]->estimated) continue;
    std::vector<chronology::RelativeYear> relatives;
    if (person.parent) {
      const bool parent_first = person.parent->identifier < std::string_view(person.person.identifier);
      relatives.push_back(chronology::RelativeYear{
          chronology::GENERATION_SPAN,
          parent_first || person.parent->recorded ? person.parent->final_year : person.parent->unadjusted});
    }
    final_years[i]->year = chronology::adjusted_year(person.person, unadjusted[i]->year, relatives, previous->today);
  }
  // An estimated parent's adjustment again, with its new children: it must
  // give what it gave.
  std::set<std::string_view> parents;
  for (const Added& person : added) {
    if (person.parent && !person.parent->recorded) parents.insert(person.parent->identifier);
  }
  for (std::string_view parent : parents) {
    const Parent* facts = nullptr;
    std::vector<chronology::RelativeYear> relatives;
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (!added[i].parent || added[i].parent->identifier != parent) continue;
      facts = &*added[i].parent;
      if (!unadjusted[i]) continue;
      const bool child_first = std::string_view(added[i].person.identifier) < parent;
      relatives.push_back(chronology::RelativeYear{-chronology::GENERATION_SPAN,
                                                   child_first ? final_years[i]->year : unadjusted[i]->year});
    }
    const PersonNumber number = graph->number_of(parent);
    std::vector<PersonNumber> buffer;
    const auto read = [&](int span) {
      for (PersonNumber other : buffer) {
        const std::string_view name = graph->identifier_of(other);
        const std::optional<std::size_t> entry = entry_of(years, name);
        if (!entry) continue;  // no year, or not a person: not read
        const bool first = name < parent;
        relatives.push_back(
            chronology::RelativeYear{span, first ? (*years.get(name)).year : previous->unadjusted[*entry]});
      }
    };
    graph->parent_numbers(number, true, buffer);
    read(chronology::GENERATION_SPAN);
    graph->child_numbers(number, buffer);
    read(-chronology::GENERATION_SPAN);
    graph->partner_numbers(number, buffer);
    read(0);
    const models::Person parent_person = repository.get_person(std::string(parent));
    if (chronology::adjusted_year(parent_person, facts->unadjusted, relatives, previous->today) != facts->final_year) {
      return nullptr;
    }
  }

  KeptBirthYears next = FamilyRepository::take_cached(previous);
  for (std::size_t i = 0; i < added.size(); ++i) {
    const Added& person = added[i];
    if (final_years[i]) {
      next.years.assign(person.person.identifier, *final_years[i]);
      next.unadjusted.push_back(unadjusted[i]->year);
      next.by_rows.push_back(person.before_rows ? 0 : 1);
      if (!person.before_rows) next.placed_by_rows += 1;
    }
    const KeptBirthYears::Entry entry{std::hash<std::string_view>{}(person.person.identifier),
                                      chronology::dates_of(person.person)};
    const auto place = std::lower_bound(next.dates.begin(), next.dates.end(), entry.hash,
                                        [](const auto& one, std::size_t hash) { return one.hash < hash; });
    if (place != next.dates.end() && place->hash == entry.hash) next.updatable = false;
    next.dates.insert(place, entry);
  }
  next.offsets = std::move(offsets);
  next.persons += added.size();
  return std::make_shared<const KeptBirthYears>(std::move(next));
}

}  // namespace

// The years depend on the persons' identifiers and recorded birth and death
// years, on the links and unions (union starts included), on the rows and on
// the current year: a write that adds or removes no person, changes no link
// or union and leaves the dates of every person it names as they were, in
// the same year, keeps them (the rows are then kept too).
std::shared_ptr<const BirthYears> whole_graph_years(FamilyRepository& repository) {
  const std::shared_ptr<const KeptBirthYears> kept = repository.cached(
      "birth_years",
      [&repository] {
        const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
        const std::shared_ptr<const FamilyGraph> graph = repository.shared_graph();
        auto result = std::make_shared<KeptBirthYears>();
        const std::shared_ptr<const KeptRows> rows = kept_rows(repository);
        result->today = domain::chronology::local_year_today();
        domain::chronology::Estimation estimation =
            domain::chronology::estimate_birth_years(*persons, *graph, rows->layout.generations, result->today);
        result->years = std::move(estimation.years);
        result->offsets = std::move(estimation.offsets);
        result->placed_by_rows = estimation.placed_by_rows;
        result->unadjusted = std::move(estimation.unadjusted);
        result->by_rows = std::move(estimation.by_rows);
        result->lineage = rows->lineage;
        result->persons = rows->layout.generations.size();
        result->dates.resize(persons->size());
        support::run_in_parts(persons->size(), support::part_count(persons->size(), 16384),
                              [&](std::size_t, std::size_t begin, std::size_t end) {
                                for (std::size_t i = begin; i < end; ++i) {
                                  const models::Person& person = (*persons)[i];
                                  result->dates[i] = KeptBirthYears::Entry{
                                      std::hash<std::string_view>{}(person.identifier),
                                      domain::chronology::dates_of(person)};
                                }
                              });
        support::sort_in_parts(result->dates,
                               [](const auto& left, const auto& right) { return left.hash < right.hash; });
        for (std::size_t i = 1; i < result->dates.size(); ++i) {
          if (result->dates[i - 1].hash == result->dates[i].hash) result->updatable = false;
        }
        return std::shared_ptr<const KeptBirthYears>(std::move(result));
      },
      [&repository](std::shared_ptr<const KeptBirthYears>& previous,
                    const storage::repository::StateChanges& changes) -> std::shared_ptr<const KeptBirthYears> {
        if (!previous->updatable || previous->today != domain::chronology::local_year_today()) return nullptr;
        const auto named_or_none = changes.persons_named(MOST_PERSONS_CHECKED);
        if (!named_or_none) return nullptr;
        const std::set<std::string, std::less<>>& named = *named_or_none;
        const auto* persons = changes.table("persons");
        if (changes.touches("parent_links") || changes.touches("unions") ||
            (persons != nullptr && (persons->inserted || persons->deleted))) {
          return years_with_added(repository, previous, changes, named);
        }
        return dates_kept(repository, *previous, named) ? previous : nullptr;
      });
  return std::shared_ptr<const BirthYears>(kept, &kept->years);
}

namespace detail {

namespace {

// The edges among the members as the graph's own records (pointers into the
// graph, valid while it lives), in the order of edges_within.
struct EdgeRecords {
  std::vector<const models::ParentLink*> parent_links;
  std::vector<const models::Union*> unions;
};

// The first eight bytes of a text as one big-endian number: ordering by it
// orders by the texts' first eight bytes, as unsigned bytes.
std::uint64_t leading_bytes(std::string_view text) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value = (value << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  }
  return value;
}

EdgeRecords edge_records(const FamilyGraph& graph, const std::vector<std::string_view>& members) {
  // Members by dense number; a member the graph never met has no edge.
  std::vector<char> is_member(graph.person_count(), 0);
  struct Member {
    std::uint64_t leading;
    std::string_view identifier;
    PersonNumber number;
  };
  // The numbers are looked up on a few threads, then the repeats dropped in
  // the members' order.
  std::vector<Member> found(members.size());
  support::run_in_parts(members.size(), support::part_count(members.size(), 16384),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                          for (std::size_t i = begin; i < end; ++i) {
                            found[i] = Member{leading_bytes(members[i]), members[i], graph.number_of(members[i])};
                          }
                        });
  std::vector<Member> ordered;
  ordered.reserve(members.size());
  for (const Member& member : found) {
    if (member.number == NO_PERSON || is_member[member.number]) continue;
    is_member[member.number] = 1;
    ordered.push_back(member);
  }
  // Ascending identifiers (plain byte order); most pairs are told apart by
  // their first eight bytes alone.
  // Slices are sorted on a few threads, then merged two by two.
  const auto before = [](const Member& left, const Member& right) {
    if (left.leading != right.leading) return left.leading < right.leading;
    return left.identifier < right.identifier;
  };
  const std::size_t sorted_parts = support::part_count(ordered.size(), 16384);
  std::vector<std::size_t> bounds(sorted_parts + 1, ordered.size());
  support::run_in_parts(ordered.size(), sorted_parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    bounds[part] = begin;
    std::sort(ordered.begin() + static_cast<std::ptrdiff_t>(begin), ordered.begin() + static_cast<std::ptrdiff_t>(end),
              before);
  });
  for (std::size_t width = 1; width < sorted_parts; width *= 2) {
    const std::size_t merges = (sorted_parts + 2 * width - 1) / (2 * width);
    support::run_in_parts(merges, merges, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t m = begin; m < end; ++m) {
        const std::size_t first = 2 * width * m;
        const std::size_t middle = std::min(first + width, sorted_parts);
        const std::size_t last = std::min(first + 2 * width, sorted_parts);
        if (middle == last) continue;
        std::inplace_merge(ordered.begin() + static_cast<std::ptrdiff_t>(bounds[first]),
                           ordered.begin() + static_cast<std::ptrdiff_t>(bounds[middle]),
                           ordered.begin() + static_cast<std::ptrdiff_t>(bounds[last]), before);
      }
    });
  }

  // Each member's edges depend on nothing but the shared graph: slices of
  // the ordered members are walked on a few threads and joined in order.
  const std::size_t parts = support::part_count(ordered.size(), 8192);
  std::vector<EdgeRecords> slices(parts);
  const auto& parent_links = graph.parent_links();
  const auto& unions = graph.unions();
  support::run_in_parts(ordered.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    EdgeRecords& slice = slices[part];
    for (std::size_t i = begin; i < end; ++i) {
      const auto links = parent_links.list(ordered[i].number);
      for (auto it = links.begin(); it != links.end(); ++it) {
        if (is_member[it.other()]) slice.parent_links.push_back(&*it);
      }
    }
    // Union identifiers are unique in a tree, and each union is listed under
    // both partners: the first turn that meets it, in ascending order, is
    // that of the partner with the smaller identifier.
    for (std::size_t i = begin; i < end; ++i) {
      const auto list = unions.list(ordered[i].number);
      for (auto it = list.begin(); it != list.end(); ++it) {
        const PersonNumber other = it.other();
        if (!is_member[other] || graph.identifier_of(other) < ordered[i].identifier) continue;
        slice.unions.push_back(&*it);
      }
    }
  });
  EdgeRecords edges;
  for (EdgeRecords& slice : slices) {
    edges.parent_links.insert(edges.parent_links.end(), slice.parent_links.begin(), slice.parent_links.end());
  }
  for (EdgeRecords& slice : slices) {
    edges.unions.insert(edges.unions.end(), slice.unions.begin(), slice.unions.end());
  }
  return edges;
}

}  // namespace

Edges edges_within(const FamilyGraph& graph, const std::vector<std::string_view>& members) {
  const EdgeRecords records = edge_records(graph, members);
  Edges edges;
  edges.parent_links.reserve(records.parent_links.size());
  for (const models::ParentLink* link : records.parent_links) edges.parent_links.push_back(ParentLinkSchema::from_domain(*link));
  edges.unions.reserve(records.unions.size());
  for (const models::Union* union_record : records.unions) {
    edges.unions.push_back(schemas::UnionSchema::from_domain(*union_record));
  }
  return edges;
}

std::optional<std::int64_t> year_of(const BirthYears& years, std::string_view identifier) {
  const domain::chronology::BirthYear* entry = years.get(identifier);
  if (entry == nullptr) return std::nullopt;
  return entry->year;
}

bool is_estimated(const BirthYears& years, std::string_view identifier) {
  const domain::chronology::BirthYear* entry = years.get(identifier);
  return entry != nullptr && entry->estimated;
}

namespace {

// What the whole graph is made of, read from the repository and its cache in
// the order the answer needs them.
struct WholeGraph {
  std::shared_ptr<const std::vector<models::Person>> persons;
  std::shared_ptr<const FamilyGraph> graph;
  std::shared_ptr<const Generations> generations;
  std::shared_ptr<const BirthYears> years;

  // Without `chronology`, neither the rows nor the birth years (the edges
  // alone need none).
  explicit WholeGraph(FamilyRepository& repository, bool chronology = true)
      : persons(repository.shared_persons()),
        graph(repository.shared_graph()),
        generations(chronology ? whole_graph_generations(repository) : nullptr),
        years(chronology ? whole_graph_years(repository) : nullptr) {}

  EdgeRecords edges() const {
    std::vector<std::string_view> identifiers;
    identifiers.reserve(persons->size());
    for (const models::Person& person : *persons) identifiers.push_back(person.identifier);
    return edge_records(*graph, identifiers);
  }

  // The node of a person without its person's fields: its birth year and
  // row.
  GraphNode chronology(std::size_t index) const {
    const std::string& identifier = (*persons)[index].identifier;
    GraphNode result;
    const domain::chronology::BirthYear* entry = years->get(identifier);
    if (entry != nullptr) {
      result.birth_year = entry->year;
      result.birth_year_estimated = entry->estimated;
    }
    // Every person has a row; only a commit of another connection between
    // the reads of the persons and of the rows could leave one without
    // (that answer is then not kept, the state having moved).
    const int* row = generations->get(identifier);
    result.generation = row != nullptr ? *row : 0;
    return result;
  }

  GraphNode node(std::size_t index, std::string_view base_url) const {
    GraphNode result = chronology(index);
    result.person = schemas::PersonSummary::from_domain((*persons)[index], base_url);
    return result;
  }
};

// The record hash of a filiation link: its two ends (a parent and a child
// are linked once).
std::size_t link_hash(const models::ParentLink& link) {
  const std::size_t child = cached_answer::record_hash(link.child_identifier());
  const std::size_t parent = cached_answer::record_hash(link.parent_identifier());
  return child ^ (parent * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull + (child << 6) + (child >> 2));
}

// The record hashes of a list of edges, made on a few threads.
template <class T, class Hash>
std::vector<std::size_t> edge_hashes(const std::vector<const T*>& edges, Hash&& hash) {
  std::vector<std::size_t> hashes(edges.size());
  support::run_in_parts(edges.size(), support::part_count(edges.size(), 16384),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                          for (std::size_t i = begin; i < end; ++i) hashes[i] = hash(*edges[i]);
                        });
  return hashes;
}

// The JSON of the whole graph from the end of its persons on,
// `],"parent_links":[...],"unions":[...]}`, deflated: the links and the
// unions in runs (cached_answer::deflated_runs, a link's hash made of its two
// ends, a union's of its identifier) between three fixed pieces; and the
// graph it was written from (not held).
struct EdgesPieces {
  cached_answer::SharedPiece links_opening;  // `],"parent_links":[`
  cached_answer::DeflatedRuns links;
  cached_answer::SharedPiece unions_opening;  // `],"unions":[`
  cached_answer::DeflatedRuns unions;
  cached_answer::SharedPiece closing;  // `]}`
  std::weak_ptr<const FamilyGraph> graph;

  void append_pieces(std::vector<const cached_answer::DeflatedPiece*>& pieces) const {
    pieces.push_back(links_opening.get());
    for (const cached_answer::RecordsRun& run : links.runs) pieces.push_back(run.piece.get());
    pieces.push_back(unions_opening.get());
    for (const cached_answer::RecordsRun& run : unions.runs) pieces.push_back(run.piece.get());
    pieces.push_back(closing.get());
  }
};

// The edges of the current state; the runs of `previous` that hold no edge
// of the `named` persons (sorted identifiers) are taken as they are.
std::shared_ptr<const EdgesPieces> make_edges_pieces(FamilyRepository& repository, const EdgesPieces* previous,
                                                     const std::vector<std::string>& named) {
  const WholeGraph whole(repository, false);
  const EdgeRecords edges = whole.edges();
  auto result = std::make_shared<EdgesPieces>();
  result->graph = whole.graph;
  if (previous != nullptr) {
    result->links_opening = previous->links_opening;
    result->unions_opening = previous->unions_opening;
    result->closing = previous->closing;
  } else {
    // The separators as the writer of the whole answer puts them, the
    // persons' array already open.
    std::string text;
    http::JsonWriter writer(text);
    writer.begin_object().key("persons").begin_array();
    std::size_t from = text.size();
    writer.end_array().key("parent_links").begin_array();
    result->links_opening =
        std::make_shared<const cached_answer::DeflatedPiece>(cached_answer::deflate_piece(text.substr(from)));
    from = text.size();
    writer.end_array().key("unions").begin_array();
    result->unions_opening =
        std::make_shared<const cached_answer::DeflatedPiece>(cached_answer::deflate_piece(text.substr(from)));
    from = text.size();
    writer.end_array().end_object();
    result->closing =
        std::make_shared<const cached_answer::DeflatedPiece>(cached_answer::deflate_piece(text.substr(from)));
  }

  // The edges that the write may have changed: those of a named person now
  // (an edge that is gone changes the records of its run).
  std::vector<std::size_t> changed_links;
  std::vector<std::size_t> changed_unions;
  const FamilyGraph& graph = *whole.graph;
  for (const std::string& identifier : named) {
    const PersonNumber number = graph.number_of(identifier);
    if (number == NO_PERSON) continue;
    for (const models::ParentLink& link : graph.parent_links().list(number)) changed_links.push_back(link_hash(link));
    for (const models::ParentLink& link : graph.child_links().list(number)) changed_links.push_back(link_hash(link));
    for (const models::Union& union_record : graph.unions().list(number)) {
      changed_unions.push_back(cached_answer::record_hash(union_record.identifier()));
    }
  }
  std::sort(changed_links.begin(), changed_links.end());
  std::sort(changed_unions.begin(), changed_unions.end());

  const auto& links = edges.parent_links;
  result->links = cached_answer::deflated_runs(
      edge_hashes(links, link_hash), previous != nullptr ? &previous->links : nullptr, changed_links,
      [&](std::size_t i, std::string& text) {
        http::JsonWriter writer(text);
        http::Codec<ParentLinkSchema>::write(ParentLinkSchema::from_domain(*links[i]), writer);
      });
  const auto& unions = edges.unions;
  result->unions = cached_answer::deflated_runs(
      edge_hashes(unions, [](const models::Union& union_record) {
        return cached_answer::record_hash(union_record.identifier());
      }),
      previous != nullptr ? &previous->unions : nullptr, changed_unions, [&](std::size_t i, std::string& text) {
        http::JsonWriter writer(text);
        http::Codec<schemas::UnionSchema>::write(schemas::UnionSchema::from_domain(*unions[i]), writer);
      });
  return result;
}

// The edges depend on the graph and on the set of persons alone: a write
// that leaves the graph as it was (the very same value) keeps them; after
// another that names few persons, only the runs of their edges (now and
// before) are written again.
std::shared_ptr<const EdgesPieces> whole_graph_edges(FamilyRepository& repository) {
  return repository.cached(
      "graph_edges_pieces", [&repository] { return make_edges_pieces(repository, nullptr, {}); },
      [&repository](std::shared_ptr<const EdgesPieces>& previous,
                    const storage::repository::StateChanges& changes) -> std::shared_ptr<const EdgesPieces> {
        const auto* persons = changes.table("persons");
        const bool same_graph = previous->graph.lock() == repository.shared_graph();
        if (same_graph && !changes.touches("parent_links") && !changes.touches("unions") &&
            (persons == nullptr || (!persons->inserted && !persons->deleted))) {
          return previous;
        }
        if (!previous->links.distinct || !previous->unions.distinct) return nullptr;
        const std::optional<std::vector<std::string>> named = cached_answer::persons_named(changes);
        if (!named) return nullptr;
        return make_edges_pieces(repository, previous.get(), *named);
      });
}

// What a node is written from besides its person's row: its generation row
// and its birth year (the year, whether there is one, whether estimated), as
// one number: the year's 32 bits, then a bit for a year, a bit for an
// estimate and the row (below 2^30; none for a larger row).
std::optional<std::uint64_t> node_mark(const GraphNode& node) {
  if (node.generation < 0 || node.generation >= (std::int64_t{1} << 30)) return std::nullopt;
  std::uint64_t mark = static_cast<std::uint64_t>(node.generation) << 34;
  if (node.birth_year) {
    mark |= static_cast<std::uint32_t>(static_cast<std::int32_t>(*node.birth_year));
    mark |= std::uint64_t{1} << 32;
  }
  if (node.birth_year_estimated) mark |= std::uint64_t{1} << 33;
  return mark;
}

// The whole graph's answer as deflated pieces: the opening, the persons'
// nodes in runs (cached_answer::deflated_runs, each node marked with its row
// and birth year), the edges. Without marks (a row too large for one) the
// answer is made again after every write.
struct GraphAnswer {
  cached_answer::SharedPiece opening;
  cached_answer::DeflatedRuns persons;
  std::shared_ptr<const EdgesPieces> edges;
  // The rows and birth years the marks were read from (not held).
  std::weak_ptr<const Generations> generations;
  std::weak_ptr<const BirthYears> years;

  std::vector<const cached_answer::DeflatedPiece*> pieces() const {
    std::vector<const cached_answer::DeflatedPiece*> result;
    result.reserve(persons.runs.size() + edges->links.runs.size() + edges->unions.runs.size() + 4);
    result.push_back(opening.get());
    for (const cached_answer::RecordsRun& run : persons.runs) result.push_back(run.piece.get());
    edges->append_pieces(result);
    return result;
  }
};

// The answer of the current state; the runs of `previous` that hold none of
// the `changed` persons (sorted hashes) and whose nodes keep their rows and
// birth years are taken as they are.
std::shared_ptr<const GraphAnswer> make_graph_answer(FamilyRepository& repository, std::string_view base_url,
                                                     const GraphAnswer* previous,
                                                     const std::vector<std::size_t>& changed) {
  const WholeGraph whole(repository);
  auto answer = std::make_shared<GraphAnswer>();
  answer->edges = whole_graph_edges(repository);
  if (previous != nullptr) {
    answer->opening = previous->opening;
  } else {
    std::string opening;
    http::JsonWriter(opening).begin_object().key("persons").begin_array();
    answer->opening = std::make_shared<const cached_answer::DeflatedPiece>(cached_answer::deflate_piece(opening));
  }
  answer->generations = whole.generations;
  answer->years = whole.years;
  const std::size_t count = whole.persons->size();
  std::vector<std::size_t> hashes(count);
  support::run_in_parts(count, support::part_count(count, 16384), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) hashes[i] = cached_answer::record_hash((*whole.persons)[i].identifier);
  });
  // With the very rows and years of `previous`, a person's mark is the one
  // it had there: the two lists are walked side by side and the marks taken
  // where the hashes (distinct) meet, the others read. Otherwise every mark
  // is read, on a few threads.
  std::vector<std::uint64_t> marks(count);
  bool marked = true;
  const bool same_chronology = previous != nullptr && previous->generations.lock() == whole.generations &&
                               previous->years.lock() == whole.years;
  if (same_chronology) {
    const std::vector<std::size_t>& before = previous->persons.hashes;
    const std::vector<std::uint64_t>& marks_before = previous->persons.marks;
    std::size_t j = 0;
    for (std::size_t i = 0; i < count && marked;) {
      if (j < before.size() && hashes[i] == before[j]) {
        marks[i++] = marks_before[j++];
      } else if (j + 1 < before.size() && hashes[i] == before[j + 1]) {
        ++j;  // gone from here: removed, or met again later
      } else {
        const std::optional<std::uint64_t> mark = node_mark(whole.chronology(i));
        marked = mark.has_value();
        marks[i++] = mark.value_or(0);
      }
    }
  } else {
    std::vector<char> unmarked(support::part_count(count, 8192), 0);
    support::run_in_parts(count, unmarked.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::optional<std::uint64_t> mark = node_mark(whole.chronology(i));
        if (mark) {
          marks[i] = *mark;
        } else {
          unmarked[part] = 1;
        }
      }
    });
    marked = std::find(unmarked.begin(), unmarked.end(), 1) == unmarked.end();
  }
  if (!marked) {
    marks.clear();
    previous = nullptr;
  }
  answer->persons = cached_answer::deflated_runs(std::move(hashes), std::move(marks),
                                                 previous != nullptr ? &previous->persons : nullptr, changed,
                                                 [&](std::size_t i, std::string& text) {
                                                   http::JsonWriter writer(text);
                                                   http::Codec<GraphNode>::write(whole.node(i, base_url), writer);
                                                 });
  return answer;
}

// A write that names few persons changes the nodes of those persons, of the
// persons it adds and of those whose rows or birth years it moves, and their
// places in the order; the other runs are kept.
std::shared_ptr<const GraphAnswer> whole_graph_answer(FamilyRepository& repository, const std::string& base_url) {
  return repository.cached(
      "graph_response:" + base_url,
      [&] { return make_graph_answer(repository, base_url, nullptr, {}); },
      [&](std::shared_ptr<const GraphAnswer>& previous,
          const storage::repository::StateChanges& changes) -> std::shared_ptr<const GraphAnswer> {
        if (!previous->persons.distinct || (previous->persons.marks.empty() && !previous->persons.hashes.empty())) {
          return nullptr;
        }
        const std::optional<std::vector<std::string>> named = cached_answer::persons_named(changes);
        if (!named) return nullptr;
        return make_graph_answer(repository, base_url, previous.get(),
                                 cached_answer::sorted_hashes({named->begin(), named->end()}));
      });
}

}  // namespace

GraphResponse build_graph_response(FamilyRepository& repository, std::string_view base_url) {
  const WholeGraph whole(repository);
  const EdgeRecords edges = whole.edges();
  GraphResponse response;
  response.persons.reserve(whole.persons->size());
  for (std::size_t i = 0; i < whole.persons->size(); ++i) response.persons.push_back(whole.node(i, base_url));
  response.parent_links.reserve(edges.parent_links.size());
  for (const models::ParentLink* link : edges.parent_links) {
    response.parent_links.push_back(ParentLinkSchema::from_domain(*link));
  }
  response.unions.reserve(edges.unions.size());
  for (const models::Union* union_record : edges.unions) {
    response.unions.push_back(schemas::UnionSchema::from_domain(*union_record));
  }
  return response;
}

std::string graph_response_json(FamilyRepository& repository, std::string_view base_url) {
  // The same text as GraphResponse written through its record, its lists
  // written on several threads without holding the whole answer as records.
  const WholeGraph whole(repository);
  const cached_answer::JsonParts persons =
      cached_answer::json_items(whole.persons->size(), [&](std::size_t i) { return whole.node(i, base_url); });
  std::string text;
  text.reserve(cached_answer::joined_size(persons) + 64);
  http::JsonWriter writer(text);
  writer.begin_object().key("persons");
  cached_answer::write_json_array(writer, persons);
  writer.key("parent_links");
  const EdgeRecords edges = whole.edges();
  const auto& links = edges.parent_links;
  cached_answer::write_json_array(writer, cached_answer::json_items(links.size(), [&](std::size_t i) {
                                    return ParentLinkSchema::from_domain(*links[i]);
                                  }));
  writer.key("unions");
  const auto& unions = edges.unions;
  cached_answer::write_json_array(writer, cached_answer::json_items(unions.size(), [&](std::size_t i) {
                                    return schemas::UnionSchema::from_domain(*unions[i]);
                                  }));
  writer.end_object();
  return text;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Routes

http::Response read_graph(FamilyRepository& repository, const std::string& base_url, const http::Request& request) {
  return cached_answer::pieces_answer(detail::whole_graph_answer(repository, base_url)->pieces(), request);
}

TreeResponse read_tree(FamilyRepository& repository, const std::string& base_url, const std::string& identifier,
                       int ancestors, int descendants) {
  repository.get_person(identifier);  // NotFoundError for nobody
  const std::shared_ptr<const FamilyGraph> graph = repository.shared_graph();
  const domain::neighborhood::Neighborhood neighborhood =
      domain::neighborhood::build_neighborhood(*graph, identifier, ancestors, descendants);
  // The members are held sorted by identifier.
  const std::vector<std::string> ordered(neighborhood.members.begin(), neighborhood.members.end());
  const std::vector<models::Person> persons = repository.get_persons(ordered);
  // The estimates rest on the whole tree, never on the members alone.
  const std::shared_ptr<const BirthYears> years = whole_graph_years(repository);
  const std::vector<std::string_view> members(ordered.begin(), ordered.end());
  detail::Edges edges = detail::edges_within(*graph, members);

  TreeResponse response;
  response.focus_identifier = identifier;
  response.ancestor_depth = ancestors;
  response.descendant_depth = descendants;
  for (std::string& sibling : graph->siblings_of(identifier)) {
    if (neighborhood.members.contains(sibling)) response.sibling_identifiers.push_back(std::move(sibling));
  }
  response.persons.reserve(persons.size());
  for (const models::Person& person : persons) {
    TreeNode node;
    node.birth_year = detail::year_of(*years, person.identifier);
    node.birth_year_estimated = detail::is_estimated(*years, person.identifier);
    node.person = schemas::PersonSummary::from_domain(person, base_url);
    const auto label = neighborhood.labels.find(person.identifier);
    if (label != neighborhood.labels.end()) node.label = label->second;
    response.persons.push_back(std::move(node));
  }
  response.parent_links = std::move(edges.parent_links);
  response.unions = std::move(edges.unions);
  return response;
}

http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX) + "/graph", {"graph"});
  result
      .add({.method = "GET",
            .path = "",
            .name = "read_graph",
            .description = "Return the whole family graph of the profile (cached until the next write).",
            .handler =
                [](http::RequestContext& context) {
                  return read_graph(dependencies::repository(context), dependencies::base_url(context),
                                    context.request());
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .answer<GraphResponse>();
  result
      .add({.method = "GET",
            .path = "/tree/{identifier}",
            .name = "read_tree",
            .description = "Return the persons around a focus person, with their relation to it.",
            .parameters = {http::Parameter::path("identifier"),
                           http::Parameter::query("ancestors", http::ParameterType::Integer,
                                                  {.required = false,
                                                   .ge = 0,
                                                   .le = domain::neighborhood::MAXIMUM_ANCESTOR_DEPTH},
                                                  http::JsonValue(DEFAULT_ANCESTOR_DEPTH)),
                           http::Parameter::query("descendants", http::ParameterType::Integer,
                                                  {.required = false,
                                                   .ge = 0,
                                                   .le = domain::neighborhood::MAXIMUM_DESCENDANT_DEPTH},
                                                  http::JsonValue(DEFAULT_DESCENDANT_DEPTH))},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(read_tree(dependencies::repository(context),
                                                       dependencies::base_url(context), context.text("identifier"),
                                                       static_cast<int>(context.integer("ancestors")),
                                                       static_cast<int>(context.integer("descendants"))));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .answer<TreeResponse>();
  return result;
}

}  // namespace corvanthel::api::graph
