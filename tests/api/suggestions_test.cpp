// Suggestions while typing over real HTTP, on a real profile database in a
// temporary directory: the field of each kind, the limits of the parameters,
// and the query passed on as typed.
#include "corvanthel/api/suggestions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "tests/api/profile_routes_fixture.hpp"

namespace suggestions = corvanthel::api::suggestions;
namespace models = corvanthel::domain::models;

namespace {

// Pads the number with leading zeros to 32 characters, the length of an identifier: id(101) gives
// 29 zeros and then "101". An int never has more than 11 characters, so the subtraction cannot
// wrap.
std::string id(int number) {
  std::string text = std::to_string(number);
  return std::string(32 - text.size(), '0') + text;
}

// Each test starts from the same six persons, one event and one union written by SetUp. The tests
// then go through suggest, which expects a 200 and returns the raw JSON text, or refusal, which
// expects a 422 and returns the issues as text lines. The expected lists depend on how often each
// value is stored, so adding a record here can change their order.
class SuggestionRoutes : public corvanthel::testing::ProfileRoutesFixture {
 protected:
  void SetUp() override {
    serve({[](const auto& state) { return suggestions::router(state); }});
    // Places: Nantes 3 births, nantes 1 death; Saint-Nazaire 2 births;
    // Rezé only as an event place; Vertou only as a union start.
    int number = 0;
    auto add = [&](std::string first, std::string last, std::optional<std::string> birth_place,
                   std::optional<std::string> death_place = std::nullopt) {
      // Numbers start at 1 and follow the order of the calls, so id(1) is Jean Lefèvre and id(2)
      // Jean Strauß, the two persons the event and the union below refer to.
      ++number;
      repository().add_person(models::Person(models::PersonFields{
          .first_name = std::move(first),
          .last_name = std::move(last),
          .identifier = id(number),
          .birth = models::LifeEvent(std::nullopt, birth_place),
          .death = models::LifeEvent(std::nullopt, death_place)}));
    };
    add("Jean", "Lefèvre", "Nantes");
    add("Jean", "Strauß", "Nantes");
    add("Jeanne", "Martin", "Nantes", "nantes");
    add("Marie", "Martin", "Saint-Nazaire");
    add("Pierre", "Martin", "Saint-Nazaire");
    // The last name and the birth place "?" must stay out of the suggestions, while the first name
    // of the same person is offered.
    add("Jean-Pierre", "?", "?");
    repository().add_event(models::PersonEvent(models::PersonEventFields{
        .person_identifier = id(1), .identifier = id(101), .place = "Rezé"}));
    repository().add_union(models::Union(models::UnionFields{.first_partner_identifier = id(1),
                                                             .second_partner_identifier = id(2),
                                                             .identifier = id(201),
                                                             .start = models::LifeEvent(std::nullopt, "Vertou")}));
  }

  std::string suggest(const std::string& path) {
    auto answer = get(path);
    EXPECT_EQ(answer->status, 200) << path;
    return answer->body;
  }
  std::vector<std::string> refusal(const std::string& path) {
    auto answer = get(path);
    EXPECT_EQ(answer->status, 422) << path;
    return corvanthel::testing::issue_lines(answer->body);
  }
};

TEST_F(SuggestionRoutes, EachKindSearchesItsOwnStoredValues) {
  // The most used value comes first: Nantes (3), Saint-Nazaire (2), then the three used once.
  // "nantes" stays apart from "Nantes" because spellings are not merged.
  EXPECT_EQ(suggest("/suggestions/places"), R"(["Nantes","Saint-Nazaire","nantes","Rezé","Vertou"])");
  EXPECT_EQ(suggest("/suggestions/first-names"), R"(["Jean","Jean-Pierre","Jeanne","Marie","Pierre"])");
  EXPECT_EQ(suggest("/suggestions/last-names"), R"(["Martin","Lefèvre","Strauß"])");
}

TEST_F(SuggestionRoutes, PassesTheQueryAndTheLimitOnAsTyped) {
  // Matching ignores accents and case, and "STRAUSS" finds "Strauß", but the answer keeps the
  // stored spelling.
  EXPECT_EQ(suggest("/suggestions/last-names?query=lefevre"), R"(["Lefèvre"])");
  EXPECT_EQ(suggest("/suggestions/last-names?query=STRAUSS"), R"(["Strauß"])");
  EXPECT_EQ(suggest("/suggestions/places?query=%20%20saint-naz%20"), R"(["Saint-Nazaire"])");
  // A query of spaces alone acts as no query, so the two most used places come back.
  EXPECT_EQ(suggest("/suggestions/places?query=%20%20%20&limit=2"), R"(["Nantes","Saint-Nazaire"])");
  // Both names are used once; the one that begins with the query goes before the one that has it
  // after a hyphen.
  EXPECT_EQ(suggest("/suggestions/first-names?query=pierre"), R"(["Pierre","Jean-Pierre"])");
  // "%25" decodes to a percent sign, which must be searched as a plain character: as an SQL
  // wildcard it would match every place.
  EXPECT_EQ(suggest("/suggestions/places?query=%25"), "[]");
  EXPECT_EQ(suggest("/suggestions/places?query=nowhere"), "[]");
  EXPECT_EQ(suggest("/suggestions/places?limit=30"), R"(["Nantes","Saint-Nazaire","nantes","Rezé","Vertou"])");
  // 200 characters is the longest query accepted; 201 is refused in the next test.
  EXPECT_EQ(suggest("/suggestions/places?query=" + std::string(200, 'a')), "[]");
}

TEST_F(SuggestionRoutes, RefusesAnotherKindAndParametersOutOfTheirLimits) {
  EXPECT_EQ(refusal("/suggestions/towns"),
            std::vector<std::string>{
                "literal_error path.kind Input should be 'places', 'first-names' or 'last-names'"});
  EXPECT_EQ(refusal("/suggestions/places?limit=31"),
            std::vector<std::string>{"less_than_equal query.limit Input should be less than or equal to 30"});
  EXPECT_EQ(refusal("/suggestions/places?limit=0"),
            std::vector<std::string>{"greater_than_equal query.limit Input should be greater than or equal to 1"});
  EXPECT_EQ(refusal("/suggestions/places?limit=deux"),
            std::vector<std::string>{
                "int_parsing query.limit Input should be a valid integer, unable to parse string as an integer"});
  EXPECT_EQ(refusal("/suggestions/places?query=" + std::string(201, 'a')),
            std::vector<std::string>{"string_too_long query.query String should have at most 200 characters"});
  // The identifier has the right length but names no profile, so the answer is a 404 and not a
  // 422.
  auto missing = server_.get("/api/profiles/" + std::string(32, 'f') + "/suggestions/places");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"detail":"Élément introuvable."})");
}

}  // namespace
