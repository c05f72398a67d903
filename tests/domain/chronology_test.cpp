#include "corvanthel/domain/chronology.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using corvanthel::domain::chronology::BirthYear;
using corvanthel::domain::chronology::compute_birth_years;
using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::layering::Generations;
using corvanthel::domain::models::DateQualifier;
using corvanthel::domain::models::Gender;
using corvanthel::domain::models::LifeEvent;
using corvanthel::domain::models::ParentLink;
using corvanthel::domain::models::ParentLinkKind;
using corvanthel::domain::models::PartialDate;
using corvanthel::domain::models::Person;
using corvanthel::domain::models::Union;
using Genders = corvanthel::support::OrderedMap<std::string, Gender>;

std::string id(std::string_view name) {
  static const char* digits = "0123456789abcdef";
  std::string result;
  for (unsigned char c : name) {
    result.push_back(digits[c >> 4]);
    result.push_back(digits[c & 15]);
  }
  result.resize(32, '0');
  return result;
}

struct Spec {
  std::string name;
  std::optional<PartialDate> born{};
  std::optional<PartialDate> died{};
};

Person person(const Spec& spec) {
  return Person({.first_name = spec.name, .last_name = "Test", .identifier = id(spec.name),
                 .birth = LifeEvent(spec.born), .death = LifeEvent(spec.died)});
}

// "P>C" biological, "P+C" adoptive, "P~C" foster, "A=B" an undated union,
// "A=B@1880" a union that started in 1880.
struct Tree {
  std::vector<ParentLink> links;
  std::vector<Union> unions;
};
Tree tree(std::initializer_list<std::string_view> edges) {
  Tree result;
  for (std::string_view edge : edges) {
    std::size_t at = edge.find_first_of(">+~=");
    std::string left = id(edge.substr(0, at));
    std::string_view rest = edge.substr(at + 1);
    if (edge[at] == '=') {
      std::size_t when = rest.find('@');
      LifeEvent start;
      if (when != std::string_view::npos) start = LifeEvent(PartialDate(std::stoi(std::string(rest.substr(when + 1)))));
      result.unions.push_back(Union({.first_partner_identifier = left,
                                     .second_partner_identifier = id(rest.substr(0, when)),
                                     .start = start}));
    } else {
      ParentLinkKind kind = edge[at] == '>' ? ParentLinkKind::BIOLOGICAL
                            : edge[at] == '+' ? ParentLinkKind::ADOPTIVE
                                              : ParentLinkKind::FOSTER;
      result.links.emplace_back(left, id(rest), kind);
    }
  }
  return result;
}

using Years = std::map<std::string, std::pair<int, bool>>;

Years years_of(const std::vector<Spec>& specs, const Tree& t, const std::map<std::string, int>& rows = {},
               std::optional<int> current_year = 2026) {
  std::vector<Person> persons;
  for (const Spec& spec : specs) persons.push_back(person(spec));
  FamilyGraph graph = FamilyGraph::build(Genders{}, t.links, t.unions);
  Generations generations;
  for (const auto& [name, row] : rows) generations.assign(id(name), row);
  auto result = compute_birth_years(persons, graph, generations, current_year);
  Years named;
  for (const Spec& spec : specs) {
    if (const BirthYear* year = result.get(id(spec.name))) named[spec.name] = {year->year, year->estimated};
  }
  EXPECT_EQ(named.size(), result.size());
  return named;
}

PartialDate y(int year) { return PartialDate(year); }

TEST(BirthYears, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<Spec> persons;
    Tree links;
    std::map<std::string, int> rows;
    Years expected;
  };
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

TEST(BirthYears, LaterPersonWithTheSameIdentifierReplacesTheEarlier) {
  std::vector<Person> persons = {person({"A", y(1900)}), person({"B", y(1910)}), person({"A", y(1920)})};
  FamilyGraph graph;
  auto result = compute_birth_years(persons, graph, Generations{}, 2026);
  EXPECT_EQ(result.keys(), (std::vector<std::string>{id("A"), id("B")}));
  EXPECT_EQ(result.at(id("A")), (BirthYear{1920, false}));
}

TEST(BirthYears, LongUndatedChainSpreadsOneStepPerRound) {
  std::vector<Spec> specs = {{"c000", y(1800)}};
  std::vector<std::string> edges;
  for (int i = 1; i < 300; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%03d", i);
    specs.push_back({name});
    char previous[8];
    std::snprintf(previous, sizeof previous, "c%03d", i - 1);
    edges.push_back(std::string(previous) + ">" + name);
  }
  Tree t;
  for (const std::string& edge : edges) t.links.emplace_back(id(edge.substr(0, 4)), id(edge.substr(5)));
  Years years = years_of(specs, t, {}, 100000);
  ASSERT_EQ(years.size(), 300u);
  EXPECT_EQ(years["c299"], std::make_pair(1800 + 299 * 28, true));
}

TEST(BirthYears, DefaultCurrentYearIsToday) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  int today = local.tm_year + 1900;
  Years years = years_of({{"P", y(today - 5)}, {"A"}}, tree({"P>A"}), {}, std::nullopt);
  EXPECT_EQ(years["A"], std::make_pair(today, true));
}

}  // namespace
