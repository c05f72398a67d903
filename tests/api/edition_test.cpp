/*
 * Drives the edition routes over real HTTP and checks their answers against the tree, read
 * directly through its repository. A genealogical file is uploaded first and kept aside under a
 * token; match and apply requests then name that token, or another profile, as the other graph.
 * The fixture and the server share one manager and one set of staged graphs, which is how a test
 * learns the generated identifiers it has to put into the JSON. Later tests cover failing file
 * operations, simultaneous applies and the limit on the size of an apply body.
 */
#include "corvanthel/api/edition.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/editor/staging.hpp"
#include "corvanthel/storage/files.hpp"
#include "tests/api/profile_routes_fixture.hpp"

namespace corvanthel::testing {
namespace {
namespace models = domain::models;
using http::JsonValue;

// Jean has the name, sex, birth date and place of the Jean the fixture stores, so the two can be
// matched. Paul has no counterpart in the tree and is Jean's child, so a union that pairs Jean and
// keeps Paul adds one person and one link.
constexpr const char* FAMILY_FILE =
    "0 HEAD\n1 CHAR UTF-8\n"
    "0 @I1@ INDI\n1 NAME Jean /Dupont/\n1 SEX M\n1 BIRT\n2 DATE 12 MAR 1850\n2 PLAC Lyon\n"
    "0 @I2@ INDI\n1 NAME Paul /Dupont/\n1 SEX M\n1 BIRT\n2 DATE 1880\n"
    "0 @F1@ FAM\n1 HUSB @I1@\n1 CHIL @I2@\n"
    "0 TRLR\n";

// Starts each test from a tree of two persons, Jean and Marie, so the person counts below are
// reckoned from 2. The staged graphs are owned jointly with the state given to the routes; tests
// use them to look inside an uploaded graph.
class EditionRoutes : public ProfileRoutesFixture {
 protected:
  // The staged graphs have to be in the state before the router is built from it, and the client
  // comes after the start because it needs the server's port.
  void SetUp() override {
    profiles_ = std::make_unique<storage::profiles::ProfileManager>(data_.path());
    profile_ = profiles_->list_profiles().front().identifier;
    state_ = borrowed_state(profiles_.get());
    state_.staged_graphs = staged_;
    server_.application().include_router(api::edition::router(state_));
    server_.start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());

    jean_ = repository()
                .add_person(models::Person({.first_name = "Jean", .last_name = "Dupont",
                                            .gender = models::Gender::MALE,
                                            .birth = models::LifeEvent(models::PartialDate(1850, 3, 12), "Lyon")}))
                .identifier;
    marie_ = repository().add_person(models::Person("Marie", "Durand")).identifier;
  }
  void TearDown() override {
    client_.reset();
    ProfileRoutesFixture::TearDown();
    staged_->close();
  }

  httplib::Result upload(const std::string& content, const std::string& file_name) {
    httplib::MultipartFormDataItems items{{"gedcom", content, file_name, "application/octet-stream"}};
    return client_->Post(under_profile("/edition/sources"), items);
  }
  // Gives back the token that later requests use to name the file. The check is an EXPECT because
  // a fatal assertion cannot be used in a function that returns a value.
  std::string stage_family() {
    auto answer = upload(FAMILY_FILE, "famille.ged");
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json_of(answer).find("token")->as_string();
  }
  // The identifier in the staged graph of the person with this first name.
  std::string staged_person(const std::string& token, const std::string& first_name) {
    return staged_person_where(token, [&](const models::Person& person) { return person.first_name == first_name; });
  }
  // Returns the first match, so the condition should fit one person only. With none it records a
  // failure and returns an empty string: the caller goes on, but the test is already marked as
  // failed.
  std::string staged_person_where(const std::string& token, const std::function<bool(const models::Person&)>& test) {
    for (const models::Person& person : staged_->get(token)->repository->all_persons()) {
      if (test(person)) return person.identifier;
    }
    ADD_FAILURE() << "no such staged person";
    return {};
  }
  std::string stage(const std::string& content) {
    auto answer = upload(content, "autre.ged");
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json_of(answer).find("token")->as_string();
  }
  // Works for refusals explained in one sentence. Faults found field by field come as an array
  // under the same key and are read with issue_lines instead.
  static std::string detail_of(const httplib::Result& answer) {
    return json_of(answer).find("detail")->as_string();
  }

  std::shared_ptr<editor::staging::StagedGraphs> staged_ = std::make_shared<editor::staging::StagedGraphs>();
  std::unique_ptr<httplib::Client> client_;
  std::string jean_;
  std::string marie_;
};

// The directory and the extension are dropped from the name, and the profile count stays at 1
// because staging makes no profile. The refused second upload leaves the staged count at 1 as
// well, so a file that cannot be read occupies no place.
TEST_F(EditionRoutes, StagesAFileUnderItsNameWithoutCreatingATree) {
  auto answer = upload(FAMILY_FILE, "dossier/famille.ged");
  ASSERT_EQ(answer->status, 200) << answer->body;
  const JsonValue body = json_of(answer);
  EXPECT_EQ(body.find("name")->as_string(), "famille");
  EXPECT_EQ(body.find("person_count")->as_integer(), 2);
  EXPECT_EQ(body.find("token")->as_string().size(), 32u);
  EXPECT_EQ(profiles_->list_profiles().size(), 1u);

  auto refused = upload("pas un fichier", "x.ged");
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(staged_->size(), 1u);
}

TEST_F(EditionRoutes, StagedNamesComeFromTheLastComponentWithoutItsExtension) {
  // Backslashes separate components as well as slashes. Only the last extension goes, so "a.b.ged"
  // gives "a.b"; a name that starts with its only dot is kept whole, and an empty one becomes
  // "fichier".
  const std::pair<const char*, const char*> cases[] = {
      {"famille.ged", "famille"}, {"archive.zip", "archive"}, {"a.b.ged", "a.b"},
      {"", "fichier"},            {"C:\\x\\b.ged", "b"},      {".ged", ".ged"}};
  for (const auto& [file_name, name] : cases) EXPECT_EQ(api::edition::staged_name(file_name), name) << file_name;
}

TEST_F(EditionRoutes, MatchesAStagedFileWithTheTreeAndAnswersItsGraphWithoutPhotos) {
  const std::string token = stage_family();
  auto answer = post("/edition/match", R"({"source": {"token": ")" + token + R"("}})");
  ASSERT_EQ(answer->status, 200) << answer->body;
  const JsonValue body = json_of(answer);
  EXPECT_EQ(body.find("name")->as_string(), "famille");
  const auto& persons = body.find("graph")->find("persons")->as_array();
  ASSERT_EQ(persons.size(), 2u);
  for (const JsonValue& node : persons) EXPECT_TRUE(node.find("person")->find("photo_url")->is_null());
  const auto& matches = body.find("matches")->as_array();
  ASSERT_FALSE(matches.empty());
  EXPECT_EQ(matches.front().find("local")->as_string(), jean_);
  EXPECT_EQ(matches.front().find("foreign")->as_string(), staged_person(token, "Jean"));

  // An empty present list lets no person of the tree be matched.
  auto none = post("/edition/match", R"({"source": {"token": ")" + token + R"("}, "present": []})");
  ASSERT_EQ(none->status, 200);
  EXPECT_TRUE(json_of(none).find("matches")->as_array().empty());
  EXPECT_EQ(json_of(none).find("graph")->find("persons")->as_array().size(), 2u);
}

TEST_F(EditionRoutes, RefusesWhatNamesNoUsableOtherGraph) {
  const std::string unknown(32, 'a');
  // The first case names the edited profile and an unknown token together; the answer about
  // choosing another tree shows that the profile is judged first. An unknown token gives 422 with
  // advice to load the file again, an unknown profile the usual 404.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"source": {"profile": ")" + profile_ + R"(", "token": ")" + unknown + R"("}})", 422,
       "Choisissez un autre arbre que celui en cours d'édition."},
      {R"({"source": {"token": ")" + unknown + R"("}})", 422,
       "Le fichier chargé n'est plus disponible : chargez-le de nouveau."},
      {R"({"source": {}})", 422, "Indiquez l'autre graphe : un arbre ou un fichier."},
      {R"({"source": {"profile": ")" + unknown + R"("}})", 404, "Élément introuvable."},
  };
  for (const Case& c : cases) {
    auto answer = post("/edition/match", c.body);
    EXPECT_EQ(answer->status, c.status) << c.body;
    EXPECT_EQ(detail_of(answer), c.detail) << c.body;
  }
  // "ABC" breaks the identifier pattern, so this one is refused during validation and its detail
  // is an array.
  auto invalid = post("/edition/preview", R"({"removed": ["ABC"]})");
  EXPECT_EQ(invalid->status, 422);
  EXPECT_TRUE(json_of(invalid).find("detail")->is_array());
}

TEST_F(EditionRoutes, RefusesFaultyRequestsFieldByField) {
  const std::string good(32, 'b');
  // Five faults in one body: an unknown target, a union without source, a pair of one item, a pair
  // of three, and a kept identifier that breaks the pattern. A short pair is reported at its
  // missing index, matches.0.1, a long one at the pair itself, matches.1.
  auto answer = post("/edition/apply", R"({"target": "ailleurs", "unions": [{"matches": [[")" + good + R"("], [")" +
                                           good + R"(", ")" + good + R"(", ")" + good + R"("]], "kept": ["B"]}]})");
  ASSERT_EQ(answer->status, 422);
  EXPECT_EQ(issue_lines(answer->body),
            (std::vector<std::string>{
                "enum body.target Input should be 'overwrite' or 'new_tree'",
                "missing body.unions.0.source Field required",
                "missing body.unions.0.matches.0.1 Field required",
                "too_long body.unions.0.matches.1 Tuple should have at most 2 items after validation, not 3",
                "string_pattern_mismatch body.unions.0.kept.0 String should match pattern '^[0-9a-f]{32}$'"}));
  EXPECT_EQ(repository().count_persons(), 2);
}

TEST_F(EditionRoutes, PreviewCountsADeletionWithoutWriting) {
  // The second round must give the same answer as the first, which it could not if the first had
  // deleted Marie. Naming her twice still counts one person.
  for (int round = 0; round < 2; ++round) {
    auto answer = post("/edition/preview", R"({"removed": [")" + marie_ + R"(", ")" + marie_ + R"("]})");
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body,
              R"({"persons":1,"handmade_persons":1,"photos":0,"parent_links":0,"unions":0,"events":0,)"
              R"("documents":0,"root_removed":false})");
  }
  EXPECT_EQ(repository().count_persons(), 2);
}

TEST_F(EditionRoutes, AppliesAUnionAndADeletionIntoTheTree) {
  const std::string token = stage_family();
  // Pairs put the tree's identifier first and the staged one second. Two persons, less Marie, plus
  // Paul, leave the person_count of 2 expected below.
  const std::string body = R"({"target": "overwrite", "removed": [")" + marie_ + R"("], "unions": [{"source": {"token": ")" +
                           token + R"("}, "matches": [[")" + jean_ + R"(", ")" + staged_person(token, "Jean") +
                           R"("]], "kept": [")" + staged_person(token, "Paul") + R"("]}]})";
  auto answer = post("/edition/apply", body);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const JsonValue result = json_of(answer);
  EXPECT_EQ(result.find("profile")->find("identifier")->as_string(), profile_);
  EXPECT_EQ(result.find("profile")->find("person_count")->as_integer(), 2);
  EXPECT_EQ(result.find("summary")->find("persons")->as_integer(), 1);
  const JsonValue* report = result.find("union");
  EXPECT_EQ(report->find("added_persons")->as_integer(), 1);
  EXPECT_EQ(report->find("added_links")->as_integer(), 1);
  EXPECT_EQ(report->find("skipped_links")->as_integer(), 0);
  const auto graph = repository().load_graph();
  // Paul's link to the staged Jean has to end up on the Jean of the tree, since the pair makes
  // them one person.
  EXPECT_EQ(graph.children_of(jean_).size(), 1u);
  EXPECT_THROW(repository().get_person(marie_), support::NotFoundError);
}

TEST_F(EditionRoutes, AppliesIntoANewCopyAndLeavesTheTreeAlone) {
  const std::string name = profiles_->get_profile(profile_).name;
  // The deletion applies to the copy alone: one of its two persons remains while the tree keeps
  // both. With no unions the report is still present, with zero added persons.
  auto answer = post("/edition/apply", R"({"target": "new_tree", "removed": [")" + marie_ + R"("]})");
  ASSERT_EQ(answer->status, 200) << answer->body;
  const JsonValue result = json_of(answer);
  const std::string copy = result.find("profile")->find("identifier")->as_string();
  EXPECT_NE(copy, profile_);
  EXPECT_EQ(result.find("profile")->find("name")->as_string(), name + " (édition)");
  EXPECT_EQ(result.find("profile")->find("person_count")->as_integer(), 1);
  EXPECT_EQ(result.find("union")->find("added_persons")->as_integer(), 0);
  EXPECT_EQ(repository().count_persons(), 2);

  // The default name is taken now.
  auto again = post("/edition/apply", R"({"target": "new_tree"})");
  EXPECT_EQ(again->status, 422);
  EXPECT_EQ(detail_of(again), "Un profil s'appelle déjà \"" + name + " (édition)\".");
  EXPECT_EQ(profiles_->list_profiles().size(), 2u);
}

TEST_F(EditionRoutes, APersonOfTheOtherGraphPairedTwiceCompletesOnlyItsLastTreePerson) {
  const std::string token = stage_family();
  const std::string paul = staged_person(token, "Paul");
  const std::string unknown =
      repository().add_person(models::Person({.first_name = "?", .last_name = "Dupont"})).identifier;
  // Paul is paired with Marie first and with the person named "?" second. Only the later pair
  // counts, hence one completed person; the "?" is treated as a missing first name and becomes
  // "Paul".
  const std::string body = R"({"target": "overwrite", "unions": [{"source": {"token": ")" + token +
                           R"("}, "matches": [[")" + marie_ + R"(", ")" + paul + R"("], [")" + unknown + R"(", ")" +
                           paul + R"("]]}]})";
  auto answer = post("/edition/apply", body);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(json_of(answer).find("union")->find("completed_persons")->as_integer(), 1);
  EXPECT_EQ(repository().get_person(unknown).first_name, "Paul");
  EXPECT_EQ(repository().get_person(marie_).first_name, "Marie");
}

TEST_F(EditionRoutes, ANewTreeTakesTheGivenNameAndTheTreesDescription) {
  profiles_->update_profile(profile_, profiles_->get_profile(profile_).name, std::string("Branche maternelle"));
  // Outer blanks are removed and inner runs reduced to one. An empty name is refused with 422,
  // unlike a missing one, which falls back to the default name.
  auto answer = post("/edition/apply", R"({"target": "new_tree", "name": "  Copie   revue "})");
  ASSERT_EQ(answer->status, 200) << answer->body;
  const JsonValue result = json_of(answer);
  const JsonValue* profile = result.find("profile");
  EXPECT_EQ(profile->find("name")->as_string(), "Copie revue");
  EXPECT_EQ(profile->find("description")->as_string(), "Branche maternelle");
  EXPECT_EQ(post("/edition/apply", R"({"target": "new_tree", "name": ""})")->status, 422);
}

TEST_F(EditionRoutes, AUnionNamingTheEditedTreeIsRefusedBeforeAnyWrite) {
  const std::string token = stage_family();
  // The first union and the deletion would be acceptable alone; the second union, which names the
  // edited profile, gets the whole request refused.
  const std::string body = R"({"target": "overwrite", "removed": [")" + marie_ + R"("], "unions": [{"source": {"token": ")" +
                           token + R"("}, "kept": [")" + staged_person(token, "Paul") +
                           R"("]}, {"source": {"profile": ")" + profile_ + R"("}}]})";
  auto answer = post("/edition/apply", body);
  EXPECT_EQ(answer->status, 422);
  EXPECT_EQ(detail_of(answer), "Choisissez un autre arbre que celui en cours d'édition.");
  EXPECT_EQ(repository().count_persons(), 2);
}

TEST_F(EditionRoutes, TwoPairsNamingOneTreePersonEachCompleteItAsLoadedAndTheLaterWriteWins) {
  const std::string jeanne = repository().add_person(models::Person("Jeanne", "Q")).identifier;
  // Two staged persons share Jeanne's name, one with only a death and the other with only a birth,
  // so they are told apart by date rather than by first name.
  const std::string token = stage(
      "0 HEAD\n1 CHAR UTF-8\n"
      "0 @I1@ INDI\n1 NAME Jeanne /Q/\n1 DEAT\n2 DATE 1900\n"
      "0 @I2@ INDI\n1 NAME Jeanne /Q/\n1 BIRT\n2 DATE 1950\n"
      "0 @I3@ INDI\n1 NAME Louis /Q/\n"
      "0 TRLR\n");
  const std::string died =
      staged_person_where(token, [](const models::Person& person) { return person.death.date().has_value(); });
  const std::string born =
      staged_person_where(token, [](const models::Person& person) { return person.birth.date().has_value(); });
  const std::string louis = staged_person(token, "Louis");
  // Both pairs name the same tree person, the one with the death first. Each completion starts
  // from Jeanne as she was loaded, without dates, so the second write holds the birth of 1950 and
  // no death and replaces the first.
  const std::string body = R"({"target": "overwrite", "unions": [{"source": {"token": ")" + token +
                           R"("}, "matches": [[")" + jeanne + R"(", ")" + died + R"("], [")" + jeanne + R"(", ")" +
                           born + R"("]], "kept": [")" + louis + R"("]}]})";
  auto answer = post("/edition/apply", body);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const JsonValue result = json_of(answer);
  const JsonValue* report = result.find("union");
  EXPECT_EQ(report->find("completed_persons")->as_integer(), 2);
  EXPECT_EQ(report->find("added_persons")->as_integer(), 1);
  const models::Person stored = repository().get_person(jeanne);
  EXPECT_EQ(stored.birth, models::LifeEvent(models::PartialDate(1950)));
  EXPECT_EQ(stored.death, models::LifeEvent());
  EXPECT_EQ(repository().get_person(louis).first_name, "Louis");
  EXPECT_EQ(repository().count_persons(), 4);
}

TEST_F(EditionRoutes, AFileTheTreesStoreCannotWriteFailsTheApplyWithAFrenchReasonAndWritesNothing) {
  const storage::profiles::Profile other = profiles_->create_profile("Autre arbre");
  // The paired person of the other tree owns a document with a real stored file, so the union has
  // to write a copy of it into the edited tree's store.
  const std::string their_jean =
      profiles_->repository(other.identifier)->add_person(models::Person("Jean", "Dupont")).identifier;
  std::istringstream content("%PDF-1.4 acte");
  const std::string stored = profiles_->file_store(other.identifier)->save(content, ".pdf", 1 << 20);
  profiles_->repository(other.identifier)
      ->add_document(models::Document(models::generate_identifier(), their_jean, "Acte", stored, "application/pdf"));
  // The tree's store can no longer write: its directory became a file.
  const std::filesystem::path directory = profiles_->file_store(profile_)->directory;
  std::filesystem::remove_all(directory);
  std::ofstream(directory) << "occupé";

  const std::string body = R"({"target": "overwrite", "unions": [{"source": {"profile": ")" + other.identifier +
                           R"("}, "matches": [[")" + jean_ + R"(", ")" + their_jean + R"("]]}]})";
  auto answer = post("/edition/apply", body);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(detail_of(answer),
            "Les fichiers de l'arbre ne peuvent pas être enregistrés : un élément du chemin n'est pas un répertoire.");
  EXPECT_TRUE(repository().documents_by_person().empty());
  EXPECT_EQ(repository().count_persons(), 2);
}

TEST_F(EditionRoutes, ANewTreeWhoseFilesCannotBeCopiedAnswersAFrenchReasonAndLeavesNoProfile) {
  // A named pipe among the stored files, named by a row: the copy refuses a
  // file of that kind.
  const std::filesystem::path directory = profiles_->file_store(profile_)->directory;
  ASSERT_EQ(::mkfifo((directory / "tube").c_str(), 0600), 0);
  repository().add_person(models::Person({.first_name = "Paul", .last_name = "Dupont", .photo_file_name = "tube"}));
  auto answer = post("/edition/apply", R"({"target": "new_tree"})");
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(detail_of(answer), "La copie de l'arbre ne peut pas être écrite : argument invalide.");
  // The failed copy is gone both from the list of profiles and from the disk, where a single
  // profile directory remains.
  EXPECT_EQ(profiles_->list_profiles().size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_.path() / storage::profiles::PROFILES_DIRECTORY_NAME),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(EditionRoutes, AStoredFileTheDeletionCannotRemoveAnswersAFrenchReasonAfterTheDeletion) {
  // The photo's name in the tree's store is a directory: unlink refuses it.
  const std::filesystem::path directory = profiles_->file_store(profile_)->directory;
  std::filesystem::create_directories(directory / "photo.jpg");
  const std::string pierre =
      repository()
          .add_person(models::Person({.first_name = "Pierre", .last_name = "Dupont", .photo_file_name = "photo.jpg"}))
          .identifier;
  auto answer = post("/edition/apply", R"({"target": "overwrite", "removed": [")" + pierre + R"("]})");
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(detail_of(answer), "Les fichiers de l'arbre ne peuvent pas être supprimés : un répertoire porte ce nom.");
  // Here a 500 does not mean nothing changed: the person is already deleted when removing the file
  // fails, and the deletion stands.
  EXPECT_THROW(repository().get_person(pierre), support::NotFoundError);
  EXPECT_TRUE(std::filesystem::is_directory(directory / "photo.jpg"));
}

TEST_F(EditionRoutes, ConcurrentAppliesIntoOneProfileAnswerWhatTheyWouldInSequence) {
  const std::string token = stage_family();
  const std::string body = R"({"target": "overwrite", "unions": [{"source": {"token": ")" + token +
                           R"("}, "matches": [[")" + jean_ + R"(", ")" + staged_person(token, "Jean") +
                           R"("]], "kept": [")" + staged_person(token, "Paul") + R"("]}]})";
  constexpr int APPLIES = 6;
  std::vector<int> statuses(APPLIES, 0);
  std::vector<std::string> bodies(APPLIES);
  {
    // Leaving the block joins the threads, so statuses and bodies are complete before they are
    // read. Each thread writes only the elements at its own index.
    std::vector<std::jthread> clients;
    for (int i = 0; i < APPLIES; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", server_.port());
        client.set_read_timeout(120);
        if (auto answer = client.Post(under_profile("/edition/apply"), body, "application/json")) {
          statuses[i] = answer->status;
          bodies[i] = answer->body;
        }
      });
    }
  }
  // Which request comes when is unknown, so the counts are compared without regard to order.
  // Starting from 2, six applies that add one person each report 3 to 8; two applies working on
  // the same state would report the same number twice.
  std::multiset<std::int64_t> added;
  for (int i = 0; i < APPLIES; ++i) {
    ASSERT_EQ(statuses[i], 200) << bodies[i];
    const JsonValue result = http::parse_json(bodies[i]).value();
    EXPECT_EQ(result.find("union")->find("added_persons")->as_integer(), 1);
    EXPECT_EQ(result.find("union")->find("added_links")->as_integer(), 1);
    added.insert(result.find("profile")->find("person_count")->as_integer());
  }
  // One after another: each saw the Paul the earlier ones added.
  EXPECT_EQ(added, (std::multiset<std::int64_t>{3, 4, 5, 6, 7, 8}));
  // Kept persons are added again by each apply: six Pauls, all children of the same Jean.
  EXPECT_EQ(repository().count_persons(), 2 + APPLIES);
  EXPECT_EQ(repository().load_graph().children_of(jean_).size(), static_cast<std::size_t>(APPLIES));
}

// The first line of the answer to a head announcing `length` bytes of JSON
// for the apply route, no byte of the body sent.
std::string first_line_for_announced_body(int port, const std::string& path, std::uint64_t length) {
  // A raw socket is used because the body must not be sent. Expect: 100-continue lets the server
  // decide on the announced length alone, so hundreds of millions of bytes never have to be
  // produced.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return "no socket";
  // Ends a silent wait after 10 seconds; recv then fails and the loop breaks.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string received;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             "Expect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE would
    // end the test program.
    if (::send(socket, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      char buffer[512];
      // TCP may deliver the line in pieces, so reading goes on until a line end has arrived, the
      // peer closes (0) or an error or timeout occurs (-1).
      while (received.find("\r\n") == std::string::npos) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(socket);
  return received.substr(0, received.find("\r\n"));
}

// An identifier's 36 bytes are 32 digits, two quotes, a comma and a blank. A pair's 74 are 64
// digits, four quotes, two brackets, and a comma with a blank both inside and after it. The sum is
// 20 x 22000127 + 7200000 + 1300 = 447203840 bytes, the least the limit may be.
TEST_F(EditionRoutes, TheApplyRouteAdmitsTheLargestBodyItsRecordsAdmit) {
  // Written with a blank after each comma and colon: a list of 200000
  // identifiers is 36 x 200000 bytes, of 200000 pairs 74 x 200000; a union
  // adds 127 bytes of keys and source; twenty unions, the removed list, and
  // 1300 bytes for the other keys, the target and a name of 100 characters
  // each escaped as a surrogate pair.
  EXPECT_GE(api::edition::MAXIMUM_APPLY_BYTES, 20ull * (74 * 200000 + 36 * 200000 + 127) + 36 * 200000 + 1300);
  const std::string path = under_profile("/edition/apply");
  // Exactly the limit is admitted and one byte more refused, which pins the comparison to the
  // boundary.
  EXPECT_EQ(first_line_for_announced_body(server_.port(), path, api::edition::MAXIMUM_APPLY_BYTES),
            "HTTP/1.1 100 Continue");
  EXPECT_EQ(first_line_for_announced_body(server_.port(), path, api::edition::MAXIMUM_APPLY_BYTES + 1),
            "HTTP/1.1 413 Payload Too Large");
}

TEST_F(EditionRoutes, AnApplyOverTheServersDefaultBodyLimitIsReadAndApplied) {
  // A union of 20000 pairs naming nobody (ignored) and a union that adds
  // Paul, the JSON indented with blanks as generously as a client may: over
  // the server's default 64 MiB in all.
  const std::string token = stage_family();
  // Well-formed, so the pairs pass validation, yet it belongs to neither graph.
  const std::string nobody(32, 'c');
  // One entry takes 74 bytes besides the indent, so 20000 of them come to about 20000 x 3474 =
  // 69480000 bytes, above the 67108864 of 64 MiB.
  const std::string indent(3400, ' ');
  constexpr std::size_t PAIRS = 20000;
  std::string pairs;
  pairs.reserve(PAIRS * (74 + indent.size()));
  for (std::size_t i = 0; i < PAIRS; ++i) {
    if (i > 0) pairs += ",";
    pairs += "\n" + indent + "[\"" + nobody + "\", \"" + nobody + "\"]";
  }
  const std::string body = R"({"target": "overwrite", "unions": [{"source": {"token": ")" + token +
                           R"("}, "matches": [)" + pairs + R"(]}, {"source": {"token": ")" + token +
                           R"("}, "kept": [")" + staged_person(token, "Paul") + R"("]}]})";
  pairs = {};
  ASSERT_GT(body.size(), 64u << 20);
  ASSERT_LE(body.size(), api::edition::MAXIMUM_APPLY_BYTES);
  auto answer = post("/edition/apply", body);
  ASSERT_EQ(answer->status, 200) << answer->body.substr(0, 300);
  // The report covers both unions: the one naming nobody adds none, the other Paul, so the tree
  // goes from 2 to 3.
  EXPECT_EQ(json_of(answer).find("union")->find("added_persons")->as_integer(), 1);
  EXPECT_EQ(repository().count_persons(), 3);
}

}  // namespace
}  // namespace corvanthel::testing
