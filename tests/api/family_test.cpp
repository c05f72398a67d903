// The parent-link, union and kinship routes over real HTTP on a real
// profile: every refusal in its order with its exact text, changing nothing;
// the child's page as the answer of the link routes; kinship words.
#include "corvanthel/api/family.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanthel/storage/database.hpp"
#include "tests/api/family_application.hpp"

namespace corvanthel::testing {
namespace {

using models::Gender;
using models::ParentLinkKind;
using models::UnionKind;

// Bodies are compared byte for byte, so this one text is expected wherever a route answers 404,
// whichever person, link or union was not found.
const std::string NOT_FOUND = R"({"detail":"Élément introuvable."})";

// Pastes the text into the JSON as it stands, with no escaping: accents and apostrophes pass
// through, but a message holding a double quote or a backslash would have to be escaped by the
// caller.
std::string detail(std::string_view text) { return R"({"detail":")" + std::string(text) + "\"}"; }

// One row of a refusal table. Rows are written as plain brace lists, so the order of the fields is
// the order of the values in each test.
struct Refusal {
  // Shown by gtest when a row fails, to tell which row of the table it was.
  const char* name;
  // "POST" and "PUT" are matched by name in send(); anything else goes out as a DELETE.
  std::string method;
  std::string target;
  // Left empty in the DELETE rows, since send() passes no body on for them.
  std::string body;
  int status;
  std::string answer;
};

// Starts each test from the same stored family and adds the helpers that build targets and bodies
// and compare the stored tree. The people are known by short names, which id() turns into
// identifiers.
class FamilyRoutes : public FamilyApplication {
 protected:
  void SetUp() override {
    // gtest calls only this override, so the base set-up has to be called by hand, and before the
    // family is added.
    FamilyApplication::SetUp();
    add_three_generations();
  }

  httplib::Result send(const std::string& method, const std::string& target, const std::string& body) {
    if (method == "POST") return server().post(target, body);
    if (method == "PUT") return server().put(target, body);
    return server().del(target);
  }

  // Every link and union as stored, to show that a refusal changed nothing.
  std::string stored_tree() {
    // Biological and adoptive links are written as parent>child, care links as parent~child, so a
    // link that moved from one group to the other changes the text even though both people stay
    // the same.
    std::string text;
    const auto graph = repository().load_graph();
    for (const auto& [child, links] : graph.parent_links()) {
      for (const models::ParentLink& link : links) text += link.parent_identifier() + ">" + std::string(child) + ";";
    }
    for (const auto& [child, links] : graph.care_links()) {
      for (const models::ParentLink& link : links) text += link.parent_identifier() + "~" + std::string(child) + ";";
    }
    // The unions are listed under a partner, and that partner is written in front, so the text
    // also shows under whom the graph files each union.
    for (const auto& [partner, unions] : graph.unions()) {
      for (const models::Union& union_record : unions) {
        // Of the dates only the start year is written, with "-" for none. A changed place, end
        // date or provenance does not show here; a test that cares about those has to read the
        // union itself.
        text += std::string(partner) + "=" + union_record.identifier() + ":" +
                std::string(models::to_value(union_record.kind())) + ":" +
                union_record.first_partner_identifier() + ":" + union_record.second_partner_identifier() + ":" +
                (union_record.start().date() ? std::to_string(union_record.start().date()->year()) : "-") + ":" +
                (union_record.end_reason() ? std::string(models::to_value(*union_record.end_reason())) : "-") +
                ";";
      }
    }
    // The row count comes from the table and not from the graph, so an added union row shows even
    // if the graph did not list it.
    return text + std::to_string(repository().count_rows("unions"));
  }

  // Sends the rows in order against one and the same tree. Since nothing may change, a row never
  // depends on the one before it, and rows can be added or moved freely.
  void expect_refusals(const std::vector<Refusal>& refusals) {
    // Taken once, before the first row: if one refusal did write something, that row fails and so
    // do the rows after it, so the first failing trace is the one to look at.
    const std::string before = stored_tree();
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(refusal.name);
      auto result = send(refusal.method, refusal.target, refusal.body);
      // A request without a response has nothing to dereference below. The assertion leaves this
      // helper only: the remaining rows are skipped, but the calling test goes on.
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, refusal.status);
      EXPECT_EQ(result->body, refusal.answer);
      EXPECT_EQ(stored_tree(), before);
    }
  }

  std::string parents_of(std::string_view name) { return path("/persons/" + id(name) + "/parents"); }
  // Takes the child first and the parent second, the order of the route. Swapping them asks about
  // another link and not about the same one.
  std::string link_of(std::string_view child, std::string_view parent) {
    return path("/persons/" + id(child) + "/parents/" + id(parent));
  }
  // Without a kind the field is left out altogether, not sent as null, which lets the tests reach
  // the route's default, biological.
  static std::string parent_body(std::string_view parent, std::string_view kind = {}) {
    std::string body = R"({"parent_identifier":")" + id(parent) + "\"";
    if (!kind.empty()) body += R"(,"kind":")" + std::string(kind) + "\"";
    return body + "}";
  }
  // The extra text goes in raw just before the closing brace, so it must begin with a comma, as in
  // ,"kind":"marriage".
  static std::string union_body(std::string_view first, std::string_view second, std::string extra = {}) {
    return R"({"first_partner_identifier":")" + id(first) + R"(","second_partner_identifier":")" + id(second) +
           "\"" + extra + "}";
  }
};

// Several rows break more than one rule, and the answer tells which check came first. Léa already
// has two biological parents, for example, yet a second link to Paul is refused as a duplicate and
// not for the number of parents. The cycle row uses an adoptive link, which the limit of two does
// not touch: Henri is Léa's grandfather, so Léa as his parent would close the loop.
TEST_F(FamilyRoutes, AddParentRefusesInTheOrderOfItsChecks) {
  // Inès has no link to anyone, so neither the duplicate nor the cycle check can stop her; only
  // the limit on biological parents is left to refuse her.
  add("stranger", "Inès", "Blanc", Gender::FEMALE);
  expect_refusals({
      {"malformed child", "POST", path("/persons/abc/parents"), parent_body("lea"), 422,
       detail("Identifiant invalide : 'abc'")},
      {"own parent", "POST", parents_of("lea"), parent_body("lea"), 422,
       detail("Une personne ne peut pas être son propre parent.")},
      {"no such parent before no such child", "POST", path("/persons/" + id("ghost") + "/parents"),
       parent_body("nobody"), 404, NOT_FOUND},
      {"no such child", "POST", path("/persons/" + id("ghost") + "/parents"), parent_body("paul"), 404, NOT_FOUND},
      {"a second link of another kind", "POST", parents_of("lea"), parent_body("paul", "foster"), 422,
       detail("Un lien existe déjà entre ces deux personnes.")},
      {"a second care link", "POST", parents_of("nina"), parent_body("claire", "guardian"), 422,
       detail("Un lien existe déjà entre ces deux personnes.")},
      {"a cycle", "POST", parents_of("henri"), parent_body("lea", "adoptive"), 422,
       detail("Ce lien créerait un cycle : une personne serait son propre ancêtre.")},
      {"a third biological parent", "POST", parents_of("lea"), parent_body("stranger"), 422,
       detail("Une personne a au plus deux parents biologiques.")},
  });
  // The record refuses a malformed parent before any of these.
  auto malformed = server().post(parents_of("lea"), R"({"parent_identifier":"abc"})");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 422);
  // A body that fails its own validation is answered with a list of issues and not with a single
  // detail text, hence issue_lines() instead of detail().
  EXPECT_EQ(issue_lines(malformed->body),
            std::vector<std::string>{
                "string_pattern_mismatch body.parent_identifier String should match pattern '^[0-9a-f]{32}$'"});
}

// The answer is the whole page of the child, not the link alone, so the tests read the new parent
// from the page's list.
TEST_F(FamilyRoutes, AddParentAnswersTheChildsPageWithTheNewParent) {
  add("stranger", "Inès", "Blanc", Gender::FEMALE);
  // No kind is sent: the "biological" expected below is the default. The word "mère" then follows
  // from the kind and from Inès's gender.
  auto biological = server().post(parents_of("sami"), parent_body("stranger"));
  ASSERT_TRUE(biological);
  ASSERT_EQ(biological->status, 201) << biological->body;
  const auto page_after = http::parse_json(biological->body);
  EXPECT_EQ(page_after->find("person")->find("identifier")->as_string(), id("sami"));
  EXPECT_EQ(entries(*page_after, "parents"), (std::vector<std::string>{"Inès|mère|biological"}));
  EXPECT_EQ(page_after->find("parents")->as_array()[0].find("provenance")->as_string(), "user");
  // A care link beside two biological parents is accepted.
  auto foster = server().post(parents_of("lea"), parent_body("stranger", "foster"));
  ASSERT_TRUE(foster);
  ASSERT_EQ(foster->status, 201) << foster->body;
  // The full list is compared, so the two earlier parents must still be there, and the foster
  // mother comes after them.
  EXPECT_EQ(entries(*http::parse_json(foster->body), "parents"),
            (std::vector<std::string>{"Paul|père|biological", "Marie|mère|biological", "Inès|mère d'accueil|foster"}));
}

TEST_F(FamilyRoutes, UpdateParentRefusesInTheOrderOfItsChecks) {
  add("stranger", "Inès", "Blanc", Gender::FEMALE);
  // A care link does not count towards the two biological parents. Turning it into a biological
  // one would make Inès the third, which is what the last row tries.
  link("stranger", "lea", ParentLinkKind::FOSTER);
  // Henri is Hugo's grandfather, so this link runs against the descent. As a guardian it may
  // stand; the row that makes it adoptive would turn Hugo into his own ancestor and must be
  // refused.
  link("hugo", "henri", ParentLinkKind::GUARDIAN);
  const std::string biological = R"({"kind":"biological"})";
  // When both identifiers are malformed the parent is named, here 'abc' and not 'xyz'. Léa as her
  // own parent gets 422 although no such link is stored, so that check comes before the search for
  // the link. Henri and Léa both exist but are two generations apart, hence 404.
  expect_refusals({
      {"malformed parent before malformed child", "PUT", path("/persons/xyz/parents/abc"), biological, 422,
       detail("Identifiant invalide : 'abc'")},
      {"malformed child", "PUT", path("/persons/xyz/parents/" + id("paul")), biological, 422,
       detail("Identifiant invalide : 'xyz'")},
      {"own parent", "PUT", link_of("lea", "lea"), biological, 422,
       detail("Une personne ne peut pas être son propre parent.")},
      {"no link", "PUT", link_of("lea", "henri"), biological, 404, NOT_FOUND},
      {"a cycle", "PUT", link_of("henri", "hugo"), R"({"kind":"adoptive"})", 422,
       detail("Ce lien créerait un cycle : une personne serait son propre ancêtre.")},
      {"a third biological parent", "PUT", link_of("lea", "stranger"), biological, 422,
       detail("Une personne a au plus deux parents biologiques.")},
  });
  // Unlike the POST, the PUT has no default kind: an empty object is refused, and Paul's link is
  // not silently made biological.
  auto missing_kind = server().put(link_of("lea", "paul"), "{}");
  ASSERT_TRUE(missing_kind);
  EXPECT_EQ(issue_lines(missing_kind->body), std::vector<std::string>{"missing body.kind Field required"});
}

TEST_F(FamilyRoutes, UpdateParentChangesOnlyTheKindAndAcceptsTheSameKind) {
  // Tom's link to Paul is adoptive already. Sending the same kind again is a success with the
  // unchanged page, not a duplicate.
  auto same = server().put(link_of("tom", "paul"), R"({"kind":"adoptive"})");
  ASSERT_TRUE(same);
  ASSERT_EQ(same->status, 200) << same->body;
  EXPECT_EQ(entries(*http::parse_json(same->body), "parents"), (std::vector<std::string>{"Paul|père|adoptive"}));
  // Written straight into the store, with the key in the order parent:child. A PUT that rewrote
  // the whole link as the user's own would then show "user" below instead of "ai".
  repository().set_provenance("parent_link", id("paul") + ":" + id("tom"), models::Provenance::AI);
  auto changed = server().put(link_of("tom", "paul"), R"({"kind":"guardian"})");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->status, 200) << changed->body;
  const auto tom = http::parse_json(changed->body);
  EXPECT_EQ(entries(*tom, "parents"), (std::vector<std::string>{"Paul|tuteur|guardian"}));
  EXPECT_EQ(tom->find("parents")->as_array()[0].find("provenance")->as_string(), "ai");
  // Tom had siblings only through Paul. A guardian is a care link, which makes no siblings, so the
  // list empties with the change of kind.
  EXPECT_TRUE(entries(*tom, "siblings").empty());
}

TEST_F(FamilyRoutes, RemoveParentAnswersTheChildsPageAndThenNotFound) {
  // Takes away one link and leaves the other: Paul must still be on the page that comes back.
  auto removed = server().del(link_of("lea", "marie"));
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(entries(*http::parse_json(removed->body), "parents"), (std::vector<std::string>{"Paul|père|biological"}));
  // Removing the same link twice gives 404 the second time. Malformed identifiers also give 404
  // here, where the POST and PUT routes answer 422 and quote the identifier.
  expect_refusals({
      {"removed already", "DELETE", link_of("lea", "marie"), "", 404, NOT_FOUND},
      {"malformed identifiers", "DELETE", path("/persons/abc/parents/xyz"), "", 404, NOT_FOUND},
  });
}

TEST_F(FamilyRoutes, CreateUnionWithOnlyThePartnersGivesAnUnknownUserUnion) {
  auto first = server().post(path("/unions"), union_body("lea", "sami"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201) << first->body;
  const auto created = http::parse_json(first->body);
  const std::string identifier = created->find("identifier")->as_string();
  EXPECT_TRUE(http::is_hexadecimal_identifier(identifier));
  // Compares the whole text, so the order of the keys counts, and so do the nulls: an unset start
  // or end is an object with three null fields, not a null itself.
  EXPECT_EQ(first->body, R"({"first_partner_identifier":")" + id("lea") + R"(","second_partner_identifier":")" +
                             id("sami") +
                             R"(","kind":"unknown","start":{"date":null,"place":null,"source":null},)"
                             R"("end":{"date":null,"place":null,"source":null},"end_reason":null,"identifier":")" +
                             identifier + R"(","provenance":"user"})");
  // The same couple may have several unions. The second request makes a new one with its own
  // identifier and does not return or replace the first.
  auto second = server().post(path("/unions"), union_body("lea", "sami"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 201);
  EXPECT_NE(http::parse_json(second->body)->find("identifier")->as_string(), identifier);
  // The civil partnership was in the family from the start; the two new unions of unknown kind
  // follow it, and both read "compagne".
  EXPECT_EQ(entries(page("sami"), "unions"),
            (std::vector<std::string>{"Léa|partenaire de PACS", "Léa|compagne", "Léa|compagne"}));
}

TEST_F(FamilyRoutes, UnionRoutesRefuseInTheOrderOfTheirChecks) {
  // April has 30 days and February 1990 had 28, so both dates are impossible. The two days differ,
  // 31 and 30, so that the message tells whether the start or the end was checked.
  const std::string bad_start = R"(,"start":{"date":{"year":1990,"month":4,"day":31}})";
  const std::string bad_end = R"(,"end":{"date":{"year":1990,"month":2,"day":30}})";
  const std::string reversed = R"(,"start":{"date":{"year":1990}},"end":{"date":{"year":1980}})";
  const std::string union_path = path("/unions/" + id("u4"));
  // The bodies break several rules at once to pin the order: start date, end date, same partners,
  // reversed dates, then the partners' existence. The PUT looks up the union before all of these,
  // so u9 gives 404 although its body names Léa twice.
  expect_refusals({
      {"start date before same partners", "POST", path("/unions"), union_body("lea", "lea", bad_start + bad_end),
       422, detail("Jour hors limites : 31")},
      {"end date", "POST", path("/unions"), union_body("lea", "lea", bad_end), 422, detail("Jour hors limites : 30")},
      {"same partners before reversed dates", "POST", path("/unions"), union_body("lea", "lea", reversed), 422,
       detail("Une union relie deux personnes distinctes.")},
      {"reversed dates before unknown partners", "POST", path("/unions"), union_body("nobody", "ghost", reversed),
       422, detail("La fin de l'union ne peut pas précéder son début.")},
      {"no first partner", "POST", path("/unions"), union_body("nobody", "ghost"), 404, NOT_FOUND},
      {"no second partner", "POST", path("/unions"), union_body("lea", "ghost"), 404, NOT_FOUND},
      {"unknown union before its body", "PUT", path("/unions/" + id("u9")), union_body("lea", "lea"), 404,
       NOT_FOUND},
      {"replace: start date", "PUT", union_path, union_body("lea", "sami", bad_start), 422,
       detail("Jour hors limites : 31")},
      {"replace: same partners", "PUT", union_path, union_body("sami", "sami"), 422,
       detail("Une union relie deux personnes distinctes.")},
      {"replace: reversed dates", "PUT", union_path, union_body("lea", "sami", reversed), 422,
       detail("La fin de l'union ne peut pas précéder son début.")},
      {"replace: no second partner", "PUT", union_path, union_body("lea", "ghost"), 404, NOT_FOUND},
      {"delete: unknown union", "DELETE", path("/unions/" + id("u9")), "", 404, NOT_FOUND},
      {"delete: malformed identifier", "DELETE", path("/unions/abc"), "", 404, NOT_FOUND},
  });
}

TEST_F(FamilyRoutes, UpdateUnionAnswersTheRequestAndKeepsStoredProvenanceAndKeptLines) {
  // Stored directly, because the request below carries neither the provenance nor the extra GEDCOM
  // line. Both must survive a PUT that replaces the kind, the dates and the end reason.
  repository().add_union(models::Union(models::UnionFields{.first_partner_identifier = id("anne"),
                                                           .second_partner_identifier = id("sami"),
                                                           .identifier = id("u7"),
                                                           .kind = UnionKind::COHABITATION,
                                                           .provenance = models::Provenance::AI,
                                                           .gedcom_extra = {{"", "1 NOTE kept"}}}));
  auto result = server().put(path("/unions/" + id("u7")),
                             union_body("anne", "sami",
                                        R"(,"kind":"marriage","end_reason":"divorce",)"
                                        R"("start":{"date":{"year":2000},"place":"  Lyon "})"));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const auto answer = http::parse_json(result->body);
  // The answer reflects the request and says "user", while the stored union read below keeps its
  // own provenance, AI. The answer must not be taken for the stored record.
  EXPECT_EQ(answer->find("provenance")->as_string(), "user");
  // The spaces around the place are trimmed: "  Lyon " comes back as "Lyon".
  EXPECT_EQ(answer->find("start")->find("place")->as_string(), "Lyon");
  const models::Union stored = repository().get_union(id("u7"));
  EXPECT_EQ(stored.provenance(), models::Provenance::AI);
  EXPECT_EQ(stored.kind(), UnionKind::MARRIAGE);
  EXPECT_EQ(*stored.gedcom_extra().get(""), "1 NOTE kept");
  // The label rests on both new fields: marriage gives "époux", and the divorce as end reason
  // makes it "ex-époux".
  EXPECT_EQ(entries(page("anne"), "unions"), (std::vector<std::string>{"Sami|ex-époux"}));
  auto deleted = server().del(path("/unions/" + id("u7")));
  ASSERT_TRUE(deleted);
  // Deleting a union answers with no content, unlike removing a parent, which answers with the
  // child's page.
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty());
  EXPECT_TRUE(entries(page("anne"), "unions").empty());
}

TEST_F(FamilyRoutes, UnionDatesRecalculateAndReleaseABirthFromAnAge) {
  add("ana", "Ana", "Haddad", Gender::FEMALE);
  models::Person ana = repository().get_person(id("ana"));
  // The union has to be stored before the birth refers to it, since its start year is what the age
  // is counted from.
  repository().add_union(models::Union(models::UnionFields{.first_partner_identifier = id("ana"),
                                                           .second_partner_identifier = id("sami"),
                                                           .identifier = id("u8"),
                                                           .kind = UnionKind::MARRIAGE,
                                                           .start = models::LifeEvent(year(2000))}));
  // Ana is 25 at the start of union u8. The reference is text, the word "union:" and then the
  // identifier, and it changes only this local copy until update_person() stores it.
  ana.birth_from_age = models::BirthFromAge(25, "union:" + id("u8"));
  repository().update_person(ana);
  // No birth date was given: storing the person worked it out as 2000 - 25 = 1975.
  EXPECT_EQ(repository().get_person(id("ana")).birth.date()->year(), 1975);
  auto moved = server().put(path("/unions/" + id("u8")),
                            union_body("ana", "sami", R"(,"kind":"marriage","start":{"date":{"year":2004}})"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->status, 200) << moved->body;
  // The PUT touched only the union, yet the birth follows it: 2004 - 25 = 1979.
  EXPECT_EQ(repository().get_person(id("ana")).birth.date()->year(), 1979);
  auto deleted = server().del(path("/unions/" + id("u8")));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  const models::Person released = repository().get_person(id("ana"));
  // With the union gone there is nothing left to count from. The last computed year stays as an
  // ordinary birth date and only the reference to the age is dropped, so the person does not lose
  // the date.
  EXPECT_EQ(released.birth.date()->year(), 1979);
  EXPECT_FALSE(released.birth_from_age.has_value());
}

// ---- Kinship ---------------------------------------------------------------------

class KinshipRoute : public FamilyRoutes {
 protected:
  // The extra text is appended raw to the query, so it must begin with an ampersand.
  std::string kinship(std::string_view first, std::string_view second, std::string_view extra = {}) {
    return path("/kinship?first=" + id(first) + "&second=" + id(second) + std::string(extra));
  }
  // "category|label" for each relationship.
  std::vector<std::string> named(const http::JsonValue& answer) {
    // Keeps the order of the answer, so comparing the lines also checks how the relationships are
    // sorted.
    std::vector<std::string> lines;
    for (const http::JsonValue& relationship : answer.find("relationships")->as_array()) {
      lines.push_back(relationship.find("category")->as_string() + "|" + relationship.find("label")->as_string());
    }
    return lines;
  }
};

// Each word says what the second person is to the first. Léa to Hugo gives "demi-frère" and Hugo
// to Léa "demi-sœur": the same tie, worded by the gender of the second person.
TEST_F(KinshipRoute, NamesBloodPartnershipAndMarriageAcrossTheThreeGenerations) {
  struct Case {
    const char* first;
    const char* second;
    std::vector<std::string> relationships;
  };
  // Nina and Claire are linked, as the refused second link above shows, but by care only, and that
  // gives no kinship word: the list is empty and not an error.
  const std::vector<Case> cases = {
      {"hugo", "henri", {"consanguinity|grand-père"}},
      {"lea", "hugo", {"consanguinity|demi-frère"}},
      {"hugo", "lea", {"consanguinity|demi-sœur"}},
      // Tom's other parent is unknown: no "demi-" can be asserted.
      {"lea", "tom", {"consanguinity|frère"}},
      {"lea", "anne", {"consanguinity|tante"}},
      {"lea", "sami", {"partnership|partenaire de PACS"}},
      {"paul", "marie", {"partnership|ex-épouse"}},
      {"paul", "claire", {"partnership|épouse"}},
      {"lea", "paul", {"consanguinity|père"}},
      {"nina", "claire", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " -> " + c.second);
    EXPECT_EQ(named(get_json(kinship(c.first, c.second))), c.relationships);
  }
}

TEST_F(KinshipRoute, CarriesTheCommonAncestorsOrThePersonGoneThrough) {
  models::Person henri = repository().get_person(id("henri"));
  // The photo address carries the file name without its extension as the value of v, so ab12.png
  // must appear below as v=ab12.
  henri.photo_file_name = "ab12.png";
  repository().update_person(henri);
  const http::JsonValue aunt = get_json(kinship("lea", "anne"));
  const http::JsonValue& blood = aunt.find("relationships")->as_array()[0];
  std::vector<std::string> ancestors;
  for (const http::JsonValue& ancestor : blood.find("common_ancestors")->as_array()) {
    ancestors.push_back(ancestor.find("identifier")->as_string());
  }
  EXPECT_EQ(ancestors, ids({"henri", "louise"}));
  EXPECT_EQ(blood.find("common_ancestors")->as_array()[0].find("photo_url")->as_string(),
            base_url() + "/persons/" + id("henri") + "/photo?v=ab12");
  // Louise has no photo: the field is there and null, not left out.
  EXPECT_TRUE(blood.find("common_ancestors")->as_array()[1].find("photo_url")->is_null());
  // A blood relation names its common ancestors and goes through nobody; the in-law relation
  // further down is the one that fills this field.
  EXPECT_TRUE(blood.find("through")->is_null());
  EXPECT_EQ(aunt.find("first")->find("identifier")->as_string(), id("lea"));
  EXPECT_EQ(aunt.find("second")->find("identifier")->as_string(), id("anne"));

  // Sami and Paul have no blood tie. Paul is the father of Sami's partner, so the relation is one
  // of affinity and Léa is the person gone through.
  const http::JsonValue in_law = get_json(kinship("sami", "paul"));
  const auto& relationships = in_law.find("relationships")->as_array();
  ASSERT_FALSE(relationships.empty());
  EXPECT_EQ(relationships[0].find("category")->as_string(), "affinity");
  EXPECT_EQ(relationships[0].find("through")->find("identifier")->as_string(), id("lea"));
}

TEST_F(KinshipRoute, AnswersTheFirstTwentyRelationships) {
  // Sami and Léa united 24 times more: a blood relation of none, 25 unions.
  for (int number = 0; number < 24; ++number) {
    // Even numbers are marriages and odd ones cohabitations, so neighbouring unions have different
    // labels and a wrong order would show.
    unite(numbered("v", number), "lea", "sami", number % 2 == 0 ? UnionKind::MARRIAGE : UnionKind::COHABITATION);
  }
  const std::vector<std::string> relationships = named(get_json(kinship("sami", "lea")));
  // There are 1 + 24 = 25 unions, and the answer stops at 20 without an error.
  ASSERT_EQ(relationships.size(), 20u);
  // The cut keeps the front of the list: first the civil partnership from the family, then number
  // 0, a marriage, then number 1, a cohabitation.
  EXPECT_EQ(relationships[0], "partnership|partenaire de PACS");
  EXPECT_EQ(relationships[1], "partnership|épouse");
  EXPECT_EQ(relationships[2], "partnership|compagne");
}

TEST_F(KinshipRoute, CountsAdoptionOnlyWhenAsked) {
  EXPECT_EQ(named(get_json(kinship("tom", "paul"))), (std::vector<std::string>{"consanguinity|père"}));
  // Adoption counts unless it is switched off. Tom's only tie to Paul is the adoptive link, so
  // without it nothing is left.
  EXPECT_TRUE(named(get_json(kinship("tom", "paul", "&include_adoptive=false"))).empty());
  // A value that is neither true nor false is refused and does not fall back to the default.
  auto maybe = server().get(kinship("tom", "paul", "&include_adoptive=maybe"));
  ASSERT_TRUE(maybe);
  EXPECT_EQ(maybe->status, 422);
  auto missing = server().get(path("/kinship?first=" + id("tom")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(issue_lines(missing->body), std::vector<std::string>{"missing query.second Field required"});
}

TEST_F(KinshipRoute, AnswersTheSamePersonWithNothingAndUnknownPersonsWithNotFound) {
  // Asking about one person twice is a valid question with an empty list, and both people are
  // still filled in.
  const http::JsonValue same = get_json(kinship("lea", "lea"));
  EXPECT_TRUE(same.find("relationships")->as_array().empty());
  EXPECT_EQ(same.find("second")->find("identifier")->as_string(), id("lea"));
  // An unknown person given twice is still 404, so existence is checked before the case of the
  // same person. Empty and malformed identifiers are treated as unknown too, not as 422.
  for (const std::string& target : {kinship("lea", "nobody"), kinship("nobody", "nobody"), kinship("nobody", "lea"),
                                    path("/kinship?first=&second=abc")}) {
    SCOPED_TRACE(target);
    auto result = server().get(target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body, NOT_FOUND);
  }
}

TEST_F(KinshipRoute, ReadsOneDatabaseStateWhileTheAssistantDeletesAnAncestor) {
  // Loads the graph before the delete, so the call below starts with a graph already read by this
  // repository.
  repository().shared_graph();
  // A second connection to the same file stands for the assistant: its delete is committed outside
  // the repository's own connection.
  storage::sqlite::Connection assistant = storage::database::open_database(database_path());
  api::schemas::KinshipResponse answer;
  {
    // Runs the delete in the middle of build_kinship(). The inner block ends the hook's life
    // before the later request, which must read without it.
    CommitAfterStateCheck hook(repository(), [&] {
      assistant.execute_script("DELETE FROM persons WHERE identifier = '" + id("henri") + "'");
    });
    answer = api::family::build_kinship(repository(), id("lea"), id("anne"), true, base_url());
    // Without this check, finding both ancestors below could simply mean that the delete had not
    // run yet.
    EXPECT_TRUE(hook.fired());
  }
  ASSERT_EQ(answer.relationships.size(), 1u);
  // Henri's row is already gone, but the answer must still hold both grandparents: a mix of old
  // links and new persons would lose one or fail.
  ASSERT_EQ(answer.relationships[0].common_ancestors.size(), 2u);
  EXPECT_EQ(answer.relationships[0].common_ancestors[0].identifier, id("henri"));
  // The next request must see the delete and not the graph loaded earlier: Anne is still an aunt,
  // now through one common ancestor.
  const http::JsonValue after = get_json(kinship("lea", "anne"));
  EXPECT_EQ(after.find("relationships")->as_array()[0].find("common_ancestors")->as_array().size(), 1u);
}

}  // namespace
}  // namespace corvanthel::testing
