// Places and their coordinates, on a real profile database.
#include "repository_operations_fixture.hpp"

using corvanthel::testing::OperationsFixture;
namespace places = corvanthel::domain::places;
using places::Place;
using places::PlaceStatus;

namespace {

// Saves places and reads them back with all_places(), which finds them by key. SQL run through
// assistant_runs alters the stored rows in between, to show what a later save or read makes of
// them.
class Places : public OperationsFixture {};

}  // namespace

TEST_F(Places, NothingLookedUpGivesNoPlace) { EXPECT_TRUE(repository().all_places().empty()); }

TEST_F(Places, ASaveReplacesTheWholeRowOfItsKey) {
  Place found{"nantes", "Nantes", PlaceStatus::FOUND, "Nantes, France", 47.2, -1.55, "Nantes, Loire"};
  EXPECT_EQ(repository().save_place(found), found);
  EXPECT_EQ(*repository().all_places().get("nantes"), found);
  // The planted old time lets the last check tell a rewritten row from one whose updated_at was
  // left alone.
  assistant_runs("UPDATE places SET updated_at = '2000-01-01 00:00:00'");
  // The empty display name and query matter: a save that merged into the old row would keep
  // "Nantes, France".
  Place manual{"nantes", "NANTES", PlaceStatus::MANUAL, std::nullopt, 0.0, 0.0, std::nullopt};
  repository().save_place(manual);
  auto all = repository().all_places();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(*all.get("nantes"), manual);
  EXPECT_TRUE(all.get("nantes")->is_located()) << "0.0 is a coordinate";
  EXPECT_NE(assistant_text("SELECT updated_at FROM places"), "2000-01-01 00:00:00");
}

TEST_F(Places, APlaceNotFoundIsKeptWithoutCoordinates) {
  repository().save_place(Place{"xyz", "Xyz", PlaceStatus::NOT_FOUND});
  auto all = repository().all_places();
  const Place* stored = all.get("xyz");
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->is_located());
  EXPECT_EQ(stored->display_name, std::nullopt);
  EXPECT_EQ(stored->query, std::nullopt);
}

TEST_F(Places, AnUnknownStatusFailsTheRead) {
  repository().save_place(Place{"xyz", "Xyz", PlaceStatus::NOT_FOUND});
  // One row with an unaccepted status makes the whole read throw; it is neither skipped nor taken
  // as FOUND.
  assistant_runs("UPDATE places SET status = 'Found'");
  EXPECT_THROW(repository().all_places(), corvanthel::support::ValueError);
}
