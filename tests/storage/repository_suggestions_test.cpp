// Suggestions while typing, on a real profile database.
#include "corvanthel/support/errors.hpp"
#include "repository_operations_fixture.hpp"

using corvanthel::testing::OperationsFixture;
namespace models = corvanthel::domain::models;
using models::LifeEvent;
using Strings = std::vector<std::string>;

namespace {

class Suggestions : public OperationsFixture {
 protected:
  // Identifier given to the next person born_in stores. A test that has already stored persons
  // under low identifiers must move it past them first.
  int next_ = 1;
  void born_in(const std::string& place, int times = 1) {
    for (int i = 0; i < times; ++i) {
      auto fields = person(next_++).fields();
      fields.birth = LifeEvent(std::nullopt, place);
      repository().add_person(models::Person(fields));
    }
  }
};

}  // namespace

TEST_F(Suggestions, BeginningsRankBeforeUsesAndBlanksAreNeverSuggested) {
  born_in("Saint-Étienne", 3);
  born_in("Étampes");
  born_in("Les Étangs");
  born_in("   ");
  born_in(" ? ");
  struct Case {
    const char* name;
    const char* query;
    std::int64_t limit;
    Strings expected;
  };
  // For "ET", Saint-Étienne comes last despite its three uses, because its match follows a hyphen.
  // With a blank query no beginning counts, so it leads by uses, and the two places used once
  // follow in text order.
  const Case cases[] = {
      {"a word start after a blank, not after a hyphen", "ET", 10, {"Étampes", "Les Étangs", "Saint-Étienne"}},
      {"blanks only match everything by uses", "  ", 10, {"Saint-Étienne", "Étampes", "Les Étangs"}},
      {"blanks inside count as one", " les   é ", 10, {"Les Étangs"}},
      {"the limit", "", 1, {"Saint-Étienne"}},
      {"a wildcard matches only itself", "%", 10, {}},
      {"an underscore matches only itself", "_", 10, {}},
      {"nothing matches", "zz", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repository().suggest("place", c.query, c.limit), c.expected);
  }
}

TEST_F(Suggestions, FoldedComparisonButSeparateSpellings) {
  born_in("Œuvre-sur-Mer", 2);
  born_in("oeuvre-sur-mer");
  born_in("Bourg_100%");
  // Both spellings fold to the same text yet stay two suggestions, the one used twice first.
  EXPECT_EQ(repository().suggest("place", "OEUVRE"), (Strings{"Œuvre-sur-Mer", "oeuvre-sur-mer"}));
  EXPECT_EQ(repository().suggest("place", "œuv"), (Strings{"Œuvre-sur-Mer", "oeuvre-sur-mer"}));
  EXPECT_EQ(repository().suggest("place", "g_1"), Strings{"Bourg_100%"});
  EXPECT_EQ(repository().suggest("place", "0%"), Strings{"Bourg_100%"});
}

TEST_F(Suggestions, EveryPlaceColumnCountsButTheEndOfEvents) {
  add_persons(1, 2);
  // Persons 1 and 2 are taken, so births start at 3.
  next_ = 3;
  repository().add_union(union_of(10, 1, 2, {.start = LifeEvent(std::nullopt, "Brest"),
                                             .end = LifeEvent(std::nullopt, "Vannes")}));
  repository().add_event(event_of(20, 1, {.place = "Brest"}));
  assistant_runs("UPDATE events SET end_place = 'Rennes'");
  born_in("Vannes");
  born_in("Vannes");
  // Vannes counts three, two births and the union's end, against two for Brest, the union's start
  // and the event. Without the union's end they would tie at two and Brest would come first.
  EXPECT_EQ(repository().suggest("place", ""), (Strings{"Vannes", "Brest"}));
}

TEST_F(Suggestions, NamesAndAnUnknownField) {
  repository().add_person(person(1, "Émile", "Durand"));
  repository().add_person(person(2, "Emma", "Durandal"));
  repository().add_person(person(3, "?", "?"));
  // Each name is used once, so text decides: "emile" sorts before "emma", whereas the raw bytes of
  // "É" would sort after "E".
  EXPECT_EQ(repository().suggest("first_name", "em"), (Strings{"Émile", "Emma"})) << "by folded text";
  EXPECT_EQ(repository().suggest("last_name", ""), (Strings{"Durand", "Durandal"}));
  EXPECT_THROW(repository().suggest("title", ""), corvanthel::support::LookupError);
}

TEST_F(Suggestions, FollowWritesOfEveryConnection) {
  born_in("Nantes");
  EXPECT_EQ(repository().suggest("place", "na"), Strings{"Nantes"});
  // The suggestion asked for just before matters: an answer remembered from it would still say
  // Nantes here.
  assistant_runs("UPDATE persons SET birth_place = 'Nancy'");
  EXPECT_EQ(repository().suggest("place", "na"), Strings{"Nancy"});
  born_in("Nantua");
  EXPECT_EQ(repository().suggest("place", "na"), (Strings{"Nancy", "Nantua"}));
}
