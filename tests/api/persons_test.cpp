// The person page and the person routes over real HTTP on a real profile:
// relatives under their French words, their orders, orphanhood, kept GEDCOM
// lines, the conversion of person input, and one database state per page.
#include "corvanthel/api/persons.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/storage/database.hpp"
#include "tests/api/family_application.hpp"

namespace corvanthel::testing {
namespace {

namespace persons = api::persons;
namespace schemas = api::schemas;
using models::DateQualifier;
using models::Gender;
using models::ParentLinkKind;
using models::UnionEndReason;
using models::UnionKind;

// Every test here starts with the same stored family and adds to it under further keys such as "x"
// or "p". The keys go through id(), so a new person needs a key the family does not use already.
// Changing the family shifts the expected lists of many tests at once.
class PersonPage : public FamilyApplication {
 protected:
  void SetUp() override {
    // GoogleTest calls just this override, so the base set-up has to be invoked by hand, and
    // before the family is stored.
    FamilyApplication::SetUp();
    add_three_generations();
  }
};

// The lists are compared whole, so a missing relative, an extra one or a changed order fails
// alike. An entry reads name, French word, and for parents and children the kind of link.
TEST_F(PersonPage, NamesEveryRelativeOfTheMiddleGeneration) {
  const http::JsonValue paul = page("paul");
  EXPECT_EQ(paul.find("person")->find("display_name")->as_string(), "Paul Morel");
  EXPECT_EQ(entries(paul, "parents"), (std::vector<std::string>{"Henri|père|biological", "Louise|mère|biological"}));
  // The adoptive link shows in the third part only: Tom is a plain "fils" and keeps his place
  // between Léa and Hugo instead of being moved behind the biological children.
  EXPECT_EQ(entries(paul, "children"),
            (std::vector<std::string>{"Léa|fille|biological", "Tom|fils|adoptive", "Hugo|fils|biological"}));
  EXPECT_EQ(entries(paul, "siblings"), (std::vector<std::string>{"Anne|sœur"}));
  EXPECT_EQ(entries(paul, "unions"), (std::vector<std::string>{"Marie|ex-épouse", "Claire|épouse"}));
  EXPECT_TRUE(paul.find("orphanhood")->as_array().empty());
  // A reference into the parsed page, so paul must stay alive. Index 0 is the ended union with
  // Marie, in the order just checked above.
  const http::JsonValue& first_union = paul.find("unions")->as_array()[0];
  EXPECT_EQ(first_union.find("union")->find("identifier")->as_string(), id("u2"));
  EXPECT_EQ(first_union.find("union")->find("end_reason")->as_string(), "divorce");
}

TEST_F(PersonPage, NamesHalfSiblingsAndTheAdoptedBrotherAndTheCivilPartner) {
  const http::JsonValue lea = page("lea");
  // The word follows the gender of the relative listed, not that of the page's person. Léa and
  // Hugo share Paul but have Marie and Claire as mothers; with both pairs known and one parent
  // different, each is "demi-" to the other.
  EXPECT_EQ(entries(lea, "parents"), (std::vector<std::string>{"Paul|père|biological", "Marie|mère|biological"}));
  // Tom's other parent is unknown: no "demi-" can be asserted for him.
  EXPECT_EQ(entries(lea, "siblings"), (std::vector<std::string>{"Tom|frère", "Hugo|demi-frère"}));
  EXPECT_EQ(entries(lea, "unions"), (std::vector<std::string>{"Sami|partenaire de PACS"}));
  const http::JsonValue hugo = page("hugo");
  EXPECT_EQ(entries(hugo, "siblings"), (std::vector<std::string>{"Léa|demi-sœur", "Tom|frère"}));
  // The other children of a foster parent are no siblings.
  EXPECT_TRUE(entries(page("nina"), "siblings").empty());
}

TEST_F(PersonPage, NamesCaregiversAndTheChildrenInTheirCare) {
  const http::JsonValue nina = page("nina");
  // Caregivers share the list of parents and differ by word and kind. The same links read from the
  // other end give "enfant accueillie" and "pupille" below, worded by the kind of link and, where
  // French marks it, by the child's gender.
  EXPECT_EQ(entries(nina, "parents"),
            (std::vector<std::string>{"Claire|mère d'accueil|foster", "Anne|tutrice|guardian"}));
  EXPECT_EQ(entries(page("claire"), "children"),
            (std::vector<std::string>{"Hugo|fils|biological", "Nina|enfant accueillie|foster"}));
  EXPECT_EQ(entries(page("claire"), "unions"), (std::vector<std::string>{"Paul|époux"}));
  EXPECT_EQ(entries(page("anne"), "children"), (std::vector<std::string>{"Nina|pupille|guardian"}));
  // Ended by death: no "ex-".
  EXPECT_EQ(entries(page("louise"), "unions"), (std::vector<std::string>{"Henri|époux"}));
}

TEST_F(PersonPage, ListsTheMotherLostInChildhoodButNoCaregiver) {
  const http::JsonValue lea = page("lea");
  const auto& losses = lea.find("orphanhood")->as_array();
  // Stops the test here if the list is empty, since the lines below index its first element.
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].find("parent")->find("identifier")->as_string(), id("marie"));
  EXPECT_EQ(losses[0].find("parent_label")->as_string(), "mère");
  EXPECT_EQ(losses[0].find("maximum_age")->as_integer(), 10);
  EXPECT_FALSE(losses[0].find("posthumous")->as_boolean());
  // A foster mother's death is no loss of a parent.
  repository().update_person([&] {
    models::Person claire = repository().get_person(id("claire"));
    claire.death = models::LifeEvent(year(1996));
    claire.vital_status = models::VitalStatus::DECEASED;
    return claire;
  }());
  EXPECT_TRUE(page("nina").find("orphanhood")->as_array().empty());
}

TEST_F(PersonPage, GivesTheLastFormOfEachWordForAnUnknownGender) {
  add("x", "Camille", "Roy");
  add("y", "Dominique", "Roy");
  add("z", "Alix", "Roy");
  add("w", "Sacha", "Roy");
  // The links go from parent to child. Camille is parent of Dominique and Alix, Sacha fosters
  // Dominique, and Alix is guardian of Sacha. Dominique thus has one sibling, through Camille
  // alone. Alix is also Dominique's former spouse: the graph is no plausible family, but four
  // people reach all the words checked.
  link("x", "y");
  link("x", "z");
  link("w", "y", ParentLinkKind::FOSTER);
  link("z", "w", ParentLinkKind::GUARDIAN);
  // A separation earns the "ex-" just as a divorce does, unlike a union ended by death.
  unite("m", "y", "z", UnionKind::MARRIAGE, UnionEndReason::SEPARATION);
  unite("c", "y", "w", UnionKind::COHABITATION);
  const http::JsonValue y = page("y");
  EXPECT_EQ(entries(y, "parents"),
            (std::vector<std::string>{"Camille|parent|biological", "Sacha|parent d'accueil|foster"}));
  EXPECT_EQ(entries(y, "siblings"), (std::vector<std::string>{"Alix|frère ou sœur"}));
  EXPECT_EQ(entries(y, "unions"),
            (std::vector<std::string>{"Alix|ex-époux ou ex-épouse", "Sacha|compagnon ou compagne"}));
  // Neither child has a birth date, so the name decides: Alix comes before Dominique although
  // Dominique was linked first.
  EXPECT_EQ(entries(page("x"), "children"),
            (std::vector<std::string>{"Alix|enfant|biological", "Dominique|enfant|biological"}));
  EXPECT_EQ(entries(page("w"), "children"), (std::vector<std::string>{"Dominique|enfant accueilli(e)|foster"}));
  EXPECT_EQ(entries(page("w"), "parents"), (std::vector<std::string>{"Alix|tuteur ou tutrice|guardian"}));
}

TEST_F(PersonPage, SortsChildrenByBirthThenByNameByCodePoint) {
  add("p", "Père", "B", Gender::MALE);
  // Raw pointers suffice for the names because they point at string literals, which live as long
  // as the program.
  struct Child {
    const char* name;
    const char* first_name;
    std::optional<models::PartialDate> birth;
  };
  // Linked in this order; equal keys keep it.
  const std::vector<Child> children = {
      {"c1", "Émile", std::nullopt}, {"c2", "zed", std::nullopt}, {"c3", "Mars", month(1900, 3)},
      {"c4", "alice", std::nullopt}, {"c5", "An", year(1900)},     {"c6", "Zoé", std::nullopt},
      {"c7", "Jour", day(1900, 3, 1)}, {"c8", "Zoé", std::nullopt},
  };
  for (const Child& child : children) {
    add(child.name, child.first_name, "B", Gender::UNKNOWN, child.birth);
    link("p", child.name);
  }
  const http::JsonValue father = page("p");
  std::vector<std::string> order;
  for (const http::JsonValue& entry : father.find("children")->as_array()) {
    order.push_back(entry.find("person")->find("identifier")->as_string());
  }
  // The year 1900 alone (c5) precedes March 1900 (c3), which precedes 1 March 1900 (c7): the less
  // precise date comes first. The undated follow by first name: the two "Zoé" in link order, then
  // "alice" and "zed", since capitals have lower code points than small letters, and "Émile" last,
  // as É (U+00C9) lies beyond ASCII. A French collation would give another order.
  EXPECT_EQ(order, ids({"c5", "c3", "c7", "c6", "c8", "c4", "c2", "c1"}));
  // The siblings use the same key.
  std::vector<std::string> siblings;
  const http::JsonValue first_child = page("c1");
  for (const http::JsonValue& entry : first_child.find("siblings")->as_array()) {
    siblings.push_back(entry.find("person")->find("identifier")->as_string());
  }
  // The same sequence without c1, whose page this is.
  EXPECT_EQ(siblings, ids({"c5", "c3", "c7", "c6", "c8", "c4", "c2"}));
}

TEST_F(PersonPage, ShowsEventsDocumentsAndKeptLinesInTheirOrder) {
  // Held by value, so it outlives the deletion on the next line. Hugo is removed first because he
  // is stored again under the same identifier, this time with kept lines and another provenance.
  models::Person kept = repository().get_person(id("hugo"));
  repository().delete_person(id("hugo"));
  models::PersonFields fields = kept.fields();
  // Five cases of kept line: the empty tag is shown as "Fiche", the tag with a leading underscore
  // is left out, NOTE has no French word and stays as it is, BIRT becomes "Naissance", and DEAT is
  // dropped because its text is empty.
  fields.gedcom_extra.assign("", "1 RESN privacy");
  fields.gedcom_extra.assign("_birth", "fingerprint");
  fields.gedcom_extra.assign("NOTE", "1 NOTE libre");
  fields.gedcom_extra.assign("BIRT", "2 NOTE maternité");
  fields.gedcom_extra.assign("DEAT", "");
  fields.provenance = models::Provenance::AI;
  repository().add_person(models::Person(fields));
  // Only the link to Paul is made again; Claire's is not, and nothing below depends on her.
  link("paul", "hugo");
  // The union repeats those cases with its own words: "_xref" stays hidden, the empty tag reads
  // "famille", "start" reads "début de l'union", and the unmapped MARR appears in lower case.
  // Designated initializers must keep the order in which the fields are declared.
  repository().add_union(models::Union(models::UnionFields{
      .first_partner_identifier = id("hugo"),
      .second_partner_identifier = id("nina"),
      .identifier = id("u5"),
      .kind = UnionKind::COHABITATION,
      .gedcom_extra = {{"_xref", "@F9@"}, {"", "1 NOTE famille"}, {"start", "2 NOTE début"}, {"MARR", "2 NOTE x"}}}));
  // Stored out of order on purpose of the check below: 2010 first, then 1991, then one without a
  // date. The page lists them by date with the undated one last.
  repository().add_event(models::PersonEvent(models::PersonEventFields{
      .person_identifier = id("hugo"), .kind = models::EventKind::OTHER, .identifier = id("e2"),
      .title = "Concours", .date = year(2010), .gedcom_extra = "1 NOTE concours"}));
  repository().add_event(models::PersonEvent(models::PersonEventFields{
      .person_identifier = id("hugo"), .kind = models::EventKind::BAPTISM, .identifier = id("e1"),
      .date = year(1991), .gedcom_extra = "2 PLAC Lyon"}));
  repository().add_event(models::PersonEvent(models::PersonEventFields{
      .person_identifier = id("hugo"), .kind = models::EventKind::OTHER, .identifier = id("e3")}));
  repository().add_document(models::Document(id("d1"), id("hugo"), "Acte", "a.pdf", "application/pdf"));

  const http::JsonValue hugo = page("hugo");
  EXPECT_EQ(hugo.find("person")->find("provenance")->as_string(), "ai");
  std::vector<std::string> events;
  for (const http::JsonValue& event : hugo.find("events")->as_array()) {
    events.push_back(event.find("identifier")->as_string());
  }
  EXPECT_EQ(events, ids({"e1", "e2", "e3"}));
  const auto& documents = hugo.find("documents")->as_array();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].find("url")->as_string(), base_url() + "/documents/" + id("d1") + "/file");
  std::vector<std::string> kept_lines;
  for (const http::JsonValue& line : hugo.find("kept_gedcom")->as_array()) {
    kept_lines.push_back(line.find("label")->as_string() + "=" + line.find("text")->as_string());
  }
  // The person's lines come first, then those of the events, then those of the unions. An event is
  // named by its title if it has one ("Concours"), otherwise by its kind ("baptism"). The event e3
  // has no kept text and adds no line.
  EXPECT_EQ(kept_lines, (std::vector<std::string>{
                            "Fiche=1 RESN privacy", "NOTE=1 NOTE libre", "Naissance=2 NOTE maternité",
                            "Événement : baptism=2 PLAC Lyon", "Événement : Concours=1 NOTE concours",
                            "Union : famille=1 NOTE famille", "Union : début de l'union=2 NOTE début",
                            "Union : marr=2 NOTE x"}));
}

TEST_F(PersonPage, AnswersNotFoundForAnUnknownPersonWhateverItsForm) {
  // One identifier is well formed but unused, the other malformed. Both must get the same 404 and
  // the same body, so a bad form is not reported as a validation error.
  for (const std::string& identifier : {id("nobody"), std::string("not-an-identifier")}) {
    auto result = server().get(path("/persons/" + identifier));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body, R"({"detail":"Élément introuvable."})");
  }
}

TEST_F(PersonPage, GivesAnIsolatedPersonEmptyLists) {
  add("seul", "Jean", "Seul");
  const http::JsonValue alone = page("seul");
  // Having no relatives must give present, empty arrays: the pointer from find is followed without
  // a check, so a field left out would break a reader written like this one.
  for (const char* field : {"orphanhood", "parents", "children", "siblings", "unions", "events", "documents",
                            "kept_gedcom"}) {
    SCOPED_TRACE(field);
    EXPECT_TRUE(alone.find(field)->as_array().empty());
  }
  EXPECT_TRUE(alone.find("person")->find("photo_url")->is_null());
}

TEST_F(PersonPage, ShowsTheUnmarkedAnomaliesThatNameThePerson) {
  // A father born in 1950 and a son born in 1940 make one anomaly. Its key is the code, then the
  // child, then the parent, so the father's page has to find it by the second identifier as well.
  add("old", "Oscar", "Blanc", Gender::MALE, year(1950));
  add("young", "Yves", "Blanc", Gender::MALE, year(1940));
  link("old", "young");
  add("twin1", "Jeanne", "Dupont", Gender::FEMALE, day(1900, 1, 1));
  add("twin2", "Jeanne", "Dupont", Gender::FEMALE, day(1900, 1, 1));
  // The parent is named in second place.
  const http::JsonValue parent = page("old");
  // Refers into parent, which is const and stays in scope, so the key can still be read from it
  // after further pages have been fetched.
  const auto& found = parent.find("anomalies")->as_array();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].find("code")->as_string(), "child_before_parent");
  EXPECT_EQ(found[0].find("severity")->as_string(), "error");
  EXPECT_EQ(found[0].find("key")->as_string(), "child_before_parent:" + id("young") + ":" + id("old"));
  EXPECT_TRUE(found[0].find("other")->is_null());
  EXPECT_FALSE(found[0].find("message")->as_string().empty());

  const http::JsonValue second = page("twin2");
  const auto& duplicates = second.find("anomalies")->as_array();
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0].find("severity")->as_string(), "duplicate");
  // For a pair of duplicates, "other" is whichever of the two the page is not about, so the twins'
  // pages point at each other. The birth anomaly above leaves it null.
  EXPECT_EQ(duplicates[0].find("other")->find("identifier")->as_string(), id("twin1"));
  EXPECT_EQ(duplicates[0].find("other")->find("display_name")->as_string(), "Jeanne Dupont");
  EXPECT_EQ(page("twin1").find("anomalies")->as_array()[0].find("other")->find("identifier")->as_string(),
            id("twin2"));

  // A marked anomaly is left out, the next one of the person still shows.
  add("younger", "Yann", "Blanc", Gender::MALE, year(1941));
  link("old", "younger");
  repository().set_anomaly_ignored(found[0].find("key")->as_string(), true);
  const http::JsonValue marked = page("old");
  ASSERT_EQ(marked.find("anomalies")->as_array().size(), 1u);
  EXPECT_EQ(marked.find("anomalies")->as_array()[0].find("key")->as_string(),
            "child_before_parent:" + id("younger") + ":" + id("old"));
  // The mark belongs to the anomaly's key, not to the page where it was seen: it also clears the
  // son's page.
  EXPECT_TRUE(page("young").find("anomalies")->as_array().empty());
}

// ---- The person routes ---------------------------------------------------------

TEST_F(PersonPage, UpdateReplacesThePersonsOwnDataAndKeepsPhotoLinksAndProvenance) {
  // The photo name is stored through the repository, since the request body below carries no
  // photo. The route therefore has to take it over from the stored person.
  models::Person stored = repository().get_person(id("tom"));
  stored.photo_file_name = "0123456789abcdef0123456789abcdef.jpg";
  repository().update_person(stored);
  // The body covers the clean-up of input: outer blanks are trimmed, the repeated situation counts
  // once, and the empty profession is dropped, leaving one.
  auto result = server().put(path("/persons/" + id("tom")),
                             R"({"first_name":"  Thomas ","last_name":"Morel","gender":"male",)"
                             R"("birth":{"date":{"year":1980,"month":5}},"source":"  registre  ",)"
                             R"("situations":["orphan","orphan"],"professions":["", "menuisier"]})");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const auto answer = http::parse_json(result->body);
  const http::JsonValue* person = answer->find("person");
  EXPECT_EQ(person->find("first_name")->as_string(), "Thomas");
  EXPECT_EQ(person->find("source")->as_string(), "registre");
  EXPECT_EQ(person->find("situations")->as_array().size(), 1u);
  EXPECT_EQ(person->find("professions")->as_array().size(), 1u);
  // The version in the address is the photo's file name without its extension, so another file
  // name gives another address.
  EXPECT_EQ(person->find("photo_url")->as_string(),
            base_url() + "/persons/" + id("tom") + "/photo?v=0123456789abcdef0123456789abcdef");
  // The body mentions no parents, and the adoptive link is still there: replacing a person's own
  // data leaves the links alone.
  EXPECT_EQ(entries(*answer, "parents"), (std::vector<std::string>{"Paul|père|adoptive"}));
}

TEST_F(PersonPage, UpdateRefusesWithTheFirstFrenchReasonAndChangesNothing) {
  struct Case {
    const char* name;
    std::string identifier;
    std::string body;
    int status;
    std::string detail;
  };
  // The first case has two faults, 30 February and blank names, and fixes which is reported: the
  // date. The last has a valid body, so its 404 can come only from the identifier.
  const std::vector<Case> cases = {
      {"bad birth before blank names", id("tom"),
       R"({"first_name":" ","last_name":" ","birth":{"date":{"year":1980,"month":2,"day":30}}})", 422,
       R"({"detail":"Jour hors limites : 30"})"},
      {"blank names", id("tom"), R"({"first_name":" ","last_name":"Morel"})", 422,
       R"({"detail":"Le nom et le prénom sont obligatoires."})"},
      {"living with a death", id("tom"),
       R"({"first_name":"Tom","last_name":"Morel","vital_status":"living","death":{"place":"Nantes"}})", 422,
       R"({"detail":"Une personne vivante ne peut pas avoir de décès renseigné."})"},
      {"death before birth", id("tom"),
       R"({"first_name":"Tom","last_name":"Morel","birth":{"date":{"year":1980}},"death":{"date":{"year":1970}}})",
       422, R"({"detail":"Le décès ne peut pas précéder la naissance."})"},
      {"unknown person", id("nobody"), R"({"first_name":"Tom","last_name":"Morel"})", 404,
       R"({"detail":"Élément introuvable."})"},
  };
  const models::Person before = repository().get_person(id("tom"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server().put(path("/persons/" + c.identifier), c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.detail);
  }
  // A single comparison after the loop covers all the cases, because a write by one of them would
  // still show here.
  EXPECT_EQ(repository().get_person(id("tom")), before);
}

TEST(PersonFromInput, BuildsAUserPersonUnderTheGivenIdentifier) {
  schemas::PersonCreation data;
  data.first_name = "Ana";
  data.last_name = "Lima";
  data.identifier = identifier(7);
  data.source = "   ";
  data.situations = {models::PersonSituation::ORPHAN, models::PersonSituation::ORPHAN};
  // The identifier passed as an argument wins over the one in the data, 9 over 7. A source of
  // blanks becomes no source at all. With nothing in the third argument the result has user
  // provenance, no kept lines and no photo.
  const models::Person person = persons::person_from_input(data, identifier(9), std::nullopt);
  EXPECT_EQ(person.identifier, identifier(9));
  EXPECT_FALSE(person.source.has_value());
  EXPECT_EQ(person.situations.size(), 1u);
  EXPECT_EQ(person.provenance, models::Provenance::USER);
  EXPECT_TRUE(person.gedcom_extra.empty());
  EXPECT_FALSE(person.photo_file_name.has_value());
  // A malformed identifier is refused by the conversion itself, without a route in front of it.
  EXPECT_THROW(persons::person_from_input(data, "xyz", std::nullopt), models::DomainError);
}

// ---- One database state per page ------------------------------------------------

TEST_F(PersonPage, ReadsOneDatabaseStateWhileTheAssistantDeletesAParent) {
  // The result is not used; the call matters for its place, before the outside connection commits
  // anything.
  repository().shared_graph();
  // A second connection to the same file plays the assistant, so its commits do not pass through
  // the repository.
  storage::sqlite::Connection assistant = storage::database::open_database(database_path());
  schemas::PersonDetail detail;
  {
    // The deletion runs from inside the building of the page, which is why the page is built by a
    // direct call here. The block ends the hook's life before the next page is read, and detail is
    // declared outside so that it survives.
    CommitAfterStateCheck hook(repository(), [&] {
      assistant.execute_script("DELETE FROM persons WHERE identifier = '" + id("marie") + "'");
    });
    detail = persons::build_person_detail(repository(), id("lea"), base_url());
    // Without this, the page could show Marie simply because the deletion had not happened yet.
    EXPECT_TRUE(hook.fired());
  }
  // The page shows the state before the deletion, whole.
  ASSERT_EQ(detail.parents.size(), 2u);
  EXPECT_EQ(detail.parents[1].person.identifier, id("marie"));
  EXPECT_EQ(detail.parents[1].label, "mère");
  ASSERT_EQ(detail.orphanhood.size(), 1u);
  // The next page sees the deletion.
  EXPECT_EQ(entries(page("lea"), "parents"), (std::vector<std::string>{"Paul|père|biological"}));
}

TEST_F(PersonPage, PagesReadWhileAnotherRequestDetachesAndAttachesAParentAreWhole) {
  const std::string lea = path("/persons/" + id("lea"));
  std::atomic<bool> done{false};
  // The lambda captures locals by reference, and destroying a thread that is still joinable
  // terminates the program. Every way out of the reading loop must therefore reach the join below.
  std::thread writer([&] {
    // The writer has its own client, so the two threads share only the server, the path and the
    // atomic flag.
    httplib::Client client("127.0.0.1", server().port());
    for (int round = 0; round < 20; ++round) {
      client.Delete((lea + "/parents/" + id("marie")).c_str());
      // Each round ends with Marie attached, so the final page must show both parents however the
      // reads and writes interleaved.
      client.Post((lea + "/parents").c_str(), R"({"parent_identifier":")" + id("marie") + "\"}",
                  "application/json");
    }
    done = true;
  });
  httplib::Client client("127.0.0.1", server().port());
  while (!done) {
    // No early return while the writer runs: a failure is noted and ends the loop.
    auto result = client.Get(lea.c_str());
    if (!result || result->status != 200) {
      ADD_FAILURE() << (result ? result->body : "no answer");
      break;
    }
    const auto answer = http::parse_json(result->body);
    const auto parents = entries(*answer, "parents");
    // One parent means Marie is detached, two that she is attached. Ruling out zero also keeps the
    // unsigned subtraction below from wrapping round. The losses must then be 0 or 1 respectively;
    // any other pairing mixes two states.
    if (parents.size() != 1 && parents.size() != 2) {
      ADD_FAILURE() << result->body;
      break;
    }
    // The loss of the mother comes with the mother, never without her.
    EXPECT_EQ(answer->find("orphanhood")->as_array().size(), parents.size() - 1);
  }
  writer.join();
  EXPECT_EQ(entries(page("lea"), "parents"), (std::vector<std::string>{"Paul|père|biological", "Marie|mère|biological"}));
}

// Pages read by several clients at once, while another request detaches and
// attaches Léa's mother and the assistant moves Léa's birth back and forth:
// every page is, byte for byte, the page built alone at one of the four
// states that the two make.
TEST_F(PersonPage, PagesReadTogetherWhileWritesAndOutsideCommitsComeAreEachThePageOfOneState) {
  // Used by this thread while the expected pages are built, then only by the outside thread until
  // that is joined.
  storage::sqlite::Connection assistant = storage::database::open_database(database_path());
  // Month and day are cleared too, so the birth is a bare year and setting the same year again
  // restores the same state.
  auto set_birth = [&](int year) {
    assistant.execute_script("UPDATE persons SET birth_year = " + std::to_string(year) +
                             ", birth_month = NULL, birth_day = NULL WHERE identifier = '" + id("lea") + "'");
  };
  auto detach = [&] { repository().remove_parent_link(id("marie"), id("lea")); };
  auto attach = [&] { link("marie", "lea"); };
  const std::vector<std::string> names = {"lea", "marie", "paul"};
  // Gives one body per name, in the order of names; the comparisons below rely on that shared
  // index.
  auto bodies = [&] {
    std::vector<std::string> result;
    for (const std::string& name : names) {
      auto answer = server().get(path("/persons/" + id(name)));
      result.push_back(answer ? answer->body : "");
    }
    return result;
  };
  // The pages of each state, built one at a time: a birth before her
  // parents' (an anomaly naming the mother when she is attached) or after.
  set_birth(1975);
  // In order: 1975 attached, 1975 detached, 1940 detached, 1940 attached. Each step changes one
  // thing, and the last call of set_birth returns to the first state, from which the threads
  // start.
  std::vector<std::vector<std::string>> expected;
  expected.push_back(bodies());
  detach();
  expected.push_back(bodies());
  set_birth(1940);
  expected.push_back(bodies());
  attach();
  expected.push_back(bodies());
  set_birth(1975);
  // Matching a known page proves something only if the states look different. Léa's page must have
  // 4 forms. Marie's has 3, because with Léa detached the year of her birth no longer shows there.
  for (std::size_t person = 0; person < names.size(); ++person) {
    std::set<std::string> distinct;
    for (const auto& state : expected) distinct.insert(state[person]);
    // Léa's page differs from state to state; Marie's whenever Léa is
    // attached.
    if (names[person] == "lea") EXPECT_EQ(distinct.size(), expected.size());
    if (names[person] == "marie") EXPECT_EQ(distinct.size(), expected.size() - 1);
  }

  // Counts the two writing threads still at work; each lowers it once, when its rounds are over.
  std::atomic<int> running{2};
  std::thread writer([&] {
    for (int round = 0; round < 40; ++round) {
      detach();
      attach();
    }
    --running;
  });
  std::thread outside([&] {
    for (int round = 0; round < 40; ++round) {
      set_birth(1940);
      set_birth(1975);
    }
    --running;
  });
  constexpr int READERS = 4;
  std::vector<std::thread> readers;
  // One slot per reader, all made before the threads start, so no two threads write the same
  // string and no lock is needed. They are read only after the joins.
  std::vector<std::string> faults(READERS);
  std::atomic<int> pages{0};
  for (int reader = 0; reader < READERS; ++reader) {
    // The reader's number is captured by value because the loop variable goes on changing while
    // the thread runs.
    readers.emplace_back([&, reader] {
      httplib::Client client("127.0.0.1", server().port());
      // Reading goes on while either writer is active, and for at least 20 turns even if both
      // finish early.
      for (std::size_t turn = 0; running > 0 || turn < 20; ++turn) {
        // Staggers the readers: 0 starts with Léa, 1 with Marie, 2 with Paul and 3 with Léa again,
        // so different pages are requested together.
        const std::size_t person = (turn + static_cast<std::size_t>(reader)) % names.size();
        auto result = client.Get(path("/persons/" + id(names[person])).c_str());
        if (!result || result->status != 200) {
          faults[reader] = result ? result->body : "no answer";
          return;
        }
        bool known = false;
        // Compared with the same person's page in each state, as exact bytes. A page with Léa's
        // birth from one state and her parents from another would equal none of them.
        for (const auto& state : expected) known = known || state[person] == result->body;
        if (!known) {
          faults[reader] = names[person] + ": " + result->body;
          return;
        }
        ++pages;
      }
    });
  }
  writer.join();
  outside.join();
  for (std::thread& reader : readers) reader.join();
  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  // Four readers with 20 turns each make at least 80 pages; a reader that stopped early can leave
  // the total short.
  EXPECT_GE(pages.load(), READERS * 20);
  // The writer ends by attaching and the outside thread by setting 1975, so whatever the
  // interleaving, the last state is the first of the expected ones.
  EXPECT_EQ(bodies(), expected.front());
}

}  // namespace
}  // namespace corvanthel::testing
