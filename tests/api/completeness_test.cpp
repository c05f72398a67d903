// The completeness report over real HTTP, on a real profile database in a
// temporary directory: the two scopes, the counts by category, the capped
// list and the conversion of each person.
#include "corvanthel/api/completeness.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/api/profile_routes_fixture.hpp"

namespace completeness = corvanthel::api::completeness;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
using corvanthel::http::JsonValue;

namespace {

// Serves the completeness router on a temporary profile, writes persons, links and events through
// the repository, then reads the JSON report back over HTTP and checks its counts, lists and
// labels. SetUp starts the router before each test, and the requests depend on it. Small helpers
// take the parsed report apart, and expect_consistent recounts its totals from the listed persons,
// which works as long as the list is not capped. Where the exact form matters, the raw body is
// compared byte for byte. Records get fixed identifiers from their numbers, so that links and
// expectations can name them.
std::string id(int number) {
  std::string text = std::to_string(number);
  // Pads with zeros to 32 characters, so 7 becomes 31 zeros and a 7. With equal widths,
  // identifiers sort as text in the order of their numbers, as long as these are not negative.
  return std::string(32 - text.size(), '0') + text;
}

// Compared as text inside whole bodies, so the order of the categories and of their members counts
// as much as the zeros.
const std::string ZERO_CATEGORIES =
    R"([{"id":"identity","gaps":0,"persons":0},{"id":"dates","gaps":0,"persons":0},)"
    R"({"id":"parents","gaps":0,"persons":0},{"id":"precision","gaps":0,"persons":0},)"
    R"({"id":"places","gaps":0,"persons":0},{"id":"unions","gaps":0,"persons":0},)"
    R"({"id":"details","gaps":0,"persons":0},{"id":"sources","gaps":0,"persons":0}])";

// Has a name and an identifier and nothing else, so it has gaps to report. The default name is
// shared by all who take it, which leaves the identifier to tell them apart.
models::Person bare(int number, std::string first = "Jean", std::string last = "Dupont") {
  return models::Person(models::PersonFields{.first_name = std::move(first), .last_name = std::move(last),
                                             .identifier = id(number)});
}

// Nothing missing: a living man of 1990 with a sourced birth place, a
// profession and a residence, and no parent recorded.
models::Person complete(int number) {
  // The residence is not in this record: it is an event of its own, which the test has to add for
  // the same identifier.
  return models::Person(models::PersonFields{
      .first_name = "Paul",
      .last_name = "Complet",
      .identifier = id(number),
      .gender = models::Gender::MALE,
      .vital_status = models::VitalStatus::LIVING,
      .birth = models::LifeEvent(models::PartialDate(1990, 5, 1), "Nantes", "Acte 12"),
      .professions = {"Menuisier"}});
}

class CompletenessRoutes : public corvanthel::testing::ProfileRoutesFixture {
 protected:
  // The router is made from the state that the fixture hands over, so it reads the same profile
  // that the tests write to.
  void SetUp() override { serve({[](const auto& state) { return completeness::router(state); }}); }

  JsonValue report(const std::string& query = "") {
    auto answer = get("/completeness" + query);
    // An EXPECT rather than an ASSERT, since an ASSERT cannot be used in a function that returns a
    // value. The body is printed to show why a request failed.
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json_of(answer);
  }
  // The name must be a member that the value holds, as the result of find is dereferenced at once.
  static std::int64_t number(const JsonValue& value, const char* name) { return value.find(name)->as_integer(); }
  static std::set<std::string> listed(const JsonValue& report) {
    // A set drops order and duplicates, so tests that care about either read the persons array
    // itself.
    std::set<std::string> identifiers;
    for (const JsonValue& person : report.find("persons")->as_array()) {
      identifiers.insert(person.find("identifier")->as_string());
    }
    return identifiers;
  }
  static std::vector<std::string> labels_of(const JsonValue& report, const std::string& identifier) {
    // Keeps the order of the report, and stays empty both for a person who is not listed and for
    // one without gaps.
    std::vector<std::string> labels;
    for (const JsonValue& person : report.find("persons")->as_array()) {
      if (person.find("identifier")->as_string() != identifier) continue;
      for (const JsonValue& gap : person.find("gaps")->as_array()) labels.push_back(gap.find("label")->as_string());
    }
    return labels;
  }
  // The invariants of every report, the listed persons holding all of them.
  static void expect_consistent(const JsonValue& report) {
    // JsonArray is declared further down in the class, which works because member function bodies
    // are compiled as if they came after the whole class.
    const JsonArray& persons = report.find("persons")->as_array();
    // Whoever is examined is either complete or listed: 1 complete and 2 listed make 3 examined. A
    // capped list would break this sum, so such a report cannot be passed here.
    EXPECT_EQ(number(report, "complete") + static_cast<std::int64_t>(persons.size()), number(report, "examined"));
    std::int64_t total = 0;
    for (const JsonValue& category : report.find("categories")->as_array()) {
      const std::string& name = category.find("id")->as_string();
      std::int64_t gaps = 0;
      std::int64_t having = 0;
      for (const JsonValue& person : persons) {
        std::int64_t own = 0;
        // Each match adds 1. A person with two gaps in one category adds 2 to its gaps but 1 to
        // its persons, which is why the two are counted apart.
        for (const JsonValue& gap : person.find("gaps")->as_array()) own += gap.find("category")->as_string() == name;
        gaps += own;
        having += own != 0;
      }
      EXPECT_EQ(number(category, "gaps"), gaps) << name;
      EXPECT_EQ(number(category, "persons"), having) << name;
      total += gaps;
    }
    // A gap filed under a category missing from the list would be left out of this sum and show up
    // here as a difference.
    EXPECT_EQ(number(report, "gaps"), total);
  }
  using JsonArray = corvanthel::http::JsonArray;
};

TEST_F(CompletenessRoutes, AnEmptyTreeGivesZerosInTheEightCategories) {
  // Adding a person and deleting them again gives a tree that was emptied, not one that was never
  // written to.
  repository().delete_person(repository().add_person(bare(1)).identifier);
  // Leaving the scope out must give the same bytes as asking for all. No root is set either, yet
  // root_missing stays false because this scope does not need one.
  for (const std::string query : {"", "?scope=all"}) {
    auto answer = get("/completeness" + query);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"scope":"all","root_missing":false,"examined":0,"complete":0,"gaps":0,"categories":)" +
                                ZERO_CATEGORIES + R"(,"persons":[]})");
  }
}

TEST_F(CompletenessRoutes, TheAncestorsOfNoRootAreNobody) {
  // Five persons exist, so the zeros below come from the missing root and not from an empty tree.
  for (int number = 1; number <= 5; ++number) repository().add_person(bare(number));
  const std::string nobody = R"({"scope":"ancestors","root_missing":true,"examined":0,"complete":0,"gaps":0,"categories":)" +
                             ZERO_CATEGORIES + R"(,"persons":[]})";
  EXPECT_EQ(get("/completeness?scope=ancestors")->body, nobody);
  // A root that was deleted is no root.
  repository().set_root(id(3));
  // The root counts among its own ancestors: with no parent recorded, it is the one person
  // examined.
  EXPECT_EQ(number(report("?scope=ancestors"), "examined"), 1);
  repository().delete_person(id(3));
  EXPECT_EQ(get("/completeness?scope=ancestors")->body, nobody);
  // The root is still missing at this point, but the default scope does not report it.
  EXPECT_FALSE(report().find("root_missing")->as_boolean());
}

TEST_F(CompletenessRoutes, AncestorsFollowBiologicalAndAdoptiveParentsOnly) {
  // 1 the root; 2 its father, 3 its adoptive mother, 4 her father; 5 a
  // foster parent, 6 a guardian, 7 a partner, 8 a child, 9 a sibling.
  for (int number = 1; number <= 9; ++number) repository().add_person(bare(number));
  // The parent comes first and the child second. From 1 the walk goes up to 2 and 3, then from 3
  // to 4, which makes the 4 persons expected below.
  repository().add_parent_link(models::ParentLink(id(2), id(1)));
  repository().add_parent_link(models::ParentLink(id(3), id(1), models::ParentLinkKind::ADOPTIVE));
  repository().add_parent_link(models::ParentLink(id(4), id(3)));
  repository().add_parent_link(models::ParentLink(id(5), id(1), models::ParentLinkKind::FOSTER));
  repository().add_parent_link(models::ParentLink(id(6), id(1), models::ParentLinkKind::GUARDIAN));
  repository().add_union(models::Union(models::UnionFields{.first_partner_identifier = id(1),
                                                           .second_partner_identifier = id(7),
                                                           .identifier = id(100)}));
  // Here the root is the parent, and in the next link its father has another child. Following
  // either link downwards would bring 8 or 9 into the report.
  repository().add_parent_link(models::ParentLink(id(1), id(8)));
  repository().add_parent_link(models::ParentLink(id(2), id(9)));
  repository().set_root(id(1));

  const JsonValue ancestors = report("?scope=ancestors");
  EXPECT_EQ(ancestors.find("scope")->as_string(), "ancestors");
  EXPECT_FALSE(ancestors.find("root_missing")->as_boolean());
  EXPECT_EQ(number(ancestors, "examined"), 4);
  EXPECT_EQ(listed(ancestors), (std::set<std::string>{id(1), id(2), id(3), id(4)}));
  expect_consistent(ancestors);
  // The partner is not examined, so the union names it "?".
  const auto root_labels = labels_of(ancestors, id(1));
  EXPECT_NE(std::find(root_labels.begin(), root_labels.end(), "Union avec ? : date inconnue"), root_labels.end());

  // With everyone examined, person 7 is known and the same union now carries the partner's name.
  const JsonValue all = report("?scope=all");
  EXPECT_EQ(number(all, "examined"), 9);
  const auto all_labels = labels_of(all, id(1));
  EXPECT_NE(std::find(all_labels.begin(), all_labels.end(), "Union avec Jean Dupont : date inconnue"),
            all_labels.end());
  expect_consistent(all);
}

TEST_F(CompletenessRoutes, ConvertsEachPersonAndCountsACompletePersonOnlyAsComplete) {
  // Person 1 gets a residence as well and must be counted as complete without being listed.
  // Persons 2 and 3 each lack something and cover the odd names and years.
  repository().add_person(complete(1));
  repository().add_event(models::PersonEvent(models::PersonEventFields{
      .person_identifier = id(1), .kind = models::EventKind::RESIDENCE, .identifier = id(101)}));
  repository().add_person(models::Person(models::PersonFields{
      .first_name = "?",
      .last_name = "?",
      .identifier = id(2),
      .birth = models::LifeEvent(models::PartialDate(1850, std::nullopt, std::nullopt,
                                                     models::DateQualifier::BETWEEN, models::PartialDate(1860))),
      .death = models::LifeEvent(std::nullopt, "Rennes")}));
  repository().add_person(models::Person(models::PersonFields{
      .first_name = " Anne", .last_name = "Seul ", .identifier = id(3),
      .birth = models::LifeEvent(std::nullopt, "Brest"),
      .death = models::LifeEvent(models::PartialDate(1901, 3))}));

  const JsonValue all = report();
  EXPECT_EQ(number(all, "examined"), 3);
  EXPECT_EQ(number(all, "complete"), 1);
  EXPECT_EQ(listed(all), (std::set<std::string>{id(2), id(3)}));
  expect_consistent(all);
  for (const JsonValue& person : all.find("persons")->as_array()) {
    if (person.find("identifier")->as_string() == id(2)) {
      // Unknown names are shown as they stand. A range from 1850 to 1860 gives its first year, and
      // a death with a place but no date gives a null year.
      EXPECT_EQ(person.find("display_name")->as_string(), "? ?");
      EXPECT_EQ(person.find("birth_year")->as_integer(), 1850);
      EXPECT_TRUE(person.find("death_year")->is_null());
    } else {
      // This branch is person 3, the other one listed. The spaces around the stored names are
      // gone, and a date of year and month is enough for a year.
      EXPECT_EQ(person.find("display_name")->as_string(), "Anne Seul");
      EXPECT_TRUE(person.find("birth_year")->is_null());
      EXPECT_EQ(person.find("death_year")->as_integer(), 1901);
    }
  }
}

TEST_F(CompletenessRoutes, CountsGapsAndPersonsByCategory) {
  // Two imprecise dates and one unsourced death, nothing else missing.
  repository().add_person(models::Person(models::PersonFields{
      .first_name = "Louis",
      .last_name = "Précis",
      .identifier = id(1),
      .gender = models::Gender::MALE,
      .birth = models::LifeEvent(models::PartialDate(1850, std::nullopt, std::nullopt, models::DateQualifier::ABOUT),
                                 "Nantes", "Acte 3"),
      .death = models::LifeEvent(models::PartialDate(1900, std::nullopt, std::nullopt, models::DateQualifier::BEFORE),
                                 "Rennes"),
      .professions = {"Tailleur"}}));
  repository().add_event(models::PersonEvent(models::PersonEventFields{
      .person_identifier = id(1), .kind = models::EventKind::RESIDENCE, .identifier = id(101)}));
  const JsonValue all = report();
  EXPECT_EQ(number(all, "gaps"), 3);
  // One line for each category, its gaps and then its persons. Both imprecise dates belong to the
  // same man, hence "precision 2 1", and having no recorded parent leaves "parents 0 0".
  std::vector<std::string> counts;
  for (const JsonValue& category : all.find("categories")->as_array()) {
    counts.push_back(category.find("id")->as_string() + " " + std::to_string(number(category, "gaps")) + " " +
                     std::to_string(number(category, "persons")));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"identity 0 0", "dates 0 0", "parents 0 0", "precision 2 1",
                                              "places 0 0", "unions 0 0", "details 0 0", "sources 1 1"}));
  // The gaps of a person follow the order of the categories, with birth before death. ABOUT and
  // BEFORE both count as approximate, and the birth has a source, so the death alone lacks one.
  std::vector<std::string> codes;
  for (const JsonValue& gap : all.find("persons")->as_array()[0].find("gaps")->as_array()) {
    codes.push_back(gap.find("category")->as_string() + ":" + gap.find("code")->as_string());
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"precision:birth_approximate", "precision:death_approximate",
                                             "sources:death_source"}));
}

TEST_F(CompletenessRoutes, TheListIsCappedAfterTheOrderWhileTheCountsCoverEveryone) {
  repo::ImportRecords records;
  // One person more than the list can hold, all with the same name and the same gaps, so that
  // nothing but the identifier tells them apart. They are written by a single import.
  for (int number = 1; number <= 5001; ++number) records.persons.push_back(bare(number, "Jean", "Nom"));
  repository().import_records(records);
  const JsonValue all = report();
  EXPECT_EQ(number(all, "examined"), 5001);
  EXPECT_EQ(number(all, "complete"), 0);
  const JsonArray& persons = all.find("persons")->as_array();
  ASSERT_EQ(persons.size(), 5000U);
  // Equal keys keep the order of the persons: the identifiers, here.
  EXPECT_EQ(persons.front().find("identifier")->as_string(), id(1));
  // Person 5001 is the one cut off, though the counts below still include them. The report is
  // therefore not passed to expect_consistent, which would find 5000 listed for 5001 examined.
  EXPECT_EQ(persons.back().find("identifier")->as_string(), id(5000));
  const JsonValue& identity = all.find("categories")->as_array()[0];
  EXPECT_EQ(number(identity, "persons"), 5001);
  EXPECT_EQ(number(identity, "gaps"), 5001);
  // Identical persons have the same number of gaps, so the total must divide evenly by 5001. A
  // count taken from the capped list would be a multiple of 5000 instead.
  EXPECT_EQ(number(all, "gaps") % 5001, 0);
}

TEST_F(CompletenessRoutes, RefusesAnotherScopeAndAnUnknownProfile) {
  // The match is exact, capitals included. An empty scope is refused too, unlike one that is left
  // out.
  for (const std::string scope : {"ALL", "", "parents", "Ancestors"}) {
    SCOPED_TRACE(scope);
    auto answer = get("/completeness?scope=" + scope);
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(corvanthel::testing::issue_lines(answer->body),
              std::vector<std::string>{"literal_error query.scope Input should be 'all' or 'ancestors'"});
  }
  // The full path is spelt out because the profile itself has to be another one than that of the
  // fixture.
  auto missing = server_.get("/api/profiles/" + std::string(32, 'f') + "/completeness");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"detail":"Élément introuvable."})");
}

}  // namespace
