// The review of assistant-entered pieces over real HTTP, on a real profile
// database in a temporary directory, with a second SQLite connection that
// writes the pieces "ai" as the outside assistant does.
#include "corvanthel/api/review.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "tests/api/profile_routes_fixture.hpp"

namespace review = corvanthel::api::review;
using corvanthel::http::JsonValue;

namespace {

// Pads the number with leading zeros to 32 characters, so id(101) is 29 zeros followed by "101".
// Decimal digits satisfy the lower-case hexadecimal pattern of the routes, and the fixed length
// makes text order equal numeric order, which the tie-breaks expected below rely on.
std::string id(int number) {
  std::string text = std::to_string(number);
  return std::string(32 - text.size(), '0') + text;
}

// The assistant_ helpers write and read rows with SQL on the assistant's connection, while confirm
// goes through the served route, so the tests can compare what the server answers with what the
// database holds. Arguments are joined into the SQL as they are and must not contain a single
// quote.
class ReviewRoutes : public corvanthel::testing::ProfileRoutesFixture {
 protected:
  void SetUp() override { serve({[](const auto& state) { return review::router(state); }}); }

  // The assistant's own rows.
  void assistant_person(int number, const std::string& provenance = "ai") {
    // The number goes into the first name too, so that a test can recognise the person by display
    // name, "Prénom1 Nom" for number 1. Pass "user" for a person who is needed as a partner,
    // parent or owner but must not count as a piece.
    assistant_runs("INSERT INTO persons (identifier, first_name, last_name, provenance) VALUES ('" + id(number) +
                   "', 'Prénom" + std::to_string(number) + "', 'Nom', '" + provenance + "')");
  }
  void assistant_event(int number, int person, const std::string& provenance = "ai") {
    assistant_runs("INSERT INTO events (identifier, person_identifier, kind, provenance) VALUES ('" + id(number) +
                   "', '" + id(person) + "', 'census', '" + provenance + "')");
  }
  void assistant_union(int number, int first, int second) {
    assistant_runs(
        "INSERT INTO unions (identifier, first_partner_identifier, second_partner_identifier, provenance) "
        "VALUES ('" + id(number) + "', '" + id(first) + "', '" + id(second) + "', 'ai')");
  }
  void assistant_link(int parent, int child) {
    // A link is named by its two ends: the routes take it as "parent:child", in that order, where
    // the other kinds take one identifier.
    assistant_runs("INSERT INTO parent_links (parent_identifier, child_identifier, kind, provenance) VALUES ('" +
                   id(parent) + "', '" + id(child) + "', 'biological', 'ai')");
  }
  void assistant_document(int number, int person) {
    assistant_runs(
        "INSERT INTO documents (identifier, person_identifier, title, file_name, media_type, provenance) "
        "VALUES ('" + id(number) + "', '" + id(person) + "', 'Acte', 'a.pdf', 'application/pdf', 'ai')");
  }
  std::string provenance_of(const std::string& table, const std::string& where) {
    // A query that yields no value becomes "(none)", so the comparison fails with readable text
    // instead of reading an empty optional. The condition should select a single row.
    return assistant_text("SELECT provenance FROM " + table + " WHERE " + where).value_or("(none)");
  }
  std::string person_provenance(int number) { return provenance_of("persons", "identifier = '" + id(number) + "'"); }

  // (identifier, pieces) of each listed person, and the total.
  static std::vector<std::pair<std::string, std::int64_t>> listed(const JsonValue& answer) {
    // Keeps the order of the answer, so comparing the result with a vector checks the ranking as
    // well as the counts.
    std::vector<std::pair<std::string, std::int64_t>> result;
    for (const JsonValue& entry : answer.find("persons")->as_array()) {
      result.emplace_back(entry.find("person")->find("identifier")->as_string(),
                          entry.find("pieces")->as_integer());
    }
    return result;
  }
  static std::string item(const std::string& kind, const std::string& identifier) {
    // The raw literals end at the first )" and so leave a quote open for the value: the first one
    // gives {"kind":" and nothing more. Nothing is escaped or checked, which lets a test send an
    // identifier such as "x".
    return R"({"kind":")" + kind + R"(","identifier":")" + identifier + R"("})";
  }
  httplib::Result confirm(const std::vector<std::string>& items) {
    std::string body = R"({"items":[)";
    // The comma goes before each item except the first; an empty vector would give {"items":[]}.
    for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
    return post("/review", body + "]}");
  }
};

TEST_F(ReviewRoutes, ATreeWithoutAssistantPiecesHasNothingToReview) {
  assistant_person(1, "user");
  EXPECT_EQ(get("/review")->body, R"({"pieces":0,"persons":[]})");
  // A piece entered by a person exists, so naming it is accepted with 200 rather than 404, but its
  // provenance stays "user".
  auto answer = confirm({item("person", id(1))});
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"pieces":0,"persons":[]})");
  EXPECT_EQ(person_provenance(1), "user");
}

TEST_F(ReviewRoutes, CountsEachPieceForOnePersonMostPiecesFirstThenTheSmallerIdentifier) {
  assistant_person(1);  // its own row and two events: 3
  assistant_event(101, 1);
  assistant_event(102, 1);
  assistant_person(2, "user");
  assistant_person(3, "user");
  assistant_union(201, 2, 3);  // the first partner only
  assistant_person(4, "user");
  assistant_link(3, 4);  // the child only
  assistant_person(5, "user");
  assistant_document(301, 5);
  // Already confirmed, so it adds nothing: person 5 is listed with 1, for the document.
  assistant_event(103, 5, "ai_reviewed");

  auto answer = get("/review");
  ASSERT_EQ(answer->status, 200);
  const JsonValue pending = json_of(answer);
  // 3 for person 1, then one each for the union, the link and the document. Person 3 is the second
  // partner and the parent, and is therefore missing from the list.
  EXPECT_EQ(pending.find("pieces")->as_integer(), 6);
  EXPECT_EQ(listed(pending), (std::vector<std::pair<std::string, std::int64_t>>{
                                 {id(1), 3}, {id(2), 1}, {id(4), 1}, {id(5), 1}}));
  // The person as every view shows it, with the profile's addresses.
  const JsonValue& first = *pending.find("persons")->as_array()[0].find("person");
  EXPECT_EQ(first.find("display_name")->as_string(), "Prénom1 Nom");
  EXPECT_EQ(first.find("provenance")->as_string(), "ai");
  EXPECT_TRUE(first.find("photo_url")->is_null());
}

TEST_F(ReviewRoutes, WhatTheAssistantWritesShowsAtTheNextRequest) {
  assistant_person(1);
  EXPECT_EQ(listed(json_of(get("/review"))), (std::vector<std::pair<std::string, std::int64_t>>{{id(1), 1}}));
  // Written after the server has already answered once: a list kept from the first request would
  // still show 1 piece for person 1.
  assistant_event(101, 1);
  assistant_person(2);
  EXPECT_EQ(listed(json_of(get("/review"))),
            (std::vector<std::pair<std::string, std::int64_t>>{{id(1), 2}, {id(2), 1}}));
  // Event 101 has to stop counting together with its person, otherwise the last expectation could
  // not find 0 pieces.
  assistant_runs("DELETE FROM persons WHERE identifier = '" + id(1) + "'");
  EXPECT_EQ(get("/review")->body, post("/review", R"({"items":[)" + item("person", id(2)) + "]}")->body);
  EXPECT_EQ(get("/review")->body, R"({"pieces":0,"persons":[]})");
}

TEST_F(ReviewRoutes, ListsFiftyPersonsAndCountsThePiecesOfAllOfThem) {
  for (int number = 1; number <= 51; ++number) assistant_person(number);
  // On equal counts person 51 would come last and fall outside the fifty. The second piece lifts
  // it to the top, which shows that the ranking is done before the list is cut.
  assistant_event(1001, 51);
  const JsonValue pending = json_of(get("/review"));
  // 51 persons and one event. Person 50, with one piece, is the one left out of the list but still
  // counted here.
  EXPECT_EQ(pending.find("pieces")->as_integer(), 52);
  const auto persons = listed(pending);
  ASSERT_EQ(persons.size(), 50U);
  EXPECT_EQ(persons[0], (std::pair<std::string, std::int64_t>{id(51), 2}));
  EXPECT_EQ(persons[1].first, id(1));
  EXPECT_EQ(persons[49].first, id(49));
}

TEST_F(ReviewRoutes, ConfirmsAssistantPiecesOnlyAndAnswersTheListAfterTheMarks) {
  assistant_person(1);
  assistant_event(101, 1);
  assistant_person(2, "user");
  // Person 3 gathers four pieces: its own row, the link as child, the union as first partner and
  // the document. The request names all but the row itself, so exactly 1 must remain.
  assistant_person(3);
  assistant_link(2, 3);
  assistant_union(201, 3, 2);
  assistant_document(301, 3);
  assistant_event(102, 2, "ai_reviewed");

  // Everything of person 1, a piece entered by a person, one confirmed
  // before, and person 3's pieces, its link named twice.
  auto answer = confirm({item("person", id(1)), item("event", id(101)), item("person", id(2)),
                         item("event", id(102)), item("parent_link", id(2) + ":" + id(3)),
                         item("parent_link", id(2) + ":" + id(3)), item("union", id(201)),
                         item("document", id(301))});
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, get("/review")->body);
  EXPECT_EQ(listed(json_of(answer)), (std::vector<std::pair<std::string, std::int64_t>>{{id(3), 1}}));
  EXPECT_EQ(person_provenance(1), "ai_reviewed");
  EXPECT_EQ(provenance_of("events", "identifier = '" + id(101) + "'"), "ai_reviewed");
  // Confirming must not turn "user" into "ai_reviewed": that would record a person's own entry as
  // the assistant's.
  EXPECT_EQ(person_provenance(2), "user");
  EXPECT_EQ(provenance_of("events", "identifier = '" + id(102) + "'"), "ai_reviewed");
  EXPECT_EQ(provenance_of("parent_links", "child_identifier = '" + id(3) + "'"), "ai_reviewed");
  EXPECT_EQ(provenance_of("unions", "identifier = '" + id(201) + "'"), "ai_reviewed");
  EXPECT_EQ(provenance_of("documents", "identifier = '" + id(301) + "'"), "ai_reviewed");
  EXPECT_EQ(person_provenance(3), "ai");
}

TEST_F(ReviewRoutes, APieceThatDoesNotExistStopsTheRequestWithTheMarksBeforeItWritten) {
  assistant_person(1);
  assistant_person(2);
  assistant_person(3);
  assistant_link(1, 2);
  struct Case {
    const char* name;
    std::string missing;
  };
  // Each identifier here is well formed, so the answer is 404 and not 422. Person 1 and the link
  // from 1 to 2 do exist: the cases show that the kind selects where to look, and that a link is
  // found by both ends in the right order.
  const std::vector<Case> cases = {
      {"no such person", item("person", id(9))},
      {"a parent link by the parent alone", item("parent_link", id(1))},
      {"a parent link the other way round", item("parent_link", id(2) + ":" + id(1))},
      {"a person in the two-identifier form", item("person", id(1) + ":" + id(2))},
      {"no such union", item("union", id(1))},
      {"no such event", item("event", id(1))},
      {"no such document", item("document", id(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left person 1 confirmed. Without this reset the check for "ai_reviewed"
    // would pass even if the request had marked nothing.
    assistant_runs("UPDATE persons SET provenance = 'ai'");
    // The missing piece stands between two existing ones: the mark before it is kept, not rolled
    // back, and the one after it is never reached.
    auto answer = confirm({item("person", id(1)), c.missing, item("person", id(3))});
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, R"({"detail":"Élément introuvable."})");
    EXPECT_EQ(person_provenance(1), "ai_reviewed");
    EXPECT_EQ(person_provenance(3), "ai");
  }
  // Neither the parent alone nor the reversed pair may have marked the real link.
  EXPECT_EQ(provenance_of("parent_links", "child_identifier = '" + id(2) + "'"), "ai");
}

TEST_F(ReviewRoutes, RefusesMalformedRequestsWithTheFieldListAndWritesNothing) {
  assistant_person(1);
  std::string many = R"({"items":[)";
  // One item more than the limit of 500. They are all the same valid item, so the length is the
  // only thing to refuse.
  for (int i = 0; i < 501; ++i) many += (i ? "," : "") + item("person", id(1));
  many += "]}";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> issues;
  };
  const std::vector<Case> cases = {
      {"no body", "", {"missing body Field required"}},
      {"no items", R"({"pieces":[]})", {"missing body.items Field required"}},
      {"no item", R"({"items":[]})", {"too_short body.items List should have at least 1 item after validation, not 0"}},
      {"501 items", many, {"too_long body.items List should have at most 500 items after validation, not 501"}},
      {"an item without kind", R"({"items":[{"identifier":")" + id(1) + R"("}]})",
       {"missing body.items.0.kind Field required"}},
      {"an item without identifier", R"({"items":[{"kind":"person"}]})",
       {"missing body.items.0.identifier Field required"}},
      {"another kind", R"({"items":[)" + item("photo", id(1)) + "]}",
       {"literal_error body.items.0.kind Input should be 'person', 'parent_link', 'union', 'event' or 'document'"}},
      {"capital letters", R"({"items":[)" + item("person", std::string(32, 'A')) + "]}",
       {"string_pattern_mismatch body.items.0.identifier String should match pattern "
        "'^[0-9a-f]{32}(:[0-9a-f]{32})?$'"}},
      {"a third part", R"({"items":[)" + item("parent_link", id(1) + ":" + id(2) + ":" + id(3)) + "]}",
       {"string_pattern_mismatch body.items.0.identifier String should match pattern "
        "'^[0-9a-f]{32}(:[0-9a-f]{32})?$'"}},
      {"a good item before a bad one", R"({"items":[)" + item("person", id(1)) + "," + item("person", "x") + "]}",
       {"string_pattern_mismatch body.items.1.identifier String should match pattern "
        "'^[0-9a-f]{32}(:[0-9a-f]{32})?$'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posted directly, since confirm could not produce a body that is empty or has no "items".
    auto answer = post("/review", c.body);
    ASSERT_EQ(answer->status, 422);
    EXPECT_EQ(corvanthel::testing::issue_lines(answer->body), c.issues);
  }
  // The last case holds a valid item for person 1 before the bad one. It stays "ai" because the
  // whole body is validated before any mark is written, unlike a missing piece, which is met
  // midway.
  EXPECT_EQ(person_provenance(1), "ai");
}

TEST_F(ReviewRoutes, AnswersTheRefusalsOfTheProfileInThePath) {
  // Dropping one character leaves 31, so the path itself is malformed and gives 422; 32 times "f"
  // is well formed but names no profile, hence 404. Both calls spell out the full path to replace
  // the fixture's own profile.
  auto malformed = server_.get("/api/profiles/" + id(1).substr(1) + "/review");
  EXPECT_EQ(malformed->status, 422);
  auto missing = server_.post("/api/profiles/" + std::string(32, 'f') + "/review",
                              R"({"items":[)" + item("person", id(1)) + "]}");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"detail":"Élément introuvable."})");
}

}  // namespace
