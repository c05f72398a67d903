/*
 * Merges the graph "other" into the graph "tree" and checks the outcome by reading the tree back
 * from its repository. The first tests call the completing helpers and the link check directly,
 * without a database. The later ones fill both sides, then call merge_graph with matches, which
 * map an identifier of the other graph to one of the tree, and with the set of other persons to
 * add as new. They fix what is counted in the report, which write wins when two records meet one,
 * and how files follow their documents.
 */
#include "corvanthel/editor/graph_union.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace {
namespace fs = std::filesystem;
namespace models = corvanthel::domain::models;
namespace union_ = corvanthel::editor::graph_union;
using corvanthel::storage::files::FileStore;
using corvanthel::storage::repository::FamilyRepository;
using corvanthel::testing::TemporaryDirectory;
using models::Gender;
using models::LifeEvent;
using models::ParentLink;
using models::ParentLinkKind;
using models::PartialDate;
using models::Person;

// Pads with zeros to 32 characters, so id(11) is thirty zeros and "11". The tests can then choose
// which identifiers collide between the two sides.
std::string id(int n) {
  std::string text = std::to_string(n);
  return std::string(32 - text.size(), '0') + text;
}

// One side of a union: a profile database and its file store.
struct Side {
  // Both sides live under one root and differ by name: "tree" gives tree.db and tree-files.
  Side(const fs::path& root, const std::string& name)
      : repository(corvanthel::storage::database::open_database(root / (name + ".db"))),
        files(root / (name + "-files")) {}
  // Stores a person under a chosen identifier, so a test can refer to it later as id(n) without
  // keeping the returned value.
  Person add(int n, std::string first, std::string last = "Dupont", Gender gender = Gender::UNKNOWN) {
    return repository.add_person(Person({.first_name = std::move(first), .last_name = std::move(last),
                                         .identifier = id(n), .gender = gender}));
  }
  FamilyRepository repository;
  FileStore files;
};

class GraphUnion : public ::testing::Test {
 protected:
  // The tree is the side written to and the other graph the side read from. Only the other store
  // goes in as a pointer, matching copy_file, which accepts a null source.
  union_::UnionReport merge(const union_::Matches& matches, const std::set<std::string>& kept) {
    return union_::merge_graph(tree.repository, tree.files, other.repository, &other.files, matches, kept);
  }
  // Declared before the two sides because they open files below its path: members are built in
  // this order and destroyed in reverse, so the directory outlives both databases.
  TemporaryDirectory root_;
  Side tree{root_.path(), "tree"};
  Side other{root_.path(), "other"};
};

TEST(CompleteEvent, FillsEachFieldByItself) {
  // The date 1900 and the source "registre" are already known and stay; only the missing place is
  // filled, with "Lyon". An event is therefore not taken or refused as a whole.
  const LifeEvent mine(PartialDate(1900), std::nullopt, "registre");
  const LifeEvent theirs(PartialDate(1901), "Lyon", "autre");
  EXPECT_EQ(union_::detail::complete_event(mine, theirs), LifeEvent(PartialDate(1900), "Lyon", "registre"));
  // An empty place counts as no place: completing it from a blank event gives a blank event.
  EXPECT_EQ(union_::detail::complete_event(LifeEvent(std::nullopt, "", std::nullopt), LifeEvent()), LifeEvent());
}

TEST(CompletePerson, TakesOnlyWhatTheTreeDoesNotKnow) {
  // "?" stands for an unknown first name and gives way to "Jean"; the known last name, gender and
  // identifier are kept although the other person differs in all three.
  Person mine({.first_name = "?", .last_name = "Dupont", .identifier = id(1), .gender = Gender::MALE,
               .professions = {"Boulanger"}});
  Person theirs({.first_name = "Jean", .last_name = "Durand", .identifier = id(9), .gender = Gender::FEMALE,
                 .professions = {"boulanger", "Meunier", "Meunier"}});
  const Person completed = union_::detail::complete_person(mine, theirs);
  EXPECT_EQ(completed.first_name, "Jean");
  EXPECT_EQ(completed.last_name, "Dupont");
  EXPECT_EQ(completed.gender, Gender::MALE);
  EXPECT_EQ(completed.identifier, id(1));
  // The other list is appended as it is: one entry plus three gives four. Neither the spelling
  // with another capital nor the repeated entry is folded away.
  EXPECT_EQ(completed.professions, (std::vector<std::string>{"Boulanger", "boulanger", "Meunier", "Meunier"}));

  // Each person is valid alone, but the completed one would be living with a death. The domain
  // error must come out of complete_person instead of the death being dropped silently.
  Person living({.first_name = "Jean", .last_name = "Dupont", .vital_status = models::VitalStatus::LIVING});
  Person dead({.first_name = "Jean", .last_name = "Dupont", .death = LifeEvent(PartialDate(1900))});
  try {
    union_::detail::complete_person(living, dead);
    FAIL() << "a living person took a death";
  } catch (const models::DomainError& error) {
    EXPECT_STREQ(error.what(), "Une personne vivante ne peut pas avoir de décès renseigné.");
  }
}

TEST(LinkRefusal, AnExistingLinkIsRecognisedByItsCodeWithItsTextUnchanged) {
  const Person parent("Jean", "Dupont");
  const Person child("Paul", "Dupont");
  corvanthel::domain::graph::FamilyGraph graph = corvanthel::domain::graph::FamilyGraph::build(
      std::vector<std::pair<std::string, Gender>>{{parent.identifier, Gender::MALE}, {child.identifier, Gender::MALE}},
      std::vector<ParentLink>{ParentLink(parent.identifier, child.identifier)}, std::vector<models::Union>{});
  try {
    // Same two persons, but FOSTER where the graph holds the default kind: the pair alone decides
    // that a link exists. The code lets a caller tell this case from other refusals without
    // comparing message text.
    graph.check_new_parent_link(ParentLink(parent.identifier, child.identifier, ParentLinkKind::FOSTER));
    FAIL() << "a second link was accepted";
  } catch (const models::DomainError& error) {
    EXPECT_EQ(error.code(), models::DomainErrorCode::LINK_EXISTS);
    EXPECT_STREQ(error.what(), "Un lien existe déjà entre ces deux personnes.");
  }
}

TEST_F(GraphUnion, AddsKeptPersonsUnderFreeIdentifiersWithTheirLinks) {
  // The two sides use id(1) for different persons. With no matches given, Pierre must become a new
  // person and not be taken for Jean.
  tree.add(1, "Jean");
  other.add(1, "Pierre");  // its identifier is taken in the tree
  other.add(2, "Louis");
  other.repository.add_parent_link(ParentLink(id(2), id(1)));
  const union_::UnionReport report = merge({}, {id(1), id(2)});
  EXPECT_EQ(report.added_persons, 2);
  // The link was stored between id(2) and id(1) in the other graph, so its child end has to follow
  // Pierre to his new identifier. Copied unchanged, it would make Louis a parent of Jean.
  EXPECT_EQ(report.added_links, 1);
  EXPECT_EQ(tree.repository.count_persons(), 3);
  EXPECT_EQ(tree.repository.get_person(id(1)).first_name, "Jean");
  const auto graph = tree.repository.load_graph();
  std::string pierre;
  // Pierre's new identifier is not known in advance, so he is looked up by first name.
  for (const Person& person : tree.repository.all_persons()) {
    if (person.first_name == "Pierre") pierre = person.identifier;
  }
  ASSERT_FALSE(pierre.empty());
  EXPECT_NE(pierre, id(1));
  EXPECT_EQ(graph.parents_of(pierre), (std::vector<std::string>{id(2)}));
}

TEST_F(GraphUnion, CountsLinksTheTreeRefusesButNotThoseItAlreadyHas) {
  // The tree's child has one biological parent; the other graph gives it two
  // others, and repeats the tree's own link with another kind.
  tree.add(1, "Enfant");
  tree.add(2, "Pere");
  tree.repository.add_parent_link(ParentLink(id(2), id(1)));
  other.add(11, "Enfant");
  other.add(12, "Pere");
  other.add(13, "Autre");
  other.add(14, "Encore");
  // Once translated through the matches, 12 to 11 becomes 2 to 1, a link the tree already holds.
  // Its ADOPTIVE kind does not make it a new one.
  other.repository.add_parent_link(ParentLink(id(12), id(11), ParentLinkKind::ADOPTIVE));
  other.repository.add_parent_link(ParentLink(id(13), id(11)));
  // Person 14 is added here without a link to the child; that link comes only before the second
  // union.
  const union_::UnionReport report = merge({{id(11), id(1)}, {id(12), id(2)}}, {id(13), id(14)});
  EXPECT_EQ(report.added_links, 1);  // id(13): a second biological parent
  // The repeated link counts neither as added nor as skipped: skipped means refused for another
  // reason than being there already.
  EXPECT_EQ(report.skipped_links, 0);
  other.repository.add_parent_link(ParentLink(id(14), id(11)));
  // The first union stored 14 under its own identifier, which was free, so it is now matched to
  // itself. Person 13 is neither matched nor kept this time, so the link from 13 takes no part and
  // the single refusal comes from 14.
  const union_::UnionReport second =
      union_::merge_graph(tree.repository, tree.files, other.repository, &other.files,
                          {{id(11), id(1)}, {id(12), id(2)}, {id(14), id(14)}}, {});
  EXPECT_EQ(second.skipped_links, 1);  // a third biological parent
  EXPECT_EQ(second.added_links, 0);
}

TEST_F(GraphUnion, TwoPairsNamingOneTreePersonEachCompleteItAsLoadedTheLaterWriteWins) {
  tree.repository.add_person(Person({.first_name = "?", .last_name = "Dupont", .identifier = id(1)}));
  other.repository.add_person(Person({.first_name = "Jean", .last_name = "Dupont", .identifier = id(11)}));
  other.repository.add_person(Person({.first_name = "?", .last_name = "Dupont", .identifier = id(12),
                                      .professions = {"Meunier"}}));
  // Both pairs point at the tree's id(1), and each brings something the other lacks: a first name
  // from 11, a profession from 12.
  const union_::UnionReport report = merge({{id(11), id(1)}, {id(12), id(1)}}, {});
  // Counts pairs, not distinct persons of the tree.
  EXPECT_EQ(report.completed_persons, 2);
  // The second pair completed the person as loaded ("?"), not as the first wrote it.
  const Person stored = tree.repository.get_person(id(1));
  EXPECT_EQ(stored.first_name, "?");
  EXPECT_EQ(stored.professions, (std::vector<std::string>{"Meunier"}));
}

TEST_F(GraphUnion, TwoPairsThatTogetherWouldBreakARuleOfPersonAreEachWrittenInTurn) {
  // A death in 1900 from one pair and a birth in 1950 from the other: each
  // completes the person as loaded, so the mix is never built.
  tree.repository.add_person(Person({.first_name = "Jeanne", .last_name = "Q", .identifier = id(1)}));
  other.repository.add_person(Person({.first_name = "Jeanne", .last_name = "Q", .identifier = id(11),
                                      .death = LifeEvent(PartialDate(1900))}));
  other.repository.add_person(Person({.first_name = "Jeanne", .last_name = "Q", .identifier = id(12),
                                      .birth = LifeEvent(PartialDate(1950))}));
  // A person unrelated to the two pairs, to show that the union still goes on to add the others.
  other.add(13, "Louis", "Q");
  const union_::UnionReport report = merge({{id(11), id(1)}, {id(12), id(1)}}, {id(13)});
  EXPECT_EQ(report.completed_persons, 2);
  EXPECT_EQ(report.added_persons, 1);
  // The pair with the birth is written last and replaces the whole record, so nothing of the first
  // write remains: no death, and a vital status that is unknown again.
  const Person stored = tree.repository.get_person(id(1));
  EXPECT_EQ(stored.birth, LifeEvent(PartialDate(1950)));
  EXPECT_EQ(stored.death, LifeEvent());
  EXPECT_EQ(stored.vital_status, models::VitalStatus::UNKNOWN);
  EXPECT_EQ(tree.repository.get_person(id(13)).first_name, "Louis");
}

TEST_F(GraphUnion, TwoUnionsMeetingOneTreeUnionEachCompleteItAsLoadedTheLaterWriteWins) {
  tree.add(1, "Jean");
  tree.add(2, "Marie");
  // This union has no start, so both of the other graph's unions have something to give it.
  tree.repository.add_union(models::Union({.first_partner_identifier = id(1), .second_partner_identifier = id(2),
                                           .identifier = id(30)}));
  other.add(11, "Jean");
  other.add(12, "Marie");
  // The second one names the partners the other way round.
  other.repository.add_union(models::Union({.first_partner_identifier = id(11), .second_partner_identifier = id(12),
                                            .identifier = id(31), .start = LifeEvent(PartialDate(1900))}));
  other.repository.add_union(models::Union({.first_partner_identifier = id(12), .second_partner_identifier = id(11),
                                            .identifier = id(32), .start = LifeEvent(std::nullopt, "Lyon")}));
  const union_::UnionReport report = merge({{id(11), id(1)}, {id(12), id(2)}}, {});
  // The partners are compared without regard to order: 11 with 12 and 12 with 11 both meet the
  // tree's union of 1 and 2, so no second union appears.
  EXPECT_EQ(report.added_unions, 0);
  const auto unions = tree.repository.load_graph().unions_of(id(1));
  ASSERT_EQ(unions.size(), 1u);
  // Completing keeps the tree's identifier and its order of partners, even after the reversed
  // union was written.
  EXPECT_EQ(unions.front().identifier(), id(30));
  EXPECT_EQ(unions.front().first_partner_identifier(), id(1));
  // The year 1900 from the first union is gone: the second one completed the blank start as
  // loaded, with only a place.
  EXPECT_EQ(unions.front().start(), LifeEvent(std::nullopt, "Lyon"));
}

TEST_F(GraphUnion, CopiesDocumentsAndLeavesOutThoseWhoseFileTheOtherGraphLacks) {
  tree.add(1, "Jean");
  other.add(11, "Jean");
  std::istringstream content("%PDF-1.4 acte");
  const std::string stored = other.files.save(content, ".PDF", 1 << 20);
  other.repository.add_document(models::Document(id(21), id(11), "Acte", stored, "application/pdf"));
  // No file was ever saved under "absent.pdf". Such a document is left out and the union goes on.
  other.repository.add_document(models::Document(id(22), id(11), "Perdu", "absent.pdf", "application/pdf"));
  const union_::UnionReport report = merge({{id(11), id(1)}}, {});
  // The matched pair is counted even though the other person has no new field to give.
  EXPECT_EQ(report.completed_persons, 1);
  const auto documents = tree.repository.documents_by_person();
  // Stops the test before the pointer is used; the size check after it does the same for front().
  ASSERT_NE(documents.get(id(1)), nullptr);
  ASSERT_EQ(documents.get(id(1))->size(), 1u);
  const models::Document& copied = documents.get(id(1))->front();
  EXPECT_EQ(copied.title(), "Acte");
  // The copy gets a name of its own in the tree's store, so the document must record that name and
  // not the one it had in the other store. The extension ends up in lower case although ".PDF" was
  // given when saving.
  EXPECT_NE(copied.file_name(), stored);
  EXPECT_TRUE(copied.file_name().ends_with(".pdf"));
  // Opens the file through the name the document records, which proves that record and file belong
  // together.
  std::ifstream in(tree.files.path_of(copied.file_name()), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4 acte");
}

TEST_F(GraphUnion, AWriteFailureOfTheTreesFileStoreFailsTheUnion) {
  tree.add(1, "Jean");
  other.add(11, "Jean");
  std::istringstream content("%PDF-1.4 acte");
  const std::string stored = other.files.save(content, ".pdf", 1 << 20);
  other.repository.add_document(models::Document(id(21), id(11), "Acte", stored, "application/pdf"));
  // The tree's store can no longer write: its directory became a file.
  fs::remove_all(tree.files.directory);
  std::ofstream(tree.files.directory) << "occupé";
  try {
    // Unlike a file missing from the other graph, a tree store that cannot be written ends the
    // union with an error, so documents are not lost unnoticed.
    merge({{id(11), id(1)}}, {});
    ADD_FAILURE() << "the union went through";
  } catch (const union_::TargetStoreError& error) {
    EXPECT_EQ(error.code(), std::errc::not_a_directory);
    EXPECT_STREQ(error.what(),
                 "Les fichiers de l'arbre ne peuvent pas être enregistrés : un élément du chemin n'est pas un "
                 "répertoire.");
  }
  // The document must not be recorded when its file could not be stored, or it would point at
  // nothing.
  EXPECT_TRUE(tree.repository.documents_by_person().empty());
}

TEST(CopyFile, NothingToCopyGivesNoValue) {
  TemporaryDirectory root;
  FileStore source(root.path() / "a");
  FileStore target(root.path() / "b");
  // No name, an empty name, no source store, and a name that climbs out of the store's directory:
  // each gives no value and none throws.
  EXPECT_EQ(union_::detail::copy_file(std::nullopt, &source, target), std::nullopt);
  EXPECT_EQ(union_::detail::copy_file(std::string(), &source, target), std::nullopt);
  EXPECT_EQ(union_::detail::copy_file(std::string("x.jpg"), nullptr, target), std::nullopt);
  EXPECT_EQ(union_::detail::copy_file(std::string("../a/x.jpg"), &source, target), std::nullopt);
  // No empty or partial file may be left behind by a copy that did not happen.
  EXPECT_TRUE(fs::is_empty(target.directory));
}

}  // namespace
