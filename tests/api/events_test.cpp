// The event routes over real HTTP on a real profile: creation, replacement and
// deletion, their refusals in order, and births calculated from an age at an
// event.
#include "corvanthel/api/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/family_application.hpp"

namespace corvanthel::testing {
namespace {

// Sends creations, replacements and deletions to the event routes over loopback HTTP, then reads
// the same profile's repository to compare what was stored with what was answered. Each test
// starts with one stored person, jean. Events are made through the POST route, whose answer gives
// the identifier the later URLs need, or directly in the repository when the stored provenance
// must differ from the one the route gives. Refusals are compared as whole bodies, which fixes
// both the order of the checks and the French texts. The last test follows a birth calculated from
// an event through a change and then the deletion of that event.
const std::string NOT_FOUND = R"({"detail":"Élément introuvable."})";

class EventRoutes : public FamilyApplication {
 protected:
  void SetUp() override {
    FamilyApplication::SetUp();
    add("jean", "Jean", "Morel", Gender::MALE);
  }
  // id() gives a well-formed identifier even for a name never added, so events_of("nobody")
  // reaches the lookup of the person and fails there, not on its form.
  std::string events_of(std::string_view name) { return path("/persons/" + id(name) + "/events"); }
  std::string event(const std::string& identifier) { return path("/events/" + identifier); }

  // Returns the identifier of the event made for jean. A failed connection gives an empty string,
  // as a helper that returns a value cannot use ASSERT_TRUE. A status other than 201 is recorded
  // but its body is still parsed, so callers must send a body the route accepts.
  std::string create(const std::string& body) {
    auto result = server().post(events_of("jean"), body);
    EXPECT_TRUE(result);
    if (!result) return {};
    EXPECT_EQ(result->status, 201) << result->body;
    return http::parse_json(result->body)->find("identifier")->as_string();
  }
};

TEST_F(EventRoutes, AnEmptyBodyAddsAnOtherEventWithNothingElse) {
  auto result = server().post(events_of("jean"), "{}");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 201) << result->body;
  const std::string identifier = http::parse_json(result->body)->find("identifier")->as_string();
  EXPECT_TRUE(http::is_hexadecimal_identifier(identifier));
  // The whole text is compared, so the order of the keys and the explicit nulls count. The
  // identifier is spliced in because it is new on each run.
  EXPECT_EQ(result->body, R"({"kind":"other","title":null,"date":null,"end_date":null,"place":null,)"
                          R"("description":null,"source":null,"identifier":")" +
                              identifier + R"(","person_identifier":")" + id("jean") + R"(","provenance":"user"})");
  // The same body sent twice makes two events: nothing is merged, and the repository then holds 2.
  EXPECT_NE(create("{}"), identifier);
  EXPECT_EQ(repository().list_events(id("jean")).size(), 2u);
}

TEST_F(EventRoutes, CreationRefusesTheEventBeforeLookingForThePerson) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The first row is wrong twice, a period without a start and a person nobody stored: 422 rather
  // than 404 shows that the body is judged first. The last row sends a valid body to the same
  // person and gets the 404.
  const std::vector<Case> cases = {
      {"period without start for nobody", events_of("nobody"), R"({"end_date":{"year":1900}})", 422,
       R"({"detail":"Une période doit avoir une date de début."})"},
      {"malformed person", path("/persons/abc/events"), "{}", 422, R"({"detail":"Identifiant invalide : 'abc'"})"},
      {"end before start", events_of("jean"), R"({"date":{"year":1900},"end_date":{"year":1899}})", 422,
       R"({"detail":"La fin de l'événement ne peut pas précéder son début."})"},
      {"impossible date", events_of("jean"), R"({"date":{"year":1900,"month":4,"day":31}})", 422,
       R"({"detail":"Jour hors limites : 31"})"},
      {"no such person", events_of("nobody"), R"({"title":"Baptême"})", 404, NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server().post(c.target, c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.answer);
  }
  EXPECT_EQ(repository().count_rows("events"), 0);
}

TEST_F(EventRoutes, UpdateKeepsThePersonAndTheStoredProvenanceAndAnswersTheRequest) {
  add("autre", "Autre", "Morel");
  // Stored without the route, to give the row a provenance and a GEDCOM remainder that the PUT
  // below does not send.
  repository().add_event(models::PersonEvent(models::PersonEventFields{.person_identifier = id("jean"),
                                                                       .kind = models::EventKind::BAPTISM,
                                                                       .identifier = id("e1"),
                                                                       .provenance = models::Provenance::AI,
                                                                       .gedcom_extra = "2 PLAC Lyon"}));
  // The padded title must come back trimmed, and the source made of blanks must become null.
  auto result = server().put(event(id("e1")), R"({"kind":"burial","title":" Obsèques ","date":{"year":1950},)"
                                               R"("source":"  "})");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const auto answer = http::parse_json(result->body);
  EXPECT_EQ(answer->find("person_identifier")->as_string(), id("jean"));
  // The answer says "user" while the row read below still says AI, so a client cannot learn the
  // stored provenance from this answer.
  EXPECT_EQ(answer->find("provenance")->as_string(), "user");
  EXPECT_EQ(answer->find("title")->as_string(), "Obsèques");
  EXPECT_TRUE(answer->find("source")->is_null());
  const models::PersonEvent stored = repository().get_event(id("e1"));
  EXPECT_EQ(stored.kind(), models::EventKind::BURIAL);
  EXPECT_EQ(stored.provenance(), models::Provenance::AI);
  EXPECT_EQ(stored.gedcom_extra(), "2 PLAC Lyon");
  EXPECT_EQ(stored.person_identifier(), id("jean"));
}

TEST_F(EventRoutes, UpdateAndDeleteOfAnUnknownEventAnswerNotFoundAndChangeNothing) {
  const std::string known = create(R"({"title":"Baptême"})");
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // Here the event is looked for before its body is judged, the reverse of creation: the first row
  // has a bad period and still gets 404. A malformed event identifier is also 404, where a
  // malformed person is 422.
  const std::vector<Case> cases = {
      {"unknown before its body", "PUT", event(id("nothing")), R"({"end_date":{"year":1900}})", 404, NOT_FOUND},
      {"malformed identifier", "PUT", event("abc"), "{}", 404, NOT_FOUND},
      {"the body refused", "PUT", event(known), R"({"end_date":{"year":1900}})", 422,
       R"({"detail":"Une période doit avoir une date de début."})"},
      {"delete unknown", "DELETE", event(id("nothing")), "", 404, NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.method == "PUT" ? server().put(c.target, c.body) : server().del(c.target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.answer);
  }
  const auto events = repository().list_events(id("jean"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title(), "Baptême");
  auto deleted = server().del(event(known));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty());
  EXPECT_TRUE(repository().list_events(id("jean")).empty());
}

TEST_F(EventRoutes, ABirthFromAnAgeFollowsTheEventAndKeepsItsDateWhenTheEventGoes) {
  const std::string census = create(R"({"kind":"census","date":{"year":1900}})");
  models::Person jean = repository().get_person(id("jean"));
  // The reference is the text "event:" followed by the identifier. Age 30 at a census of 1900
  // gives a birth in 1870, worked out when the person is saved.
  jean.birth_from_age = models::BirthFromAge(30, "event:" + census);
  repository().update_person(jean);
  EXPECT_EQ(repository().get_person(id("jean")).birth.date()->year(), 1870);
  // Only the event is written, yet the birth must follow: 1906 - 30 = 1876.
  auto moved = server().put(event(census), R"({"kind":"census","date":{"year":1906}})");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->status, 200) << moved->body;
  EXPECT_EQ(repository().get_person(id("jean")).birth.date()->year(), 1876);
  auto deleted = server().del(event(census));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  const models::Person released = repository().get_person(id("jean"));
  // The last calculated year stays as an ordinary date, and the link to the age is dropped since
  // its event no longer exists.
  EXPECT_EQ(released.birth.date()->year(), 1876);
  EXPECT_FALSE(released.birth_from_age.has_value());
}

}  // namespace
}  // namespace corvanthel::testing
