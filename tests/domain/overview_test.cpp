/*
 * Checks the figures that sum up a family tree: counts of persons, family names, places, parents
 * and living people, and the range of years. Small cases fix the rules for folding, ties and
 * limits, while serial_overview counts the same figures in one plain pass and serves as the
 * reference for large generated trees. The last two tests keep a KeptOverview from count_overview,
 * change the data, rebuild the graph and pass the touched identifiers with their current records
 * to update_overview. After each change, the kept figures must equal a fresh serial count.
 */
#include "corvanthel/domain/overview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/support/ordered_map.hpp"
#include "corvanthel/support/text.hpp"
#include "tests/fixtures/family.hpp"

namespace corvanthel::domain::overview {
// Readable failure messages.
void PrintTo(const NameCount& entry, std::ostream* out) { *out << '"' << entry.label << "\" " << entry.count; }
}  // namespace corvanthel::domain::overview

namespace {

using namespace corvanthel::domain::overview;
using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::models::BirthFromAge;
using corvanthel::domain::models::DateQualifier;
using corvanthel::domain::models::LifeEvent;
using corvanthel::domain::models::ParentLink;
using corvanthel::domain::models::ParentLinkKind;
using corvanthel::domain::models::PartialDate;
using corvanthel::domain::models::Person;
using corvanthel::domain::models::PersonEvent;
using corvanthel::domain::models::Union;
using corvanthel::domain::models::VitalStatus;
using corvanthel::domain::places::EventsByPerson;
using corvanthel::testing::Genders;
using corvanthel::testing::id;
using corvanthel::testing::numbered;

// Shared by named and dated so that each person they build has a first name, and thus an
// identifier, of its own. Events, links and unions are looked up by identifier, and a repeated one
// would mix persons up.
int counter = 0;

Person named(std::string last_name, std::optional<std::string> birth_place = std::nullopt,
             VitalStatus status = VitalStatus::UNKNOWN) {
  std::string first = numbered("p", ++counter);
  return Person({.first_name = first, .last_name = std::move(last_name), .identifier = id(first),
                 .vital_status = status, .birth = LifeEvent(std::nullopt, std::move(birth_place))});
}

Person dated(std::optional<PartialDate> born, std::optional<PartialDate> died) {
  std::string first = numbered("p", ++counter);
  return Person({.first_name = first, .last_name = "X", .identifier = id(first), .birth = LifeEvent(born),
                 .death = LifeEvent(died)});
}

FamilyGraph empty_graph() { return FamilyGraph(); }

// Returns only the family name list, in the order compute_overview gives it. The persons have no
// places, links or events, so the names alone decide the result.
std::vector<NameCount> names_of(std::vector<std::string> last_names, int limit = 8) {
  std::vector<Person> persons;
  for (auto& name : last_names) {
    // Set after building: stored data may hold names that building refuses.
    persons.push_back(named("X"));
    persons.back().last_name = name;
  }
  return compute_overview(persons, empty_graph(), EventsByPerson{}, limit).family_names;
}

// A union counts only when it is reached through a listed person. With an empty list, "Nantes" is
// not counted and the years stay empty rather than zero.
TEST(Overview, NoPersonsGiveZeroFiguresEvenWithUnions) {
  FamilyGraph graph = FamilyGraph::build(
      Genders{}, std::vector<ParentLink>{},
      std::vector<Union>{Union({.first_partner_identifier = id("A"), .second_partner_identifier = id("B"),
                                .start = LifeEvent(std::nullopt, "Nantes")})});
  TreeOverview overview = compute_overview({}, graph, EventsByPerson{});
  EXPECT_EQ(overview, (TreeOverview{0, 0, 0, std::nullopt, std::nullopt, 0, 0, 0}));
}

TEST(Overview, FamilyNamesFoldCaseAndAccentsButNotSpacing) {
  struct Case {
    const char* name;
    std::vector<std::string> last_names;
    std::vector<NameCount> expected;
  };
  // Names with the same folded key form one family, shown under its most used spelling. When
  // spellings tie, one not wholly in capitals wins, and then the one counted first: "Müller" beats
  // "MÜLLER" by the first rule and "Muller" by the second. Use comes before capitals, so three
  // "DURAND" beat two "Durand". Families that tie keep the order in which they were first met: B
  // stands before A although A reaches two earlier.
  std::vector<Case> cases = {
      {"unknown and blank names are left out", {"?", " ? ", " \t", "Martin"}, {{"Martin", 1}}},
      {"capitals lose a tie", {"Müller", "MÜLLER", "Muller"}, {{"Müller", 3}}},
      {"sharp s folds", {"Strauß", "Strauss"}, {{"Strauß", 2}}},
      {"oe ligature is its own family", {"Lœuvre", "Loeuvre"}, {{"Lœuvre", 1}, {"Loeuvre", 1}}},
      {"inner blanks count", {"De La Tour", "De  La Tour"}, {{"De La Tour", 1}, {"De  La Tour", 1}}},
      {"most used form wins", {"DURAND", "Durand", "DURAND", "durand", "Durand"}, {{"Durand", 5}}},
      {"capitals win when used more", {"DURAND", "Durand", "DURAND", "Durand", "DURAND"}, {{"DURAND", 5}}},
      {"trimmed written form", {"  Petit ", "PETIT"}, {{"Petit", 2}}},
      {"most frequent first, ties in first counting order", {"B", "A", "A", "C", "B", "D"},
       {{"B", 2}, {"A", 2}, {"C", 1}, {"D", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_of(c.last_names), c.expected);
  }
}

TEST(Overview, LimitCutsTheListsButNotTheCounts) {
  std::vector<std::string> last_names;
  // Ten names, A to J, each used once, so the default limit of 8 cuts after H and leaves two
  // families that only family_count shows.
  for (char c = 'A'; c < 'A' + 10; ++c) last_names.push_back(std::string(1, c));
  std::vector<Person> persons;
  for (auto& name : last_names) persons.push_back(named(name));
  TreeOverview overview = compute_overview(persons, empty_graph(), EventsByPerson{});
  ASSERT_EQ(overview.family_names.size(), 8u);
  EXPECT_EQ(overview.family_names.back(), (NameCount{"H", 1}));
  EXPECT_EQ(overview.family_count, 10);
  EXPECT_TRUE(compute_overview(persons, empty_graph(), EventsByPerson{}, 0).family_names.empty());
}

TEST(Overview, YearsComeFromRecordedBirthsAndDeathsOnly) {
  // A birth known only through an age at death adds no year and does not count as a birth date.
  Person with_age = dated(std::nullopt, std::nullopt);
  with_age.birth_from_age = BirthFromAge(30, "death");
  std::vector<Person> persons = {
      dated(PartialDate(1850, std::nullopt, std::nullopt, DateQualifier::ABOUT),
            PartialDate(1901, std::nullopt, std::nullopt, DateQualifier::BETWEEN, PartialDate(1905))),
      with_age};
  EventsByPerson events;
  // The event of 1700 is older than both recorded dates, so it would become first_year if events
  // were taken into account.
  events.assign(persons[1].identifier,
                {PersonEvent({.person_identifier = persons[1].identifier, .date = PartialDate(1700)})});
  TreeOverview overview = compute_overview(persons, empty_graph(), events);
  EXPECT_EQ(overview.first_year, 1850);
  // A date between 1901 and 1905 gives its first year only.
  EXPECT_EQ(overview.last_year, 1901);
  EXPECT_EQ(overview.with_birth_date, 1);
}

TEST(Overview, PlacesAreCitedOncePerFactAndUnionsLast) {
  // Both facts count, although they name the same place: "Vertou" and "vertou ," share one key and
  // give 2.
  Person a = Person({.first_name = "A", .last_name = "X", .identifier = id("A"),
                     .birth = LifeEvent(std::nullopt, "Vertou"), .death = LifeEvent(std::nullopt, "vertou ,")});
  // Text made only of separators has an empty key, so it is neither a place nor a recorded birth
  // place. That is why with_birth_place is 2 for three persons with a birth text.
  Person b = Person({.first_name = "B", .last_name = "X", .identifier = id("B"),
                     .birth = LifeEvent(std::nullopt, " ,; ")});
  Person c = Person({.first_name = "C", .last_name = "X", .identifier = id("C"),
                     .birth = LifeEvent(std::nullopt, "Nantes")});
  // Both partners are in the list, so the union is met twice but must be counted once. Its end
  // place, "Ailleurs", is not cited at all.
  Union u({.first_partner_identifier = id("B"), .second_partner_identifier = id("A"),
           .start = LifeEvent(std::nullopt, "Rezé"), .end = LifeEvent(std::nullopt, "Ailleurs")});
  // The second partner is not in the list; one listed partner is enough for the start place to
  // count.
  Union v({.first_partner_identifier = id("C"), .second_partner_identifier = id("Z"),
           .start = LifeEvent(std::nullopt, "Paris")});
  FamilyGraph graph = FamilyGraph::build(Genders{}, std::vector<ParentLink>{}, std::vector<Union>{u, v});
  EventsByPerson events;
  // "NANTES" is met before the "Nantes" of the third person. Each is used once, so the spelling
  // that is not all capitals becomes the label despite coming second.
  events.assign(id("B"), {PersonEvent({.person_identifier = id("B"), .place = "NANTES"}),
                          PersonEvent({.person_identifier = id("B"), .place = "Rezé"})});
  TreeOverview overview = compute_overview(std::vector<Person>{a, b, c}, graph, events);
  // Rezé is cited by an event and a union start, Paris only by a union start:
  // at equal counts, Paris comes after Rezé... and after Nantes and Vertou.
  EXPECT_EQ(overview.places, (std::vector<NameCount>{{"Vertou", 2}, {"Nantes", 2}, {"Rezé", 2}, {"Paris", 1}}));
  EXPECT_EQ(overview.place_count, 4);
  EXPECT_EQ(overview.place_keys, (std::set<std::string>{"vertou", "nantes", "reze", "paris"}));
  EXPECT_EQ(overview.with_birth_place, 2);
}

TEST(Overview, UnionOnlyPlaceComesAfterEqualCountsOfOtherPlaces) {
  Person a = Person({.first_name = "A", .last_name = "X", .identifier = id("A")});
  Person b = Person({.first_name = "B", .last_name = "X", .identifier = id("B"),
                     .birth = LifeEvent(std::nullopt, "Nantes")});
  // The first person in the list has this union, so "Angers" would come first if union places were
  // counted along with each person. They are counted after the facts of the whole list, which puts
  // "Nantes" ahead.
  Union u({.first_partner_identifier = id("A"), .second_partner_identifier = id("Q"),
           .start = LifeEvent(std::nullopt, "Angers")});
  FamilyGraph graph = FamilyGraph::build(Genders{}, std::vector<ParentLink>{}, std::vector<Union>{u});
  TreeOverview overview = compute_overview(std::vector<Person>{a, b}, graph, EventsByPerson{});
  EXPECT_EQ(overview.places, (std::vector<NameCount>{{"Nantes", 1}, {"Angers", 1}}));
}

// The limit shortens only the list of places shown; place_count and place_keys still cover all
// twelve.
TEST(Overview, TwelvePlacesWithTheDefaultLimit) {
  std::vector<Person> persons;
  for (int i = 0; i < 12; ++i) persons.push_back(named("N", numbered("Lieu ", i)));
  TreeOverview overview = compute_overview(persons, empty_graph(), EventsByPerson{});
  EXPECT_EQ(overview.places.size(), 8u);
  EXPECT_EQ(overview.place_count, 12);
  EXPECT_EQ(overview.place_keys.size(), 12u);
}

TEST(Overview, ParentsAndLivingCounts) {
  std::vector<Person> persons = {named("A", std::nullopt, VitalStatus::LIVING),
                                 named("B", std::nullopt, VitalStatus::UNKNOWN),
                                 named("C", std::nullopt, VitalStatus::DECEASED), named("D")};
  // The parent comes first, then the child. Three persons have a link to a parent figure, but
  // with_parents is 1: the adoptive link counts, the foster and guardian links do not.
  std::vector<ParentLink> links = {ParentLink(persons[0].identifier, persons[1].identifier, ParentLinkKind::FOSTER),
                                   ParentLink(persons[0].identifier, persons[2].identifier, ParentLinkKind::ADOPTIVE),
                                   ParentLink(persons[1].identifier, persons[3].identifier, ParentLinkKind::GUARDIAN)};
  FamilyGraph graph = FamilyGraph::build(Genders{}, links, std::vector<Union>{});
  TreeOverview overview = compute_overview(persons, graph, EventsByPerson{});
  EXPECT_EQ(overview.with_parents, 1);
  // An unknown vital status is not taken as living.
  EXPECT_EQ(overview.living_count, 1);
  EXPECT_EQ(overview.person_count, 4);
}

// Both keys fold case and trim the ends, but only the place key shortens runs of inner blanks.
// Using one for the other would merge "De La Tour" with "De  La Tour".
TEST(Overview, NameKeyIsNotThePlaceKey) {
  EXPECT_EQ(detail::name_key("  De  La Tour "), "de  la tour");
  EXPECT_EQ(corvanthel::domain::places::place_key("  De  La Tour "), "de la tour");
  EXPECT_EQ(detail::name_key("Strauß"), "strauss");
}

// One pass over the whole list, on one thread, counter by counter: what the
// figures made in slices must equal.
using Counter = corvanthel::support::OrderedMap<std::string, int>;
using Forms = corvanthel::support::OrderedMap<std::string, Counter>;

// Inserts 0 only for a new key, then adds one to whichever entry is there. A key keeps the
// position of its first insertion, which later settles ties.
void serial_count(Counter& counter, const std::string& key) { ++*counter.try_insert(key, 0).first; }

std::vector<NameCount> serial_most_common(const Counter& counter, const Forms& forms, int limit) {
  std::vector<const std::pair<std::string, int>*> entries;
  // Pointers are sorted rather than copies of the entries. They stay valid because the counter is
  // const here and does not change.
  for (const auto& entry : counter) entries.push_back(&entry);
  // Only the counts are compared, and the stable sort leaves equal counts in the order in which
  // the keys were first counted.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* left, const auto* right) { return left->second > right->second; });
  std::vector<NameCount> result;
  for (std::size_t i = 0; i < std::min(entries.size(), static_cast<std::size_t>(limit)); ++i) {
    // The lookup is dereferenced without a test, so each counted key must also have its spellings.
    // serial_overview fills both maps together.
    const Counter& spellings = *forms.get(entries[i]->first);
    const std::string* best = nullptr;
    std::pair<int, bool> best_key{};
    for (const auto& [form, times] : spellings) {
      // Pairs compare the use first and the capitals second: {2, true} for "Durand" beats {2,
      // false} for "DURAND", but {3, false} beats {2, true}.
      std::pair<int, bool> key{times, !corvanthel::support::is_upper(form)};
      // Strictly greater, so among equal spellings the first one counted stays.
      if (best == nullptr || key > best_key) {
        best = &form;
        best_key = key;
      }
    }
    // The label is one spelling, but the number covers all spellings of the key.
    result.push_back(NameCount{*best, entries[i]->second});
  }
  return result;
}

TreeOverview serial_overview(const std::vector<Person>& persons, const FamilyGraph& graph,
                             const EventsByPerson& events, int limit) {
  namespace places = corvanthel::domain::places;
  Counter names, place_counter;
  Forms name_forms, place_forms;
  std::vector<int> years;
  // Counts one mention of a place under its key and notes the cleaned spelling for the label.
  // Absent and empty texts are passed over, as are texts whose key is empty.
  auto cite = [&](const std::optional<std::string>& text) {
    if (!text || text->empty()) return;
    const std::string key = places::place_key(*text);
    if (key.empty()) return;
    serial_count(place_counter, key);
    serial_count(place_forms.get_or_insert(key), places::clean_place_text(*text));
  };
  TreeOverview overview{.person_count = static_cast<int>(persons.size()), .living_count = 0, .family_count = 0,
                        .first_year = std::nullopt, .last_year = std::nullopt, .with_birth_date = 0,
                        .with_birth_place = 0, .with_parents = 0};
  for (const Person& person : persons) {
    // The test is on the trimmed name, so blank names and "?" with blanks around it are left out.
    // The trimmed text is also the spelling counted.
    const std::string written = corvanthel::support::strip(person.last_name);
    if (!written.empty() && written != UNKNOWN_NAME) {
      const std::string key = detail::name_key(person.last_name);
      serial_count(names, key);
      serial_count(name_forms.get_or_insert(key), written);
    }
    if (person.birth.date()) years.push_back(person.birth.date()->year());
    if (person.death.date()) years.push_back(person.death.date()->year());
    // Birth, then death, then the person's events, in list order: this sequence fixes which place
    // was met first and so decides ties between counts.
    cite(person.birth.place());
    cite(person.death.place());
    // The lookup gives null for a person with no entry in events.
    if (const auto* own = events.get(person.identifier)) {
      for (const PersonEvent& event : *own) cite(event.place());
    }
    if (person.vital_status == VitalStatus::LIVING) ++overview.living_count;
    if (person.birth.date()) ++overview.with_birth_date;
    const auto& birth_place = person.birth.place();
    // Repeats the conditions of cite, so that a birth place made only of separators is not counted
    // as recorded.
    if (birth_place && !birth_place->empty() && !places::place_key(*birth_place).empty()) {
      ++overview.with_birth_place;
    }
    if (!graph.parent_links().list(person.identifier).empty()) ++overview.with_parents;
  }
  // Unions wait for a second pass, so a place cited only by unions comes after the places of
  // persons and events at equal counts. A union is listed under each partner; the set of
  // identifiers lets only the first meeting count.
  std::set<std::string> seen_unions;
  for (const Person& person : persons) {
    for (const Union& u : graph.unions().list(person.identifier)) {
      if (seen_unions.insert(u.identifier()).second) cite(u.start().place());
    }
  }
  // Taken from the full counter before the lists are cut, so the limit does not affect it.
  overview.family_count = static_cast<int>(names.size());
  // min_element on an empty vector returns its end, which must not be dereferenced; with no dates,
  // both years stay empty.
  if (!years.empty()) {
    overview.first_year = *std::min_element(years.begin(), years.end());
    overview.last_year = *std::max_element(years.begin(), years.end());
  }
  overview.family_names = serial_most_common(names, name_forms, limit);
  overview.places = serial_most_common(place_counter, place_forms, limit);
  overview.place_count = static_cast<int>(place_counter.size());
  for (const auto& [key, times] : place_counter) overview.place_keys.insert(key);
  return overview;
}

TEST(ComputeOverview, FiguresMadeInSlicesEqualOnePassOverTheWholeTree) {
  // Large enough to be cut into several slices; the spellings of names and
  // places repeat across slices, so their order of first counting and the
  // ties between spellings cross the slices' bounds.
  for (const std::uint64_t seed : {3u, 11u}) {
    const corvanthel::bench::SyntheticTree tree = corvanthel::bench::generate_tree({.person_count = 30000, .seed = seed});
    const FamilyGraph graph = tree.graph();
    const EventsByPerson events = tree.events_by_person();
    // 8 is the default limit, where ties decide who is cut; 100000 exceeds the number of persons,
    // so the family names are listed in full.
    for (const int limit : {8, 100000}) {
      const TreeOverview expected = serial_overview(tree.persons, graph, events, limit);
      const TreeOverview found = compute_overview(tree.persons, graph, events, limit);
      // The whole comparison covers each figure but says little when it fails, so the two lists
      // are compared again below, where PrintTo shows the entries.
      EXPECT_TRUE(found == expected) << "seed " << seed << ", limit " << limit;
      EXPECT_EQ(found.family_names, expected.family_names);
      EXPECT_EQ(found.places, expected.places);
    }
  }
}

// The current records of the named persons that are in the list.
std::vector<Person> records_of(const std::vector<Person>& persons, const std::vector<std::string>& named) {
  std::vector<Person> records;
  for (const Person& person : persons) {
    // Records come out in list order, once each, even if an identifier is named twice. A removed
    // person is still named but has no record, and this is how update_overview can tell a removal
    // from a change.
    if (std::find(named.begin(), named.end(), person.identifier) != named.end()) records.push_back(person);
  }
  return records;
}

// The kept figures equal a serial count (`all`, every name and place
// listed), their place keys asked apart.
void expect_kept_figures(const KeptOverview& kept, const TreeOverview& all, int limit, const std::string& step) {
  // "all" is counted with a limit no list reaches, so a single serial count serves every limit:
  // the lists are cut here on a copy.
  TreeOverview expected = all;
  for (auto* list : {&expected.family_names, &expected.places}) {
    if (list->size() > static_cast<std::size_t>(limit)) list->resize(static_cast<std::size_t>(limit));
  }
  EXPECT_EQ(kept.place_keys(), expected.place_keys) << step;
  for (const std::string& key : expected.place_keys) EXPECT_TRUE(kept.cites_place(key)) << step << " " << key;
  EXPECT_FALSE(kept.cites_place("nowhere at all")) << step;
  // figures() leaves the place keys empty, since they are asked for through place_keys() and
  // cites_place(). They must be cleared before the two overviews can be equal.
  expected.place_keys.clear();
  EXPECT_TRUE(kept.figures() == expected) << step << ", limit " << limit;
  EXPECT_EQ(kept.figures().family_names, expected.family_names) << step << ", limit " << limit;
  EXPECT_EQ(kept.figures().places, expected.places) << step << ", limit " << limit;
}

TEST(Overview, KeptFiguresBroughtUpToDateFromTheNamedPersonsGiveTheFiguresOfAFreshCount) {
  // Each step changes a few persons (names, places, events, links, unions,
  // a person added or removed somewhere in the list) and names them: the
  // figures brought up to date are those of a serial count.
  corvanthel::bench::SyntheticTree tree = corvanthel::bench::generate_tree({.person_count = 20000, .seed = 5});
  EventsByPerson events = tree.events_by_person();
  FamilyGraph graph = tree.graph();
  std::vector<KeptOverview> kept;
  const std::vector<int> limits{8, 100000};
  // Each limit has its own kept overview, brought up to date through the same changes, so an error
  // at one limit cannot hide behind the other.
  for (const int limit : limits) kept.push_back(count_overview(tree.persons, graph, events, limit));
  std::mt19937 random(5);
  // Draws an index from 0 to bound - 1; the bound must not be 0, because it is the divisor of a
  // remainder.
  const auto below = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  const std::vector<std::string> names{"Martin", "MARTIN", "Lefèvre", "Lefevre", "?", " Dupont "};
  const std::vector<std::string> places{"Paris", "paris ", "Saint-Malo", "Brest, Finistère", ""};
  // 28 steps go four times through the seven kinds of change in a fixed order, while the persons
  // and values are drawn at random.
  for (int step = 0; step < 28; ++step) {
    std::vector<std::string> named;
    Person& person = tree.persons[below(tree.persons.size())];
    switch (step % 7) {
      case 0:
        person.last_name = names[below(names.size())];
        named.push_back(person.identifier);
        break;
      case 1:
        // The date is kept and only the place changes, possibly to an empty text, which must take
        // the old mention away without adding a new one.
        person.birth = LifeEvent(person.birth.date(), places[below(places.size())]);
        named.push_back(person.identifier);
        break;
      case 2:
        events.get_or_insert(person.identifier)
            .push_back(PersonEvent({.person_identifier = person.identifier,
                                    .kind = corvanthel::domain::models::EventKind::RESIDENCE,
                                    .place = places[below(places.size())]}));
        named.push_back(person.identifier);
        break;
      case 3: {
        // Removed with its links and unions, as the store removes them,
        // which name their other persons.
        const std::string identifier = person.identifier;
        named.push_back(identifier);
        // The predicate also records the other end of each link it removes. erase_if applies it
        // exactly once to each element, so no name is lost or added twice. The other persons must
        // be named because a child may no longer have a parent.
        std::erase_if(tree.parent_links, [&](const ParentLink& link) {
          if (link.parent_identifier() != identifier && link.child_identifier() != identifier) return false;
          named.push_back(link.parent_identifier() == identifier ? link.child_identifier() : link.parent_identifier());
          return true;
        });
        // The remaining partner is named as well: the union's start place is no longer cited,
        // although nothing in that partner's own record has changed.
        std::erase_if(tree.unions, [&](const Union& u) {
          if (u.first_partner_identifier() != identifier && u.second_partner_identifier() != identifier) return false;
          named.push_back(u.first_partner_identifier() == identifier ? u.second_partner_identifier()
                                                                     : u.first_partner_identifier());
          return true;
        });
        events.erase(identifier);
        // The position is worked out from the address of person within the vector's storage. After
        // the erase, person no longer refers to the removed person.
        tree.persons.erase(tree.persons.begin() + static_cast<std::ptrdiff_t>(&person - tree.persons.data()));
        break;
      }
      case 4: {
        Person added(names[below(names.size())], "Nouveau");
        added.birth = LifeEvent(PartialDate(1800 + static_cast<int>(below(200))), places[below(places.size())]);
        named.push_back(added.identifier);
        // Inserted before a random element rather than at the end, so the order in which names and
        // places are first met can change for everyone after it.
        tree.persons.insert(tree.persons.begin() + static_cast<std::ptrdiff_t>(below(tree.persons.size())), added);
        break;
      }
      case 5: {
        const Person& child = tree.persons[below(tree.persons.size())];
        // Leaves the whole step, not just the switch: nothing has changed, so there is nothing to
        // bring up to date or compare.
        if (child.identifier == person.identifier) continue;
        tree.parent_links.emplace_back(person.identifier, child.identifier);
        named = {person.identifier, child.identifier};
        break;
      }
      default: {
        const Person& partner = tree.persons[below(tree.persons.size())];
        if (partner.identifier == person.identifier) continue;
        // The start date of a union adds nothing to the range of years, which comes from births
        // and deaths alone; only its place is counted.
        tree.unions.emplace_back(corvanthel::domain::models::UnionFields{
            .first_partner_identifier = person.identifier,
            .second_partner_identifier = partner.identifier,
            .start = LifeEvent(PartialDate(1850), places[below(places.size())])});
        named = {person.identifier, partner.identifier};
        break;
      }
    }
    // The graph is rebuilt after the change and before the update, because update_overview is
    // given the list, graph and events as they now stand.
    graph = tree.graph();
    const std::vector<Person> records = records_of(tree.persons, named);
    const TreeOverview all = serial_overview(tree.persons, graph, events, 1 << 30);
    for (std::size_t i = 0; i < limits.size(); ++i) {
      update_overview(kept[i], named, records, tree.persons, graph, events);
      expect_kept_figures(kept[i], all, limits[i], "step " + std::to_string(step));
    }
    // Each update starts from the figures left by the one before, so one wrong step would make the
    // later ones fail as well. Stopping here keeps the report to the first bad step.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Overview, KeptFiguresSettleTiesOfCountsAndSpellingsByTheOrderOfTheListAfterEachChange) {
  // A small tree of few names and places, where counts and spellings tie all
  // the time and the order of the list settles what is shown: persons
  // renamed, moved in the list, added, removed; places, events, links and
  // unions (their places changed, unions removed) changed at random.
  std::mt19937 random(17);
  const auto below = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  // Several spellings fold to the same family, so the labels depend on use, capitals and order,
  // while "?" and the empty name belong to no family at all.
  const std::vector<std::string> names{"Martin", "MARTIN", "martin", "Marțin", "Roux", "ROUX", "?", ""};
  const std::vector<std::string> places{"Paris", "PARIS", "paris ", "Brest", "BREST", "Brest, 29", ", ;", ""};
  // An empty draw becomes an absent place, so changes also take places away. ", ;" stays a text
  // and tests a place that is written but has no key.
  const auto place = [&]() -> std::optional<std::string> {
    const std::string& text = places[below(places.size())];
    if (text.empty()) return std::nullopt;
    return text;
  };
  std::vector<Person> persons;
  // Last names set after building: stored data may hold names that
  // building refuses.
  const auto new_person = [&] {
    // named is called with a name that building accepts and gives a fresh identifier, so a person
    // added later does not collide with an earlier one.
    Person person = named("X", place());
    person.last_name = names[below(names.size())];
    return person;
  };
  for (int i = 0; i < 24; ++i) {
    persons.push_back(new_person());
    persons.back().death = LifeEvent(PartialDate(1900 + static_cast<int>(below(50))), place());
  }
  std::vector<ParentLink> links;
  std::vector<Union> unions;
  EventsByPerson events;
  // Builds the graph anew from the current lists at each step. Links and unions are added in list
  // order, so the graph carries nothing over from an earlier step.
  const auto graph_of = [&] {
    FamilyGraph graph;
    for (const Person& person : persons) graph.set_gender(person.identifier, person.gender);
    for (const ParentLink& link : links) graph.add_link(link);
    for (const Union& u : unions) graph.add_union(u);
    return graph;
  };
  FamilyGraph graph = graph_of();
  std::vector<KeptOverview> kept;
  // Limits of 1 to 3 cut the lists in the middle of ties, so a change of order alone can bring an
  // entry in or push it out; 100 leaves room for everything.
  const std::vector<int> limits{1, 2, 3, 100};
  for (const int limit : limits) kept.push_back(count_overview(persons, graph, events, limit));
  for (int step = 0; step < 300; ++step) {
    const std::size_t at = below(persons.size());
    Person& person = persons[at];
    // The drawn person is named even when the step ends up changing nothing, so naming an
    // unchanged person must leave the figures as they are.
    std::vector<std::string> touched{person.identifier};
    switch (below(9)) {
      case 0:
        person.last_name = names[below(names.size())];
        break;
      case 1: {
        // Moved to another place of the list.
        Person moved = person;
        persons.erase(persons.begin() + static_cast<std::ptrdiff_t>(at));
        // The bound is one more than the size, so the person can also land at the very end.
        persons.insert(persons.begin() + static_cast<std::ptrdiff_t>(below(persons.size() + 1)), moved);
        break;
      }
      case 2:
        person.birth = LifeEvent(below(3) == 0 ? std::nullopt : std::optional(PartialDate(1850)), place());
        break;
      case 3: {
        auto& own = events.get_or_insert(person.identifier);
        // Removing the last event leaves an empty list under the person, which must count the same
        // as having no entry.
        if (!own.empty() && below(2) == 0) {
          own.erase(own.begin());
        } else {
          own.push_back(PersonEvent({.person_identifier = person.identifier,
                                     .kind = corvanthel::domain::models::EventKind::RESIDENCE,
                                     .place = place()}));
        }
        break;
      }
      case 4: {
        const Person& other = persons[below(persons.size())];
        touched.push_back(other.identifier);
        if (!links.empty() && below(2) == 0) {
          const std::size_t removed = below(links.size());
          // The link is drawn at random and need not involve the drawn person, so its own two ends
          // replace the names noted so far.
          touched = {links[removed].parent_identifier(), links[removed].child_identifier()};
          links.erase(links.begin() + static_cast<std::ptrdiff_t>(removed));
        } else if (other.identifier != person.identifier) {
          links.emplace_back(person.identifier, other.identifier);
        }
        break;
      }
      case 5: {
        const Person& other = persons[below(persons.size())];
        // Unlike the skipped steps of the test above, this leaves only the switch, and the
        // comparison still runs on unchanged data.
        if (other.identifier == person.identifier) break;
        touched.push_back(other.identifier);
        unions.push_back(Union({.first_partner_identifier = person.identifier,
                                .second_partner_identifier = other.identifier,
                                .start = LifeEvent(std::nullopt, place())}));
        break;
      }
      case 6: {
        if (unions.empty()) break;
        const std::size_t changed = below(unions.size());
        // The fields are changed and a new union is built from them. The partners stay the same,
        // so the two names noted next hold for a removal as well as for a change of place.
        auto fields = unions[changed].fields();
        touched = {fields.first_partner_identifier, fields.second_partner_identifier};
        if (below(3) == 0) {
          unions.erase(unions.begin() + static_cast<std::ptrdiff_t>(changed));
        } else {
          fields.start = LifeEvent(std::nullopt, place());
          unions[changed] = Union(fields);
        }
        break;
      }
      case 7: {
        // Removed with its links and unions, which name their other persons.
        for (const ParentLink& link : links) {
          // The ends are noted before anything is erased. The removed person can be named several
          // times this way, so repeated identifiers must do no harm.
          if (link.parent_identifier() == person.identifier || link.child_identifier() == person.identifier) {
            touched.push_back(link.parent_identifier());
            touched.push_back(link.child_identifier());
          }
        }
        for (const Union& u : unions) {
          if (u.first_partner_identifier() == person.identifier || u.second_partner_identifier() == person.identifier) {
            touched.push_back(u.first_partner_identifier());
            touched.push_back(u.second_partner_identifier());
          }
        }
        // The predicates below and the erase of events need the identifier on its own, not tied to
        // an element of the list that is about to go.
        const std::string identifier = person.identifier;
        std::erase_if(links, [&](const ParentLink& link) {
          return link.parent_identifier() == identifier || link.child_identifier() == identifier;
        });
        std::erase_if(unions, [&](const Union& u) {
          return u.first_partner_identifier() == identifier || u.second_partner_identifier() == identifier;
        });
        events.erase(identifier);
        persons.erase(persons.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      default: {
        const Person added = new_person();
        // Only the new person is named; the others keep their records, though their places in the
        // list may shift.
        touched = {added.identifier};
        persons.insert(persons.begin() + static_cast<std::ptrdiff_t>(below(persons.size() + 1)), added);
        break;
      }
    }
    graph = graph_of();
    const std::vector<Person> records = records_of(persons, touched);
    // 1 << 30 is more than any list here can hold, so nothing is cut and expect_kept_figures can
    // shorten the result for each limit.
    const TreeOverview all = serial_overview(persons, graph, events, 1 << 30);
    for (std::size_t i = 0; i < limits.size(); ++i) {
      update_overview(kept[i], touched, records, persons, graph, events);
      expect_kept_figures(kept[i], all, limits[i], "step " + std::to_string(step));
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
