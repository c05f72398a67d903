// The API records: their JSON form (key order, nulls, defaults), the 422 lists
// of the request records over real HTTP, and the conversions from and to the
// domain entities.
#include "corvanthel/api/schemas.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvanthel/domain/orphanhood.hpp"
#include "corvanthel/http/router.hpp"
#include "tests/api/loopback_application.hpp"

namespace http = corvanthel::http;
namespace models = corvanthel::domain::models;
namespace kinship = corvanthel::domain::kinship;
using namespace corvanthel::api::schemas;

namespace {

// Thirty-two lower-case hexadecimal digits, the only shape the pattern '^[0-9a-f]{32}$' lets
// through. Fixed identifiers allow the expected JSON below to be spelled out in full and compared
// as text.
const std::string PROFILE = "0123456789abcdef0123456789abcdef";
// The conversions put this prefix in front of the addresses they build:
// "/persons/<identifier>/photo?v=..." for a photo and "/documents/<identifier>/file" for a
// document. It carries no trailing slash, since those parts bring their own.
const std::string BASE_URL = "/api/profiles/" + PROFILE;
// Repeated digits make it easy to see in a failed comparison which identifier landed in which key.
// PERSON.substr(1) gives the 31 digits used for the cases that are one short.
const std::string PERSON = "11111111111111111111111111111111";
const std::string OTHER = "22222222222222222222222222222222";
// Stays out of the persons map in the relationship test, so there it plays the person who cannot
// be summarised.
const std::string THIRD = "33333333333333333333333333333333";
// Has the right length and only hexadecimal digits, so a refusal can come from nothing but the
// capitals.
const std::string UPPER = "0123456789ABCDEF0123456789ABCDEF";

// One byte per character: here the byte count and the character count agree, unlike in accented().
std::string letters(std::size_t count) { return std::string(count, 'a'); }
// Two-byte characters, so that lengths are seen to count code points.
std::string accented(std::size_t count) {
  // Holds 2 * count bytes for count characters. accented(200) is 400 bytes long and must still
  // pass a limit of 200 characters, which a count of bytes would refuse.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "é";
  return text;
}

// Turns a domain refusal into its text, so that a test can compare it with one EXPECT_EQ. Other
// exception types pass through and fail the test by themselves.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const models::DomainError& error) {
    return error.what();
  }
  // Reached only when the action ran to its end. The words differ from the expected messages, so a
  // missing refusal shows up as a readable mismatch.
  return "no refusal";
}

// Reads a record straight from JSON text, without a server. A record that breaks its rules makes
// read_record throw http::RequestValidationError, as the page test at the end relies on.
template <class T>
T read(const std::string& json) {
  // The parse result is dereferenced unchecked, so callers must pass well-formed JSON. Only the
  // content of the record may be wrong, not its syntax.
  return http::read_record<T>(*http::parse_json(json));
}

// What a life event looks like when nothing is known: the three keys stay, in this order, each
// with null. It is expected wherever a birth, death, start or end is left out of a body or an
// entity.
const std::string EMPTY_EVENT = R"({"date":null,"place":null,"source":null})";

// ---------------------------------------------------------------------------
// Request records over HTTP: every record behind a test route that answers
// what it read, or what its conversion made of it.

class RequestRecordsOverHttp : public ::testing::Test {
 protected:
  // T serves as both the body and the answer type, so a 200 shows exactly what the record holds
  // after reading: defaults filled in, unknown keys gone, texts untouched. No domain conversion
  // takes part, which separates the record's own limits from the domain's refusals.
  template <class T>
  static void echo(http::Router& router, const std::string& path) {
    // Each echo route gets the same name; the path is what tells them apart when a case posts to
    // one.
    router.add({.method = "POST", .path = path, .name = "echo",
                .handler = [](http::RequestContext& c) { return http::json_response(c.body<T>()); }})
        .template body<T>()
        .template answer<T>();
  }

  // GoogleTest builds a new fixture and calls this before each TEST_F, so every test has its own
  // routes and its own server, and nothing carries over between them.
  void SetUp() override {
    // The cases hold only the part after this prefix and prepend "/api/records" when they post. A
    // change here has to be repeated in those loops.
    http::Router records("/api/records");
    echo<PartialDateSchema>(records, "/partial-date");
    echo<BirthFromAgeSchema>(records, "/birth-from-age");
    echo<LifeEventSchema>(records, "/life-event");
    echo<PersonInput>(records, "/person-input");
    echo<PersonCreation>(records, "/person-creation");
    echo<EventInput>(records, "/event-input");
    echo<ParentLinkInput>(records, "/parent-link-input");
    echo<ParentLinkChange>(records, "/parent-link-change");
    echo<UnionInput>(records, "/union-input");
    // The "/domain" routes go one step further than the echoes: record, entity, record again. A
    // body that passes the record's limits can still be refused by to_domain(), and what comes
    // back otherwise shows what the entity made of the values.
    records.add({.method = "POST", .path = "/partial-date/domain", .name = "date_round_trip",
                 .handler = [](http::RequestContext& c) {
                   return http::json_response(PartialDateSchema::from_domain(c.body<PartialDateSchema>().to_domain()));
                 }})
        .body<PartialDateSchema>();
    records.add({.method = "POST", .path = "/life-event/domain", .name = "event_round_trip",
                 .handler = [](http::RequestContext& c) {
                   // The round trip makes the trimming visible: to_domain() trims place and
                   // source, from_domain() copies what the entity holds.
                   return http::json_response(LifeEventSchema::from_domain(c.body<LifeEventSchema>().to_domain()));
                 }})
        .body<LifeEventSchema>();
    records.add({.method = "POST", .path = "/birth-from-age/domain", .name = "age_round_trip",
                 .handler = [](http::RequestContext& c) {
                   // from_domain() takes and gives an optional here. The dereference depends on
                   // to_domain() having just supplied an age, since only a present age can give a
                   // present record.
                   return http::json_response(
                       *BirthFromAgeSchema::from_domain(c.body<BirthFromAgeSchema>().to_domain()));
                 }})
        .body<BirthFromAgeSchema>();
    records.add({.method = "POST", .path = "/event-input/domain", .name = "person_event_round_trip",
                 .handler = [](http::RequestContext& c) {
                   // The first argument is the person the event belongs to, the second the event's
                   // own identifier. Two different values reveal a swap: the answer must show
                   // OTHER under "identifier" and PERSON under "person_identifier".
                   return http::json_response(EventSchema::from_domain(c.body<EventInput>().to_domain(PERSON, OTHER)));
                 }})
        .body<EventInput>();
    // A person stored by an import, with texts beyond every request limit.
    records.add({.method = "GET", .path = "/imported-person", .name = "imported_person",
                 .handler = [](http::RequestContext&) {
                   // The place has 400 characters against a request limit of 300, the source 6000
                   // against 5000. The entity accepts both, because these limits belong to the
                   // request records alone.
                   models::Person person(models::PersonFields{
                       .first_name = "Jeanne", .last_name = "Martin", .identifier = PERSON,
                       .birth = models::LifeEvent(std::nullopt, letters(400), letters(6000))});
                   return http::json_response(PersonSummary::from_domain(person, BASE_URL));
                 }})
        .answer<PersonSummary>();
    // Comes after the last records.add(), so that the application receives the router with all its
    // routes.
    server_.application().include_router(records);
    // Makes the application answer "/openapi.json", which the description test fetches.
    server_.application().enable_api_description();
    // Started last, once the routes and the description are in place, so that the first request
    // finds everything it needs.
    server_.start();
  }

  // Belongs to the fixture object, so it lives exactly as long as one test. The tests reach it
  // through post() and get(), which send real requests over the loopback interface.
  corvanthel::testing::LoopbackApplication server_;
};

// A refused body reports all its faults at once. They come in the order of the record's fields: a
// missing "second.year" is listed before the bad month and day that the body does contain, and the
// fields PersonCreation shares with PersonInput come before its own identifier.
TEST_F(RequestRecordsOverHttp, ListEveryBrokenLimitAndPatternOfEachRequestRecord) {
  struct Case {
    // Shown through SCOPED_TRACE when an expectation fails, since all cases run from the same
    // lines.
    const char* name;
    std::string path;
    std::string body;
    // One line per fault, as issue_lines() writes them: error type, dotted location starting at
    // "body", then the message. The lists are compared whole, so an extra, missing or reordered
    // fault fails the case.
    std::vector<std::string> issues;
  };
  // Each limit is tried one step outside: year 0 and 10000, month 0 and 13, day 0 and 32, age -1
  // and 131. The place of 299 letters and two blanks counts 301 characters and is refused, which
  // shows that the length is taken before any trimming. Null is refused for gender and birth
  // although both may be left out: having a default does not make a field nullable.
  const std::vector<Case> cases = {
      {"year required", "/partial-date", "{}", {"missing body.year Field required"}},
      {"year below 1", "/partial-date", R"({"year":0})",
       {"greater_than_equal body.year Input should be greater than or equal to 1"}},
      {"year above 9999", "/partial-date", R"({"year":10000})",
       {"less_than_equal body.year Input should be less than or equal to 9999"}},
      {"month and day out of range together", "/partial-date", R"({"year":1900,"month":13,"day":0})",
       {"less_than_equal body.month Input should be less than or equal to 12",
        "greater_than_equal body.day Input should be greater than or equal to 1"}},
      {"month 0 and day 32", "/partial-date", R"({"year":1900,"month":0,"day":32})",
       {"greater_than_equal body.month Input should be greater than or equal to 1",
        "less_than_equal body.day Input should be less than or equal to 31"}},
      {"qualifier is exact and case-sensitive", "/partial-date", R"({"year":1900,"qualifier":"Exact"})",
       {"enum body.qualifier Input should be 'exact', 'about', 'before', 'after', 'between', 'or', "
        "'estimated' or 'calculated'"}},
      {"second date has the same limits", "/partial-date",
       R"({"year":1890,"qualifier":"between","second":{"month":13,"day":32}})",
       {"missing body.second.year Field required",
        "less_than_equal body.second.month Input should be less than or equal to 12",
        "less_than_equal body.second.day Input should be less than or equal to 31"}},
      {"age below 0 and a reference of 41 characters", "/birth-from-age",
       R"({"age":-1,"reference":")" + letters(41) + "\"}",
       {"greater_than_equal body.age Input should be greater than or equal to 0",
        "string_too_long body.reference String should have at most 40 characters"}},
      {"age above 130 and no reference", "/birth-from-age", R"({"age":131})",
       {"less_than_equal body.age Input should be less than or equal to 130",
        "missing body.reference Field required"}},
      {"place of 299 letters and two blanks", "/life-event", R"({"place":")" + letters(299) + "  \"}",
       {"string_too_long body.place String should have at most 300 characters"}},
      {"source of 5001 characters", "/life-event", R"({"source":")" + accented(5001) + "\"}",
       {"string_too_long body.source String should have at most 5000 characters"}},
      {"date inside a life event", "/life-event", R"({"date":{"year":1900,"month":13}})",
       {"less_than_equal body.date.month Input should be less than or equal to 12"}},
      {"names required", "/person-input", "{}",
       {"missing body.first_name Field required", "missing body.last_name Field required"}},
      {"names empty and too long", "/person-input",
       R"({"first_name":"","last_name":")" + accented(201) + "\"}",
       {"string_too_short body.first_name String should have at least 1 character",
        "string_too_long body.last_name String should have at most 200 characters"}},
      {"null is refused where only a default exists", "/person-input",
       R"({"first_name":"Jean","last_name":"Dupont","gender":null,"vital_status":null,"birth":null})",
       {"enum body.gender Input should be 'male', 'female' or 'unknown'",
        "enum body.vital_status Input should be 'living', 'deceased' or 'unknown'",
        "model_attributes_type body.birth Input should be a valid dictionary or object to extract fields from"}},
      {"51 professions, a bad situation, a long source, a nested age", "/person-input",
       R"({"first_name":"Jean","last_name":"Dupont","professions":[)" + [] {
         // Called on the spot to build the list inside the table: the first item has no comma
         // before it, the others do. It gives 51 items, one over the limit, and the message must
         // name that count. In the same body "orphan" passes and "Orphan" fails, so the fault
         // carries the zero-based position 1.
         std::string list;
         for (int i = 0; i < 51; ++i) list += (i ? ",\"p\"" : "\"p\"");
         return list;
       }() + R"(],"situations":["orphan","Orphan"],"birth_from_age":{"age":131,"reference":"death"},"source":")" +
           letters(5001) + "\"}",
       {"too_long body.professions List should have at most 50 items after validation, not 51",
        "enum body.situations.1 Input should be 'orphan', 'foundling', 'abandoned', 'ward_of_state', "
        "'ward_of_nation', 'father_not_named', 'mother_not_named', 'natural_child' or 'legitimated'",
        "less_than_equal body.birth_from_age.age Input should be less than or equal to 130",
        "string_too_long body.source String should have at most 5000 characters"}},
      {"death place limited too", "/person-input",
       R"({"first_name":"Jean","last_name":"Dupont","death":{"place":")" + letters(301) + "\"}}",
       {"string_too_long body.death.place String should have at most 300 characters"}},
      {"creation identifier in capitals", "/person-creation",
       R"({"first_name":"Jean","last_name":"Dupont","identifier":")" + UPPER + "\"}",
       {"string_pattern_mismatch body.identifier String should match pattern '^[0-9a-f]{32}$'"}},
      {"creation identifier of 31 digits and the base fields checked too", "/person-creation",
       R"({"first_name":"","last_name":"Dupont","identifier":")" + PERSON.substr(1) + "\"}",
       {"string_too_short body.first_name String should have at least 1 character",
        "string_pattern_mismatch body.identifier String should match pattern '^[0-9a-f]{32}$'"}},
      {"creation identifier with a line feed", "/person-creation",
       R"({"first_name":"Jean","last_name":"Dupont","identifier":")" + PERSON + "\\n\"}",
       {"string_pattern_mismatch body.identifier String should match pattern '^[0-9a-f]{32}$'"}},
      {"event texts over their limits", "/event-input",
       R"({"title":")" + letters(201) + R"(","place":")" + letters(301) + R"(","description":")" +
           letters(5001) + R"(","source":")" + letters(5001) + "\"}",
       {"string_too_long body.title String should have at most 200 characters",
        "string_too_long body.place String should have at most 300 characters",
        "string_too_long body.description String should have at most 5000 characters",
        "string_too_long body.source String should have at most 5000 characters"}},
      {"event kind null and bad dates", "/event-input",
       R"({"kind":null,"date":{"year":0},"end_date":{"year":1900,"day":40}})",
       {"enum body.kind Input should be 'baptism', 'burial', 'residence', 'military', 'education', "
        "'medical', 'religious', 'migration', 'census', 'distinction' or 'other'",
        "greater_than_equal body.date.year Input should be greater than or equal to 1",
        "less_than_equal body.end_date.day Input should be less than or equal to 31"}},
      {"parent required", "/parent-link-input", "{}", {"missing body.parent_identifier Field required"}},
      {"parent in capitals and a bad kind", "/parent-link-input",
       R"({"parent_identifier":")" + UPPER + R"(","kind":"Biological"})",
       {"string_pattern_mismatch body.parent_identifier String should match pattern '^[0-9a-f]{32}$'",
        "enum body.kind Input should be 'biological', 'adoptive', 'foster' or 'guardian'"}},
      {"parent of 31 digits", "/parent-link-input", R"({"parent_identifier":")" + PERSON.substr(1) + "\"}",
       {"string_pattern_mismatch body.parent_identifier String should match pattern '^[0-9a-f]{32}$'"}},
      {"new kind required", "/parent-link-change", "{}", {"missing body.kind Field required"}},
      {"partners required", "/union-input", "{}",
       {"missing body.first_partner_identifier Field required",
        "missing body.second_partner_identifier Field required"}},
      {"partners patterns, null start and end, bad enumerations", "/union-input",
       R"({"first_partner_identifier":")" + UPPER + R"(","second_partner_identifier":"x","kind":"MARRIAGE",)"
       R"("start":null,"end":{"place":")" + letters(301) + R"("},"end_reason":"divorced"})",
       {"string_pattern_mismatch body.first_partner_identifier String should match pattern '^[0-9a-f]{32}$'",
        "string_pattern_mismatch body.second_partner_identifier String should match pattern '^[0-9a-f]{32}$'",
        "enum body.kind Input should be 'marriage', 'civil_partnership', 'cohabitation' or 'unknown'",
        "model_attributes_type body.start Input should be a valid dictionary or object to extract fields from",
        "string_too_long body.end.place String should have at most 300 characters",
        "enum body.end_reason Input should be 'divorce', 'separation' or 'death'"}},
  };
  // One server answers all the cases of this test, one after the other; a refused body must not
  // disturb the ones that follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server_.post("/api/records" + c.path, c.body);
    // Stops the whole test if no response came back, because the next lines dereference it. The
    // checks after it are EXPECTs, so one wrong answer still lets the other cases run.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 422);
    EXPECT_EQ(corvanthel::testing::issue_lines(result->body), c.issues);
  }
}

// The counterpart of the refusal test: the same limits, now touched from the inside. Every body
// must come back as 200 with each key written out, including those the request left out.
TEST_F(RequestRecordsOverHttp, AcceptValuesAtTheirLimitsAndFillEveryDefault) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    // The complete body as text. Comparing text rather than parsed values also checks the key
    // order, the explicit nulls and the absence of ignored keys.
    std::string answer;
  };
  // Lengths count characters, not bytes: accented(298) and two blanks make 300 characters in 598
  // bytes and pass, with the blanks kept. Unknown keys are dropped silently, so a client may send
  // back an event or union answer with its identifier and provenance. The records do not look for
  // repetition either: the same situation twice, or the same person as both partners, goes
  // through.
  const std::vector<Case> cases = {
      {"a year alone", "/partial-date", R"({"year":1900})",
       R"({"year":1900,"month":null,"day":null,"qualifier":"exact","second":null})"},
      {"years 1 and 9999", "/partial-date", R"({"year":1,"qualifier":"between","second":{"year":9999}})",
       R"({"year":1,"month":null,"day":null,"qualifier":"between","second":{"year":9999,"month":null,"day":null}})"},
      {"a qualifier inside the second date is ignored", "/partial-date",
       R"({"year":1890,"qualifier":"between","second":{"year":1900,"qualifier":"or"}})",
       R"({"year":1890,"month":null,"day":null,"qualifier":"between","second":{"year":1900,"month":null,"day":null}})"},
      {"ages 0 and references of 40 characters", "/birth-from-age",
       R"({"age":0,"reference":")" + letters(40) + "\"}", R"({"age":0,"reference":")" + letters(40) + "\"}"},
      {"age 130", "/birth-from-age", R"({"age":130,"reference":"death"})", R"({"age":130,"reference":"death"})"},
      {"a place of 300 characters, white space kept by the record", "/life-event",
       R"({"place":")" + accented(298) + "  \"}", R"({"date":null,"place":")" + accented(298) + R"(  ","source":null})"},
      {"an empty life event", "/life-event", "{}", EMPTY_EVENT},
      {"the least person, with an identifier key ignored", "/person-input",
       R"({"first_name":"J","last_name":"D","identifier":"whatever","unknown":1})",
       R"({"first_name":"J","last_name":"D","gender":"unknown","vital_status":"unknown","birth":)" + EMPTY_EVENT +
           R"(,"death":)" + EMPTY_EVENT + R"(,"professions":[],"situations":[],"birth_from_age":null,"source":null})"},
      {"names of 200 characters, 50 professions, repeated situations", "/person-input",
       R"({"first_name":")" + accented(200) + R"(","last_name":"D","professions":[)" + [] {
         // Fifty items, exactly the limit. They are all equal, and the answer must still hold all
         // fifty, so professions are neither merged nor cut.
         std::string list;
         for (int i = 0; i < 50; ++i) list += (i ? ",\"p\"" : "\"p\"");
         return list;
       }() + R"(],"situations":["orphan","orphan"],"birth_from_age":null,"source":")" + letters(5000) + "\"}",
       R"({"first_name":")" + accented(200) + R"(","last_name":"D","gender":"unknown","vital_status":"unknown","birth":)" +
           EMPTY_EVENT + R"(,"death":)" + EMPTY_EVENT + R"(,"professions":[)" + [] {
             std::string list;
             // The expected answer builds the same fifty items as the request; both loops have to
             // change together.
             for (int i = 0; i < 50; ++i) list += (i ? ",\"p\"" : "\"p\"");
             return list;
           }() + R"(],"situations":["orphan","orphan"],"birth_from_age":null,"source":")" + letters(5000) + "\"}"},
      {"creation identifier left out, then null", "/person-creation", R"({"first_name":"J","last_name":"D","identifier":null})",
       R"({"first_name":"J","last_name":"D","gender":"unknown","vital_status":"unknown","birth":)" + EMPTY_EVENT +
           R"(,"death":)" + EMPTY_EVENT +
           R"(,"professions":[],"situations":[],"birth_from_age":null,"source":null,"identifier":null})"},
      {"an empty event", "/event-input", "{}",
       R"({"kind":"other","title":null,"date":null,"end_date":null,"place":null,"description":null,"source":null})"},
      {"a body copied from an event answer", "/event-input",
       R"({"kind":"census","title":")" + letters(200) + R"(","date":null,"end_date":null,"place":null,"description":null,)"
       R"("source":null,"identifier":")" + OTHER + R"(","person_identifier":")" + PERSON + R"(","provenance":"ai"})",
       R"({"kind":"census","title":")" + letters(200) +
           R"(","date":null,"end_date":null,"place":null,"description":null,"source":null})"},
      {"a biological link by default", "/parent-link-input", R"({"parent_identifier":")" + PERSON + "\"}",
       R"({"parent_identifier":")" + PERSON + R"(","kind":"biological"})"},
      {"a new kind", "/parent-link-change", R"({"kind":"foster"})", R"({"kind":"foster"})"},
      {"a union without start and end, the same partner twice", "/union-input",
       R"({"first_partner_identifier":")" + PERSON + R"(","second_partner_identifier":")" + PERSON +
           R"(","identifier":")" + OTHER + R"(","provenance":"ai"})",
       R"({"first_partner_identifier":")" + PERSON + R"(","second_partner_identifier":")" + PERSON +
           R"(","kind":"unknown","start":)" + EMPTY_EVENT + R"(,"end":)" + EMPTY_EVENT + R"(,"end_reason":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server_.post("/api/records" + c.path, c.body);
    ASSERT_TRUE(result);
    // Prints the body on failure, because a 422 there names the field that was wrongly refused.
    EXPECT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(result->body, c.answer);
  }
}

// These bodies satisfy the records, so no list of issues appears. The refusal comes from
// to_domain() and is answered as an object whose "detail" is a single text.
TEST_F(RequestRecordsOverHttp, AnswerTheDomainRefusalsAfterThePassedRecords) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    // Varies by case: some conversions succeed, and they show how near an accepted value lies to a
    // refused one.
    int status;
    // Only one refusal is reported, the first one met, so a body with two faults reveals the order
    // of conversion. In a date the second date is converted first: 30 February with 31 April gives
    // "31". In an event the start comes before the end: a day without a month is reported, not the
    // 30 February of the end.
    std::string answer;
  };
  // 1900 is divisible by 100 but not by 400 and so has no 29 February; 2000 has one. Partial dates
  // are compared by what they may cover. For a range the second must come later, and 1890 alone
  // does not come after March 1890. For a period the end is refused only when it is certainly
  // earlier: 1899 ends before May 1900, whereas 1900 alone may mean a later month and is accepted.
  const std::vector<Case> cases = {
      {"a day without a month", "/partial-date/domain", R"({"year":1900,"day":12})", 422,
       R"({"detail":"Un jour ne peut pas être donné sans mois."})"},
      {"29 February 1900", "/partial-date/domain", R"({"year":1900,"month":2,"day":29})", 422,
       R"({"detail":"Jour hors limites : 29"})"},
      {"29 February 2000", "/partial-date/domain", R"({"year":2000,"month":2,"day":29})", 200,
       R"({"year":2000,"month":2,"day":29,"qualifier":"exact","second":null})"},
      {"31 April", "/partial-date/domain", R"({"year":1900,"month":4,"day":31})", 422,
       R"({"detail":"Jour hors limites : 31"})"},
      {"between without a second date", "/partial-date/domain", R"({"year":1890,"qualifier":"between"})", 422,
       R"({"detail":"Une date « entre » ou « ou » demande une seconde date."})"},
      {"an exact date with a second date", "/partial-date/domain", R"({"year":1890,"second":{"year":1900}})", 422,
       R"({"detail":"Seules les dates « entre » et « ou » ont une seconde date."})"},
      {"a second date equal to the first", "/partial-date/domain",
       R"({"year":1890,"qualifier":"or","second":{"year":1890}})", 422,
       R"({"detail":"La seconde date doit être postérieure à la première."})"},
      {"1890 does not come after March 1890", "/partial-date/domain",
       R"({"year":1890,"month":3,"qualifier":"between","second":{"year":1890}})", 422,
       R"({"detail":"La seconde date doit être postérieure à la première."})"},
      {"both dates impossible: the second is refused first", "/partial-date/domain",
       R"({"year":1890,"month":2,"day":30,"qualifier":"between","second":{"year":1891,"month":4,"day":31}})", 422,
       R"({"detail":"Jour hors limites : 31"})"},
      {"a range converts", "/partial-date/domain", R"({"year":1890,"qualifier":"between","second":{"year":1900}})",
       200,
       R"({"year":1890,"month":null,"day":null,"qualifier":"between","second":{"year":1900,"month":null,"day":null}})"},
      {"an empty reference", "/birth-from-age/domain", R"({"age":30,"reference":""})", 422,
       R"({"detail":"Événement de référence de l'âge invalide : "})"},
      {"a reference to a union", "/birth-from-age/domain", R"({"age":30,"reference":"union:)" + OTHER + "\"}", 200,
       R"({"age":30,"reference":"union:)" + OTHER + "\"}"},
      {"place and source trimmed, inner blanks kept", "/life-event/domain",
       R"({"place":"  Saint  Malo  ","source":"\u00a0\t ","date":{"year":1900}})", 200,
       R"({"date":{"year":1900,"month":null,"day":null,"qualifier":"exact","second":null},"place":"Saint  Malo","source":null})"},
      {"an end without a start", "/event-input/domain", R"({"end_date":{"year":1900}})", 422,
       R"({"detail":"Une période doit avoir une date de début."})"},
      {"an end certainly before the start", "/event-input/domain",
       R"({"date":{"year":1900,"month":5},"end_date":{"year":1899}})", 422,
       R"({"detail":"La fin de l'événement ne peut pas précéder son début."})"},
      {"an end that may precede the start", "/event-input/domain",
       R"({"kind":"residence","date":{"year":1900,"month":5},"end_date":{"year":1900}})", 200,
       R"({"kind":"residence","title":null,"date":{"year":1900,"month":5,"day":null,"qualifier":"exact","second":null},)"
       R"("end_date":{"year":1900,"month":null,"day":null,"qualifier":"exact","second":null},"place":null,)"
       R"("description":null,"source":null,"identifier":")" + OTHER + R"(","person_identifier":")" + PERSON +
           R"(","provenance":"user"})"},
      {"a bad start reported before a bad end", "/event-input/domain",
       R"({"date":{"year":1900,"day":3},"end_date":{"year":1900,"month":2,"day":30}})", 422,
       R"({"detail":"Un jour ne peut pas être donné sans mois."})"},
      {"texts trimmed, blank ones dropped", "/event-input/domain",
       R"({"title":"  Recensement ","place":"   ","description":"","source":"  AD 35  "})", 200,
       R"({"kind":"other","title":"Recensement","date":null,"end_date":null,"place":null,"description":null,)"
       R"("source":"AD 35","identifier":")" + OTHER + R"(","person_identifier":")" + PERSON + R"(","provenance":"user"})"},
  };
  // The same loop as for the records, except that the expected status is part of the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server_.post("/api/records" + c.path, c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.answer);
  }
}

// Answers are not measured against the request limits. An import may have stored longer texts, and
// a person holding them must stay readable.
TEST_F(RequestRecordsOverHttp, AnswerStoredTextsBeyondTheRequestLimitsUnchanged) {
  auto result = server_.get("/api/records/imported-person");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  // Kept in a named variable because the pointer taken from it next is used until the second
  // request has been written.
  const auto answer = http::parse_json(result->body);
  ASSERT_TRUE(answer);
  const http::JsonValue* birth = answer->find("birth");
  // Compares the full text, so a cut at 300 characters would be noticed, as would any added mark.
  EXPECT_EQ(birth->find("place")->as_string(), letters(400));
  EXPECT_EQ(birth->find("source")->as_string(), letters(6000));
  // Sent back as it came, the same text is a request fault like any other.
  std::string body = R"({"first_name":"Jeanne","last_name":"Martin","birth":)" + http::to_json(*birth) + "}";
  auto refused = server_.post("/api/records/person-input", body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  // Exactly two faults: the null date inside the same birth is allowed and adds none.
  EXPECT_EQ(corvanthel::testing::issue_lines(refused->body),
            (std::vector<std::string>{"string_too_long body.birth.place String should have at most 300 characters",
                                      "string_too_long body.birth.source String should have at most 5000 characters"}));
}

// Looks at a few chosen entries of "/openapi.json" instead of the whole document, one for each
// kind of information that a record passes on: descriptions, limits, patterns, defaults and
// enumerations.
TEST_F(RequestRecordsOverHttp, PublishTheirDescriptionsInTheApiDescription) {
  auto result = server_.get("/openapi.json");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  const auto description = http::parse_json(result->body);
  const http::JsonValue* schemas = description->find("components")->find("schemas");
  // Looks a component up by name. The expectations follow its pointer directly, so absence has to
  // be caught here.
  const auto component = [&](const char* name) {
    const http::JsonValue* found = schemas->find(name);
    // Throwing ends the test with the name of the missing component, where following the null
    // pointer would crash the whole test program.
    if (found == nullptr) throw std::logic_error(std::string("no component ") + name);
    return found;
  };
  EXPECT_EQ(component("SecondDateSchema")->find("description")->as_string(),
            "Second date of \"entre ... et ...\" and \"... ou ...\".");
  EXPECT_EQ(component("BirthFromAgeSchema")->find("properties")->find("reference")->find("description")->as_string(),
            "\"death\", \"union:<identifier>\" or \"event:<identifier>\"");
  // A nullable field is described by "anyOf", with the text variant first. The limit therefore
  // sits in element 0 and not on the property itself.
  EXPECT_EQ(component("LifeEventSchema")->find("properties")->find("place")->find("anyOf")->as_array()[0]
                .find("maxLength")->as_integer(),
            300);
  // The same layout for the optional identifier of a creation: the pattern belongs to the text
  // variant, since null has to stay allowed beside it.
  EXPECT_EQ(component("PersonCreation")->find("properties")->find("identifier")->find("anyOf")->as_array()[0]
                .find("pattern")->as_string(),
            "^[0-9a-f]{32}$");
  // The default appears in its written form, as the text "user", not as a number of the
  // enumeration.
  EXPECT_EQ(component("PersonSummary")->find("properties")->find("provenance")->find("default")->as_string(), "user");
  // The eight names listed in the refusal of a bad qualifier: exact, about, before, after,
  // between, or, estimated and calculated.
  EXPECT_EQ(component("DateQualifier")->find("enum")->as_array().size(), 8u);
}

// ---------------------------------------------------------------------------
// Answer records and conversions

models::Person person_named(std::string first, std::string last, models::Gender gender = models::Gender::UNKNOWN,
                            const std::string& identifier = PERSON) {
  // Persons built without an explicit identifier all carry PERSON. Tests that need two distinct
  // persons have to pass the fourth argument.
  return models::Person(models::PersonFields{.first_name = std::move(first), .last_name = std::move(last),
                                             .identifier = identifier, .gender = gender});
}

// Fills nearly every field with a value that differs from its default, so a field forgotten or
// swapped in from_domain() changes the text.
TEST(PersonSummaryRecord, CarriesEveryFieldInOrderWithNullsAndSortedSituations) {
  // The situations are given with orphan first and must be answered with "abandoned" first, in
  // alphabetical order of the written names. Professions keep the order given: "tisserande" stays
  // before "couturière". The blanks around " Lyon " survive, as neither the entity nor
  // from_domain() trims.
  models::Person person(models::PersonFields{
      .first_name = "Jeanne",
      .last_name = "Martin",
      .identifier = PERSON,
      .gender = models::Gender::FEMALE,
      .vital_status = models::VitalStatus::DECEASED,
      .birth = models::LifeEvent(models::PartialDate(1850, 3, std::nullopt, models::DateQualifier::ABOUT), " Lyon "),
      .professions = {"tisserande", "couturière"},
      .photo_file_name = "0123456789abcdef0123456789abcdef.jpg",
      .situations = {models::PersonSituation::ORPHAN, models::PersonSituation::ABANDONED},
      .birth_from_age = models::BirthFromAge(30, "death"),
      .provenance = models::Provenance::AI,
      .source = "Registre"});
  // The death was not set and still appears, as three nulls. "display_name" has no counterpart
  // among the fields above: it is put together from the two names. The photo's address uses the
  // stored name without ".jpg".
  EXPECT_EQ(http::write_json(PersonSummary::from_domain(person, BASE_URL)),
            R"({"identifier":")" + PERSON +
                R"(","first_name":"Jeanne","last_name":"Martin","display_name":"Jeanne Martin","gender":"female",)"
                R"("vital_status":"deceased","birth":{"date":{"year":1850,"month":3,"day":null,"qualifier":"about",)"
                R"("second":null},"place":" Lyon ","source":null},"death":{"date":null,"place":null,"source":null},)"
                R"("professions":["tisserande","couturière"],"situations":["abandoned","orphan"],"photo_url":")" +
                BASE_URL + "/persons/" + PERSON +
                R"(/photo?v=0123456789abcdef0123456789abcdef","birth_from_age":{"age":30,"reference":"death"},)"
                R"("provenance":"ai","source":"Registre"})");
}

// Two unrelated rules of the summary: the display name of a person whose names are unknown, and
// the absence of a limit on the professions answered.
TEST(PersonSummaryRecord, NamesUnknownPersonsByGenderAndKeepEveryProfession) {
  struct Case {
    const char* name;
    models::Gender gender;
    std::string display_name;
  };
  // Both names are "?" in each case, so only the gender can decide between the French endings.
  for (const Case& c : std::vector<Case>{{"male", models::Gender::MALE, "Inconnu"},
                                          {"female", models::Gender::FEMALE, "Inconnue"},
                                          {"unknown", models::Gender::UNKNOWN, "Inconnu(e)"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PersonSummary::from_domain(person_named("?", "?", c.gender), BASE_URL).display_name, c.display_name);
  }
  models::Person busy = person_named("Jean", "Dupont");
  // Sixty is above the fifty a request may hold. The summary must carry them all, for the same
  // reason that long stored texts are not cut.
  for (int i = 0; i < 60; ++i) busy.professions.push_back("métier " + std::to_string(i));
  const PersonSummary summary = PersonSummary::from_domain(busy, BASE_URL);
  EXPECT_EQ(summary.professions, busy.professions);
  EXPECT_TRUE(summary.situations.empty());
  // Searches for a fragment because the sixty professions come before it. Situations without
  // entries are an empty list, never null, while the photo and the age are null.
  EXPECT_NE(http::write_json(summary).find(R"("situations":[],"photo_url":null,"birth_from_age":null,)"),
            std::string::npos);
}

// The version is the stored name without its extension, and it becomes the "v" part of the
// address.
TEST(PhotoAddress, IsVersionedByTheStoredNameAndAbsentWithoutPhoto) {
  struct VersionCase {
    const char* name;
    std::string file_name;
    std::string version;
  };
  // The name is cut at its last dot, so "a.b.c" gives "a.b". A dot in first or last place does not
  // count as the start of an extension: ".jpg", "abc." and "." come back whole, which keeps the
  // version from ever being empty in these cases.
  for (const VersionCase& c : std::vector<VersionCase>{{"stored name", "0123456789abcdef0123456789abcdef.jpg",
                                                        "0123456789abcdef0123456789abcdef"},
                                                       {"no dot", "abc", "abc"},
                                                       {"dot only first", ".jpg", ".jpg"},
                                                       {"dot last", "abc.", "abc."},
                                                       {"two dots", "a.b.c", "a.b"},
                                                       {"one character", ".", "."}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(photo_version(c.file_name), c.version);
  }
  models::Person person = person_named("Jean", "Dupont");
  // Without a photo there is no address at all, rather than one that leads nowhere.
  EXPECT_EQ(photo_url(BASE_URL, person), std::nullopt);
  person.photo_file_name = "";
  EXPECT_EQ(photo_url(BASE_URL, person), std::nullopt);
  // The person stays the same and only the stored name changes between the two addresses below. A
  // cache keyed by address therefore does not serve the old picture for the new one.
  person.photo_file_name = "aaaa.png";
  EXPECT_EQ(photo_url(BASE_URL, person), BASE_URL + "/persons/" + PERSON + "/photo?v=aaaa");
  person.photo_file_name = "bbbb.png";  // a new upload, a new address
  EXPECT_EQ(photo_url(BASE_URL, person), BASE_URL + "/persons/" + PERSON + "/photo?v=bbbb");
}

TEST(DocumentRecord, CarriesItsAddressAndNullsButNeitherOwnerNorStoredName) {
  // The owner PERSON and the stored name "cccc.pdf" are given here precisely because they must not
  // reach the answer.
  models::Document document(OTHER, PERSON, "Acte de naissance", "cccc.pdf", "application/pdf");
  // Equality of the whole text proves the two omissions as well as the keys present. The address
  // is made of the document's identifier alone, so the owner cannot be read from it either.
  EXPECT_EQ(http::write_json(DocumentSchema::from_domain(document, BASE_URL)),
            R"({"identifier":")" + OTHER + R"(","title":"Acte de naissance","media_type":"application/pdf",)"
                R"("description":null,"url":")" + BASE_URL + "/documents/" + OTHER +
                R"(/file","source_url":null,"provenance":"user"})");
}

// The total is a value of its own and is not derived from the list: a page may hold no person
// while twelve exist in all.
TEST(PersonPageRecord, WritesAnEmptyPageWithTheFullTotal) {
  EXPECT_EQ(http::write_json(PersonPage{{}, 12}), R"({"persons":[],"total":12})");
}

// Runs the date conversions directly, without a server, in both directions.
TEST(DateRecords, ConvertFromTheDomainAndBack) {
  // The empty optional is spelled with its type because from_domain() also takes a plain date and
  // then returns a plain record, as used for the range below.
  EXPECT_EQ(PartialDateSchema::from_domain(std::optional<models::PartialDate>{}), std::nullopt);
  EXPECT_EQ(BirthFromAgeSchema::from_domain(std::nullopt), std::nullopt);
  const models::PartialDate range(1890, 4, 2, models::DateQualifier::BETWEEN, models::PartialDate(1900, 6));
  const PartialDateSchema schema = PartialDateSchema::from_domain(range);
  EXPECT_EQ(http::write_json(schema),
            R"({"year":1890,"month":4,"day":2,"qualifier":"between","second":{"year":1900,"month":6,"day":null}})");
  // Compares entities: the qualifier, the day, the month and the second date must all survive the
  // way through the record.
  EXPECT_EQ(schema.to_domain(), range);
  // The second date of a record has neither a qualifier nor a second date, so the conversion has
  // to choose them. The checks below fix the choice: an exact date with nothing after it, which
  // keeps a range from nesting.
  const models::PartialDate round_trip = read<PartialDateSchema>(R"({"year":1890,"qualifier":"between","second":{"year":1900}})").to_domain();
  // An ASSERT, since the next two lines go through this pointer.
  ASSERT_NE(round_trip.second(), nullptr);
  EXPECT_EQ(round_trip.second()->qualifier(), models::DateQualifier::EXACT);
  EXPECT_EQ(round_trip.second()->second(), nullptr);
  EXPECT_EQ(http::write_json(LifeEventSchema::from_domain(models::LifeEvent())), EMPTY_EVENT);
}

// Trimming happens on the way in only. The first part checks to_domain(), the second checks that
// from_domain() leaves stored texts alone.
TEST(LifeEventRecord, TrimsPlaceAndSourceIntoTheDomainOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> converted;
  };
  // White space is meant in the Unicode sense: the no-break space U+00A0 and the em space U+2003
  // are trimmed like a tab or a line feed. A text with nothing else in it becomes absent, so the
  // domain receives no blank place. Blanks inside a text are kept, even double ones.
  const std::vector<Case> cases = {
      {"null", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", "   ", std::nullopt},
      {"unicode white space only", "\u00a0\u2003\t\n", std::nullopt},
      {"word between blanks", "  Lyon  ", "Lyon"},
      {"no-break spaces around", "\u00a0Lyon\u00a0", "Lyon"},
      {"inner blanks stay", "Saint  Malo", "Saint  Malo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The members are given in order: date, place, source. The same text goes into both, because
    // both must follow the same rule.
    const models::LifeEvent event = LifeEventSchema{std::nullopt, c.text, c.text}.to_domain();
    EXPECT_EQ(event.place(), c.converted);
    EXPECT_EQ(event.source(), c.converted);
  }
  // Stored texts come back as stored: not trimmed again, not limited.
  const LifeEventSchema stored = LifeEventSchema::from_domain(models::LifeEvent(std::nullopt, " " + letters(500) + " "));
  EXPECT_EQ(stored.place, " " + letters(500) + " ");
  // A stored text with a byte that is not UTF-8 still gives a readable answer.
  EXPECT_EQ(http::write_json(LifeEventSchema::from_domain(models::LifeEvent(std::nullopt, std::string("Lyon\xff")))),
            "{\"date\":null,\"place\":\"Lyon\xef\xbf\xbd\",\"source\":null}");
}

// Stored entities again exceed the request limits, and the answers must repeat them as they are.
// The GEDCOM data kept on both entities is given as well and must not appear among the keys.
TEST(EventAndUnionRecords, AnswerWithTheirKeysInOrderAndStoredValuesUnchanged) {
  const models::PersonEvent event(models::PersonEventFields{
      .person_identifier = PERSON, .kind = models::EventKind::CENSUS, .identifier = OTHER,
      .title = letters(250), .place = letters(350), .provenance = models::Provenance::AI_REVIEWED,
      .source = " AD ", .gedcom_extra = "1 NOTE gardée"});
  // The keys of the input record come first, followed by "identifier", "person_identifier" and
  // "provenance", which only an answer has.
  EXPECT_EQ(http::write_json(EventSchema::from_domain(event)),
            R"({"kind":"census","title":")" + letters(250) + R"(","date":null,"end_date":null,"place":")" +
                letters(350) + R"(","description":null,"source":" AD ","identifier":")" + OTHER +
                R"(","person_identifier":")" + PERSON + R"(","provenance":"ai_reviewed"})");

  models::GedcomExtra extra;
  // Gives the union some kept GEDCOM data, so that its absence from the answer below means
  // something.
  extra.assign("_xref", "@F1@");
  const models::Union union_record(models::UnionFields{
      .first_partner_identifier = PERSON, .second_partner_identifier = OTHER, .identifier = THIRD,
      .kind = models::UnionKind::MARRIAGE, .start = models::LifeEvent(models::PartialDate(1880), letters(320)),
      .end_reason = models::UnionEndReason::DIVORCE, .provenance = models::Provenance::AI, .gedcom_extra = extra});
  // The end was never set and is written with three nulls, although there is an end reason; the
  // two are independent.
  EXPECT_EQ(http::write_json(UnionSchema::from_domain(union_record)),
            R"({"first_partner_identifier":")" + PERSON + R"(","second_partner_identifier":")" + OTHER +
                R"(","kind":"marriage","start":{"date":{"year":1880,"month":null,"day":null,"qualifier":"exact",)"
                R"("second":null},"place":")" + letters(320) + R"(","source":null},"end":)" + EMPTY_EVENT +
                R"(,"end_reason":"divorce","identifier":")" + THIRD + R"(","provenance":"ai"})");
}

TEST(EventInputConversion, GivesTheEntityItsDefaults) {
  // An empty body is enough for an event: the identifiers come from the arguments, everything else
  // from defaults.
  const models::PersonEvent event = read<EventInput>("{}").to_domain(PERSON, OTHER);
  EXPECT_EQ(event.kind(), models::EventKind::OTHER);
  EXPECT_EQ(event.identifier(), OTHER);
  EXPECT_EQ(event.person_identifier(), PERSON);
  EXPECT_EQ(event.title(), std::nullopt);
  EXPECT_EQ(event.date(), std::nullopt);
  EXPECT_EQ(event.source(), std::nullopt);
  EXPECT_EQ(event.provenance(), models::Provenance::USER);
  EXPECT_EQ(event.gedcom_extra(), std::nullopt);
  // The record holds no person identifier, so only the entity can refuse this one, and it does so
  // with a DomainError whose text quotes the bad value.
  EXPECT_EQ(message_of([] { read<EventInput>("{}").to_domain("nobody", OTHER); }),
            "Identifiant invalide : 'nobody'");
}

// The person inside each entry is covered by the summary tests, so only the parts around it are
// compared, at the start or the end of the text.
TEST(RelativeAndUnionEntries, WriteTheirParts) {
  const PersonSummary person = PersonSummary::from_domain(person_named("Paul", "Martin"), BASE_URL);
  // A sibling has no parent link of its own, hence neither kind nor provenance. Both keys are
  // still written, as null.
  const std::string sibling = http::write_json(RelativeEntry{person, "", std::nullopt, std::nullopt});
  EXPECT_TRUE(sibling.ends_with(R"(},"label":"","kind":null,"provenance":null})")) << sibling;
  const std::string parent = http::write_json(
      RelativeEntry{person, "Père", models::ParentLinkKind::ADOPTIVE, models::Provenance::AI});
  EXPECT_TRUE(parent.ends_with(R"(},"label":"Père","kind":"adoptive","provenance":"ai"})")) << parent;
  UnionEntry entry;
  entry.partner = person;
  entry.label = "Époux";
  const std::string written = http::write_json(entry);
  // The member is called union_record because "union" is a reserved word in C++; the JSON key is
  // plain "union".
  EXPECT_TRUE(written.starts_with(R"({"union":{"first_partner_identifier":)")) << written;
  EXPECT_NE(written.find(R"(},"partner":{"identifier":)"), std::string::npos);
  EXPECT_TRUE(written.ends_with(R"(},"label":"Époux"})"));
}

// Builds a relationship with its two required texts and lets the callback set what a case needs.
// Whatever the callback leaves alone shows the structure's own defaults, which the expected JSON
// spells out.
kinship::Relationship relation(kinship::RelationshipCategory category, std::string label,
                               const std::function<void(kinship::Relationship&)>& set = nullptr) {
  kinship::Relationship relationship;
  relationship.category = category;
  relationship.label = std::move(label);
  // Calling an empty std::function throws, so the default argument must be tested first.
  if (set) set(relationship);
  return relationship;
}

// A relationship names its persons by identifier only. The conversion looks them up in the map,
// and an identifier it does not find is left out without an error.
TEST(RelationshipConversion, SummarisesOnlyThePersonsTheMapHolds) {
  PersonsByIdentifier persons;
  // Each key must equal the identifier of the person stored under it, as the lookup goes by key
  // and the summary by the person.
  persons.emplace(PERSON, person_named("Jean", "Dupont", models::Gender::MALE, PERSON));
  persons.emplace(OTHER, person_named("Marie", "Durand", models::Gender::FEMALE, OTHER));
  struct Case {
    const char* name;
    kinship::Relationship relationship;
    std::string expected;
  };
  // Dereferences the lookup without comparing it with end(), so it may be called only with PERSON
  // or OTHER, the two identifiers put in above.
  const auto summary = [&](const std::string& identifier) {
    return http::write_json(PersonSummary::from_domain(persons.find(identifier)->second, BASE_URL));
  };
  const std::vector<Case> cases = {
      {"direct partnership",
       relation(kinship::RelationshipCategory::PARTNERSHIP, "époux", [](auto& r) { r.ended = true; }),
       R"({"category":"partnership","label":"époux","civil_degree":null,"up_from_first":null,)"
       R"("up_from_second":null,"common_ancestors":[],"through":null,"half":false,"ended":true})"},
      {"blood relation through a couple, in the relationship's order",
       relation(kinship::RelationshipCategory::CONSANGUINITY, "cousin germain",
                [](auto& r) {
                  r.civil_degree = 4;
                  r.up_from_first = 2;
                  r.up_from_second = 2;
                  // OTHER is named before PERSON, and the answer must list them that way: the
                  // order is the relationship's, not the map's.
                  r.common_ancestors = {OTHER, PERSON};
                  r.half = true;
                }),
       R"({"category":"consanguinity","label":"cousin germain","civil_degree":4,"up_from_first":2,)"
       R"("up_from_second":2,"common_ancestors":[)" + summary(OTHER) + "," + summary(PERSON) +
           R"(],"through":null,"half":true,"ended":false})"},
      {"one ancestor missing from the map",
       relation(kinship::RelationshipCategory::CONSANGUINITY, "frère",
                [](auto& r) {
                  r.civil_degree = 2;
                  r.up_from_first = 1;
                  r.up_from_second = 1;
                  // THIRD is not in the map. It disappears from the list without leaving a null,
                  // and PERSON behind it is still summarised. The degree and the counts of steps
                  // stay as they were given.
                  r.common_ancestors = {THIRD, PERSON};
                }),
       R"({"category":"consanguinity","label":"frère","civil_degree":2,"up_from_first":1,"up_from_second":1,)"
       R"("common_ancestors":[)" + summary(PERSON) + R"(],"through":null,"half":false,"ended":false})"},
      {"both ancestors missing from the map",
       relation(kinship::RelationshipCategory::CONSANGUINITY, "demi-frère",
                [](auto& r) { r.common_ancestors = {THIRD, THIRD}; }),
       R"({"category":"consanguinity","label":"demi-frère","civil_degree":null,"up_from_first":null,)"
       R"("up_from_second":null,"common_ancestors":[],"through":null,"half":false,"ended":false})"},
      {"affinity through a person the map holds",
       relation(kinship::RelationshipCategory::AFFINITY, "belle-sœur",
                [](auto& r) {
                  // The civil degree is left unset while both counts are known. The answer keeps
                  // it null, so it is copied and never worked out from 1 + 1.
                  r.up_from_first = 1;
                  r.up_from_second = 1;
                  // An ancestor the map lacks does not affect "through", which is looked up
                  // separately and found.
                  r.common_ancestors = {THIRD};
                  r.through_identifier = OTHER;
                }),
       R"({"category":"affinity","label":"belle-sœur","civil_degree":null,"up_from_first":1,"up_from_second":1,)"
       R"("common_ancestors":[],"through":)" + summary(OTHER) + R"(,"half":false,"ended":false})"},
      {"through a person the map lacks",
       relation(kinship::RelationshipCategory::AFFINITY, "beau-frère", [](auto& r) { r.through_identifier = THIRD; }),
       R"({"category":"affinity","label":"beau-frère","civil_degree":null,"up_from_first":null,)"
       R"("up_from_second":null,"common_ancestors":[],"through":null,"half":false,"ended":false})"},
      {"through an empty identifier",
       relation(kinship::RelationshipCategory::AFFINITY, "beau-père", [](auto& r) { r.through_identifier = ""; }),
       R"({"category":"affinity","label":"beau-père","civil_degree":null,"up_from_first":null,)"
       R"("up_from_second":null,"common_ancestors":[],"through":null,"half":false,"ended":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the complete text, so each case also checks the fields it did not set.
    EXPECT_EQ(http::write_json(RelationshipSchema::from_domain(c.relationship, persons, BASE_URL)), c.expected);
  }
}

// Checks the two directions of the page: what is written when nothing is known, and what must be
// present when a page is read.
TEST(PersonPageRecords, WriteDefaultsAndNullsAndRefuseMissingRequiredParts) {
  const PersonSummary person = PersonSummary::from_domain(person_named("Jean", "Dupont"), BASE_URL);
  // Only the person is filled in. All nine lists are written as empty arrays, so a reader never
  // has to deal with a missing list.
  PersonDetail detail;
  detail.person = person;
  const std::string written = http::write_json(detail);
  EXPECT_TRUE(written.ends_with(R"(},"orphanhood":[],"parents":[],"children":[],"siblings":[],"unions":[],)"
                                R"("events":[],"documents":[],"kept_gedcom":[],"anomalies":[]})"))
      << written;
  // Read back, the written page is the same page.
  EXPECT_EQ(http::write_json(read<PersonDetail>(written)), written);
  try {
    read<PersonDetail>(R"({"person":)" + http::write_json(person) + "}");
    // Reached only if read() accepted the body; without it the test would pass in silence when no
    // exception is thrown.
    ADD_FAILURE() << "a page without its lists was accepted";
  } catch (const http::RequestValidationError& error) {
    std::vector<std::string> missing;
    // The last part of a location is the field's name. A location may also end in a list position,
    // and std::get would then throw, which would fail the test too.
    for (const auto& issue : error.issues()) missing.push_back(std::get<std::string>(issue.loc.back()));
    // Seven of the nine lists are required. "kept_gedcom" and "anomalies" are not reported, so a
    // page without them can still be read.
    EXPECT_EQ(missing, (std::vector<std::string>{"orphanhood", "parents", "children", "siblings", "unions",
                                                 "events", "documents"}));
  }

  // The empty braces leave the other person out, which is written as null and not dropped.
  EXPECT_EQ(http::write_json(PersonAnomaly{"k", "death_before_birth", "error", "Décès avant naissance.", {}}),
            R"({"key":"k","code":"death_before_birth","severity":"error","message":"Décès avant naissance.","other":null})");
  EXPECT_EQ(http::write_json(PersonAnomaly{"d", "duplicate", "duplicate", "Doublon probable.",
                                           PersonReference{OTHER, "Marie Durand"}}),
            R"({"key":"d","code":"duplicate","severity":"duplicate","message":"Doublon probable.",)"
            R"("other":{"identifier":")" + OTHER + R"(","display_name":"Marie Durand"}})");
  EXPECT_EQ(http::write_json(KeptGedcom{"Naissance", "2 NOTE x"}), R"({"label":"Naissance","text":"2 NOTE x"})");

  // The members stand in the order parent, age, maximum age, posthumous, approximate. With no
  // known age, the 7 appears as "maximum_age" and "age" is null: the two are reported separately,
  // and neither fills in for the other.
  const corvanthel::domain::orphanhood::Orphanhood unknown_age{person_named("Paul", "Dupont"), std::nullopt, 7,
                                                               false, true};
  const std::string orphanhood = http::write_json(OrphanhoodSchema::from_domain(unknown_age, "Père", BASE_URL));
  EXPECT_TRUE(orphanhood.ends_with(R"(},"parent_label":"Père","age":null,"maximum_age":7,"posthumous":false,"approximate":true})"))
      << orphanhood;
  // An age of 0 is a known age and must be written as 0, not taken for an absent one.
  const corvanthel::domain::orphanhood::Orphanhood posthumous{person_named("Paul", "Dupont"), 0, 0, true, false};
  EXPECT_TRUE(http::write_json(OrphanhoodSchema::from_domain(posthumous, "Père", BASE_URL))
                  .ends_with(R"("age":0,"maximum_age":0,"posthumous":true,"approximate":false})"));

  const std::string kinship = http::write_json(KinshipResponse{person, person, {}});
  // No relationship found is an empty list beside the two persons, not a null.
  EXPECT_TRUE(kinship.ends_with(R"(,"relationships":[]})"));
  EXPECT_EQ(http::write_json(read<KinshipResponse>(kinship)), kinship);
}

// Every list of the page gets an entry. Empty lists would read back correctly even if the code for
// their elements were wrong.
TEST(PersonPageRecords, RoundTripAFullPageThroughJson) {
  models::Person mother = person_named("Marie", "Durand", models::Gender::FEMALE, OTHER);
  mother.photo_file_name = "dddd.webp";
  // A date with a second date inside a death inside a person: the deepest nesting the page offers,
  // and so the one most easily lost on the way back.
  mother.death = models::LifeEvent(models::PartialDate(1901, std::nullopt, std::nullopt, models::DateQualifier::OR,
                                                       models::PartialDate(1902)),
                                   "Nantes", "Registre des décès");
  const PersonSummary child = PersonSummary::from_domain(person_named("Jean", "Dupont"), BASE_URL);
  const PersonSummary parent = PersonSummary::from_domain(mother, BASE_URL);
  PersonDetail detail;
  detail.person = child;
  detail.orphanhood.push_back(OrphanhoodSchema{parent, "Mère", 3, 4, false, true});
  detail.parents.push_back(RelativeEntry{parent, "Mère", models::ParentLinkKind::BIOLOGICAL, models::Provenance::USER});
  // Its null kind and provenance make the reader accept null there, next to the filled values of
  // the parent above.
  detail.siblings.push_back(RelativeEntry{child, "", std::nullopt, std::nullopt});
  UnionEntry entry;
  // Only the two partners and the identifier are set, so the kind, start, end and end reason go
  // through the round trip with their defaults.
  entry.union_record = UnionSchema::from_domain(models::Union(models::UnionFields{
      .first_partner_identifier = PERSON, .second_partner_identifier = THIRD, .identifier = OTHER}));
  entry.partner = child;
  entry.label = "Épouse";
  detail.unions.push_back(entry);
  detail.events.push_back(EventSchema::from_domain(models::PersonEvent(models::PersonEventFields{
      .person_identifier = PERSON, .kind = models::EventKind::BAPTISM, .identifier = THIRD,
      .date = models::PartialDate(1880, 5, 2)})));
  detail.documents.push_back(DocumentSchema::from_domain(
      models::Document(THIRD, PERSON, "Photo de classe", "eeee.jpg", "image/jpeg", "1890", "https://archives.example"),
      BASE_URL));
  detail.kept_gedcom.push_back(KeptGedcom{"Fiche", "1 _UID 123"});
  detail.anomalies.push_back(PersonAnomaly{"d", "duplicate", "duplicate", "Doublon probable.",
                                           PersonReference{THIRD, "Jean Dupont"}});
  const std::string written = http::write_json(detail);
  // Writes, reads and writes again, then compares the texts. A field the reader skipped would fall
  // back to its default and show up here, provided the page held something else in it.
  EXPECT_EQ(http::write_json(read<PersonDetail>(written)), written);
  // The round trip alone would also pass if both directions dropped the same field, so two values
  // are looked for in the text itself.
  EXPECT_NE(written.find(R"("death":{"date":{"year":1901,"month":null,"day":null,"qualifier":"or",)"
                         R"("second":{"year":1902,"month":null,"day":null}},"place":"Nantes")"),
            std::string::npos);
  // The version comes from "dddd.webp", and the address carries the mother's identifier rather
  // than that of the page's person.
  EXPECT_NE(written.find(R"("photo_url":")" + BASE_URL + "/persons/" + OTHER + R"(/photo?v=dddd")"), std::string::npos);
}

}  // namespace
