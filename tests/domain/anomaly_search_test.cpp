// The anomaly search in slices and the search kept between states of a tree:
// both give exactly the anomalies of one plain walk over the persons.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench/hostile_trees.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/domain/anomalies.hpp"
#include "corvanthel/domain/matching.hpp"
#include "tests/fixtures/family.hpp"

namespace corvanthel::domain::anomalies {
namespace {

using graph::FamilyGraph;
using models::EventKind;
using models::Gender;
using models::LifeEvent;
using models::ParentLink;
using models::ParentLinkKind;
using models::PartialDate;
using models::Person;
using models::PersonEvent;
using models::PersonEventFields;
using models::PersonFields;
using models::Union;
using models::UnionFields;

// The searches take the day as an argument, so with this fixed one their results do not depend on
// the clock.
constexpr std::chrono::year_month_day TODAY{std::chrono::year{2026}, std::chrono::month{12}, std::chrono::day{27}};

// First part of the sort key in one_walk: errors come first, then warnings, and anything else,
// duplicates included, ranks last.
int severity_rank(Severity severity) {
  return severity == Severity::ERROR ? 0 : severity == Severity::WARNING ? 1 : 2;
}

// One walk over the persons in their order, each union examined once at the
// first of its partners reached, then the duplicates, then the stable sort.
std::vector<Anomaly> one_walk(const std::vector<Person>& persons, const FamilyGraph& graph,
                              const EventsByPerson& events, std::chrono::year_month_day today) {
  // The detail functions compare against a PartialDate, so the day is converted once here, with
  // the casts its constructor needs.
  const PartialDate today_date(static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                               static_cast<unsigned>(today.day()));
  // Holds for each identifier its rank in the order of first appearance and a pointer to its
  // record. The pointers lead into persons, which must stay unchanged during the walk.
  std::unordered_map<std::string, std::pair<std::size_t, const Person*>> by_identifier;
  for (const Person& person : persons) {
    // The size is read before the insertion, so the first identifier gets rank 0. A repeated one
    // keeps its first rank, but the next line points it at the latest record: for A, B, A the rank
    // of A stays 0 while its pointer leads to the third record.
    auto [found, inserted] = by_identifier.try_emplace(person.identifier, by_identifier.size(), &person);
    found->second.second = &person;
  }
  // Gives null for an identifier that is not among the persons given. The graph may know more
  // persons than the list, so the callers below skip such relatives.
  auto find = [&](std::string_view identifier) -> const Person* {
    auto found = by_identifier.find(std::string(identifier));
    return found == by_identifier.end() ? nullptr : found->second.second;
  };
  std::vector<Anomaly> found;
  auto add = [&found](std::vector<Anomaly> more) { found.insert(found.end(), more.begin(), more.end()); };
  std::unordered_set<std::string> seen_unions;
  for (const Person& person : persons) {
    const auto* own = events.get(person.identifier);
    // A person without events gives an empty span, so the person's own dates are still examined.
    add(detail::person_anomalies(person, own ? std::span<const PersonEvent>(*own) : std::span<const PersonEvent>(),
                                 today_date));
    const graph::PersonNumber number = graph.number_of(person.identifier);
    // A person the graph does not know has no links or unions to read; only the anomalies of the
    // record itself, added above, count.
    if (number == graph::NO_PERSON) continue;
    const auto links = graph.parent_links().list(number);
    // Parents are examined from the child's side, so each link is met once, when its child is
    // reached.
    for (auto link = links.begin(); link != links.end(); ++link) {
      if (const Person* parent = find(link->parent_identifier())) {
        add(detail::parent_anomalies(*parent, person, link->kind()));
      }
    }
    const auto unions = graph.unions().list(number);
    for (auto union_record = unions.begin(); union_record != unions.end(); ++union_record) {
      // The iterator knows which partner is the other one as seen from this person. The union is
      // marked as seen only once both partners are known to be in the list.
      const Person* partner = find(graph.identifier_of(union_record.other()));
      if (partner == nullptr || seen_unions.contains(union_record->identifier())) continue;
      seen_unions.insert(union_record->identifier());
      // The partners are passed in the order of the union record, not in that of the walk, so the
      // result does not depend on which of them is reached first.
      const bool person_first = union_record->first_partner_identifier() == person.identifier;
      add(detail::union_anomalies(*union_record, person_first ? person : *partner,
                                  person_first ? *partner : person));
    }
    // Siblings are compared only from the mother's side and only over biological links. Children
    // missing from the list are left out, and the others keep the order of the graph's links.
    if (person.gender == Gender::FEMALE) {
      std::vector<const Person*> children;
      const auto child_links = graph.child_links().list(number);
      for (auto link = child_links.begin(); link != child_links.end(); ++link) {
        if (link->kind() != ParentLinkKind::BIOLOGICAL) continue;
        if (const Person* child = find(link->child_identifier())) children.push_back(child);
      }
      add(detail::sibling_anomalies(person, children));
    }
  }
  // The first person of a duplicate is looked up without a null check: this relies on
  // find_duplicates naming only persons of the list it was given.
  for (const auto& duplicate : matching::find_duplicates(persons, graph)) {
    found.push_back(detail::duplicate_anomaly(duplicate, *find(duplicate.first)));
  }
  // Orders by severity, then by the rank of the first person named, then by code. An error of the
  // person ranked 7 thus precedes a warning of the person ranked 0. Equal keys keep the order of
  // the walk, which is why the sort must be stable. Each anomaly must name at least one person of
  // the list, or the lookup throws.
  std::stable_sort(found.begin(), found.end(), [&](const Anomaly& left, const Anomaly& right) {
    auto key = [&](const Anomaly& anomaly) {
      return std::make_tuple(severity_rank(anomaly.severity()), by_identifier.at(anomaly.persons().front()).first,
                             std::string_view(anomaly.code()));
    };
    return key(left) < key(right);
  });
  return found;
}

// A tree that changes: the store's side of it (persons, links, unions,
// events), given to the searches in the order of names.
struct Model {
  // Kept in the order of insertion, while the searches get a sorted copy from ordered(). The
  // Mutator picks by position in these vectors.
  std::vector<Person> persons;
  std::vector<ParentLink> links;
  std::vector<Union> unions;
  std::vector<PersonEvent> events;

  // The identifier breaks ties between namesakes, so the order is the same whatever the order of
  // insertion. Without it, two searches of one state could list their findings differently.
  std::vector<Person> ordered() const {
    std::vector<Person> result = persons;
    std::sort(result.begin(), result.end(), [](const Person& a, const Person& b) {
      return std::tie(a.last_name, a.first_name, a.identifier) < std::tie(b.last_name, b.first_name, b.identifier);
    });
    return result;
  }
  // Built anew from the present lists at each call, so a graph taken earlier does not follow later
  // changes of the model.
  FamilyGraph graph() const { return testing::gendered_graph(persons, links, unions); }
  // Each person's events keep their order in the model's list; a person without events gets no
  // entry.
  EventsByPerson events_by_person() const {
    EventsByPerson result;
    for (const PersonEvent& event : events) result.get_or_insert(event.person_identifier()).push_back(event);
    return result;
  }
};

// The same seed is used again by check_random_changes for its Mutator, so one number stands for a
// whole run.
Model generated_model(std::uint64_t seed, std::size_t count) {
  auto tree = bench::generate_tree({.person_count = count, .seed = seed});
  Model model{std::move(tree.persons), std::move(tree.parent_links), std::move(tree.unions), std::move(tree.events)};
  return model;
}

// Random changes of the model, each giving the persons it names as changed.
class Mutator {
 public:
  Mutator(Model& model, std::uint64_t seed) : model_(model), random_(static_cast<unsigned>(seed)) {}

  // A second record of someone.
  void copy_someone() {
    // Tries until a copy is accepted, since a drawn birth may be refused. The names of changed
    // persons are dropped, so this is for the time before a search is made.
    std::vector<std::string> changed;
    while (!apply(9, changed)) {
    }
  }

  // Draws one of twelve kinds of change and draws again when it cannot be applied. The list starts
  // empty at each try, and a refused change leaves the model as it was, so the names returned
  // belong to exactly one change.
  std::vector<std::string> step() {
    for (;;) {
      const int kind = below(12);
      std::vector<std::string> changed;
      if (apply(kind, changed)) return changed;
    }
  }

 private:
  // Gives 0 to bound - 1. The bound must be positive, so callers check that a list is not empty
  // before they draw a position in it.
  int below(int bound) { return static_cast<int>(random_() % static_cast<unsigned>(bound)); }
  // The reference points into the model's vector and no longer holds once a person is added or
  // removed.
  Person& any_person() { return model_.persons[static_cast<std::size_t>(below(static_cast<int>(model_.persons.size())))]; }
  // Mixes dates of differing precision. Case 1 gives a bare year from around - 20 to around + 19;
  // case 3 keeps to six years and the first five days of two months, so that equal or near dates
  // are frequent; the last gives 2020 to 2039, partly after TODAY. Days stop at 28 so that they
  // exist in every month.
  std::optional<PartialDate> any_date(int around) {
    switch (below(6)) {
      case 0: return std::nullopt;
      case 1: return PartialDate(around + below(40) - 20);
      case 2: return PartialDate(around + below(40) - 20, 1 + below(12), 1 + below(28));
      case 3: return PartialDate(around + below(6) - 3, 1 + below(2), 1 + below(5));
      case 4: return PartialDate(around + below(20), std::nullopt, std::nullopt, models::DateQualifier::ABOUT);
      default: return PartialDate(2020 + below(20), 1 + below(12), 1 + below(28));
    }
  }
  // A person without a birth date counts as born in 1800, so the dates drawn around it still have
  // a centre.
  int year_of(const Person& person) { return person.birth.date() ? person.birth.date()->year() : 1800; }
  // One end of a link or union, or both.
  void ends(std::vector<std::string>& changed, const std::string& one, const std::string& other) {
    // 0 names only the first end, 1 only the second, 2 both. An update must therefore reach the
    // other end of a changed link or union by itself.
    const int which = below(3);
    if (which != 1) changed.push_back(one);
    if (which != 0) changed.push_back(other);
  }

  bool apply(int kind, std::vector<std::string>& changed) {
    // A few names, some a letter apart, so that renamed persons often meet others of the same or a
    // similar name. Both lists have six entries, the bound used when drawing from them.
    static const std::vector<std::string> last_names = {"Martin", "Martyn", "Dupont", "Durand", "Le Goff", "?"};
    static const std::vector<std::string> first_names = {"Jean", "Jean Marie", "Marie", "Anne", "Louis", "?"};
    switch (kind) {
      case 0: {
        Person& person = any_person();
        person.birth = LifeEvent(any_date(year_of(person)), person.birth.place());
        changed.push_back(person.identifier);
        return true;
      }
      case 1: {
        Person& person = any_person();
        // The bare years fall 40 to 79 years after the birth, so 1840 to 1879 when no birth date
        // is known. A draw without a date takes away the one there was.
        person.death = LifeEvent(any_date(year_of(person) + 60));
        changed.push_back(person.identifier);
        return true;
      }
      case 2: {
        Person& person = any_person();
        // The last name changes in about half the cases. The name drawn may be the one already
        // held, so a person can be named as changed without any difference.
        if (below(2) == 0) person.last_name = last_names[static_cast<std::size_t>(below(6))];
        person.first_name = first_names[static_cast<std::size_t>(below(6))];
        changed.push_back(person.identifier);
        return true;
      }
      case 3: {
        Person& person = any_person();
        // The siblings are examined only for women, so a new gender can bring or remove findings
        // about children whose own records did not change.
        person.gender = static_cast<Gender>(below(3));
        changed.push_back(person.identifier);
        return true;
      }
      case 4: {
        Person& person = any_person();
        // Adds an event in half of the draws, and whenever there is none to remove.
        if (below(2) == 0 || model_.events.empty()) {
          static const std::vector<EventKind> kinds = {EventKind::BAPTISM, EventKind::BURIAL, EventKind::OTHER};
          model_.events.emplace_back(PersonEventFields{.person_identifier = person.identifier,
                                                       .kind = kinds[static_cast<std::size_t>(below(3))],
                                                       .date = any_date(year_of(person))});
        } else {
          const auto at = static_cast<std::size_t>(below(static_cast<int>(model_.events.size())));
          // The event removed belongs to its own person, not to the one drawn above, and that
          // person must be named. The identifier is read before the erase, which ends the event.
          changed.push_back(model_.events[at].person_identifier());
          model_.events.erase(model_.events.begin() + static_cast<std::ptrdiff_t>(at));
          return true;
        }
        changed.push_back(person.identifier);
        return true;
      }
      case 5: {
        // Both draws may give the same person; refusing that is left to the rules below.
        const Person& parent = any_person();
        const Person& child = any_person();
        try {
          const ParentLink link(parent.identifier, child.identifier,
                                below(4) == 0 ? ParentLinkKind::ADOPTIVE : ParentLinkKind::BIOLOGICAL);
          // Checked against the graph without the new link, and stored only if nothing was thrown.
          // A refusal therefore leaves the links untouched, and step() draws another change.
          model_.graph().check_new_parent_link(link);
          model_.links.push_back(link);
        } catch (const models::DomainError&) {
          return false;  // a link the rules refuse
        }
        ends(changed, parent.identifier, child.identifier);
        return true;
      }
      case 6: {
        if (model_.links.empty()) return false;
        const auto at = static_cast<std::size_t>(below(static_cast<int>(model_.links.size())));
        // The ends are copied out before the link they are read from is erased.
        ends(changed, model_.links[at].parent_identifier(), model_.links[at].child_identifier());
        model_.links.erase(model_.links.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
      }
      case 7: {
        const Person& first = any_person();
        const Person& second = any_person();
        // Only a union of a person with themselves is turned away here; a pair that already has
        // one may get another.
        if (first.identifier == second.identifier) return false;
        model_.unions.emplace_back(UnionFields{.first_partner_identifier = first.identifier,
                                               .second_partner_identifier = second.identifier,
                                               .start = LifeEvent(any_date(year_of(first) + 20))});
        ends(changed, first.identifier, second.identifier);
        return true;
      }
      case 8: {
        if (model_.unions.empty()) return false;
        const auto at = static_cast<std::size_t>(below(static_cast<int>(model_.unions.size())));
        ends(changed, model_.unions[at].first_partner_identifier(), model_.unions[at].second_partner_identifier());
        model_.unions.erase(model_.unions.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
      }
      case 9: {
        // A second record of someone, under the same parent: a probable
        // duplicate, or namesakes.
        const Person original = any_person();
        // The original is held as a copy because adding a person may move the vector's elements,
        // which would leave a reference dangling, and its identifier and birth are still needed.
        PersonFields fields = original.fields();
        // The counter also moves on when the record is refused, so no number is given twice.
        fields.identifier = testing::identifier(0x100000 + next_identifier_++);
        // Half of the copies keep the same birth; the others get a new one around the original's
        // year, or none.
        if (below(2) == 0) fields.birth = LifeEvent(any_date(year_of(original)));
        try {
          model_.persons.emplace_back(std::move(fields));
        } catch (const std::exception&) {
          return false;  // dates the records refuse
        }
        const std::string copy = model_.persons.back().identifier;
        // Walks a copy of the links, since adding to the vector would invalidate the iterators of
        // a loop over it. Each link to a parent is carried over with even odds, so the two records
        // may share all their parents, some or none.
        for (const ParentLink& link : std::vector<ParentLink>(model_.links)) {
          if (link.child_identifier() == original.identifier && below(2) == 0) {
            model_.links.emplace_back(link.parent_identifier(), copy, link.kind());
          }
        }
        // Only the new record is named, although its parents have gained a child.
        changed.push_back(copy);
        return true;
      }
      case 10: {
        // Keeps the tree from running empty: removals stop once 49 persons are left.
        if (model_.persons.size() < 50) return false;
        const auto at = static_cast<std::size_t>(below(static_cast<int>(model_.persons.size())));
        // A copy, because the erase below destroys the record and the identifier is still needed
        // for the links, unions and events.
        const std::string gone = model_.persons[at].identifier;
        model_.persons.erase(model_.persons.begin() + static_cast<std::ptrdiff_t>(at));
        std::erase_if(model_.links, [&](const ParentLink& link) {
          return link.parent_identifier() == gone || link.child_identifier() == gone;
        });
        std::erase_if(model_.unions, [&](const Union& union_record) {
          return union_record.first_partner_identifier() == gone || union_record.second_partner_identifier() == gone;
        });
        std::erase_if(model_.events, [&](const PersonEvent& event) { return event.person_identifier() == gone; });
        // Only the person removed is named: its relatives are found.
        changed.push_back(gone);
        return true;
      }
      default: {
        // Several persons at once.
        for (int i = 0; i < 3; ++i) {
          Person& person = any_person();
          person.birth = LifeEvent(any_date(year_of(person)));
          changed.push_back(person.identifier);
        }
        return true;
      }
    }
  }

  Model& model_;
  std::mt19937 random_;
  int next_identifier_ = 0;
};

TEST(FindAnomalies, SlicesGiveTheAnomaliesOfOneWalk) {
  // Several slices of the walk, unions and mothers whose relatives lie in
  // other slices, and repeated identifiers.
  Model model = generated_model(3, 9000);
  std::vector<Person> persons = model.ordered();
  // One repetition stands at the very end and one about a thousand places after its first record,
  // far enough apart to test that slices agree on the rank of a repeated identifier. The graph is
  // built from the model and knows each person once.
  persons.push_back(persons[10]);
  persons.insert(persons.begin() + 5000, persons[4000]);
  const FamilyGraph graph = model.graph();
  const EventsByPerson events = model.events_by_person();
  const auto found = find_anomalies(persons, graph, events, TODAY);
  // Guards against an equality that would hold only because both lists are nearly empty.
  EXPECT_GT(found.size(), 100u);
  EXPECT_EQ(found, one_walk(persons, graph, events, TODAY));
}

TEST(AnomalySearch, WholeSearchGivesTheAnomaliesOfFindAnomalies) {
  Model model = generated_model(5, 12000);
  const auto persons = model.ordered();
  const FamilyGraph graph = model.graph();
  const EventsByPerson events = model.events_by_person();
  const AnomalySearch search(persons, graph, events, TODAY);
  EXPECT_EQ(search.anomalies(), find_anomalies(persons, graph, events, TODAY));
  EXPECT_EQ(search.day(), TODAY);
  // Two trees shaped to give many candidate pairs; they have no events, hence the empty argument.
  for (const auto& hostile : {bench::same_surname_pairs(400), bench::alike_undated_children(200)}) {
    const FamilyGraph hostile_graph = hostile.graph();
    const AnomalySearch whole(hostile.persons, hostile_graph, {}, TODAY);
    EXPECT_EQ(whole.anomalies(), find_anomalies(hostile.persons, hostile_graph, {}, TODAY));
  }
}

TEST(AnomalySearch, InputsOutsideItsConditionsAreSearchedWhole) {
  Model model = generated_model(7, 400);
  std::vector<Person> repeated = model.ordered();
  repeated.push_back(repeated.front());
  const FamilyGraph graph = model.graph();
  const EventsByPerson events = model.events_by_person();
  AnomalySearch search(repeated, graph, events, TODAY);
  EXPECT_EQ(search.anomalies(), find_anomalies(repeated, graph, events, TODAY));
  // A subset of the persons: the graph knows persons that are not given.
  const std::vector<Person> part(repeated.begin(), repeated.begin() + 300);
  // Nobody is named as changed although the list has lost its tail, so the search must notice from
  // the inputs themselves that it cannot build on its earlier state.
  search.update(part, graph, events, std::vector<std::string>{}, TODAY);
  EXPECT_EQ(search.anomalies(), find_anomalies(part, graph, events, TODAY));
  const auto persons = model.ordered();
  // The way back: the full list returns, again with nobody named.
  search.update(persons, graph, events, std::vector<std::string>{}, TODAY);
  EXPECT_EQ(search.anomalies(), find_anomalies(persons, graph, events, TODAY));
}

// What an update tells of its result: the records not at a fresh position
// are the earlier result's objects, in its order; those at a fresh position
// are new. After a change of day the search was made whole.
void expect_fresh_positions(const AnomalySearch::Anomalies& earlier, const AnomalySearch& search, bool new_day) {
  // Null stands for a result made whole; an empty list would mean an update that brought nothing
  // new.
  const std::vector<std::uint32_t>* fresh = search.fresh_positions();
  if (new_day) {
    EXPECT_EQ(fresh, nullptr);
    return;
  }
  ASSERT_NE(fresh, nullptr);
  // The loop below follows the list with a single cursor, so it depends on this order.
  EXPECT_TRUE(std::is_sorted(fresh->begin(), fresh->end()));
  const auto& found = *search.result();
  // Two cursors run beside the positions of the new result. With earlier records a, b, c and a new
  // result a, x, c whose fresh position is 1, a matches at 0, x must equal none of the earlier
  // objects, and c passes over b, which is gone, to match at 2.
  std::size_t next_fresh = 0;
  std::size_t at = 0;
  for (std::size_t position = 0; position < found.record_count(); ++position) {
    const bool is_fresh = next_fresh < fresh->size() && (*fresh)[next_fresh] == position;
    if (is_fresh) {
      ++next_fresh;
      // A fresh record is compared with the whole earlier result, so an old object wrongly listed
      // as new is caught wherever it stood.
      for (std::size_t i = 0; i < earlier.record_count(); ++i) {
        EXPECT_FALSE(found.same(position, earlier, i)) << position;
      }
      continue;
    }
    while (at < earlier.record_count() && !found.same(position, earlier, at)) ++at;
    // Running past the end means that the record is missing from the earlier result or stands
    // there before one already matched.
    ASSERT_LT(at, earlier.record_count()) << "record " << position << " is neither fresh nor the earlier result's, in order";
    ++at;
  }
  // A position left over would be a repeated one or one beyond the end of the result.
  EXPECT_EQ(next_fresh, fresh->size());
}

// What the list of duplicates answers without its order: each person's own
// and the one of a key are those of the whole list.
void expect_duplicates_read_alike(const AnomalySearch& search, const std::vector<Anomaly>& expected) {
  const DuplicateAnomalies& duplicates = search.result()->duplicates();
  std::unordered_map<std::string, std::vector<Anomaly>> own;
  std::size_t count = 0;
  for (const Anomaly& anomaly : expected) {
    if (anomaly.severity() != Severity::DUPLICATE) continue;
    ++count;
    // Each duplicate is filed under both of its persons, in the order of the whole list, which the
    // per-person reading must keep as well.
    own[anomaly.persons()[0]].push_back(anomaly);
    own[anomaly.persons()[1]].push_back(anomaly);
  }
  ASSERT_EQ(duplicates.size(), count);
  std::size_t checked = 0;
  for (const auto& [identifier, anomalies] : own) {
    // At most twelve persons are read, whichever the hash map yields first; this keeps the check
    // short on lists of many thousands of duplicates.
    if (++checked > 12) break;
    const auto entries = duplicates.of(identifier);
    std::vector<Anomaly> read;
    for (const auto& anomaly : duplicates.anomalies(entries)) read.push_back(*anomaly);
    EXPECT_EQ(read, anomalies) << identifier;
    const Anomaly& one = anomalies.front();
    const auto found = duplicates.find(one.persons()[0], one.persons()[1]);
    ASSERT_TRUE(found.has_value()) << one.key();
    EXPECT_EQ(duplicates.key(*found), one.key());
    // The key has a direction: the same two persons in reverse order must not be found.
    EXPECT_FALSE(duplicates.find(one.persons()[1], one.persons()[0]).has_value());
  }
  if (count > 0) {
    // Duplicates sort after errors and warnings, so the last of them is also the last anomaly of
    // the whole list.
    EXPECT_EQ(*duplicates.anomalies(std::vector<DuplicateAnomalies::Entry>{duplicates.at(count - 1)}).front(),
              expected.back());
  }
}

// Random changes of a generated tree, the kept search compared after each
// with a fresh one; the day moves on every 25 steps. Gives the number of
// duplicates met.
std::size_t check_random_changes(std::uint64_t seed, std::size_t count, int copies, int steps) {
  Model model = generated_model(seed, count);
  // Second records of a few persons, so that duplicates are found.
  Mutator mutator(model, seed);
  for (int i = 0; i < copies; ++i) mutator.copy_someone();
  // The search starts from a state that has already been changed, so these names are not needed
  // and are dropped.
  for (int i = 0; i < 20; ++i) mutator.step();
  auto day = TODAY;
  // The arguments are temporaries that end with this statement; each later update is given the
  // model's new state in full.
  AnomalySearch search(model.ordered(), model.graph(), model.events_by_person(), day);
  std::size_t duplicates_seen = 0;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(step);
    const std::vector<std::string> changed = mutator.step();
    // Comes with the 25th and 50th step, together with that step's change. Going through sys_days
    // carries the day over the end of a month or year.
    if (step % 25 == 24) day = std::chrono::sys_days{day} + std::chrono::days{1};
    const auto persons = model.ordered();
    const FamilyGraph graph = model.graph();
    const EventsByPerson events = model.events_by_person();
    // Taken before the update, since the check of fresh positions needs the result that is about
    // to be replaced.
    const auto earlier = search.result();
    search.update(persons, graph, events, changed, day);
    const auto expected = find_anomalies(persons, graph, events, day);
    EXPECT_EQ(search.anomalies(), expected);
    expect_fresh_positions(*earlier, search, step % 25 == 24);
    if (step % 10 == 9) expect_duplicates_read_alike(search, expected);
    // Stops at the first difference, as later steps would build on a wrong state. Failures count
    // for the whole test, so after one failed seed the following seeds stop after their first
    // step.
    if (::testing::Test::HasFailure()) return duplicates_seen;
    // Sums over the steps: a duplicate that lasts ten steps counts ten times. The callers only ask
    // that the sum is not zero.
    for (const Anomaly& anomaly : expected) duplicates_seen += anomaly.severity() == Severity::DUPLICATE;
  }
  return duplicates_seen;
}

TEST(AnomalySearch, UpdatesGiveTheAnomaliesOfAFreshSearchAfterEveryChange) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    // Without a single duplicate met, the run would have compared nothing of the part that is
    // hardest to keep up to date.
    EXPECT_GT(check_random_changes(seed, 250, 10, 60), 0u);
  }
}

TEST(AnomalySearch, UpdatesOfALargeTreeLookUpItsPersonsInSlices) {
  // Twelve steps never reach the change of day, so every update here builds on the kept search,
  // and the duplicates are read back once, at the tenth step.
  EXPECT_GT(check_random_changes(11, 40000, 30, 12), 0u);
}

TEST(AnomalySearch, AChangeInAnAncestryReachesTheDuplicatesBelowIt) {
  // Two records of one man, born the same day: a duplicate until a link far
  // above both, of which neither is a relative, makes one the other's
  // ancestor.
  Model model;
  auto add = [&](int number, std::string first, std::string last, int year) {
    PersonFields fields{.first_name = std::move(first), .last_name = std::move(last)};
    fields.identifier = testing::identifier(number);
    fields.gender = Gender::MALE;
    fields.birth = LifeEvent(PartialDate(year, 3, 1));
    model.persons.emplace_back(std::move(fields));
  };
  // Adds the link without the rules' check, so the births along the line need not be in order; the
  // test depends only on who descends from whom.
  auto link = [&](int parent, int child) {
    model.links.emplace_back(testing::identifier(parent), testing::identifier(child), ParentLinkKind::BIOLOGICAL);
  };
  add(1, "Jean", "Martin", 1850);
  add(2, "Jean", "Martin", 1850);
  add(3, "Louis", "Roux", 1820);
  add(4, "Paul", "Blanc", 1790);
  add(5, "Marc", "Noir", 1760);
  // The parent comes first: Paul is the father of Louis, who is the father of the first Jean,
  // while the second Jean is the father of Marc. The two lines do not touch yet.
  link(3, 1);
  link(4, 3);
  link(2, 5);
  AnomalySearch search(model.ordered(), model.graph(), model.events_by_person(), TODAY);
  const auto has_duplicate = [](const std::vector<Anomaly>& anomalies) {
    return std::any_of(anomalies.begin(), anomalies.end(),
                       [](const Anomaly& anomaly) { return anomaly.severity() == Severity::DUPLICATE; });
  };
  ASSERT_TRUE(has_duplicate(search.anomalies()));
  // Marc becomes Paul's father; only Paul is named.
  link(5, 4);
  // The line now runs from person 2 through 5, 4 and 3 to person 1, so the second Jean is an
  // ancestor of the first. Neither of them is a parent or child of Paul, the only person named, so
  // the update has to follow the descent.
  const auto persons = model.ordered();
  const FamilyGraph graph = model.graph();
  search.update(persons, graph, model.events_by_person(), std::vector<std::string>{testing::identifier(4)}, TODAY);
  EXPECT_EQ(search.anomalies(), find_anomalies(persons, graph, model.events_by_person(), TODAY));
  // The comparison above would also hold if both searches still reported the pair; this requires
  // that it is gone.
  EXPECT_FALSE(has_duplicate(search.anomalies()));
}

// One-surname blocks whose pairs are all duplicates (of one score, or of
// two where births a year apart meet), or all candidates: the kept search,
// whole and after changes in the block (a renamed person, a person removed,
// a link added), gives the anomalies of find_anomalies, and keeps the
// earlier result's findings that the change cannot reach.
void check_hostile_blocks() {
  using bench::HostileShape;
  struct Case {
    HostileShape shape;
    std::size_t count;
  };
  for (const Case& c : {Case{HostileShape::IDENTICAL, 300}, Case{HostileShape::PARENT_CHILD_PAIRS, 300},
                        Case{HostileShape::NUMBERED, 300}, Case{HostileShape::CHAIN, 300},
                        Case{HostileShape::ONE_NAME, 200}}) {
    SCOPED_TRACE(std::string(bench::hostile_shape_name(c.shape)));
    bench::SyntheticTree tree = bench::hostile_tree(c.shape, c.count);
    FamilyGraph graph = tree.graph();
    AnomalySearch search(tree.persons, graph, {}, TODAY);
    const auto whole = find_anomalies(tree.persons, graph, {}, TODAY);
    ASSERT_EQ(search.anomalies(), whole);
    // Every pair is reported and nothing else: 300 persons give 300 * 299 / 2 = 44850 anomalies.
    if (c.shape == HostileShape::IDENTICAL) EXPECT_EQ(whole.size(), c.count * (c.count - 1) / 2);
    // Four men a year: 50 years of 6 pairs, 49 neighbouring years of 16.
    if (c.shape == HostileShape::ONE_NAME) EXPECT_EQ(whole.size(), 50u * 6 + 49 * 16);

    // A renamed person, then one removed, then a link from the first person
    // to the one in the middle.
    std::vector<std::vector<std::string>> changes;
    // The rename and the removal below are both in the tree before the first update, which names
    // only the renamed person and must still answer for a list that is one shorter.
    tree.persons[7].first_name = "Jeanne";
    changes.push_back({tree.persons[7].identifier});
    // Read before the erase, after which place 20 holds the next person.
    changes.push_back({tree.persons[20].identifier});
    std::erase_if(tree.parent_links, [&](const ParentLink& link) {
      return link.parent_identifier() == tree.persons[20].identifier ||
             link.child_identifier() == tree.persons[20].identifier;
    });
    tree.persons.erase(tree.persons.begin() + 20);
    // These places are counted after the removal, as they are where the link is added, so both
    // mean the same two persons. The smallest case has 200 persons, enough for place 150.
    changes.push_back({tree.persons[0].identifier, tree.persons[150].identifier});
    for (std::size_t step = 0; step < changes.size(); ++step) {
      SCOPED_TRACE(step);
      // For CHAIN no link is added: the third update then names two persons about whom nothing
      // changed, and must give the same anomalies.
      if (step == 2 && c.shape != HostileShape::CHAIN) {
        tree.parent_links.emplace_back(tree.persons[0].identifier, tree.persons[150].identifier,
                                       ParentLinkKind::ADOPTIVE);
      }
      graph = tree.graph();
      const auto earlier = search.result();
      search.update(tree.persons, graph, {}, changes[step], TODAY);
      const auto expected = find_anomalies(tree.persons, graph, {}, TODAY);
      EXPECT_EQ(search.anomalies(), expected);
      expect_fresh_positions(*earlier, search, false);
      expect_duplicates_read_alike(search, expected);
    }
  }
}

TEST(AnomalySearch, HostileBlocksGiveTheAnomaliesOfFindAnomaliesWholeAndAfterChanges) { check_hostile_blocks(); }

// More duplicates held alone than are read whole for one person: each
// person's are found through the index of their identifiers' hashes.
TEST(AnomalySearch, ManyDuplicatesHeldAloneAreReadByPerson) {
  // The 399 persons left alike after the rename still give 399 * 398 / 2 = 79401 pairs, above the
  // 65536 asserted below. The 300 persons of the other tests would stay under it with 44850.
  bench::SyntheticTree tree = bench::hostile_tree(bench::HostileShape::IDENTICAL, 400);
  FamilyGraph graph = tree.graph();
  AnomalySearch search(tree.persons, graph, {}, TODAY);
  tree.persons[3].first_name = "Jacques";
  graph = tree.graph();
  search.update(tree.persons, graph, {}, std::vector<std::string>{tree.persons[3].identifier}, TODAY);
  const auto expected = find_anomalies(tree.persons, graph, {}, TODAY);
  ASSERT_GT(search.result()->duplicates().size(), std::size_t{1} << 16);
  EXPECT_EQ(search.anomalies(), expected);
  expect_duplicates_read_alike(search, expected);
}

// The same searches with the duplicates of every search read from its
// table, with the changes since as exceptions.
class TabledDuplicates : public ::testing::Test {
 protected:
  // With a least number of 0, even the small trees of these tests have their duplicates read from
  // a table.
  void SetUp() override { detail::set_least_tabled_duplicates(0); }
  // The setting is not part of the fixture, so it is put back for the tests that run afterwards.
  void TearDown() override { detail::set_least_tabled_duplicates(kept_); }

 private:
  // Read when the fixture is constructed, which happens before SetUp, so it holds the value from
  // before the change.
  std::size_t kept_ = detail::least_tabled_duplicates();
};

TEST_F(TabledDuplicates, UpdatesGiveTheAnomaliesOfAFreshSearchAfterEveryChange) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_GT(check_random_changes(seed, 250, 10, 60), 0u);
  }
}

TEST_F(TabledDuplicates, HostileBlocksGiveTheAnomaliesOfFindAnomaliesWholeAndAfterChanges) { check_hostile_blocks(); }

// A change that reaches more persons than the exceptions take makes the
// table again; the searches after it start from the new one.
TEST_F(TabledDuplicates, AChangeOfManyPersonsMakesTheTableAgain) {
  bench::SyntheticTree tree = bench::hostile_tree(bench::HostileShape::ONE_NAME, 600);
  FamilyGraph graph = tree.graph();
  AnomalySearch search(tree.persons, graph, {}, TODAY);
  std::vector<std::string> changed;
  // Renames every second person, 300 of the 600, so the change touches half of the single block at
  // once.
  for (std::size_t i = 0; i < 300; ++i) {
    tree.persons[2 * i].first_name = "Jacques";
    changed.push_back(tree.persons[2 * i].identifier);
  }
  for (const std::vector<std::string>& change :
       {changed, std::vector<std::string>{tree.persons[5].identifier}}) {
    tree.persons[5].birth = models::LifeEvent(PartialDate(1801));
    graph = tree.graph();
    search.update(tree.persons, graph, {}, change, TODAY);
    const auto expected = find_anomalies(tree.persons, graph, {}, TODAY);
    EXPECT_EQ(search.anomalies(), expected);
    expect_duplicates_read_alike(search, expected);
  }
}

}  // namespace
}  // namespace corvanthel::domain::anomalies
