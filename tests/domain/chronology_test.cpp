/*
 * Checks how birth years are estimated for people without a recorded one. Small hand-written
 * families pin exact results, and generated trees compare the library function with a slow
 * step-by-step model here and with the library's plain version. The model shows the order the
 * estimates depend on: recorded years first, then a mean over a person's own dates and recorded
 * relatives, then rounds outward from people who have a year, then the generation rows, and last
 * an adjustment against parents and children. The final test adds one person to a tree and checks
 * that the incremental functions agree with a full recomputation.
 */
#include "corvanthel/domain/chronology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/plain_methods.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/domain/layering.hpp"
#include "corvanthel/support/numbers.hpp"
#include "tests/fixtures/family.hpp"

namespace {

using corvanthel::domain::chronology::BirthYear;
using corvanthel::domain::chronology::compute_birth_years;
using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::layering::Generations;
using corvanthel::domain::models::DateQualifier;
using corvanthel::domain::models::LifeEvent;
using corvanthel::domain::models::PartialDate;
using corvanthel::domain::models::Person;
using corvanthel::testing::Genders;
using corvanthel::testing::id;
using corvanthel::testing::tree;
using corvanthel::testing::Tree;

// Both dates default to absent, so {"A"} is a person with no dates and {"A", std::nullopt,
// y(1900)} has only a death.
struct Entry {
  std::string name;
  std::optional<PartialDate> born{};
  std::optional<PartialDate> died{};
};

Person person(const Entry& entry) {
  return corvanthel::testing::person(entry.name, LifeEvent(entry.born), LifeEvent(entry.died));
}

using Years = std::map<std::string, std::pair<int, bool>>;

// Takes short names and gives the results back under them, so a case never spells out an
// identifier. A current_year of nullopt is passed on as it is, which is how the default of today
// gets tested.
Years years_of(const std::vector<Entry>& entries, const Tree& t, const std::map<std::string, int>& rows = {},
               std::optional<int> current_year = 2026) {
  std::vector<Person> persons;
  for (const Entry& entry : entries) persons.push_back(person(entry));
  FamilyGraph graph = FamilyGraph::build(Genders{}, t.links, t.unions);
  Generations generations;
  for (const auto& [name, row] : rows) generations.assign(id(name), row);
  auto result = compute_birth_years(persons, graph, generations, current_year);
  Years named;
  for (const Entry& entry : entries) {
    if (const BirthYear* year = result.get(id(entry.name))) named[entry.name] = {year->year, year->estimated};
  }
  // The loop above looks up only the listed names, so a year given to somebody else would go
  // unnoticed without this size check.
  EXPECT_EQ(named.size(), result.size());
  return named;
}

PartialDate y(int year) { return PartialDate(year); }

// A death suggests a birth 60 years earlier, a union start 25 years earlier, a parent 28 years
// later, a child 28 years earlier and a partner the same year. The estimate is their mean, with
// halves going to the even year. A death in 1900 and a union in 1880 give 1840 and 1855, mean
// 1847.5, so 1848. A partner counts once per union: 1840, 1870 and 1870 give 1860.
TEST(BirthYears, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<Entry> persons;
    // In these strings A>B makes A a parent of B, and A=B@1880 is a union that starts in 1880.
    Tree links;
    // Rows place people whom no link reaches. With 1900 on row 0 and 1960 on row 2, the offsets
    // are 1900 and 1960 - 56 = 1904, their median is 1902, and a person on row 1 gets 1902 + 28 =
    // 1930.
    std::map<std::string, int> rows;
    // The flag is true for an estimated year and false for a recorded one.
    Years expected;
  };
  // Three cases turn on the final adjustment, which wants 15 years between parent and child.
  // Parent 1880 and death 1940 give a mean of 1894, raised to 1895. Parent 1880 and child 1900
  // would need at least 1895 and at most 1885, so 1890 stays. Parent 1900 and death 1910 give
  // 1889, raised to 1915 and then cut to 1910. In the case without chaining, W would become 1936
  // instead of 1928 if it could already use the 1972 just found for X.
  std::vector<Case> cases = {
      {"no persons", {}, tree({}), {}, {}},
      {"no dates at all, even with rows", {{"A"}, {"B"}}, tree({"A>B"}), {{"A", 0}, {"B", 1}}, {}},
      {"recorded years kept whatever the qualifier",
       {{"A", PartialDate(1950, std::nullopt, std::nullopt, DateQualifier::ABOUT), y(1940)},
        {"B", PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::BETWEEN, y(1905))},
        {"C", y(2050)}},
       tree({}), {}, {{"A", {1950, false}}, {"B", {1900, false}}, {"C", {2050, false}}}},
      {"only a death", {{"A", std::nullopt, y(1900)}}, tree({}), {}, {{"A", {1840, true}}}},
      {"a death and a union start, and the partner",
       {{"A", std::nullopt, y(1900)}, {"B"}}, tree({"A=B@1880"}), {}, {{"A", {1848, true}}, {"B", {1855, true}}}},
      {"two undated unions with a dated partner",
       {{"A", std::nullopt, y(1900)}, {"B", y(1870)}}, tree({"A=B", "A=B"}), {},
       {{"A", {1860, true}}, {"B", {1870, false}}}},
      {"a dated parent, then a grandchild in the first round",
       {{"P", y(1900)}, {"C"}, {"G"}}, tree({"P>C", "C>G"}), {},
       {{"P", {1900, false}}, {"C", {1928, true}}, {"G", {1956, true}}}},
      {"no chaining inside stage 1",
       {{"K", y(2000)}, {"X"}, {"W"}, {"Q", y(1900)}}, tree({"Q>W", "W>X", "X>K"}), {},
       {{"K", {2000, false}}, {"X", {1972, true}}, {"W", {1928, true}}, {"Q", {1900, false}}}},
      {"rows for unconnected persons",
       {{"A", y(1900)}, {"B", y(1960)}, {"C"}}, tree({}), {{"A", 0}, {"B", 2}, {"C", 1}},
       {{"A", {1900, false}}, {"B", {1960, false}}, {"C", {1930, true}}}},
      {"median of two rounds half to even",
       {{"A", y(1900)}, {"B", y(1901)}, {"C"}}, tree({}), {{"A", 0}, {"B", 0}, {"C", 1}},
       {{"A", {1900, false}}, {"B", {1901, false}}, {"C", {1928, true}}}},
      {"pending without a row is absent", {{"A", y(1900)}, {"C"}}, tree({}), {{"A", 0}}, {{"A", {1900, false}}}},
      {"moved after the parent", {{"P", y(1880)}, {"A", std::nullopt, y(1940)}}, tree({"P>A"}), {},
       {{"P", {1880, false}}, {"A", {1895, true}}}},
      {"bounds that do not fit leave the year",
       {{"P", y(1880)}, {"A"}, {"K", y(1900)}}, tree({"P>A", "A>K"}), {},
       {{"P", {1880, false}}, {"A", {1890, true}}, {"K", {1900, false}}}},
      {"moved after the parent, then lowered to the death",
       {{"P", y(1900)}, {"A", std::nullopt, y(1910)}}, tree({"P>A"}), {},
       {{"P", {1900, false}}, {"A", {1910, true}}}},
      {"never after the current year", {{"P", y(2010)}, {"A"}}, tree({"P>A"}), {},
       {{"P", {2010, false}}, {"A", {2026, true}}}},
      {"care links give nothing", {{"F", y(1900)}, {"A"}}, tree({"F~A"}), {}, {{"F", {1900, false}}}},
      {"an adoptive parent counts", {{"F", y(1900)}, {"A"}}, tree({"F+A"}), {},
       {{"F", {1900, false}}, {"A", {1928, true}}}},
      {"relatives outside the persons give nothing", {{"A"}}, tree({"P>A"}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(years_of(c.persons, c.links, c.rows), c.expected);
  }
}

// Z and D both get a year in stage 1, Z from its recorded parent B and D from its own death. X and
// Y have only Z to go by, so they must wait for a round, and there the listing order Y, X no
// longer counts.
TEST(BirthYears, EntriesComeInTheOrderTheyWereFirstSet) {
  std::vector<Person> persons = {person({"Z"}), person({"D", std::nullopt, y(1900)}), person({"B", y(1950)}),
                                 person({"Y"}), person({"X"})};
  Tree t = tree({"B>Z", "Z>Y", "Z>X"});
  FamilyGraph graph = FamilyGraph::build(Genders{}, t.links, t.unions);
  auto result = compute_birth_years(persons, graph, Generations{}, 2026);
  // Recorded B; stage 1 in the order of the persons (Z, D); round 1 in
  // identifier order (X before Y).
  EXPECT_EQ(result.keys(), (std::vector<std::string>{id("B"), id("Z"), id("D"), id("X"), id("Y")}));
}

// The replacement changes the data but not the position: A keeps its first place in the keys and
// takes 1920 from the last entry.
TEST(BirthYears, LaterPersonWithTheSameIdentifierReplacesTheEarlier) {
  std::vector<Person> persons = {person({"A", y(1900)}), person({"B", y(1910)}), person({"A", y(1920)})};
  FamilyGraph graph;
  auto result = compute_birth_years(persons, graph, Generations{}, 2026);
  EXPECT_EQ(result.keys(), (std::vector<std::string>{id("A"), id("B")}));
  EXPECT_EQ(result.at(id("A")), (BirthYear{1920, false}));
}

TEST(BirthYears, LongUndatedChainSpreadsOneStepPerRound) {
  std::vector<Entry> entries = {{"c000", y(1800)}};
  std::vector<std::string> edges;
  for (int i = 1; i < 300; ++i) {
    // Three digits keep every name four characters long, which the substr calls below rely on, and
    // make identifier order match chain order.
    char name[8];
    std::snprintf(name, sizeof name, "c%03d", i);
    entries.push_back({name});
    char previous[8];
    std::snprintf(previous, sizeof previous, "c%03d", i - 1);
    edges.push_back(std::string(previous) + ">" + name);
  }
  Tree t;
  for (const std::string& edge : edges) t.links.emplace_back(id(edge.substr(0, 4)), id(edge.substr(5)));
  // The chain ends at 1800 + 299 * 28 = 10172, so the current year is set far beyond that. With
  // 2026 the cap would flatten everything from c009 on.
  Years years = years_of(entries, t, {}, 100000);
  ASSERT_EQ(years.size(), 300u);
  EXPECT_EQ(years["c299"], std::make_pair(1800 + 299 * 28, true));
}

TEST(BirthYears, DefaultCurrentYearIsToday) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  int today = local.tm_year + 1900;
  // A parent born five years ago puts the child 23 years in the future, so the result shows the
  // cap itself, and with it the year the function took as current.
  Years years = years_of({{"P", y(today - 5)}, {"A"}}, tree({"P>A"}), {}, std::nullopt);
  EXPECT_EQ(years["A"], std::make_pair(today, true));
}

// The estimation read step by step, every round scanning every pending
// person, to hold the frontier rounds to the same answers and order.
std::vector<std::pair<std::string, BirthYear>> reference_years(const std::vector<Person>& persons,
                                                               const FamilyGraph& graph,
                                                               const Generations& generations, int today) {
  using corvanthel::support::round_half_even;
  // Holds pointers into persons, with the last entry for an identifier winning, while order keeps
  // the place of the first.
  std::map<std::string, const Person*> by_id;
  std::vector<std::string> order;
  for (const auto& p : persons) {
    if (!by_id.count(p.identifier)) order.push_back(p.identifier);
    by_id[p.identifier] = &p;
  }
  std::map<std::string, int> years;
  std::vector<std::string> set_order;
  // Writing a year again leaves the position alone, so the later adjustment can't change the order
  // of the result.
  auto set = [&](const std::string& id, int year) {
    if (!years.count(id)) set_order.push_back(id);
    years[id] = year;
  };
  // No candidates means no estimate rather than zero, and callers use that to leave the person
  // pending.
  auto mean = [](const std::vector<long long>& c) -> std::optional<int> {
    if (c.empty()) return std::nullopt;
    long long sum = 0;
    for (auto v : c) sum += v;
    return static_cast<int>(round_half_even(sum, static_cast<long long>(c.size())));
  };
  // No estimate may pass the current year or the person's own death year, whichever comes first.
  auto bounded = [&](const std::string& id, long long year) {
    long long limit = today;
    const auto& death = by_id[id]->death.date();
    if (death) limit = std::min<long long>(limit, death->year());
    return static_cast<int>(std::min(year, limit));
  };
  // The caller chooses which years count: stage 1 passes the recorded ones only, the rounds pass
  // everything found so far. Relatives in the graph who aren't among the persons are ignored.
  auto relatives = [&](const std::string& id, const std::map<std::string, int>& known_years) {
    std::vector<long long> c;
    for (const auto& p : graph.parents_of(id)) {
      if (by_id.count(p) && known_years.count(p)) c.push_back(known_years.at(p) + 28);
    }
    for (const auto& k : graph.children_of(id)) {
      if (by_id.count(k) && known_years.count(k)) c.push_back(known_years.at(k) - 28);
    }
    // Goes by union, not by partner, so two unions with the same person weigh that person's year
    // twice.
    for (const auto& u : graph.unions_of(id)) {
      std::string other = u.other_partner(id);
      if (by_id.count(other) && known_years.count(other)) c.push_back(known_years.at(other));
    }
    return c;
  };
  std::set<std::string> known;
  for (const auto& id : order) {
    if (by_id[id]->birth.date()) {
      set(id, by_id[id]->birth.date()->year());
      known.insert(id);
    }
  }
  // A copy, not a reference: stage 1 writes to years while it runs, and reading from there would
  // make results depend on the order of the persons.
  const auto recorded = years;
  for (const auto& id : order) {
    if (known.count(id)) continue;
    std::vector<long long> c;
    if (by_id[id]->death.date()) c.push_back(by_id[id]->death.date()->year() - 60);
    for (const auto& u : graph.unions_of(id)) {
      if (u.start().date()) c.push_back(u.start().date()->year() - 25);
    }
    for (auto v : relatives(id, recorded)) c.push_back(v);
    if (auto m = mean(c)) set(id, bounded(id, *m));
  }
  // Without a single year there is nothing to spread and no offset to place the rows by.
  if (years.empty()) return {};
  std::vector<std::string> pending;
  for (const auto& id : order) {
    if (!years.count(id)) pending.push_back(id);
  }
  // From here on people are handled in identifier order, which decides where they land in the
  // result.
  std::sort(pending.begin(), pending.end());
  while (!pending.empty()) {
    // Years found in a round are held back until its end, so each round moves exactly one step
    // away from the people already dated.
    std::vector<std::pair<std::string, int>> found;
    for (const auto& id : pending) {
      if (auto m = mean(relatives(id, years))) found.emplace_back(id, bounded(id, *m));
    }
    // Whoever is still pending has no link path to a dated person and can only be placed by row.
    if (found.empty()) break;
    std::set<std::string> found_ids;
    for (const auto& [id, year] : found) {
      set(id, year);
      found_ids.insert(id);
    }
    std::vector<std::string> rest;
    for (const auto& id : pending) {
      if (!found_ids.count(id)) rest.push_back(id);
    }
    pending = rest;
  }
  // Each offset is the year that row 0 would have if this person were typical: 1928 on row 1 gives
  // 1900. Estimated years count here as well as recorded ones.
  std::vector<long long> offsets;
  for (const auto& id : set_order) {
    if (const int* row = generations.get(id)) offsets.push_back(years[id] - 28LL * *row);
  }
  if (!offsets.empty()) {
    std::sort(offsets.begin(), offsets.end());
    std::size_t n = offsets.size();
    // For an even count the two middle offsets are averaged, halves to even: 1900 and 1901 give
    // 1900.
    long long offset = n % 2 ? offsets[n / 2] : round_half_even(offsets[n / 2 - 1] + offsets[n / 2], 2);
    // People without a row stay without a year and are absent from the result.
    for (const auto& id : pending) {
      if (const int* row = generations.get(id)) set(id, bounded(id, offset + 28LL * *row));
    }
  }
  // Recorded years are left out because the adjustment must never move them. Those placed by row
  // are included.
  std::vector<std::string> estimated;
  for (const auto& id : set_order) {
    if (!known.count(id)) estimated.push_back(id);
  }
  std::sort(estimated.begin(), estimated.end());
  // Years change in place during this pass, so a person sees the adjusted year of relatives with a
  // smaller identifier and the unadjusted year of the others. The order is therefore part of the
  // result.
  for (const auto& id : estimated) {
    std::optional<long long> lower, upper;
    for (const auto& p : graph.parents_of(id)) {
      // The latest parent and the earliest child set the limits, since they are the tightest.
      if (by_id.count(p) && years.count(p)) lower = std::max<long long>(lower.value_or(years[p]), years[p]);
    }
    for (const auto& k : graph.children_of(id)) {
      if (by_id.count(k) && years.count(k)) upper = std::min<long long>(upper.value_or(years[k]), years[k]);
    }
    int year = years[id];
    long long moved = year;
    if (lower) *lower += 15;
    if (upper) *upper -= 15;
    // When both limits can't hold at once, neither is applied.
    if (lower && upper && *lower > *upper) {
      moved = year;
    } else if (lower && year < *lower) {
      moved = *lower;
    } else if (upper && year > *upper) {
      moved = *upper;
    }
    set(id, bounded(id, moved));
  }
  std::vector<std::pair<std::string, BirthYear>> result;
  for (const auto& id : set_order) result.emplace_back(id, BirthYear{years[id], !known.count(id)});
  return result;
}

TEST(BirthYears, FrontierRoundsMatchFullRoundsOnGeneratedTrees) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto tree = corvanthel::bench::generate_tree({.person_count = 2500, .seed = seed});
    // Undate most persons so that the rounds and the rows have work to do.
    for (std::size_t i = 0; i < tree.persons.size(); ++i) {
      // Keeps one birth in five and one death in three, by position, so the same people are
      // undated on every run.
      if (i % 5 != 0) tree.persons[i].birth = LifeEvent();
      if (i % 3 != 0) tree.persons[i].death = LifeEvent();
    }
    FamilyGraph graph = tree.graph();
    std::vector<std::string> identifiers = tree.identifiers();
    identifiers.resize(identifiers.size() * 9 / 10);  // some persons without a row
    Generations rows = corvanthel::domain::layering::compute_generations(graph, identifiers);
    auto fast = compute_birth_years(tree.persons, graph, rows, 2026);
    std::vector<std::pair<std::string, BirthYear>> entries;
    for (const auto& [identifier, year] : fast) entries.emplace_back(identifier, year);
    // Comparing sequences rather than maps checks the order of the entries too.
    EXPECT_EQ(entries, reference_years(tree.persons, graph, rows, 2026));
  }
}

}  // namespace

namespace {

TEST(BirthYears, SlicedComputationGivesThePlainEntriesInOrderOnGeneratedTrees) {
  struct Case {
    std::size_t persons;
    std::uint64_t seed;
    bool undated;  // most dates removed, so that the rounds and the rows work
  };
  // Sizes from one slice to several on every machine of more than one core.
  const std::vector<Case> cases{{1000, 1, false}, {20000, 2, true}, {40000, 3, false}, {70000, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.persons);
    auto tree = corvanthel::bench::generate_tree({.person_count = c.persons, .seed = c.seed});
    if (c.undated) {
      for (std::size_t i = 0; i < tree.persons.size(); ++i) {
        if (i % 5 != 0) tree.persons[i].birth = LifeEvent();
        if (i % 3 != 0) tree.persons[i].death = LifeEvent();
      }
    }
    FamilyGraph graph = tree.graph();
    std::vector<std::string> identifiers = tree.identifiers();
    identifiers.resize(identifiers.size() * 9 / 10);  // some persons without a row
    Generations rows = corvanthel::domain::layering::compute_generations(graph, identifiers);
    std::vector<Person> persons = tree.persons;
    // A later person with an identifier already seen, and persons that the
    // graph does not know (one of them twice).
    Person again = persons[persons.size() / 3];
    // The 1801 birth differs from the original's data, so picking the wrong one of the two entries
    // would show.
    again.birth = LifeEvent(PartialDate(1801));
    persons.push_back(again);
    for (int i = 0; i < 5; ++i) {
      persons.push_back(corvanthel::testing::person("Inconnu" + std::to_string(i), LifeEvent(),
                                                    LifeEvent(PartialDate(1900 + i))));
    }
    persons.push_back(persons.back());
    // Turns the order round behind the first person. The altered copy now comes before the
    // original, so the original's data must win, and the people unknown to the graph move to the
    // front.
    std::reverse(persons.begin() + 1, persons.end());
    const auto plain = corvanthel::domain::chronology::detail::compute_birth_years_plainly(persons, graph, rows, 2026);
    std::vector<std::pair<std::string, BirthYear>> expected;
    for (const auto& [identifier, year] : plain) expected.emplace_back(identifier, year);
    std::vector<std::pair<std::string, BirthYear>> entries;
    for (const auto& [identifier, year] : compute_birth_years(persons, graph, rows, 2026)) {
      entries.emplace_back(identifier, year);
    }
    EXPECT_EQ(entries, expected);
    // Two empty results would also be equal, so this makes sure that the comparison covered a good
    // part of the tree.
    EXPECT_GT(expected.size(), persons.size() / 2);
  }
}

}  // namespace

namespace {

// A person added as a leaf below a parent, or without links, gets from
// added_year_before_rows, added_unadjusted_year and adjusted_year what a
// fresh computation gives it, and the others keep their years while the
// offset of the rows stays and the parent's year stays.
TEST(BirthYears, AddedLeafOrLonePersonGetsTheYearOfAFreshComputation) {
  using corvanthel::domain::chronology::added_unadjusted_year;
  using corvanthel::domain::chronology::added_year_before_rows;
  using corvanthel::domain::chronology::adjusted_year;
  using corvanthel::domain::chronology::estimate_birth_years;
  using corvanthel::domain::chronology::RelativeYear;
  using corvanthel::domain::chronology::rows_offset;
  using corvanthel::domain::models::ParentLink;
  struct Case {
    std::string name;
    bool leaf;
    LifeEvent birth;
    LifeEvent death;
  };
  const std::vector<Case> cases{
      {"undated child", true, LifeEvent(), LifeEvent()},
      {"child dead young", true, LifeEvent(), LifeEvent()},  // dead 30 years after the parent's birth
      {"child dead later", true, LifeEvent(), LifeEvent(PartialDate(2100))},
      {"born child", true, LifeEvent(PartialDate(1650)), LifeEvent()},
      {"undated lone person", false, LifeEvent(), LifeEvent()},
      {"lone person dead", false, LifeEvent(), LifeEvent(PartialDate(1890))},
      {"born lone person", false, LifeEvent(PartialDate(1990)), LifeEvent()},
  };
  for (std::uint64_t seed : {1u, 2u}) {
    auto tree = corvanthel::bench::generate_tree({.person_count = 1500, .seed = seed});
    for (std::size_t i = 0; i < tree.persons.size(); ++i) {
      if (i % 4 == 1) tree.persons[i].birth = LifeEvent();
    }
    const FamilyGraph graph = tree.graph();
    const auto before = estimate_birth_years(tree.persons, graph,
                                             corvanthel::domain::layering::compute_generations(graph, tree.identifiers()),
                                             2026);
    // The unadjusted and by_rows lists run parallel to the iteration order of years, so the entry
    // is found by counting along. The flag in the pair says whether the year came from the rows.
    auto unadjusted_of = [&](const std::string& identifier) -> std::optional<std::pair<int, bool>> {
      std::size_t entry = 0;
      for (auto [name, year] : before.years) {
        if (name == identifier) return std::pair<int, bool>{before.unadjusted[entry], before.by_rows[entry] != 0};
        ++entry;
      }
      return std::nullopt;
    };
    std::size_t kept = 0;
    std::size_t under_estimates = 0;
    // A step of 97 shifts the remainder modulo 4 by one each time, so the sample keeps hitting
    // parents whose birth was removed above.
    for (std::size_t p = 3; p < tree.persons.size(); p += 97) {
      const Person& parent = tree.persons[p];
      const auto parent_before = unadjusted_of(parent.identifier);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(seed) + " " + parent.identifier + " " + c.name);
        const bool recorded = parent.birth.date().has_value();
        // A parent without a year gives the child nothing to start from. If the parent's own year
        // is an estimate, a child with dates could feed back into it, so those cases are left out.
        // This also guarantees the recorded birth that the dead-young case reads below.
        if (c.leaf && (!parent_before || (!recorded && (c.birth.date() || c.death.date() || c.name == "child dead young")))) {
          continue;
        }
        auto changed = tree;
        Person added = person({.name = "Ajout" + c.name});
        added.birth = c.birth;
        added.death = c.death;
        if (c.name == "child dead young") added.death = LifeEvent(PartialDate(parent.birth.date()->year() + 30));
        changed.persons.push_back(added);
        if (c.leaf) changed.parent_links.push_back(ParentLink(parent.identifier, added.identifier));
        const FamilyGraph changed_graph = changed.graph();
        const Generations rows = corvanthel::domain::layering::compute_generations(changed_graph, changed.identifiers());
        const auto after = estimate_birth_years(changed.persons, changed_graph, rows, 2026);
        std::optional<int> parent_before_rows;
        // A parent placed by row had no year yet during the rounds, so it can't pass one to the
        // child at that point.
        if (c.leaf && !parent_before->second) parent_before_rows = parent_before->first;
        const auto before_rows = added_year_before_rows(added, parent_before_rows, 2026);
        std::vector<long long> offsets = before.offsets;
        if (before_rows) {
          const long long offset = before_rows->year - 28LL * rows.at(added.identifier);
          // Inserting at the upper bound keeps the list sorted, as the median needs, and lets it
          // be compared directly with the freshly computed one.
          offsets.insert(std::upper_bound(offsets.begin(), offsets.end(), offset), offset);
        }
        EXPECT_EQ(offsets, after.offsets);
        // A new median moves everybody who was placed by row, so the promise that others keep
        // their years no longer applies.
        if (before.placed_by_rows > 0 && rows_offset(offsets) != rows_offset(before.offsets)) continue;
        // The new child can pull the parent's year down through the upper limit, which also ends
        // that promise.
        if (c.leaf && !(after.years.at(parent.identifier) == before.years.at(parent.identifier))) continue;
        kept += 1;
        under_estimates += c.leaf && !recorded;
        auto year = added_unadjusted_year(added, before_rows, rows_offset(offsets), rows.at(added.identifier), 2026);
        // A recorded birth is final, so only estimates go through the adjustment.
        if (year && year->estimated) {
          std::vector<RelativeYear> relatives;
          if (c.leaf) {
            // Follows the identifier order of the adjustment pass: a parent sorted before the
            // child has already been adjusted when the child's turn comes, otherwise the child
            // still sees the unadjusted year. For a recorded parent both are the same.
            const bool parent_first = parent.identifier < added.identifier;
            relatives.push_back(RelativeYear{28, parent_first || recorded ? before.years.at(parent.identifier).year
                                                                         : parent_before->first});
          }
          year->year = adjusted_year(added, year->year, relatives, 2026);
        }
        ASSERT_EQ(year.has_value(), after.years.contains(added.identifier));
        if (year) EXPECT_EQ(*year, after.years.at(added.identifier));
        EXPECT_EQ(after.years.size(), before.years.size() + (year ? 1 : 0));
        // Besides the new person's own year, everyone else's year and flag must be untouched.
        for (auto [identifier, value] : before.years) {
          const BirthYear* now = after.years.get(identifier);
          ASSERT_NE(now, nullptr);
          EXPECT_EQ(*now, value) << identifier;
        }
      }
    }
    // The skips above could empty the test without failing it, so enough additions must get
    // through, including some below parents whose year is only estimated.
    EXPECT_GT(kept, 10u);
    EXPECT_GT(under_estimates, 2u);
  }
}

}  // namespace
