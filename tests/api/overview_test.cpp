// The dashboard over real loopback HTTP, on a real profile database.
#include "corvanthel/api/overview.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/whole_profile_fixture.hpp"

namespace corvanthel::testing {
namespace {

namespace models = domain::models;
using domain::places::PlaceStatus;
using models::LifeEvent;
using models::VitalStatus;

using OverviewRoute = WholeProfileRoutes;

// Folds a list of counts into one text such as "Dupont 3, Bernard 1", so that a single comparison
// checks labels, counts and order together. An empty list gives an empty text.
std::string names_of(const http::JsonValue& counts) {
  std::string result;
  for (const http::JsonValue& entry : counts.as_array()) {
    if (!result.empty()) result += ", ";
    result += text_of(member(entry, "label")) + " " + text_of(member(entry, "count"));
  }
  return result;
}

// The answer is compared as raw text, which also fixes the order of the fields and the difference
// between a count of 0 and a year that is null for want of any birth or death.
TEST_F(OverviewRoute, EmptyProfileCountsNothing) {
  const Answer answer = get("/overview");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.text,
            R"({"person_count":0,"living_count":0,"family_count":0,"generation_count":0,"union_count":0,)"
            R"("event_count":0,"document_count":0,"first_year":null,"last_year":null,"with_birth_date":0,)"
            R"("with_birth_place":0,"with_parents":0,"place_count":0,"located_place_count":0,)"
            R"("family_names":[],"places":[],"recent":[]})");
}

// GF, F and C form a chain of three generations, and their surnames differ only by case and
// accent, so they count as one family beside Bernard. Only GF and F have a dated birth, and only
// GF and C a birth place that names something.
TEST_F(OverviewRoute, CountsTheTreeAndItsFamilies) {
  add("GF", {.last_name = "DUPONT", .vital_status = VitalStatus::DECEASED,
             .birth = LifeEvent(year(1850), "Nantes"), .death = LifeEvent(year(1920), "Brest")});
  add("F", {.last_name = "Dupont", .vital_status = VitalStatus::LIVING, .birth = LifeEvent(year(1890), ", ;")});
  add("C", {.last_name = "Dûpont", .vital_status = VitalStatus::LIVING, .birth = LifeEvent(std::nullopt, "nantes")});
  add("W", {.last_name = "Bernard"});
  add("U", {.last_name = "?"});
  link("GF", "F");
  link("F", "C");
  link("W", "C", models::ParentLinkKind::FOSTER);
  unite("F", "W", "U1", LifeEvent(year(1915), "Rennes"));
  // 1700 lies before every birth and death of the tree, so it would show in first_year if events
  // were read for years. Its place does count, as Vannes.
  repository().add_event(models::PersonEvent({.person_identifier = id("W"), .date = year(1700), .place = "Vannes"}));

  const Answer answer = get("/overview");
  ASSERT_EQ(answer.status, 200);
  const http::JsonValue& body = answer.body;
  EXPECT_EQ(text_of(member(body, "person_count")), "5");
  EXPECT_EQ(text_of(member(body, "living_count")), "2");
  EXPECT_EQ(text_of(member(body, "family_count")), "2");  // "?" is no family
  EXPECT_EQ(text_of(member(body, "generation_count")), "3");
  EXPECT_EQ(text_of(member(body, "union_count")), "1");
  EXPECT_EQ(text_of(member(body, "event_count")), "1");
  EXPECT_EQ(text_of(member(body, "document_count")), "0");
  // The event of 1700 gives no year; only births and deaths do.
  EXPECT_EQ(text_of(member(body, "first_year")), "1850");
  EXPECT_EQ(text_of(member(body, "last_year")), "1920");
  EXPECT_EQ(text_of(member(body, "with_birth_date")), "2");
  EXPECT_EQ(text_of(member(body, "with_birth_place")), "2");  // ", ;" names no place
  EXPECT_EQ(text_of(member(body, "with_parents")), "2");      // the foster link does not count
  EXPECT_EQ(text_of(member(body, "place_count")), "4");       // nantes, brest, vannes, rennes (once)
  // Three spellings of one family, labelled with a mixed-case one met first.
  EXPECT_EQ(names_of(member(body, "family_names")), "Dupont 3, Bernard 1");
  // Nantes reaches 2 through the births of GF and C: "Nantes" and "nantes" are one place, shown
  // with its capital.
  EXPECT_EQ(names_of(member(body, "places")), "Nantes 2, Vannes 1, Brest 1, Rennes 1");
}

// Three places are cited but only Nantes is located: Brest has coordinates but was not found, and
// Rennes has a single coordinate.
TEST_F(OverviewRoute, LocatedPlacesAreCitedOnesWithCoordinatesThatWereFound) {
  add("A", {.birth = LifeEvent(year(1900), "Nantes"), .death = LifeEvent(year(1970), "Brest")});
  add("B", {.birth = LifeEvent(year(1930), "Rennes")});
  repository().save_place({"nantes", "Nantes", PlaceStatus::FOUND, std::nullopt, 47.2, -1.5, "Nantes, France"});
  repository().save_place({"brest", "Brest", PlaceStatus::NOT_FOUND, std::nullopt, 48.4, -4.5});
  repository().save_place({"rennes", "Rennes", PlaceStatus::MANUAL, std::nullopt, 48.1});
  // Quimper has both coordinates but no person cites it, so it enters neither count.
  repository().save_place({"quimper", "Quimper", PlaceStatus::MANUAL, std::nullopt, 48.0, -4.1});
  const Answer answer = get("/overview");
  EXPECT_EQ(text_of(member(answer.body, "place_count")), "3");
  EXPECT_EQ(text_of(member(answer.body, "located_place_count")), "1");
}

// Eleven persons carry ten surnames. Moreau leads with 2, the seven places left go to names
// counted once, in alphabetical order and not in the order of insertion, and Robert and Thomas
// fall beyond the eighth.
TEST_F(OverviewRoute, AtMostEightFamilyNamesTiesInTheOrderMet) {
  const std::vector<std::string> surnames = {"Martin", "Bernard", "Thomas", "Petit", "Robert",
                                             "Richard", "Durand", "Dubois", "Moreau", "Laurent"};
  for (std::size_t i = 0; i < surnames.size(); ++i) add(numbered("p", static_cast<long long>(i)), {.last_name = surnames[i]});
  add("extra", {.last_name = "Moreau"});
  const http::JsonValue names = member(get("/overview").body, "family_names");
  EXPECT_EQ(names_of(names),
            "Moreau 2, Bernard 1, Dubois 1, Durand 1, Laurent 1, Martin 1, Petit 1, Richard 1");
}

TEST_F(OverviewRoute, RecentPersonsComeLastChangedFirst) {
  for (const char* name : {"A", "B", "C"}) add(name);
  const Answer answer = get("/overview");
  const http::JsonArray& recent = member(answer.body, "recent").as_array();
  ASSERT_EQ(recent.size(), 3u);
  // Written within one second: the row inserted last comes first.
  std::vector<std::string> order;
  for (const http::JsonValue& entry : recent) order.push_back(text_of(member(member(entry, "person"), "identifier")));
  EXPECT_EQ(order, ids({"C", "B", "A"}));
  const std::string updated_at = text_of(member(recent[0], "updated_at"));
  // Nineteen characters is the length of "YYYY-MM-DD HH:MM:SS"; the separators at 4, 10 and 13 are
  // checked because the time itself changes with each run.
  ASSERT_EQ(updated_at.size(), 19u) << updated_at;
  EXPECT_EQ(updated_at[4], '-');
  EXPECT_EQ(updated_at[10], ' ');
  EXPECT_EQ(updated_at[13], ':');

  // Six more make nine persons, and the list stops at six.
  for (int i = 0; i < 6; ++i) add(numbered("n", i));
  EXPECT_EQ(member(get("/overview").body, "recent").as_array().size(), 6u);
}

// Living persons go from 1 to 2 after the first answers, so an answer still held from before the
// writes would say 1.
TEST_F(OverviewRoute, AnswerIsKeptUntilTheNextWrite) {
  add("A", {.vital_status = VitalStatus::LIVING});
  const Answer first = get("/overview");
  EXPECT_EQ(get("/overview").text, first.text);
  repository().save_place({"nantes", "Nantes", PlaceStatus::NOT_FOUND});
  add("B", {.vital_status = VitalStatus::LIVING});
  EXPECT_EQ(text_of(member(get("/overview").body, "living_count")), "2");
}

}  // namespace
}  // namespace corvanthel::testing
