// Review of the assistant's pieces, on a real profile database.
#include "corvanthel/support/errors.hpp"
#include "tests/fixtures/storage.hpp"

using corvanthel::testing::StoredPersons;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
using models::Provenance;
using Pending = std::vector<std::pair<std::string, std::int64_t>>;

namespace {

// Follows the provenance of persons, unions, parent links, events and documents from AI to
// reviewed. Pieces are stored with a provenance, pending_review() counts those still at AI per
// person, and set_provenance() moves one piece, named by kind and identifier. items_of_person()
// gives the provenances of one person's pieces by kind.
class Review : public StoredPersons<4> {};

}  // namespace

TEST_F(Review, EachPieceCountsForOnePerson) {
  repository().add_union(union_of(10, 2, 3, {.provenance = Provenance::AI}));
  repository().add_parent_link(link(4, 1, models::ParentLinkKind::BIOLOGICAL, Provenance::AI));
  repository().add_event(event_of(20, 1, {.provenance = Provenance::AI}));
  repository().add_event(event_of(21, 1, {.provenance = Provenance::AI}));
  repository().add_event(event_of(22, 1, {.provenance = Provenance::AI_REVIEWED}));
  repository().add_document(models::Document(id(30), id(3), "t", "f", "m", std::nullopt,
                                             std::nullopt, Provenance::AI));
  assistant_runs("UPDATE persons SET provenance = 'ai' WHERE identifier = '" + id(1) + "'");
  // Person 1 has 4: the person's own row, the link 4:1 and events 20 and 21, while event 22 is
  // already reviewed. The union of 2 and 3 counts for 2 alone, so the 1 of person 3 is the
  // document.
  EXPECT_EQ(repository().pending_review(), (Pending{{id(1), 4}, {id(2), 1}, {id(3), 1}}));

  // AI_REVIEWED and USER both settle a piece, and a person with nothing left drops out of the list
  // instead of staying with 0.
  repository().set_provenance("union", id(10), Provenance::AI_REVIEWED);
  repository().set_provenance("document", id(30), Provenance::USER);
  EXPECT_EQ(repository().pending_review(), (Pending{{id(1), 4}}));
  // A parent link is named by its two persons joined with a colon, in the order given to link().
  repository().set_provenance("parent_link", id(4) + ":" + id(1), Provenance::AI_REVIEWED);
  repository().set_provenance("person", id(1), Provenance::AI_REVIEWED);
  repository().set_provenance("event", id(20), Provenance::AI_REVIEWED);
  repository().set_provenance("event", id(21), Provenance::AI_REVIEWED);
  EXPECT_TRUE(repository().pending_review().empty());
}

TEST_F(Review, SetProvenanceChangesNothingElse) {
  assistant_runs("UPDATE persons SET updated_at = '2000-01-01 00:00:00'");
  repository().set_provenance("person", id(1), Provenance::AI);
  auto probe = write_probe();
  repository().set_provenance("person", id(1), Provenance::AI);  // the same again
  // Setting the value already stored still moves the write probe.
  EXPECT_NE(probe, write_probe());
  EXPECT_EQ(assistant_text("SELECT provenance || ' ' || updated_at FROM persons WHERE identifier = '" +
                           id(1) + "'"),
            "ai 2000-01-01 00:00:00");
}

TEST_F(Review, UnknownPiecesAndKinds) {
  repository().add_parent_link(link(1, 2));
  // Only the link 1:2 is stored, so "abc" has no second person and 2:1 is the wrong way round;
  // id(1) names a person, not a document.
  const std::pair<const char*, std::string> missing[] = {
      {"parent_link", "abc"},
      {"parent_link", id(2) + ":" + id(1)},
      {"person", id(9)},
      {"document", id(1)},
  };
  for (const auto& [kind, identifier] : missing) {
    SCOPED_TRACE(kind + (" " + identifier));
    try {
      repository().set_provenance(kind, identifier, Provenance::AI_REVIEWED);
      ADD_FAILURE() << "accepted";
    } catch (const corvanthel::support::NotFoundError& error) {
      EXPECT_EQ(error.what(), identifier);
    }
  }
  auto probe = write_probe();
  EXPECT_THROW(repository().set_provenance("place", id(1), Provenance::USER),
               corvanthel::support::LookupError);
  // The refused kind moves the probe too, though nothing was set.
  EXPECT_NE(probe, write_probe());
}

TEST_F(Review, ItemsOfAPersonByKind) {
  repository().add_parent_link(link(1, 2, models::ParentLinkKind::BIOLOGICAL, Provenance::AI));
  repository().add_parent_link(link(3, 1));
  repository().add_union(union_of(10, 4, 1, {.provenance = Provenance::AI_REVIEWED}));
  repository().add_event(event_of(20, 1));
  auto items = repository().items_of_person(id(1));
  std::vector<std::string> kinds;
  for (const auto& [kind, provenances] : items) kinds.push_back(kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"parent_link", "union", "event", "document"}));
  // Links count from either side: person 1 is first in 1:2 and second in 3:1.
  EXPECT_EQ(items.get("parent_link")->size(), 2u);
  EXPECT_EQ(*items.get("union"), std::vector<Provenance>{Provenance::AI_REVIEWED});
  EXPECT_EQ(*items.get("event"), std::vector<Provenance>{Provenance::USER});
  EXPECT_TRUE(items.get("document")->empty());
  // An unknown person is no error and gets the same four kinds as a stored one.
  auto nobody = repository().items_of_person(id(99));
  EXPECT_EQ(nobody.size(), 4u);
  EXPECT_TRUE(nobody.get("parent_link")->empty());
}
