// Parent links on a real profile database: the graph rules tested on the
// stored tree, the order of the refusals, what is written and counted, and
// the rules holding against the outside assistant's connection.
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "bench/tree_generator.hpp"

#include "tests/fixtures/storage.hpp"

using corvanthel::testing::StoredPersons;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
using models::DomainError;
using models::ParentLinkKind;
using models::Provenance;

namespace {

// Persons 1 to 6 are stored before each test; numbers such as 90 and 91 stand for nobody.
class ParentLinks : public StoredPersons<6> {
 protected:
  // Counts through the assistant's connection, so it sees what the repository has committed.
  std::int64_t link_count() { return *assistant_integer("SELECT COUNT(*) FROM parent_links"); }
};

// The refusals share one exception type, so the tests tell the rules apart by the whole message.
const char* const EXISTING = "Un lien existe déjà entre ces deux personnes.";
const char* const CYCLE = "Ce lien créerait un cycle : une personne serait son propre ancêtre.";
const char* const THIRD = "Une personne a au plus deux parents biologiques.";

// Turns the result of a call into one string, the message of the refusal or "accepted", so that
// tables of cases can hold either.
std::string refusal_of(const std::function<void()>& call) {
  return corvanthel::testing::thrown_message<DomainError>(call, "accepted");
}

using corvanthel::testing::missing_of;

}  // namespace

TEST_F(ParentLinks, AddStoresTheLinkAndReturnsIt) {
  // Kind and provenance both differ from the defaults of link(), so a value lost on the way would
  // show.
  auto given = link(1, 2, ParentLinkKind::FOSTER, Provenance::AI);
  EXPECT_EQ(repository().add_parent_link(given), given);
  EXPECT_EQ(repository().get_parent_link(id(1), id(2)), given);
}

TEST_F(ParentLinks, AMissingPersonIsReportedParentFirst) {
  // Both persons are missing here and the parent is named; in the next call the parent exists, so
  // the child is named.
  EXPECT_EQ(missing_of([&] { repository().add_parent_link(models::ParentLink(id(90), id(91))); }), id(90));
  EXPECT_EQ(missing_of([&] { repository().add_parent_link(models::ParentLink(id(1), id(91))); }), id(91));
  EXPECT_EQ(link_count(), 0);
}

TEST_F(ParentLinks, TheGraphRulesRefuseInTheirOrderAndWriteNothing) {
  // 1 -> 2 -> 3 biological; 4 and 5 are the biological parents of 6.
  repository().add_parent_link(link(1, 2));
  repository().add_parent_link(link(2, 3));
  repository().add_parent_link(link(4, 6));
  repository().add_parent_link(link(5, 6));
  // A care link, there so that the first case meets a pair already linked by another kind.
  repository().add_parent_link(link(1, 4, ParentLinkKind::GUARDIAN));
  struct Case {
    const char* name;
    models::ParentLink link;
    std::string outcome;
  };
  const Case cases[] = {
      {"a biological link over a care link", link(1, 4), EXISTING},
      {"the same link again", link(1, 2, ParentLinkKind::ADOPTIVE), EXISTING},
      {"an adoptive link to an ancestor", link(3, 1, ParentLinkKind::ADOPTIVE), CYCLE},
      {"a biological link to a parent", link(2, 1), CYCLE},
      {"a third biological parent", link(1, 6), THIRD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = write_probe();
    EXPECT_EQ(refusal_of([&] { repository().add_parent_link(c.link); }), c.outcome);
    EXPECT_EQ(probe, write_probe()) << "a refusal counts no write";
    // The five links of the setup: no case may add one, or the next case would run on another
    // tree.
    EXPECT_EQ(link_count(), 5);
  }
  // Care links take no part in cycles, and the limit of two counts biological parents only. These
  // links stay stored, so each is tested on top of the ones before it.
  const std::pair<const char*, models::ParentLink> accepted[] = {
      {"a guardian link to an ancestor", link(3, 1, ParentLinkKind::GUARDIAN)},
      {"an adoptive third parent", link(1, 6, ParentLinkKind::ADOPTIVE)},
      {"a foster third parent", link(2, 6, ParentLinkKind::FOSTER)},
  };
  for (const auto& [name, accepted_link] : accepted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal_of([&] { repository().add_parent_link(accepted_link); }), "accepted");
  }
}

TEST_F(ParentLinks, UpdateChangesOnlyTheKindUnderTheRules) {
  repository().add_parent_link(link(4, 6));
  repository().add_parent_link(link(5, 6));
  repository().add_parent_link(link(1, 6, ParentLinkKind::ADOPTIVE, Provenance::AI));
  // The default kind is biological: 6 already has 4 and 5, so turning its adoptive parent 1 into a
  // biological one would make three.
  EXPECT_EQ(refusal_of([&] { repository().update_parent_link(link(1, 6)); }), THIRD);
  EXPECT_EQ(repository().get_parent_link(id(1), id(6)).kind(), ParentLinkKind::ADOPTIVE);

  // The same kind again is no error; the stored provenance stays while the
  // link given comes back as given.
  auto given = link(1, 6, ParentLinkKind::ADOPTIVE, Provenance::USER);
  EXPECT_EQ(repository().update_parent_link(given), given);
  auto foster = repository().update_parent_link(link(1, 6, ParentLinkKind::FOSTER));
  // USER comes from the link passed in; the stored row, read back below, still says AI.
  EXPECT_EQ(foster.provenance(), Provenance::USER);
  auto stored = repository().get_parent_link(id(1), id(6));
  EXPECT_EQ(stored.kind(), ParentLinkKind::FOSTER);
  EXPECT_EQ(stored.provenance(), Provenance::AI);
}

TEST_F(ParentLinks, TurningACareLinkIntoFiliationMayNotCloseACycle) {
  repository().add_parent_link(link(1, 2));
  // Accepted although 1 is already the parent of 2, because a guardian link is no filiation. The
  // cycle can thus arise later through a change of kind, so an update has to test for it as an
  // addition does.
  repository().add_parent_link(link(2, 1, ParentLinkKind::GUARDIAN));
  EXPECT_EQ(refusal_of([&] { repository().update_parent_link(link(2, 1, ParentLinkKind::ADOPTIVE)); }),
            CYCLE);
}

TEST_F(ParentLinks, SwappedIdentifiersFindNothing) {
  repository().add_parent_link(link(1, 2));
  // A missing link is named as parent, arrow, child, in the order asked for and not in that of the
  // stored link.
  const std::string swapped = id(2) + " -> " + id(1);
  EXPECT_EQ(missing_of([&] { repository().get_parent_link(id(2), id(1)); }), swapped);
  EXPECT_EQ(missing_of([&] { repository().update_parent_link(link(2, 1)); }), swapped);
  EXPECT_EQ(missing_of([&] { repository().remove_parent_link(id(2), id(1)); }), swapped);
  // The link 1 to 2 is still there: removal with swapped identifiers must not match it.
  EXPECT_EQ(link_count(), 1);
}

TEST_F(ParentLinks, RemovingTwiceReportsTheLinkAndCountsAWrite) {
  repository().add_parent_link(link(1, 2));
  repository().remove_parent_link(id(1), id(2));
  // Taken after the first removal, so the change seen below comes from the second one. A removal
  // that finds nothing counts as a write, unlike a refusal by the graph rules.
  auto probe = write_probe();
  EXPECT_EQ(missing_of([&] { repository().remove_parent_link(id(1), id(2)); }),
            id(1) + " -> " + id(2));
  EXPECT_NE(probe, write_probe());
  EXPECT_EQ(link_count(), 0);
}

TEST_F(ParentLinks, AChangeOfKindThatWritesNoRowIsNotReportedAsDone) {
  repository().add_parent_link(link(1, 2));
  // Another writer's trigger swallows the update, as if the row had gone.
  assistant_runs("CREATE TRIGGER swallow BEFORE UPDATE ON parent_links BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(missing_of([&] { repository().update_parent_link(link(1, 2, ParentLinkKind::ADOPTIVE)); }),
            id(1) + " -> " + id(2));
}

TEST_F(ParentLinks, TheRulesAlsoHoldAgainstTheAssistantsWrites) {
  repository().add_parent_link(link(4, 6));
  // The assistant holds the write lock and adds a second biological parent
  // while our addition of another one is on its way.
  assistant_runs("BEGIN IMMEDIATE");
  auto adding = std::async(std::launch::async, [&] {
    return refusal_of([&] { repository().add_parent_link(link(1, 6)); });
  });
  // Leaves the other thread time to reach the lock. If it tested the rules before holding the
  // lock, it would see only parent 4, accept 1 as the second and leave 6 with three biological
  // parents once 5 is committed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  assistant_runs("INSERT INTO parent_links (parent_identifier, child_identifier) VALUES ('" + id(5) +
                 "', '" + id(6) + "'); COMMIT");
  EXPECT_EQ(adding.get(), THIRD);
  // The two are 4, stored at the start, and 5, added by the assistant.
  EXPECT_EQ(*assistant_integer("SELECT COUNT(*) FROM parent_links WHERE child_identifier = '" +
                               id(6) + "'"),
            2);
}

namespace {

template <class Call>
std::string outcome_of(Call&& call) {
  try {
    call();
  } catch (const DomainError& error) {
    return error.what();
  }
  return "accepted";
}

}  // namespace

// The rules are tested on the links around the new one; on a generated tree
// (collapsed pedigree, long chains, care links) they agree with the rules of
// the whole graph for every kind of link and every change of kind.
TEST_F(ParentLinks, TheRulesAgreeWithThoseOfTheWholeGraph) {
  // Fixed seeds here and for the draws below, so a failure comes back with the same links on the
  // next run.
  auto tree = corvanthel::bench::generate_tree({.person_count = 400, .seed = 7});
  repo::ImportRecords records;
  records.persons = tree.persons;
  // Copied and not moved, since the links of the tree are walked again in the second half.
  records.parent_links = tree.parent_links;
  repository().import_records(records);
  const auto identifiers = tree.identifiers();
  std::mt19937 random(11);
  const ParentLinkKind kinds[] = {ParentLinkKind::BIOLOGICAL, ParentLinkKind::ADOPTIVE,
                                  ParentLinkKind::FOSTER, ParentLinkKind::GUARDIAN};
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    const auto& parent = identifiers[random() % identifiers.size()];
    const auto& child = identifiers[random() % identifiers.size()];
    if (parent == child) continue;
    models::ParentLink candidate(parent, child, kinds[random() % 4]);
    SCOPED_TRACE(::testing::Message() << candidate);
    // The verdict of the whole graph must be taken before the addition: afterwards an accepted
    // link would itself be in the graph and be refused as existing. Accepted links stay, so later
    // rounds meet a fuller tree.
    const std::string expected =
        outcome_of([&] { repository().load_graph().check_new_parent_link(candidate); });
    EXPECT_EQ(outcome_of([&] { repository().add_parent_link(candidate); }), expected);
    refused += expected != "accepted";
  }
  // Guards against a run in which nearly every draw is accepted and the agreement on refusals is
  // hardly tested.
  EXPECT_GT(refused, 10);
  int changes = 0;
  for (const auto& link : tree.parent_links) {
    // The first 200 links are changed, counted 0 to 199; the loop stops at the next one.
    if (changes++ == 200) break;
    models::ParentLink changed(link.parent_identifier(), link.child_identifier(), kinds[random() % 4]);
    SCOPED_TRACE(::testing::Message() << changed);
    const std::string expected = outcome_of([&] {
      // The graph is loaded without the link being changed, as otherwise the check would find that
      // pair already linked and refuse every change.
      repository()
          .load_graph(std::make_pair(link.parent_identifier(), link.child_identifier()))
          .check_new_parent_link(changed);
    });
    EXPECT_EQ(outcome_of([&] { repository().update_parent_link(changed); }), expected);
  }
}

// The rules read the links below the child when the child has few
// descendants, else those above the parent: both sides give the same verdicts.
TEST_F(ParentLinks, ACycleIsFoundFromEitherSideOfALongLine) {
  // A line of 300 generations, 100 at the top; 7 is a stranger.
  repo::ImportRecords records;
  for (int number = 100; number < 400; ++number) records.persons.push_back(person(number));
  // 300 persons from 100 to 399 and 299 links, each person the parent of the next number.
  for (int number = 100; number < 399; ++number) records.parent_links.push_back(link(number, number + 1));
  repository().import_records(records);
  repository().add_person(person(7));
  struct Case {
    const char* name;
    models::ParentLink link;
    std::string outcome;
  };
  // The first number is the parent. Person 100 has 299 descendants, 101 to 399, and person 300 has
  // 99, 301 to 399, so the cases differ in how much lies below the child. The accepted links stay
  // for the cases after them, but 7 has no parents and so closes no loop.
  const std::vector<Case> cases = {
      {"the top under the bottom: 299 descendants", link(399, 100), CYCLE},
      {"the top under the bottom, adoptive", link(399, 100, ParentLinkKind::ADOPTIVE), CYCLE},
      {"a middle person under the bottom: 99 descendants", link(399, 300), CYCLE},
      {"the top under a stranger", link(7, 100), "accepted"},
      {"the bottom under a stranger", link(7, 399, ParentLinkKind::ADOPTIVE), "accepted"},
      {"a care link closes no cycle", link(399, 101, ParentLinkKind::FOSTER), "accepted"},
      {"a descendant as a parent of its own ancestor", link(350, 101), CYCLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { repository().add_parent_link(c.link); }), c.outcome);
  }
  // The care link turned into filiation would close the cycle.
  EXPECT_EQ(refusal_of([&] { repository().update_parent_link(link(399, 101)); }), CYCLE);
  // Changes the link accepted above from biological to adoptive; the stored link must not count
  // against its own change.
  EXPECT_EQ(refusal_of([&] { repository().update_parent_link(link(7, 100, ParentLinkKind::ADOPTIVE)); }),
            "accepted");
}
