// The anomaly report with its ignore and restore actions over real HTTP, on a
// real profile database in a temporary directory; tree_anomalies; and the
// reuse of the search across a change of marks, compared with a search run
// afresh on another connection.
#include "corvanthel/api/anomalies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "bench/hostile_trees.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/api/completeness.hpp"
#include "corvanthel/api/review.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/local_date.hpp"
#include "tests/api/profile_routes_fixture.hpp"

namespace anomalies = corvanthel::api::anomalies;
namespace completeness = corvanthel::api::completeness;
namespace review = corvanthel::api::review;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
using corvanthel::http::JsonValue;

namespace {

// Pads the number with zeros to 32 characters, the length a key's identifiers must have; decimal
// digits also fit the pattern's [0-9a-f]. id(12) is thirty zeros and "12", so for positive numbers
// text order is number order. An int is far shorter than 32 digits, so the subtraction cannot
// wrap.
std::string id(int number) {
  std::string text = std::to_string(number);
  return std::string(32 - text.size(), '0') + text;
}

models::LifeEvent born(int year) { return models::LifeEvent(models::PartialDate(year)); }

// Calling it again with the same number gives the same identifier, which is how a test replaces a
// stored person through update_person. Birth and death default to an empty LifeEvent, so a test
// states just the facts its rule needs.
models::Person person(int number, std::string first, std::string last, models::LifeEvent birth = {},
                      models::LifeEvent death = {}) {
  return models::Person(models::PersonFields{.first_name = std::move(first),
                                             .last_name = std::move(last),
                                             .identifier = id(number),
                                             .birth = std::move(birth),
                                             .death = std::move(death)});
}

// Compared as raw text, so it also pins the order of the fields and the two lists being written as
// [] when empty.
const std::string EMPTY_REPORT =
    R"({"errors":0,"warnings":0,"duplicates":0,"ignored":0,"items":[],"ignored_items":[]})";

// The day the searches of a test measure against.
std::chrono::year_month_day test_day = std::chrono::year{2026} / 12 / 15;
// Reads test_day at the time of the call, so a test can move the day by assigning the variable,
// without installing another source.
std::chrono::year_month_day fixed_day() { return test_day; }

class AnomalyRoutes : public corvanthel::testing::ProfileRoutesFixture {
 protected:
  // test_day is set again here because a test may have moved it. The day source is installed
  // before the routes are served, so the first request already measures against the fixed day.
  void SetUp() override {
    test_day = std::chrono::year{2026} / 12 / 15;
    anomalies::detail::set_day_source(&fixed_day);
    serve({[](const auto& state) { return anomalies::router(state); }});
  }
  // The base fixture is torn down while the fixed day is still installed; then the source goes
  // back to local_today, which also undoes a source that the test installed itself.
  void TearDown() override {
    ProfileRoutesFixture::TearDown();
    anomalies::detail::set_day_source(&corvanthel::support::local_today);
  }

  // Uses EXPECT and not ASSERT because a gtest ASSERT returns without a value, which a function
  // returning JsonValue cannot do. A wrong status is recorded and the body is parsed all the same.
  JsonValue report() {
    auto answer = get("/anomalies");
    EXPECT_EQ(answer->status, 200);
    return json_of(answer);
  }
  // The key is spliced into the JSON without escaping, so it must hold no quote or backslash; keys
  // made of a code, colons and hexadecimal digits meet this. The status is left for the caller to
  // check, since one test expects a failing answer.
  httplib::Result mark(const std::string& action, const std::string& key) {
    return post("/anomalies/" + action, R"({"key":")" + key + R"("})");
  }
  // Counts rows in the table, not anomalies in the report, so a mark that matches no anomaly is
  // counted too. A query without a value gives -1, which equals no count a test expects.
  std::int64_t stored_marks() {
    return assistant_integer("SELECT count(*) FROM ignored_anomalies").value_or(-1);
  }
  // Keeps the list's order and its repeats; tests rely on both, for the search order and for two
  // anomalies under one key.
  static std::vector<std::string> keys_of(const JsonValue& list) {
    std::vector<std::string> keys;
    for (const JsonValue& item : list.as_array()) keys.push_back(item.find("key")->as_string());
    return keys;
  }
  // The field has to exist in the report, as the result of find is dereferenced directly.
  static std::int64_t count(const JsonValue& report, const char* name) {
    return report.find(name)->as_integer();
  }
};

TEST_F(AnomalyRoutes, TreeWithoutAnomaliesGivesZerosAndEmptyLists) {
  repository().add_person(person(1, "Jean", "Dupont", born(1900)));
  auto answer = get("/anomalies");
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, EMPTY_REPORT);
}

// Person 2, born in 1850, is the child of person 1, born in 1900. ParentLink takes the parent
// first, while the key and the persons list put the child first. The message adds the birth years,
// the display names do not, and a name stored as "?" comes out unchanged.
TEST_F(AnomalyRoutes, ReportsEachAnomalyWithItsKeyAndPersonsNamedAsStored) {
  repository().add_person(person(1, "Pierre", "Martin", born(1900)));
  repository().add_person(person(2, "?", "?", born(1850)));
  repository().add_parent_link(models::ParentLink(id(1), id(2)));
  auto answer = get("/anomalies");
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            R"({"errors":1,"warnings":0,"duplicates":0,"ignored":0,"items":[{"key":"child_before_parent:)" +
                id(2) + ":" + id(1) + R"(","code":"child_before_parent","severity":"error","message":"? ? (1850) est né(e) avant son parent Pierre Martin (1900).","persons":[{"identifier":")" +
                id(2) + R"(","display_name":"? ?"},{"identifier":")" + id(1) +
                R"(","display_name":"Pierre Martin"}]}],"ignored_items":[]})");
}

TEST_F(AnomalyRoutes, IgnoreAndRestoreMoveAnAnomalyBetweenTheListsAndAnswerWhatAGetGives) {
  repository().add_person(person(1, "Pierre", "Martin", born(1900)));
  repository().add_person(person(2, "Paul", "Martin", born(1850)));
  repository().add_parent_link(models::ParentLink(id(1), id(2)));
  const std::string key = "child_before_parent:" + id(2) + ":" + id(1);

  auto ignored = mark("ignore", key);
  ASSERT_EQ(ignored->status, 200);
  // The body of a mark's answer must be the same text as a GET made right after it, so a client
  // can replace its report without a second request.
  EXPECT_EQ(ignored->body, get("/anomalies")->body);
  const JsonValue after_ignore = json_of(ignored);
  EXPECT_EQ(count(after_ignore, "errors"), 0);
  EXPECT_EQ(count(after_ignore, "ignored"), 1);
  EXPECT_TRUE(after_ignore.find("items")->as_array().empty());
  EXPECT_EQ(keys_of(*after_ignore.find("ignored_items")), std::vector<std::string>{key});

  // Twice: stored once.
  EXPECT_EQ(mark("ignore", key)->body, ignored->body);
  // The second ignore of the same key must leave one row, not two, and its answer equals the first
  // one.
  EXPECT_EQ(stored_marks(), 1);

  auto restored = mark("restore", key);
  ASSERT_EQ(restored->status, 200);
  EXPECT_EQ(restored->body, get("/anomalies")->body);
  EXPECT_EQ(keys_of(*json_of(restored).find("items")), std::vector<std::string>{key});
  EXPECT_EQ(stored_marks(), 0);
  // A key that is not stored: no error.
  EXPECT_EQ(mark("restore", key)->status, 200);
}

// A mark is a key and needs no anomaly to exist. Both persons are stored without a link at first,
// so the rule has nothing to report until the link is added.
TEST_F(AnomalyRoutes, AKeyOfNoAnomalyIsStoredAndHidesTheAnomalyFromItsFirstAppearance) {
  repository().add_person(person(1, "Pierre", "Martin", born(1900)));
  repository().add_person(person(2, "Paul", "Martin", born(1850)));
  const std::string before = get("/anomalies")->body;
  const std::string key = "child_before_parent:" + id(2) + ":" + id(1);
  auto answer = mark("ignore", key);
  ASSERT_EQ(answer->status, 200);
  // The stored mark matches no anomaly yet, so even the "ignored" count stays 0 and the report is
  // unchanged: that field counts hidden anomalies, not rows of marks.
  EXPECT_EQ(answer->body, before);
  EXPECT_EQ(stored_marks(), 1);

  repository().add_parent_link(models::ParentLink(id(1), id(2)));
  const JsonValue after = report();
  EXPECT_EQ(count(after, "errors"), 0);
  EXPECT_EQ(keys_of(*after.find("ignored_items")), std::vector<std::string>{key});
}

TEST_F(AnomalyRoutes, TwoAnomaliesOfOneKeyAreMarkedTogetherAndEachCountsOnce) {
  // Born and dead in the future: two anomalies of the rule on the same person.
  repository().add_person(person(1, "Jean", "Futur", born(3000), born(3010)));
  const JsonValue before = report();
  ASSERT_EQ(count(before, "errors"), 2);
  const std::string key = "future_date:" + id(1);
  // The key holds the rule's code and the person, not which date is wrong, so the birth in 3000
  // and the death in 3010 share it. The outer parentheses keep the comma inside the braces from
  // splitting the macro's arguments.
  ASSERT_EQ(keys_of(*before.find("items")), (std::vector<std::string>{key, key}));

  const JsonValue ignored = json_of(mark("ignore", key));
  EXPECT_EQ(count(ignored, "errors"), 0);
  // One stored key hides both anomalies, so the count is 2 though a single mark was made.
  EXPECT_EQ(count(ignored, "ignored"), 2);
  EXPECT_EQ(keys_of(*ignored.find("ignored_items")), (std::vector<std::string>{key, key}));

  const JsonValue restored = json_of(mark("restore", key));
  EXPECT_EQ(count(restored, "errors"), 2);
  EXPECT_EQ(count(restored, "ignored"), 0);
}

TEST_F(AnomalyRoutes, AMarkFollowsTheRuleAndThePersonsNotTheFacts) {
  repository().add_person(person(1, "Pierre", "Martin", born(1900)));
  repository().add_person(person(2, "Paul", "Martin", born(1850)));
  repository().add_person(person(3, "Louis", "Martin", born(1905)));
  repository().add_parent_link(models::ParentLink(id(1), id(2)));
  const std::string key = "child_before_parent:" + id(2) + ":" + id(1);
  mark("ignore", key);

  // Another date, another message: still marked.
  repository().update_person(person(2, "Paul", "Martin", born(1860)));
  JsonValue after = report();
  // The birth moved from 1850 to 1860, still before the parent's 1900, so the anomaly remains
  // under the same key. The next check looks for 1860 in the message to prove that it was written
  // from the new facts.
  ASSERT_EQ(count(after, "ignored"), 1);
  EXPECT_NE(after.find("ignored_items")->as_array()[0].find("message")->as_string().find("1860"),
            std::string::npos);
  EXPECT_EQ(count(after, "errors"), 0);

  // Another parent: another key, reported again.
  repository().remove_parent_link(id(1), id(2));
  // The new parent was born in 1905, after the child's 1860, so the rule applies again, now with
  // id(3) at the end of its key. The old mark names id(1) and therefore hides nothing.
  repository().add_parent_link(models::ParentLink(id(3), id(2)));
  after = report();
  EXPECT_EQ(count(after, "ignored"), 0);
  EXPECT_EQ(keys_of(*after.find("items")),
            std::vector<std::string>{"child_before_parent:" + id(2) + ":" + id(3)});
}

// Covers the limit of 500 items on both lists. The limit has to be applied after marked anomalies
// are set apart, otherwise the unmarked ones far down the search order would not show.
TEST_F(AnomalyRoutes, ListsAreCappedInTheSearchOrderWhileCountsAreNot) {
  repo::ImportRecords records;
  for (int number = 1; number <= 600; ++number) {
    // Adding 100000 gives the names equal length, Futur100001 to Futur100600, so sorting by name
    // follows the numbers. With plain numbers, Futur10 would come before Futur2.
    records.persons.push_back(person(number, "Jean", "Futur" + std::to_string(100000 + number), born(3000)));
  }
  repository().import_records(records);
  const JsonValue all = report();
  EXPECT_EQ(count(all, "errors"), 600);
  const std::vector<std::string> listed = keys_of(*all.find("items"));
  ASSERT_EQ(listed.size(), 500U);
  // Name order: Futur100001 first.
  EXPECT_EQ(listed.front(), "future_date:" + id(1));
  EXPECT_EQ(listed.back(), "future_date:" + id(500));
  // tree_anomalies has no limit: it gives 600 where the report lists 500.
  EXPECT_EQ(anomalies::tree_anomalies(repository()).size(), 600U);

  // Marks 520 anomalies, more than a list holds, and leaves numbers 521 to 600. None of those 80
  // was among the 500 listed before, so their appearance shows that the list is filled after the
  // marks are taken out.
  for (int number = 1; number <= 520; ++number) repository().set_anomaly_ignored("future_date:" + id(number), true);
  const JsonValue marked = report();
  EXPECT_EQ(count(marked, "errors"), 80);
  EXPECT_EQ(count(marked, "ignored"), 520);
  EXPECT_EQ(marked.find("ignored_items")->as_array().size(), 500U);
  const std::vector<std::string> reported = keys_of(*marked.find("items"));
  ASSERT_EQ(reported.size(), 80U);
  EXPECT_EQ(reported.front(), "future_date:" + id(521));

  // tree_anomalies leaves marked anomalies out entirely, so the remaining 80 run from number 521
  // to 600.
  const anomalies::AnomalyList unmarked = anomalies::tree_anomalies(repository());
  ASSERT_EQ(unmarked.size(), 80U);
  EXPECT_EQ(unmarked.front().key(), "future_date:" + id(521));
  EXPECT_EQ(unmarked.back().key(), "future_date:" + id(600));
}

TEST_F(AnomalyRoutes, RefusesMalformedBodiesAndKeysWithTheFieldListAndWritesNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string issue;
  };
  const std::string ident = id(7);
  // Most keys here break one part of the pattern and keep the rest valid, so a refusal points to
  // that part. In the last case the raw string sends the JSON escape \n, which decodes to a real
  // line feed: the pattern's end must not match just before it, as some regular expression engines
  // allow.
  const std::vector<Case> cases = {
      {"no body", "", "missing body Field required"},
      {"not JSON", "{", "json_invalid body.1 JSON decode error"},
      {"not an object", "[1]", "model_attributes_type body Input should be a valid dictionary or object to extract fields from"},
      {"no key", R"({"other":1})", "missing body.key Field required"},
      {"key not text", R"({"key":12})", "string_type body.key Input should be a valid string"},
      {"code of 41 characters", R"({"key":")" + std::string(41, 'a') + ":" + ident + R"("})",
       "string_pattern_mismatch body.key String should match pattern '^[a-z_]{1,40}(:[0-9a-f]{32}){1,3}$'"},
      {"capital letters", R"({"key":"Future_date:)" + ident + R"("})",
       "string_pattern_mismatch body.key String should match pattern '^[a-z_]{1,40}(:[0-9a-f]{32}){1,3}$'"},
      {"digits in the code", R"({"key":"future2:)" + ident + R"("})",
       "string_pattern_mismatch body.key String should match pattern '^[a-z_]{1,40}(:[0-9a-f]{32}){1,3}$'"},
      {"no identifier", R"({"key":"future_date"})",
       "string_pattern_mismatch body.key String should match pattern '^[a-z_]{1,40}(:[0-9a-f]{32}){1,3}$'"},
      {"four identifiers", R"({"key":"future_date:)" + ident + ":" + ident + ":" + ident + ":" + ident + R"("})",
       "string_pattern_mismatch body.key String should match pattern '^[a-z_]{1,40}(:[0-9a-f]{32}){1,3}$'"},
      {"capital identifier", R"({"key":"future_date:)" + std::string(32, 'A') + R"("})",
       "string_pattern_mismatch body.key String should match pattern '^[a-z_]{1,40}(:[0-9a-f]{32}){1,3}$'"},
      {"line feed after the key", R"({"key":"future_date:)" + ident + R"(\n"})",
       "string_pattern_mismatch body.key String should match pattern '^[a-z_]{1,40}(:[0-9a-f]{32}){1,3}$'"},
  };
  for (const std::string action : {"ignore", "restore"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(action + ": " + c.name);
      auto answer = post("/anomalies/" + action, c.body);
      ASSERT_EQ(answer->status, 422);
      const auto lines = corvanthel::testing::issue_lines(answer->body);
      ASSERT_EQ(lines.size(), 1U) << answer->body;
      // Compares the start of the line, as long as the expected text; whatever follows it is left
      // free and printed if the check fails.
      EXPECT_EQ(lines[0].substr(0, c.issue.size()), c.issue) << lines[0];
    }
  }
  // Checked after both actions went through the whole table, so a single refused body that still
  // wrote a mark would show here.
  EXPECT_EQ(stored_marks(), 0);
  // Three identifiers and a code of 40 characters fit.
  EXPECT_EQ(mark("ignore", std::string(40, '_') + ":" + ident + ":" + ident + ":" + ident)->status, 200);
  EXPECT_EQ(stored_marks(), 1);
}

// Two refusals are kept apart: capital F does not fit the identifier pattern and gives 422, while
// 32 small f are well formed but name no profile and give 404.
TEST_F(AnomalyRoutes, AnswersTheRefusalsOfTheProfileInThePath) {
  auto malformed = server_.get("/api/profiles/" + std::string(32, 'F') + "/anomalies");
  EXPECT_EQ(malformed->status, 422);
  EXPECT_EQ(corvanthel::testing::issue_lines(malformed->body),
            std::vector<std::string>{"string_pattern_mismatch path.profile_identifier String should match pattern "
                                     "'^[0-9a-f]{32}$'"});
  for (const std::string path : {"/anomalies"}) {
    auto missing = server_.get("/api/profiles/" + std::string(32, 'f') + path);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"detail":"Élément introuvable."})");
  }
  // The body holds a valid key, so the 404 can come only from the profile in the path and not from
  // the check of the body.
  auto missing_post = server_.post("/api/profiles/" + std::string(32, 'f') + "/anomalies/ignore",
                                   R"({"key":"future_date:)" + id(1) + R"("})");
  EXPECT_EQ(missing_post->status, 404);
  EXPECT_EQ(missing_post->body, R"({"detail":"Élément introuvable."})");
  EXPECT_EQ(stored_marks(), 0);
}

TEST_F(AnomalyRoutes, ThePersonsTheAssistantWritesAreSearchedAtTheNextReport) {
  repository().add_person(person(1, "Jean", "Dupont", born(1900)));
  EXPECT_EQ(get("/anomalies")->body, EMPTY_REPORT);
  // Written past the repository object, after a first report was computed. The next report must
  // notice this change and not answer from the earlier search. The birth year 3000 gives the new
  // person one future_date error.
  assistant_runs("INSERT INTO persons (identifier, first_name, last_name, birth_year, provenance) VALUES ('" + id(2) +
                 "', 'Léa', 'Futur', 3000, 'ai')");
  const JsonValue after = report();
  EXPECT_EQ(count(after, "errors"), 1);
  EXPECT_EQ(keys_of(*after.find("items")), std::vector<std::string>{"future_date:" + id(2)});
  EXPECT_EQ(anomalies::tree_anomalies(repository()).size(), 1U);
}

TEST_F(AnomalyRoutes, AMarkIsWrittenEvenWhenTheAnswerCannotBeComputed) {
  // A row that the assistant wrote and that no person can be read from.
  assistant_runs("INSERT INTO persons (identifier, first_name, last_name, birth_year, birth_month) VALUES ('" + id(1) +
                 "', 'Jean', 'Dupont', 1900, 13)");
  const auto failing = get("/anomalies");
  // Makes sure that the unreadable row, with month 13, really breaks the report; otherwise the
  // comparison with the mark's answer would prove nothing.
  ASSERT_NE(failing->status, 200);
  const auto answer = mark("ignore", "future_date:" + id(1));
  EXPECT_EQ(answer->status, failing->status);
  EXPECT_EQ(answer->body, failing->body);
  // The mark is kept although its request answered with an error, so the write does not depend on
  // the report that follows it.
  EXPECT_EQ(stored_marks(), 1);
}

TEST(AnomalySchemas, NameAPersonOfNoCurrentRecordWithAQuestionMark) {
  corvanthel::testing::TemporaryDirectory directory;
  repo::FamilyRepository repository(
      corvanthel::storage::database::open_database(directory.path() / "corvanthel.sqlite3"));
  // The blanks around the stored names must not reach the display name: the expected text is
  // "Jeanne Durand". Person 2 is deliberately not stored and comes out as "?".
  repository.add_person(person(1, "  Jeanne ", " Durand  "));
  const anomalies::Anomaly anomaly("probable_duplicate", anomalies::Severity::DUPLICATE, "Doublon probable.",
                                   {id(1), id(2)});
  // The list is built from the address of the local anomaly, which therefore has to stay alive
  // until the schemas are made.
  const auto schemas = anomalies::detail::schemas(repository, anomalies::AnomalyList(nullptr, {&anomaly}));
  ASSERT_EQ(schemas.size(), 1U);
  EXPECT_EQ(corvanthel::http::write_json(schemas[0]),
            R"({"key":"probable_duplicate:)" + id(1) + ":" + id(2) +
                R"(","code":"probable_duplicate","severity":"duplicate","message":"Doublon probable.","persons":[{"identifier":")" +
                id(1) + R"(","display_name":"Jeanne Durand"},{"identifier":")" + id(2) +
                R"(","display_name":"?"}]})");
}

// ---------------------------------------------------------------------------
// Reuse of the search across a change of marks

// The report and the pages of one-surname blocks, whose pairs are all
// duplicates or all candidates, equal those made from find_anomalies as it
// stands, a duplicate marked as correct and after a write in the block.
class HostileBlocks : public AnomalyRoutes {
 protected:
  // The report and one page's anomalies from the whole list of the search.
  std::string expected_report() {
    // The reference is made straight from find_anomalies on the repository's current values, with
    // the same day the routes use. It goes around the kept search and the duplicates' own storage,
    // which are what the comparison tests.
    const auto found = corvanthel::domain::anomalies::find_anomalies(
        *repository().shared_persons(), *repository().shared_graph(), *repository().shared_events_by_person(),
        test_day);
    const std::set<std::string> marked = repository().ignored_anomalies();
    anomalies::AnomalyReport report;
    std::vector<const anomalies::Anomaly*> reported;
    std::vector<const anomalies::Anomaly*> ignored;
    // The two lists hold pointers into found, so that vector must stay in place and unchanged
    // until the schemas are built.
    for (const anomalies::Anomaly& anomaly : found) {
      if (marked.contains(anomaly.key())) {
        ignored.push_back(&anomaly);
        continue;
      }
      reported.push_back(&anomaly);
      // The conditional yields the counter itself, not a copy, because its three branches are
      // lvalues of one type; the ++ in front then raises the chosen one. Whatever is neither an
      // error nor a warning counts as a duplicate.
      ++(anomaly.severity() == anomalies::Severity::ERROR     ? report.errors
         : anomaly.severity() == anomalies::Severity::WARNING ? report.warnings
                                                               : report.duplicates);
    }
    // Taken from the full list before it is shortened, so the count is not limited as the items
    // are.
    report.ignored = static_cast<std::int64_t>(ignored.size());
    auto first = [](std::vector<const anomalies::Anomaly*> all) {
      // The minimum is needed because resize also lengthens: with 80 anomalies, a plain resize to
      // the limit would append null pointers.
      all.resize(std::min(all.size(), anomalies::MAXIMUM_ANOMALIES));
      return anomalies::AnomalyList(nullptr, std::move(all));
    };
    report.items = anomalies::detail::schemas(repository(), first(reported));
    report.ignored_items = anomalies::detail::schemas(repository(), first(ignored));
    return corvanthel::http::write_json(report);
  }
  std::string expected_page_anomalies(const std::string& identifier) {
    const auto found = corvanthel::domain::anomalies::find_anomalies(
        *repository().shared_persons(), *repository().shared_graph(), *repository().shared_events_by_person(),
        test_day);
    const std::set<std::string> marked = repository().ignored_anomalies();
    std::vector<corvanthel::api::schemas::PersonAnomaly> listed;
    for (const anomalies::Anomaly& anomaly : found) {
      const auto& named = anomaly.persons();
      // Skips marked anomalies and those that do not name this person. What is left stays in the
      // order of the search, which the page must reproduce too.
      if (marked.contains(anomaly.key()) || std::find(named.begin(), named.end(), identifier) == named.end()) continue;
      listed.push_back(corvanthel::api::persons::detail::person_anomaly(repository(), anomaly, identifier));
    }
    return text_of(listed);
  }
  std::string page_anomalies(const std::string& identifier) {
    return text_of(corvanthel::api::persons::build_person_detail(repository(), identifier, "/api/profiles/x").anomalies);
  }
  // Writes one line for each anomaly, with "-" where no other person is involved, so a difference
  // in order, number, wording or named person makes the texts differ.
  static std::string text_of(const std::vector<corvanthel::api::schemas::PersonAnomaly>& listed) {
    std::string text;
    for (const auto& anomaly : listed) {
      text += anomaly.key + "|" + anomaly.code + "|" + anomaly.severity + "|" + anomaly.message + "|" +
              (anomaly.other ? anomaly.other->identifier + "|" + anomaly.other->display_name : "-") + "\n";
    }
    return text;
  }
  // Each shape in turn: its report and pages, with marks and a write.
  void check_shapes();
  // Compares with EXPECT_TRUE on ==, so a failure does not print two reports of up to 500 items
  // each. The pages are read at the same state as the report, so the callers repeat this after
  // each change.
  void expect_answers_of_find_anomalies(const std::vector<std::string>& pages) {
    auto answer = get("/anomalies");
    ASSERT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body == expected_report());
    for (const std::string& identifier : pages) {
      SCOPED_TRACE(identifier);
      EXPECT_TRUE(page_anomalies(identifier) == expected_page_anomalies(identifier));
    }
  }
};

void HostileBlocks::check_shapes() {
  using corvanthel::bench::HostileShape;
  for (HostileShape shape : {HostileShape::IDENTICAL, HostileShape::PARENT_CHILD_PAIRS, HostileShape::NUMBERED,
                             HostileShape::CHAIN}) {
    SCOPED_TRACE(std::string(corvanthel::bench::hostile_shape_name(shape)));
    const auto earlier = repository().shared_persons();
    // Walks the list read before the first deletion, so the loop does not depend on what the
    // repository hands out while persons disappear. Each shape then starts without the persons of
    // the one before.
    for (const models::Person& person : *earlier) repository().delete_person(person.identifier);
    const auto tree = corvanthel::bench::hostile_tree(shape, 200);
    repository().import_records(repo::ImportRecords{.persons = tree.persons, .parent_links = tree.parent_links});
    // The first, a middle and the last person, to cover both ends of a block. Index 101 needs a
    // tree of at least 102 persons; the shapes are asked for with 200.
    const std::vector<std::string> pages = {tree.persons[0].identifier, tree.persons[101].identifier,
                                            tree.persons.back().identifier};
    if (shape == HostileShape::IDENTICAL) {
      // Identical persons are duplicates pair by pair: 200 * 199 / 2 = 19900. This is far above
      // the 500 listed items, so the count has to be made without listing them.
      EXPECT_EQ(count(report(), "duplicates"), 200 * 199 / 2);
    }
    expect_answers_of_find_anomalies(pages);
    // Two duplicates marked as correct (when there are some: the first and
    // one of the middle person's), then a person renamed, then one of the
    // marks taken back.
    const auto search = anomalies::detail::all_anomalies(repository());
    const auto& duplicates = search->anomalies->duplicates();
    std::vector<std::string> marked;
    if (!duplicates.empty()) {
      marked.push_back(duplicates.key(duplicates.at(0)));
      const auto own = duplicates.of(tree.persons[101].identifier);
      // Half the size is a valid index of a list that is not empty. In the identical block the
      // person has 199 duplicates and index 99 is taken. Should it be the pair already chosen,
      // marking it twice stores it once.
      if (!own.empty()) marked.push_back(duplicates.key(own[own.size() / 2]));
    }
    for (const std::string& key : marked) ASSERT_EQ(mark("ignore", key)->status, 200);
    expect_answers_of_find_anomalies(pages);
    // A copy with the same identifier, so the update replaces the person in the middle of the
    // block and changes what that person's pairs are compared on, while the marks stay stored.
    models::Person renamed = tree.persons[101];
    renamed.first_name = "Jeanne";
    repository().update_person(renamed);
    expect_answers_of_find_anomalies(pages);
    if (!marked.empty()) {
      // Takes back the last mark, so with two different keys the first one is still in force
      // during the final comparison.
      ASSERT_EQ(mark("restore", marked.back())->status, 200);
      expect_answers_of_find_anomalies(pages);
    }
  }
}

TEST_F(HostileBlocks, ReportAndPagesEqualThoseOfTheWholeList) { check_shapes(); }

// The same with the duplicates of every search read from its table.
TEST_F(HostileBlocks, ReportAndPagesEqualThoseOfTheWholeListReadFromTheDuplicateTable) {
  // A threshold of 0 lets no search be too small for the table. The former value is put back after
  // check_shapes, even when an ASSERT fails in there, because that ASSERT leaves check_shapes and
  // not this test.
  const std::size_t kept = corvanthel::domain::anomalies::detail::least_tabled_duplicates();
  corvanthel::domain::anomalies::detail::set_least_tabled_duplicates(0);
  check_shapes();
  corvanthel::domain::anomalies::detail::set_least_tabled_duplicates(kept);
}

// Searches made since the counter was set: each takes its day once.
std::atomic<int> searches{0};
// Stands in for fixed_day and counts its calls. The counter is atomic because a search may run on
// a server thread while the test reads it on its own.
std::chrono::year_month_day counted_day() {
  ++searches;
  return test_day;
}

// A page read in a snapshot older than the repository's state computes the
// values it needs without keeping them; it still runs the search once.
TEST_F(AnomalyRoutes, APageAtAnOlderStateRunsTheSearchOnce) {
  // Persons 1 and 2 are alike and form a probable duplicate; person 3, born in 1850, is the child
  // of person 1, born in 1900. The page of person 1 thus has one anomaly of each kind, the error
  // before the duplicate.
  repository().add_person(person(1, "Jean", "Dupont", born(1900)));
  repository().add_person(person(2, "Jean", "Dupont", born(1900)));
  repository().add_person(person(3, "Louis", "Dupont", born(1850)));
  repository().add_parent_link(models::ParentLink(id(1), id(3)));
  anomalies::detail::set_day_source(&counted_day);
  {
    const auto snapshot = repository().read_snapshot();
    // The snapshot is already open, so this commit moves the file past the state being read. It
    // touches a setting and no person, so the expected anomalies stay the same.
    assistant_runs("INSERT OR REPLACE INTO tree_settings (key, value) VALUES ('elsewhere', 'x')");
    searches = 0;
    const auto page = corvanthel::api::persons::build_person_detail(repository(), id(1), "/api/profiles/x");
    // Several parts of the page need the search, and its result is not kept for an older state; a
    // count above 1 would mean that it was run again within one page.
    EXPECT_EQ(searches.load(), 1);
    ASSERT_EQ(page.anomalies.size(), 2U);
    EXPECT_EQ(page.anomalies[0].code, "child_before_parent");
    EXPECT_EQ(page.anomalies[1].code, "probable_duplicate");
  }
  // At the current state the report and the page share one kept search.
  searches = 0;
  EXPECT_EQ(report().find("duplicates")->as_integer(), 1);
  corvanthel::api::persons::build_person_detail(repository(), id(2), "/api/profiles/x");
  // The report came through the server and the page from a direct call, for another person, yet
  // the counter shows one search for both.
  EXPECT_EQ(searches.load(), 1);
}

class AnomalySearchReuse : public AnomalyRoutes {
 protected:
  void SetUp() override {
    AnomalyRoutes::SetUp();
    // The fixed seed gives the same 3000 persons on each run, so the positions in the list that
    // the tests pick stay meaningful.
    const auto tree = corvanthel::bench::generate_tree({.person_count = 3000, .seed = 7});
    repository().import_records(repo::ImportRecords{.persons = tree.persons,
                                                    .parent_links = tree.parent_links,
                                                    .unions = tree.unions,
                                                    .events = tree.events});
  }

  // The report a fresh repository on the same file gives: every value
  // computed anew, nothing cached.
  std::string recomputed_report() {
    // A new repository object on the same file shares the stored marks and the day source, but not
    // the values the served repository has kept.
    repo::FamilyRepository fresh(corvanthel::storage::database::open_database(database_path()));
    return corvanthel::http::write_json(anomalies::read_anomalies(fresh));
  }
};

TEST_F(AnomalySearchReuse, AnswersOfIgnoreAndRestoreEqualASearchRunAfresh) {
  const JsonValue first = report();
  const std::vector<std::string> keys = keys_of(*first.find("items"));
  ASSERT_GT(keys.size(), 20U);
  const auto search = anomalies::detail::all_anomalies(repository());

  // Errors, warnings and duplicates alike, one after the other, then back.
  const std::vector<std::string> chosen = {keys[0], keys[keys.size() / 2], keys.back(), keys[1]};
  for (const std::string& key : chosen) {
    SCOPED_TRACE(key);
    auto answer = mark("ignore", key);
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, recomputed_report());
    // The person page's list too.
    repo::FamilyRepository fresh(corvanthel::storage::database::open_database(database_path()));
    const anomalies::AnomalyList reused = anomalies::tree_anomalies(repository());
    const anomalies::AnomalyList recomputed = anomalies::tree_anomalies(fresh);
    // This form of std::equal takes both ends, so lists of different length are unequal too and
    // neither is read past its end.
    EXPECT_TRUE(std::equal(reused.begin(), reused.end(), recomputed.begin(), recomputed.end()));
  }
  for (const std::string& key : chosen) {
    SCOPED_TRACE(key);
    auto answer = mark("restore", key);
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, recomputed_report());
  }
  EXPECT_EQ(get("/anomalies")->body, corvanthel::http::write_json(anomalies::read_anomalies(repository())));
  // The search itself was not run again.
  EXPECT_EQ(anomalies::detail::all_anomalies(repository()), search);
}

TEST_F(AnomalySearchReuse, TheOtherChecksStayKeptOverAMarkAndEqualThoseReadAfresh) {
  const std::string key = keys_of(*report().find("items")).front();
  const auto completeness_report = completeness::detail::shared_completeness(repository(), "all");
  const auto review_list = review::detail::shared_pending_review(repository(), under_profile(""));
  const auto suggested = repository().suggest("place", "sai", 10);
  ASSERT_EQ(mark("ignore", key)->status, 200);
  // The pointer must be the same, so the report was kept and not merely computed again with an
  // equal result; the next check does the same for the review list.
  EXPECT_EQ(completeness::detail::shared_completeness(repository(), "all"), completeness_report);
  EXPECT_EQ(review::detail::shared_pending_review(repository(), under_profile("")), review_list);

  repo::FamilyRepository fresh(corvanthel::storage::database::open_database(database_path()));
  // Being kept is not enough: the kept value must also say what a fresh repository reads after the
  // mark. The next two checks do this for the review list and the suggestions.
  EXPECT_EQ(corvanthel::http::write_json(*completeness_report),
            corvanthel::http::write_json(completeness::read_completeness(fresh, "all")));
  EXPECT_EQ(corvanthel::http::write_json(*review_list),
            corvanthel::http::write_json(review::pending_review(fresh, under_profile(""))));
  EXPECT_EQ(repository().suggest("place", "sai", 10), fresh.suggest("place", "sai", 10));
  EXPECT_EQ(repository().suggest("place", "sai", 10), suggested);
}

TEST_F(AnomalySearchReuse, AnotherWriteOrAnotherDayRunsTheSearchAgain) {
  const std::string key = keys_of(*report().find("items")).front();
  auto search = anomalies::detail::all_anomalies(repository());

  // Another connection commits: everything is computed again.
  assistant_runs("UPDATE persons SET first_name = 'Autre' WHERE identifier = (SELECT min(identifier) FROM persons)");
  // The mark comes right after a commit from another connection. Its answer must take in that
  // commit too, and not join the new mark to the search made before it.
  const std::string answer = mark("ignore", key)->body;
  EXPECT_EQ(answer, recomputed_report());
  EXPECT_NE(anomalies::detail::all_anomalies(repository()), search);
  // The new search becomes the point of comparison for the next step, where a change of marks
  // alone must leave it in place.
  search = anomalies::detail::all_anomalies(repository());

  // Same day, marks only: kept.
  mark("restore", key);
  EXPECT_EQ(anomalies::detail::all_anomalies(repository()), search);

  // The day changed since the search: a mark brings a search of the new day.
  test_day = std::chrono::year{2026} / 12 / 16;
  EXPECT_EQ(anomalies::detail::all_anomalies(repository()), search);  // no write yet: the old day holds
  // The mark's answer is made for the new day, the 16th, although marks alone would have let the
  // search of the 15th stand.
  const std::string next_day = mark("ignore", key)->body;
  EXPECT_EQ(next_day, recomputed_report());
  const auto renewed = anomalies::detail::all_anomalies(repository());
  EXPECT_NE(renewed, search);
  EXPECT_EQ(renewed->day, test_day);

  // An ordinary write of this repository: computed again.
  repository().set_root(std::nullopt);
  EXPECT_NE(anomalies::detail::all_anomalies(repository()), renewed);
}

// Requests on several threads and the assistant's own marks at the same time:
// every answer is the report of one state (its counts cover the same
// anomalies), and the last one equals a search run afresh.
TEST_F(AnomalySearchReuse, ConcurrentMarksGiveReportsOfOneStateEach) {
  const JsonValue first = report();
  // Keys of one anomaly each, so that the final count is known.
  std::vector<std::string> keys;
  {
    const std::vector<std::string> listed = keys_of(*first.find("items"));
    for (const std::string& key : listed) {
      if (std::count(listed.begin(), listed.end(), key) == 1) keys.push_back(key);
    }
  }
  // The threads use indices 0 to 23 and 30 to 35, so at least 36 keys are needed.
  ASSERT_GT(keys.size(), 40U);
  // Marks move anomalies between the counts without adding or removing one, so errors, warnings,
  // duplicates and ignored must add up to this total in each answer. Nothing is ignored yet at
  // this point.
  const std::int64_t total = count(first, "errors") + count(first, "warnings") + count(first, "duplicates");

  std::atomic<int> inconsistent{0};
  std::atomic<int> failed{0};
  // Runs on four threads at once, hence the atomic counters; the verdict is given after the join.
  // An answer that mixed the counts of two states would miss the total.
  auto check = [&](const httplib::Result& answer) {
    if (!answer || answer->status != 200) {
      ++failed;
      return;
    }
    const JsonValue parsed = json_of(answer);
    if (count(parsed, "errors") + count(parsed, "warnings") + count(parsed, "duplicates") + count(parsed, "ignored") !=
        total) {
      ++inconsistent;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The other names
    // are taken by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", server_.port());
      for (int round = 0; round < 6; ++round) {
        // Thread t uses the six keys from t * 6: 0 to 5 for the first, 18 to 23 for the last. As
        // no two threads share a key, the final state does not depend on their timing.
        const std::string body = R"({"key":")" + keys[static_cast<std::size_t>(t * 6 + round)] + R"("})";
        check(client.Post(under_profile("/anomalies/ignore"), body, "application/json"));
        check(client.Get(under_profile("/anomalies")));
        // Takes back the marks of rounds 1, 3 and 5; those of rounds 0, 2 and 4 remain, three for
        // each thread.
        if (round % 2 == 1) check(client.Post(under_profile("/anomalies/restore"), body, "application/json"));
      }
    });
  }
  // Writes marks through a connection of its own, past the server and its repository. Its keys, 30
  // to 35, are apart from those of the other threads.
  threads.emplace_back([&] {
    corvanthel::storage::sqlite::Connection outside =
        corvanthel::storage::database::open_database(database_path());
    for (int round = 0; round < 6; ++round) {
      outside.execute_script("INSERT OR IGNORE INTO ignored_anomalies (key) VALUES ('" +
                             keys[static_cast<std::size_t>(30 + round)] + "')");
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(inconsistent, 0);
  const std::string last = get("/anomalies")->body;
  EXPECT_EQ(last, recomputed_report());
  // Four threads leave 3 marks each and the outside connection 6, so 18 in all. This equals the
  // number of ignored anomalies because each chosen key belongs to exactly one.
  EXPECT_EQ(count(json_of(get("/anomalies")), "ignored"), 4 * 3 + 6);
}

}  // namespace
