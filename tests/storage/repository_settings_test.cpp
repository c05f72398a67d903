// The root person and the anomalies marked as correct, on a real profile
// database.
#include "repository_operations_fixture.hpp"

using corvanthel::testing::OperationsFixture;
namespace repo = corvanthel::storage::repository;

namespace {

// Sets, replaces and clears the root person, then marks and unmarks anomalies by key. The root is
// one row of tree_settings under 'root_person', and root_identifier() returns it only while it
// names a stored person.
class TreeSettings : public OperationsFixture {};

}  // namespace

TEST_F(TreeSettings, TheRootIsSetReplacedAndRemoved) {
  add_persons(1, 2);
  EXPECT_EQ(repository().root_identifier(), std::nullopt);
  repository().set_root(std::nullopt);  // nothing to remove: no error
  repository().set_root(id(1));
  EXPECT_EQ(repository().root_identifier(), id(1));
  repository().set_root(id(2));
  EXPECT_EQ(repository().root_identifier(), id(2));
  EXPECT_EQ(*assistant_integer("SELECT COUNT(*) FROM tree_settings WHERE key = 'root_person'"), 1);
  auto probe = write_probe();
  // The person is checked before the old root is given up, so id(2) is still the root after the
  // throw.
  EXPECT_THROW(repository().set_root(id(9)), corvanthel::support::NotFoundError);
  EXPECT_NE(probe, write_probe()) << "a refused root still counts as a write";
  EXPECT_EQ(repository().root_identifier(), id(2));
  repository().set_root(std::nullopt);
  EXPECT_EQ(repository().root_identifier(), std::nullopt);
}

TEST_F(TreeSettings, ARootNamingNobodyReadsAsNoneAndStays) {
  // Written by SQL because set_root() refuses an unknown person. Reading hides the value but does
  // not delete the row.
  assistant_runs("INSERT INTO tree_settings (key, value) VALUES ('root_person', 'nobody')");
  EXPECT_EQ(repository().root_identifier(), std::nullopt);
  EXPECT_EQ(assistant_text("SELECT value FROM tree_settings"), "nobody");
}

TEST_F(TreeSettings, IgnoredAnomaliesAreExactKeys) {
  EXPECT_TRUE(repository().ignored_anomalies().empty());
  repository().set_anomaly_ignored("dates:abc", true);
  repository().set_anomaly_ignored("dates:abc", true);
  // Case and the trailing space make this a second key, so unmarking "dates:abc" later leaves it
  // in place. Marking the same key twice stores it once, and one unmarking removes it.
  repository().set_anomaly_ignored("Dates:abc ", true);
  repository().set_anomaly_ignored("never-marked", false);
  EXPECT_EQ(repository().ignored_anomalies(), (std::set<std::string>{"Dates:abc ", "dates:abc"}));
  repository().set_anomaly_ignored("dates:abc", false);
  EXPECT_EQ(repository().ignored_anomalies(), std::set<std::string>{"Dates:abc "});
}
