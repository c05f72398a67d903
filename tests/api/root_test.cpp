// The root routes over real HTTP on a real profile: the root person, the
// suggestion when none is set, setting and removing the root.
#include "corvanthel/api/root.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/api/profile_routes_fixture.hpp"
#include "tests/fixtures/family.hpp"

namespace corvanthel::testing {
namespace {

namespace models = domain::models;
using models::ParentLinkKind;

// People and links are stored through the repository and the answers read over HTTP. Tests use
// short names such as "father", which id turns into identifiers.
class RootRoutes : public ProfileRoutesFixture {
 protected:
  void SetUp() override { serve({api::root::router}); }

  // The last name is the same for everyone, so name order comes down to the first name. Without a
  // year the birth has no date.
  void add(std::string_view name, std::string first_name, std::optional<int> birth_year = std::nullopt) {
    std::optional<models::PartialDate> birth;
    if (birth_year) birth = year(*birth_year);
    repository().add_person(models::Person(models::PersonFields{.first_name = std::move(first_name),
                                                                .last_name = "Morel",
                                                                .identifier = id(name),
                                                                .birth = models::LifeEvent(birth)}));
  }
  void link(std::string_view parent, std::string_view child,
            ParentLinkKind kind = ParentLinkKind::BIOLOGICAL) {
    repository().add_parent_link(models::ParentLink(id(parent), id(child), kind));
  }
  httplib::Result put_root(const std::string& body) { return server_.put(under_profile("/root"), body); }

  // "root first name|suggestion first name|ancestors", "-" for null.
  static std::string shape(const httplib::Result& result) {
    // Expects 200, so refusals are tested on their status instead. A root set to Henri gives
    // "Henri|-|0".
    EXPECT_EQ(result->status, 200) << result->body;
    const http::JsonValue answer = json_of(result);
    const auto name = [&](const char* key) {
      const http::JsonValue* person = answer.find(key);
      return person->is_null() ? std::string("-") : person->find("first_name")->as_string();
    };
    return name("root") + "|" + name("suggestion") + "|" +
           std::to_string(answer.find("suggestion_ancestors")->as_integer());
  }
};

TEST_F(RootRoutes, WithoutAnyParentThereIsNoSuggestion) {
  EXPECT_EQ(shape(get("/root")), "-|-|0");
  add("a", "Anne");
  add("b", "Paul");
  EXPECT_EQ(shape(get("/root")), "-|-|0");
}

TEST_F(RootRoutes, TheLaterBornOfTwoChildrenIsSuggested) {
  add("father", "Henri", 1920);
  add("mother", "Louise", 1922);
  add("older", "Paul", 1950);
  add("younger", "Anne", 1953);
  // Both children get two ancestors, so only the birth year can separate them: 1953 wins over
  // 1950.
  for (const char* child : {"older", "younger"}) {
    link("father", child);
    link("mother", child);
  }
  EXPECT_EQ(shape(get("/root")), "-|Anne|2");
}

TEST_F(RootRoutes, OnATieTheFirstInNameOrderAndOnlyFiliationCounts) {
  add("parent", "Zoé");
  add("b", "Bruno");
  add("a", "Albert");
  link("parent", "b");
  // Albert and Bruno have one ancestor each and no birth date. Albert wins by name although added
  // later, which also shows that an adoptive link counts.
  link("parent", "a", ParentLinkKind::ADOPTIVE);
  EXPECT_EQ(shape(get("/root")), "-|Albert|1");

  add("carer", "Claire");
  add("fostered", "Nina");
  link("carer", "fostered", ParentLinkKind::FOSTER);
  // If foster and guardian links counted, Nina would have two ancestors, Claire and Zoé, and would
  // replace Albert.
  link("parent", "carer", ParentLinkKind::GUARDIAN);
  EXPECT_EQ(shape(get("/root")), "-|Albert|1");
}

TEST_F(RootRoutes, SettingAndRemovingTheRoot) {
  add("father", "Henri");
  add("child", "Paul");
  link("father", "child");
  // With a root set, the suggestion is null and its count 0, even though Paul has a parent.
  EXPECT_EQ(shape(put_root(R"({"identifier": ")" + id("father") + "\"}")), "Henri|-|0");
  EXPECT_EQ(shape(get("/root")), "Henri|-|0");

  const auto unknown = put_root(R"({"identifier": ")" + id("nobody") + "\"}");
  EXPECT_EQ(unknown->status, 404);
  // The refused request must leave the earlier root in place.
  EXPECT_EQ(shape(get("/root")), "Henri|-|0");

  std::string capitals = id("child");
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(put_root(R"({"identifier": ")" + capitals + "\"}")->status, 422);
  EXPECT_EQ(put_root("[]")->status, 422);

  // An explicit null removes the root and the suggestion returns; below, an object without the key
  // does the same.
  EXPECT_EQ(shape(put_root(R"({"identifier": null})")), "-|Paul|1");
  EXPECT_EQ(shape(put_root(R"({"identifier": ")" + id("child") + "\"}")), "Paul|-|0");
  EXPECT_EQ(shape(put_root("{}")), "-|Paul|1");
}

}  // namespace
}  // namespace corvanthel::testing
