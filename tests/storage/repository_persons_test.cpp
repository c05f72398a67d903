// Persons in a real profile database: row mapping, storing, births derived
// from an age, reading, searching and counting, and rows another process
// wrote badly; the display order kept across writes.
#include <sqlite3.h>

#include <functional>
#include <random>

#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/storage/text_folding.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"
#include "repository_fixture.hpp"

using corvanthel::testing::identifier_of;
using corvanthel::testing::RepositoryFixture;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
namespace sqlite = corvanthel::storage::sqlite;
using models::DateQualifier;
using models::DomainError;
using models::LifeEvent;
using models::PartialDate;
using models::Person;
using models::PersonSituation;
using corvanthel::support::ValueError;

namespace {

// ManyPersonsComeInListOrderAndTheFirstBadRowRefusesThem fills its table with printf('%032d', i),
// so this has to give the number in decimal, padded with zeros to 32 characters, or the two would
// never match.
std::string id(int number) { return identifier_of(number); }

// Puts the identifier between quotes as an SQL text literal without escaping it. That holds for
// identifiers made of digits; a value with a quote in it would end the literal early.
std::string quoted(int number) { return "'" + id(number) + "'"; }

}  // namespace

// ---------------------------------------------------------------------------
// Vocabulary and row mapping

TEST(RepositoryVocabulary, ColumnListsHaveTheirSizesAndOrder) {
  // The sizes and the indexes below pin the column order, because rows are exchanged by position:
  // a column inserted in the middle would shift those after it even if each name stayed correct.
  EXPECT_EQ(repo::PERSON_COLUMNS.size(), 29u);
  EXPECT_EQ(repo::UNION_COLUMNS.size(), 25u);
  EXPECT_EQ(repo::EVENT_COLUMNS.size(), 25u);
  EXPECT_EQ(repo::DOCUMENT_COLUMNS.size(), 8u);
  // The prefix is joined to nine fixed suffixes. The source comes last, after the second date,
  // although the place stands between the two dates.
  EXPECT_EQ(repo::detail::event_columns("birth"),
            (std::vector<std::string>{"birth_year", "birth_month", "birth_day", "birth_qualifier",
                                      "birth_place", "birth_second_year", "birth_second_month",
                                      "birth_second_day", "birth_source"}));
  // With 29 columns the last index is 28, so gedcom_extra closes the person list and
  // photo_file_name is the sixth from the end.
  EXPECT_EQ(repo::PERSON_COLUMNS[23], "photo_file_name");
  EXPECT_EQ(repo::PERSON_COLUMNS[28], "gedcom_extra");
  EXPECT_EQ(repo::UNION_COLUMNS[22], "end_reason");
  EXPECT_EQ(repo::EVENT_COLUMNS[22], "description");
  EXPECT_EQ(repo::RemovalSummary{}, (repo::RemovalSummary{0, 0, 0, 0, 0, 0, 0, false}));
  EXPECT_STREQ(corvanthel::support::NotFoundError("a -> b").what(), "a -> b");
}

// Checks both directions in one pass: event_values turns an event into nine values, a SELECT
// without a table hands them back as a row, and event_from_row has to rebuild an equal event.
TEST(RepositoryRows, DatedEventsGoIntoNineColumnsAndBack) {
  using V = sqlite::Value;
  // Short name for an SQL null, so that the tables below read column by column: year, month, day,
  // qualifier, place, second year, month and day, source.
  const V N = nullptr;
  struct Case {
    const char* name;
    LifeEvent event;
    std::vector<V> values;
  };
  // An event without a date has a null qualifier too, while an exact date writes the word "exact".
  // Parts of a date that are not known stay null and are never written as 0.
  const Case cases[] = {
      {"empty", LifeEvent(), {N, N, N, N, N, N, N, N, N}},
      {"place only", LifeEvent(std::nullopt, "Lyon"), {N, N, N, N, V("Lyon"), N, N, N, N}},
      {"about a year",
       LifeEvent(PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::ABOUT), "Lyon", "acte"),
       {V(std::int64_t{1900}), N, N, V("about"), V("Lyon"), N, N, N, V("acte")}},
      {"exact day",
       LifeEvent(PartialDate(1900, 3, 2)),
       {V(std::int64_t{1900}), V(std::int64_t{3}), V(std::int64_t{2}), V("exact"), N, N, N, N, N}},
      {"between, second without day",
       LifeEvent(PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::BETWEEN,
                             PartialDate(1901, 5))),
       {V(std::int64_t{1900}), N, N, V("between"), N, V(std::int64_t{1901}), V(std::int64_t{5}), N,
        N}},
  };
  // Declared before the connection so that it is destroyed after it: the database is closed before
  // its directory goes.
  corvanthel::testing::TemporaryDirectory directory;
  auto connection = corvanthel::storage::database::open_database(directory.path() / "t.sqlite3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = repo::detail::event_values(c.event);
    EXPECT_EQ(values, c.values);
    // The aliases give the result the names event_from_row looks for under the prefix "e". Their
    // order has to be that of event_values, since the parameters are bound by position.
    auto select = connection.prepare_uncached(
        "SELECT ? AS e_year, ? AS e_month, ? AS e_day, ? AS e_qualifier, ? AS e_place, "
        "? AS e_second_year, ? AS e_second_month, ? AS e_second_day, ? AS e_source");
    select.bind_all(values);
    // Stops the test when there is no row, as the columns read next would have no meaning.
    ASSERT_TRUE(select.step());
    EXPECT_EQ(repo::detail::event_from_row(select, "e"), c.event);
  }
}

// event_from_stored takes the raw column values of one event. It either builds the event or
// refuses it with an exception; contradictory dates are not adjusted to make them fit.
TEST(RepositoryRows, StoredEventsAreReadWithoutRepair) {
  using repo::detail::StoredEvent;
  struct Case {
    const char* name;
    StoredEvent stored;
    std::optional<LifeEvent> expected;  // none: refused
    // The exact message expected, compared only when no event is expected.
    std::string refusal;
  };
  // The year decides whether there is a date at all. Without it, month 3, day 4, "between" and the
  // second date are all passed over and only the place remains. With it, the qualifier and the
  // second date have to agree. The year 1000000000000 does not fit in 32 bits, so it has to reach
  // the range check unshortened for the message to show it whole.
  const Case cases[] = {
      {"no year ignores the date columns",
       {.month = 3, .day = 4, .qualifier = "between", .place = "Lyon", .second_year = 1901,
        .second_month = 1, .second_day = 1},
       LifeEvent(std::nullopt, "Lyon"), ""},
      {"null qualifier is exact", {.year = 1900}, LifeEvent(PartialDate(1900)), ""},
      {"empty qualifier is exact", {.year = 1900, .qualifier = ""}, LifeEvent(PartialDate(1900)), ""},
      {"second date with an exact qualifier", {.year = 1900, .second_year = 1901}, std::nullopt,
       "Seules les dates « entre » et « ou » ont une seconde date."},
      {"between without a second year", {.year = 1900, .qualifier = "between"}, std::nullopt,
       "Une date « entre » ou « ou » demande une seconde date."},
      {"year out of every range", {.year = std::int64_t{1000000000000}}, std::nullopt,
       "Année hors limites : 1000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(repo::detail::event_from_stored(c.stored), *c.expected);
      continue;
    }
    try {
      repo::detail::event_from_stored(c.stored);
      // Reached only if nothing was thrown; ADD_FAILURE lets the remaining cases run.
      ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.what(), c.refusal);
    }
  }
  // Stored qualifiers are matched with their case: "Exact" is an unknown word, not another
  // spelling of "exact".
  EXPECT_THROW(repo::detail::event_from_stored({.year = 1900, .qualifier = "Exact"}), ValueError);
}

TEST(RepositoryRows, KeptGedcomLinesAreWrittenAsCompactJson) {
  struct Case {
    const char* name;
    models::GedcomExtra extra;
    std::optional<std::string> json;
  };
  // An entry is dropped for an empty text, not for an empty key. When no entry is left the result
  // is no value at all rather than "{}", so an empty map and a map of empty texts are stored
  // alike. Control characters are escaped, accents are not, and one space follows each colon and
  // comma.
  const Case cases[] = {
      {"empty text left out", {{"", "0 _X a"}, {"NAME", ""}}, "{\"\": \"0 _X a\"}"},
      {"nothing left", {{"NAME", ""}}, std::nullopt},
      {"empty map", {}, std::nullopt},
      {"order, separators, escapes and raw accents",
       {{"NAME", "2 NICK Zoé\n2 NOTE \"x\"\\"}, {"BIRT", "\t\x01"}},
       "{\"NAME\": \"2 NICK Zoé\\n2 NOTE \\\"x\\\"\\\\\", \"BIRT\": \"\\t\\u0001\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repo::detail::extra_json(c.extra), c.json);
    if (c.json) {
      auto back = repo::detail::extra_from_json(c.json);
      // What reading back should give: the given entries without those whose text is empty, since
      // these were never written.
      models::GedcomExtra kept;
      for (const auto& [key, lines] : c.extra) {
        if (!lines.empty()) kept.assign(key, lines);
      }
      // Comparing the keys as a sequence checks their order as well, which the text has to carry
      // through.
      EXPECT_EQ(back.keys(), kept.keys());
      EXPECT_TRUE(back == kept);
    }
  }
  // A null column and an empty text both mean that nothing was kept; neither is handed on as
  // broken JSON.
  EXPECT_TRUE(repo::detail::extra_from_json(std::nullopt).empty());
  EXPECT_TRUE(repo::detail::extra_from_json(std::string()).empty());
  // Only an object whose values are all texts is accepted. Refused in turn: an object left open,
  // an array, a number as value, a nested object and a bare text.
  for (const char* bad : {"{", "[1]", "{\"a\": 1}", "{\"a\": {\"b\": \"c\"}}", "\"x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(repo::detail::extra_from_json(std::string(bad)), ValueError);
  }
}

// ---------------------------------------------------------------------------
// Storing persons

class RepositoryPersons : public RepositoryFixture {};

TEST_F(RepositoryPersons, AddPersonStoresTheRowProfessionsAndSituations) {
  Person jean = person(1);
  // The profession given twice has to come back twice and in place: professions are a list kept by
  // position, not a set.
  jean.professions = {"forgeron", "meunier", "forgeron"};
  // Situations are a set, so the order given here is lost. ORPHAN is named first and yet its row
  // is written last, as the rowid order below shows.
  jean.situations = {PersonSituation::ORPHAN, PersonSituation::ABANDONED,
                     PersonSituation::FOUNDLING};
  jean.gedcom_extra.assign("", "1 _UID x");
  jean.provenance = models::Provenance::AI;
  repository().add_person(jean);

  // The inner SELECT sorts the rows before group_concat joins them; the assistant reads through
  // its own connection and so sees what was committed.
  EXPECT_EQ(assistant_text("SELECT group_concat(name, ',') FROM (SELECT name FROM professions "
                           "ORDER BY position)"),
            "forgeron,meunier,forgeron");
  EXPECT_EQ(assistant_text("SELECT group_concat(situation, ',') FROM (SELECT situation FROM "
                           "person_situations ORDER BY rowid)"),
            "abandoned,foundling,orphan");
  EXPECT_EQ(assistant_text("SELECT gedcom_extra FROM persons"), "{\"\": \"1 _UID x\"}");
  // Comparing the whole person also covers the fields not looked at one by one above, such as the
  // provenance.
  EXPECT_EQ(repository().get_person(id(1)), jean);
}

TEST_F(RepositoryPersons, AddPersonRefusesAnIdentifierInUseAndKeepsTheStoredPerson) {
  Person jean = person(1);
  jean.professions = {"forgeron"};
  repository().add_person(jean);
  // Same identifier, other names and no profession: had the refused call replaced the row or
  // cleared its professions, the last comparison would show it.
  Person other = person(1, "Paul", "Martin");
  try {
    repository().add_person(other);
    FAIL() << "accepted";
  } catch (const DomainError& error) {
    EXPECT_EQ(std::string(error.what()), "L'identifiant " + id(1) + " existe déjà.");
  }
  EXPECT_EQ(repository().get_person(id(1)), jean);
}

TEST_F(RepositoryPersons, TextThatIsNotUtf8IsNeverStored) {
  // In UTF-8 the byte E9 opens a sequence of three bytes; here the text ends right after it, so it
  // is not valid.
  Person given = person(1, "Jos\xe9", "Dupont");  // a Latin-1 byte
  EXPECT_THROW(repository().add_person(given), ValueError);
  // The refusal leaves no row behind, not even one with the bad text cut or replaced.
  EXPECT_EQ(repository().count_persons(), 0);
}

TEST_F(RepositoryPersons, UpdatePersonReplacesDataButKeepsProvenanceKeptLinesAndCreation) {
  Person jean = person(1);
  jean.professions = {"forgeron"};
  jean.situations = {PersonSituation::ORPHAN};
  jean.provenance = models::Provenance::AI;
  jean.gedcom_extra.assign("NAME", "2 NICK Jeannot");
  repository().add_person(jean);
  // Change times have a resolution of one second. Moving both into the past makes a new updated_at
  // differ for certain, even when the test runs within a single second.
  assistant_runs("UPDATE persons SET created_at = '2000-01-01 00:00:00', "
                 "updated_at = '2000-01-01 00:00:00'");

  // Built afresh, so it has none of the professions, situations or kept lines of the stored
  // person. The first two are to be emptied by the update; the kept lines and the provenance are
  // to survive although this object does not carry them.
  Person changed = person(1, "Jean-Marie", "Dupont");
  repository().update_person(changed);

  EXPECT_EQ(assistant_text("SELECT provenance FROM persons"), "ai");
  EXPECT_EQ(assistant_text("SELECT gedcom_extra FROM persons"), "{\"NAME\": \"2 NICK Jeannot\"}");
  EXPECT_EQ(assistant_text("SELECT created_at FROM persons"), "2000-01-01 00:00:00");
  EXPECT_NE(assistant_text("SELECT updated_at FROM persons"), "2000-01-01 00:00:00");
  // An empty list in the update means none, not unchanged: the old rows are removed.
  EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM professions"), 0);
  EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM person_situations"), 0);
  Person stored = repository().get_person(id(1));
  EXPECT_EQ(stored.first_name, "Jean-Marie");
  EXPECT_EQ(stored.provenance, models::Provenance::AI);
}

TEST_F(RepositoryPersons, UpdatePersonOfNobodyIsNotFoundAndTouchesNothing) {
  repository().add_person(person(1));
  Person ghost = person(2);
  // The profession is there to betray a write made before the person was found missing: it would
  // leave a row in professions.
  ghost.professions = {"meunier"};
  try {
    repository().update_person(ghost);
    FAIL() << "accepted";
  } catch (const corvanthel::support::NotFoundError& error) {
    // The message is the bare identifier, without a sentence around it.
    EXPECT_EQ(std::string(error.what()), id(2));
  }
  EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM professions"), 0);
}

TEST_F(RepositoryPersons, AWriteAnswersInsideItsTransactionAndAThrowThereRollsItBack) {
  repository().add_person(person(1));
  // The answer sees the rows written; the values it reads are kept by no
  // state, so the rolled back name is never served afterwards.
  std::string seen;
  // The function given to update_person runs after the row is written and before the commit. It
  // can read the new name through the same repository, and what it throws comes out of
  // update_person after the rollback.
  auto renamed = [&](const char* first_name, bool refused) {
    repository().update_person(person(1, first_name, "Dupont"), [&] {
      seen = repository().shared_persons()->front().first_name;
      if (refused) throw models::DomainError("refusé");
    });
  };
  EXPECT_THROW(renamed("Jean-Marie", true), models::DomainError);
  EXPECT_EQ(seen, "Jean-Marie");
  // Read by the other connection, so it shows the database itself and not what this repository
  // remembers.
  EXPECT_EQ(assistant_text("SELECT first_name FROM persons"), "Jean");
  // The list read inside the refused write held "Jean-Marie"; this call has to return to the
  // committed name instead of reusing that list.
  EXPECT_EQ(repository().shared_persons()->front().first_name, "Jean");
  renamed("Paul", false);
  EXPECT_EQ(seen, "Paul");
  EXPECT_EQ(repository().shared_persons()->front().first_name, "Paul");
  // A stored person without a photo gives no value here rather than an empty name.
  EXPECT_EQ(repository().stored_photo_file_name(id(1)), std::nullopt);
}

// ---------------------------------------------------------------------------
// Births derived from an age

TEST_F(RepositoryPersons, BirthFromAnAgeAtDeathIsCalculatedOnACopy) {
  struct Case {
    const char* name;
    std::optional<PartialDate> death;
    int age;
    std::optional<PartialDate> birth;
  };
  // The birth year is the death year less the age: 1900 - 34 = 1866, marked CALCULATED whatever
  // the qualifier of the death. A death without a date gives nothing to count from, and 100 - 100
  // = 0 lies below year 1; in both cases the birth has no date.
  const Case cases[] = {
      {"about 1900, 34 years", PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::ABOUT),
       34, PartialDate(1866, std::nullopt, std::nullopt, DateQualifier::CALCULATED)},
      {"death without a date", std::nullopt, 34, std::nullopt},
      {"year below 1", PartialDate(100), 100, std::nullopt},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Person given = person(++number);
    // A birth with a date and a source of its own shows what the rule overrides: the date is
    // replaced or cleared, the source is dropped, and the place stays.
    given.birth = LifeEvent(PartialDate(1850, 1, 1), "Lyon", "registre");
    given.death = LifeEvent(c.death, "Paris");
    given.vital_status = models::VitalStatus::DECEASED;
    given.birth_from_age.emplace(c.age, "death");
    const Person before = given;

    // add_person returns the person as stored, with the derived birth; the same birth has to come
    // back when the row is read.
    Person stored = repository().add_person(given);
    EXPECT_EQ(given, before);  // the caller's person is left as it was
    EXPECT_EQ(stored.birth, LifeEvent(c.birth, "Lyon"));
    Person read = repository().get_person(given.identifier);
    EXPECT_EQ(read.birth, LifeEvent(c.birth, "Lyon"));
    // The rule is kept even when it gave no date, so a later update can still derive one.
    ASSERT_TRUE(read.birth_from_age.has_value());
    EXPECT_EQ(read.birth_from_age->age(), c.age);
    EXPECT_EQ(read.birth_from_age->reference(), "death");
  }
  // A new death year moves the birth at the next update.
  Person jean = repository().get_person(id(1));
  jean.death = LifeEvent(PartialDate(1910));
  // 1910 - 34 = 1876. The age comes from the rule read back with the person; only the death was
  // changed here.
  EXPECT_EQ(repository().update_person(jean).birth.date(),
            PartialDate(1876, std::nullopt, std::nullopt, DateQualifier::CALCULATED));
}

TEST_F(RepositoryPersons, ANewPersonCannotReferToAUnionOrEvent) {
  // Nobody can be a partner of a union or the owner of an event before being stored, so both kinds
  // of reference are refused when a person is added.
  for (std::string reference : {"union:" + id(9), "event:" + id(9)}) {
    SCOPED_TRACE(reference);
    Person given = person(1);
    given.birth_from_age.emplace(30, reference);
    try {
      repository().add_person(given);
      FAIL() << "accepted";
    } catch (const DomainError& error) {
      EXPECT_STREQ(error.what(),
                   "L'événement de référence de l'âge n'appartient pas à cette personne.");
    }
    // Nothing may be stored by the refused call; this is also what lets the second round use the
    // same identifier again.
    EXPECT_EQ(repository().count_persons(), 0);
  }
}

TEST_F(RepositoryPersons, BirthsFollowTheUnionOrEventTheyReferTo) {
  repository().add_person(person(1, "Jean", "Dupont"));
  repository().add_person(person(2, "Marie", "Durand"));
  repository().add_person(person(3, "Paul", "Martin"));
  const std::string union_id = id(50);
  const std::string event_id = id(60);
  // The union joins persons 1 and 2 from 1880; the event belongs to person 3 alone, from 1890 to
  // 1895. They are written directly, so no birth is derived at this point.
  assistant_runs("INSERT INTO unions (identifier, first_partner_identifier, "
                 "second_partner_identifier, start_year, start_qualifier) VALUES ('" +
                 union_id + "', " + quoted(1) + ", " + quoted(2) + ", 1880, 'exact');"
                 "INSERT INTO events (identifier, person_identifier, date_year, date_qualifier, "
                 "end_year, end_qualifier) VALUES ('" + event_id + "', " + quoted(3) +
                 ", 1890, 'exact', 1895, 'exact');");

  Person jean = repository().get_person(id(1));
  jean.birth = LifeEvent(std::nullopt, "Lyon", "acte");
  jean.birth_from_age.emplace(25, "union:" + union_id);
  // 1880 - 25 = 1855. As with a death, the place remains and the source "acte" goes.
  EXPECT_EQ(repository().update_person(jean).birth,
            LifeEvent(PartialDate(1855, std::nullopt, std::nullopt, DateQualifier::CALCULATED),
                      "Lyon"));
  Person paul = repository().get_person(id(3));
  paul.birth_from_age.emplace(20, "event:" + event_id);
  // 1890 - 20 = 1870: the age counts from the start of the event; its end in 1895 would give 1875.
  EXPECT_EQ(repository().update_person(paul).birth.date(),
            PartialDate(1870, std::nullopt, std::nullopt, DateQualifier::CALCULATED));

  // Not a partner of that union: refused, nothing written.
  Person paul_wrong = repository().get_person(id(3));
  paul_wrong.birth_from_age.emplace(20, "union:" + union_id);
  EXPECT_THROW(repository().update_person(paul_wrong), DomainError);
  // A missing person with a union reference meets the reference first.
  Person ghost = person(4);
  ghost.birth_from_age.emplace(20, "union:" + union_id);
  EXPECT_THROW(repository().update_person(ghost), DomainError);
  // A rule on the death needs no union or event to be looked up, so the same missing person now
  // gets as far as the search for the row.
  ghost.birth_from_age.emplace(20, "death");
  EXPECT_THROW(repository().update_person(ghost), corvanthel::support::NotFoundError);

  // The union's start moves, then a partner is replaced: the assistant's
  // connection stands in for the union operations' transaction.
  auto& connection = assistant();
  connection.execute_script("BEGIN");
  connection.execute("UPDATE persons SET updated_at = '2000-01-01 00:00:00'");
  connection.execute("UPDATE unions SET start_year = 1884");
  // Derives again the births of the persons whose rule names this union. It works on the caller's
  // connection inside the open transaction, so the new start and the new births are committed
  // together: 1884 - 25 = 1859.
  repo::detail::refresh_ages(connection, "union:" + union_id);
  connection.execute_script("COMMIT");
  Person moved = repository().get_person(id(1));
  EXPECT_EQ(moved.birth.date(),
            PartialDate(1859, std::nullopt, std::nullopt, DateQualifier::CALCULATED));
  // A birth moved this way counts as a change of the person, unlike the removal of a link further
  // down.
  EXPECT_NE(assistant_text("SELECT updated_at FROM persons WHERE identifier = " + quoted(1)),
            "2000-01-01 00:00:00");

  connection.execute_script("BEGIN");
  // Person 3 takes the place of person 1, whose rule still names the union although he is no
  // longer one of its partners.
  connection.execute("UPDATE unions SET first_partner_identifier = " + quoted(3));
  repo::detail::refresh_ages(connection, "union:" + union_id);
  connection.execute_script("COMMIT");
  Person left = repository().get_person(id(1));
  // The date cannot be derived any more and is cleared, while the place stays. The rule is kept,
  // so the reference is not lost with the date.
  EXPECT_EQ(left.birth, LifeEvent(std::nullopt, "Lyon"));
  ASSERT_TRUE(left.birth_from_age.has_value());

  // Deleting the event: the calculated birth stays, the link goes, and the
  // change time does not move.
  connection.execute("UPDATE persons SET updated_at = '2000-01-01 00:00:00'");
  connection.execute_script("BEGIN");
  // Takes several references at once; one that nobody uses, such as union 99, does no harm. The
  // links are removed before the event itself, within the same transaction.
  repo::detail::forget_ages(connection, {"event:" + event_id, "union:" + id(99)});
  connection.execute("DELETE FROM events");
  connection.execute_script("COMMIT");
  Person kept = repository().get_person(id(3));
  // Still 1890 - 20. With the rule gone, the year is from now on an ordinary stored date that
  // nothing derives again.
  EXPECT_EQ(kept.birth.date(),
            PartialDate(1870, std::nullopt, std::nullopt, DateQualifier::CALCULATED));
  EXPECT_FALSE(kept.birth_from_age.has_value());
  EXPECT_EQ(assistant_text("SELECT updated_at FROM persons WHERE identifier = " + quoted(3)),
            "2000-01-01 00:00:00");
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(RepositoryPersons, GetPersonsFollowsTheListAndSkipsUnknownIdentifiers) {
  repository().add_person(person(1, "Jean", "Zola"));
  repository().add_person(person(2, "Anne", "Arnaud"));
  EXPECT_TRUE(repository().get_persons({}).empty());
  // The result follows the list and not the names: Zola comes before Arnaud, person 1 appears
  // twice as asked, and the unknown 9 leaves no gap, so four identifiers give three persons.
  auto persons = repository().get_persons({id(1), id(9), id(2), id(1)});
  ASSERT_EQ(persons.size(), 3u);
  EXPECT_EQ(persons[0].identifier, id(1));
  EXPECT_EQ(persons[1].identifier, id(2));
  EXPECT_EQ(persons[2].identifier, id(1));
  // A single read has to fail where the list skips. An empty identifier is treated like any
  // unknown one, with an empty message.
  for (std::string missing : {id(9), std::string()}) {
    try {
      repository().get_person(missing);
      FAIL() << "found";
    } catch (const corvanthel::support::NotFoundError& error) {
      EXPECT_EQ(error.what(), missing);
    }
  }
}

TEST(RepositoryReading, ListsLongerThanTheParameterLimitGiveTheSameResult) {
  corvanthel::testing::TemporaryDirectory directory;
  const auto path = directory.path() / "t.sqlite3";
  std::vector<std::string> asked;
  {
    // Lives in its own block so that this connection is closed before the limited one is opened on
    // the same file.
    repo::FamilyRepository writer(corvanthel::storage::database::open_database(path));
    for (int number = 1; number <= 11; ++number) {
      Person given = RepositoryFixture::person(number, "P" + std::to_string(number), "Nom");
      given.professions = {"métier " + std::to_string(number), "autre"};
      given.situations = {PersonSituation::ORPHAN};
      writer.add_person(given);
      // Asked from 11 down to 1 while they are added from 1 up to 11, so neither the insertion
      // order nor the identifier order can pass for the list order.
      asked.push_back(id(12 - number));
      asked.push_back(id(100 + number));  // nobody
    }
    // A repetition far from its first place, so that the two may fall into different statements.
    asked.push_back(id(3));
  }
  auto connection = corvanthel::storage::database::open_database(path);
  // Allows four parameters per statement, while 23 identifiers are asked for (11 known, 11
  // unknown, one repeated). The reading has to be split, the professions and situations included.
  // The limit belongs to this connection, so it is set before the repository takes it over.
  sqlite3_limit(connection.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 4);
  repo::FamilyRepository repository(std::move(connection));
  auto persons = repository.get_persons(asked);
  // 11 known persons and the repeated one; the unknown identifiers add nothing.
  ASSERT_EQ(persons.size(), 12u);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(persons[i].identifier, id(11 - i));
    EXPECT_EQ(persons[i].professions,
              (std::vector<std::string>{"métier " + std::to_string(11 - i), "autre"}));
    EXPECT_EQ(persons[i].situations, std::set<PersonSituation>{PersonSituation::ORPHAN});
  }
  EXPECT_EQ(persons[11].identifier, id(3));
}

TEST_F(RepositoryPersons, ManyPersonsComeInListOrderAndTheFirstBadRowRefusesThem) {
  constexpr int COUNT = 9'000;  // enough to be built on several threads
  // One recursive statement makes the rows, which avoids thousands of separate writes. The
  // professions take their columns by position: person, position 0, name.
  assistant_runs(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(COUNT) +
      ") INSERT INTO persons (identifier, first_name, last_name) "
      "SELECT printf('%032d', i), 'P' || i, 'Nom' FROM n;"
      "INSERT INTO professions SELECT identifier, 0, 'métier' FROM persons;");
  std::vector<std::string> asked;
  for (int number = COUNT; number >= 1; --number) asked.push_back(id(number));
  // The highest number is asked for first and last, so the two ends of the result have to be equal
  // although they are built far apart.
  asked.push_back(id(COUNT));
  auto persons = repository().get_persons(asked);
  ASSERT_EQ(persons.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    ASSERT_EQ(persons[i].identifier, asked[i]);
    ASSERT_EQ(persons[i].professions, std::vector<std::string>{"métier"});
  }
  EXPECT_EQ(persons.front(), persons.back());

  // Rows are read in identifier order: the refusal of the earlier row wins,
  // whichever thread builds the later one.
  assistant_runs("UPDATE persons SET first_name = '' WHERE identifier = " + quoted(COUNT - 10) +
                 "; UPDATE persons SET gender = 'MALE' WHERE identifier = " + quoted(20));
  try {
    repository().get_persons(asked);
    FAIL() << "read";
  } catch (const ValueError& error) {
    // The cast has to give null: a DomainError here would mean that row 8990 was reported first.
    EXPECT_EQ(dynamic_cast<const DomainError*>(&error), nullptr) << error.what();
  }
  // With row 20 readable again, the refusal of row 8990 comes through.
  assistant_runs("UPDATE persons SET gender = 'male' WHERE identifier = " + quoted(20));
  EXPECT_THROW(repository().get_persons(asked), DomainError);
}

TEST_F(RepositoryPersons, ReadsOddRowsAsTheRecordsDoAndRefusesBadOnes) {
  const std::string insert = "INSERT INTO persons (identifier, first_name, last_name";
  struct Case {
    const char* name;
    std::string columns;
    std::string values;
    // READ is a person returned, DOMAIN a refusal by the rules of the records, with its message
    // compared, and VALUE a stored value that cannot be turned into a field, where only the type
    // is checked.
    enum { READ, DOMAIN, VALUE } outcome;
    std::string refusal;
  };
  // The first two rows are odd but readable: a death year is enough to make the person deceased,
  // and an empty reference cancels the age beside it. Among the refusals, 30 February fails on its
  // day, 131 is one above the highest age, a death place alone already contradicts "living", and
  // an age reference without an age is an error, not an absent rule.
  const Case cases[] = {
      {"recorded death makes deceased", ", death_year", ", 1900", Case::READ, ""},
      {"empty reference gives no age rule", ", birth_age, birth_age_reference", ", 5, ''",
       Case::READ, ""},
      {"gender in capitals", ", gender", ", 'MALE'", Case::VALUE, ""},
      {"bad stored day", ", birth_year, birth_month, birth_day", ", 1900, 2, 30", Case::DOMAIN,
       "Jour hors limites : 30"},
      {"age out of range", ", birth_age, birth_age_reference", ", 131, 'death'", Case::DOMAIN,
       "Âge hors limites : 131 (de 0 à 130 ans)."},
      {"reference without an age", ", birth_age_reference", ", 'death'", Case::VALUE, ""},
      {"living with a death", ", vital_status, death_place", ", 'living', 'Lyon'", Case::DOMAIN,
       "Une personne vivante ne peut pas avoir de décès renseigné."},
      {"blank name", "", "", Case::DOMAIN, "Le nom et le prénom sont obligatoires."},
      {"text in a year column", ", birth_year", ", 'vers 1900'", Case::VALUE, ""},
      {"kept lines that are not JSON", ", gedcom_extra", ", '{oops'", Case::VALUE, ""},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    // A blank name cannot be given through the extra columns, because both names are already in
    // the statement; this case therefore changes the fixed part.
    std::string names = std::string(c.name) == "blank name" ? "'  ', 'Dupont'" : "'Jean', 'Dupont'";
    assistant_runs(insert + c.columns + ") VALUES (" + quoted(number) + ", " + names + c.values +
                   ")");
    try {
      Person read = repository().get_person(id(number));
      EXPECT_EQ(c.outcome, Case::READ);
      // Numbers follow the order of the cases, so 1 is the recorded death and 2 the empty
      // reference. Moving a case means changing these two tests.
      if (number == 1) {
        EXPECT_EQ(read.vital_status, models::VitalStatus::DECEASED);
      }
      if (number == 2) {
        EXPECT_FALSE(read.birth_from_age.has_value());
      }
    } catch (const DomainError& error) {
      EXPECT_EQ(c.outcome, Case::DOMAIN);
      EXPECT_EQ(error.what(), c.refusal);
    } catch (const ValueError&) {
      EXPECT_EQ(c.outcome, Case::VALUE);
    }
    // One bad row makes the whole list fail; it is never skipped.
    if (c.outcome != Case::READ) {
      // Person 1 is readable and stays stored from the first case, so the failure can only come
      // from the bad row. That row is then deleted to keep it out of the following cases.
      EXPECT_ANY_THROW(repository().get_persons({id(1), id(number)}));
      assistant_runs("DELETE FROM persons WHERE identifier = " + quoted(number));
    }
  }
}

// ---------------------------------------------------------------------------
// Searching and counting

TEST_F(RepositoryPersons, SearchFindsEveryWordInOneOfTheNamesFolded) {
  repository().add_person(person(1, "Émile", "Zola"));
  repository().add_person(person(2, "Jean", "Dupont-Durand"));
  repository().add_person(person(3, "Marie", "Jean"));
  // Persons 4 and 5 form a pair: with "%" or "_" taken as wildcards, the queries "%" and "t_a"
  // would find person 5 as well.
  repository().add_person(person(4, "100%", "Test_a"));
  repository().add_person(person(5, "1000", "Testxa"));
  repository().add_person(person(6, "Œdipe", "Strauß"));
  // Keeps only the identifiers of the page; the second half of the result is the total.
  auto identifiers = [&](std::string_view query) {
    std::vector<std::string> found;
    for (const auto& p : repository().search_persons(query).first) found.push_back(p.identifier);
    return found;
  };
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> expected;
  };
  // Each word may be found in either name, in any order, so "jean" and "marie" find Marie Jean.
  // The hyphen does not separate words in a query: "jean-marie" is one word and has to stand whole
  // within one name. Folding works on both sides, Œ becoming "oe" and ß becoming "ss".
  const Case cases[] = {
      {"accent ignored", "emile", {id(1)}},
      {"capitals and accents", "ÉMILE zola", {id(1)}},
      {"words over both names", "jean dupont", {id(2)}},
      {"both words in the last name", "dupont durand", {id(2)}},
      {"a word never spans the blank", "jean-marie", {}},
      {"percent is literal", "%", {id(4)}},
      {"low line is literal", "t_a", {id(4)}},
      {"ligature and sharp s", "oedipe strauss", {id(6)}},
      {"no-break space separates words", "jean\u00a0marie", {id(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identifiers(c.query), c.expected);
  }
  // Jean as the first name of person 2 and as the last name of person 3.
  EXPECT_EQ(repository().search_persons("jean").second, 2);
}

TEST_F(RepositoryPersons, SearchPagesInNameOrderWithUnknownNamesLast) {
  // The rows are added in an order far from the expected one, so insertion order cannot pass for
  // it.
  repository().add_person(person(1, "?", "?"));
  repository().add_person(person(2, "Anne", "?"));
  repository().add_person(person(3, "?", "Martin"));
  repository().add_person(person(4, "Paul", "martin"));
  repository().add_person(person(5, "Jean", "Émond"));
  repository().add_person(person(6, "Luc", "Zola"));
  repository().add_person(person(7, "Eve", "adam"));
  // A query of blanks holds no word and so excludes nobody.
  auto [all, total] = repository().search_persons("  \t ");
  EXPECT_EQ(total, 7);
  std::vector<std::string> order;
  for (const auto& p : all) order.push_back(p.identifier);
  // NOCASE ignores case for ASCII letters only: "martin" ties with "Martin", but "Émond" sorts
  // after "Zola" because its first byte is greater. In the tie the first name decides, and "?"
  // goes behind Paul. Persons without a last name close the list, Anne before the one with no name
  // at all.
  EXPECT_EQ(order, (std::vector<std::string>{id(7), id(4), id(3), id(6), id(5), id(2), id(1)}));

  // Two persons from offset 5 are the sixth and seventh of the order above. The total still counts
  // every match, also when the offset lies past the end.
  auto [page, page_total] = repository().search_persons("", 2, 5);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].identifier, id(2));
  EXPECT_EQ(page_total, 7);
  auto [beyond, beyond_total] = repository().search_persons("", 50, 100);
  EXPECT_TRUE(beyond.empty());
  EXPECT_EQ(beyond_total, 7);
}

TEST_F(RepositoryPersons, CountsAndChangeTimes) {
  // With no person there is no change time: the answer is an absent value, not an empty text.
  EXPECT_EQ(repository().last_modified(), std::nullopt);
  EXPECT_TRUE(repository().recently_updated(6).empty());
  repository().add_person(person(1));
  EXPECT_EQ(repository().last_modified(), assistant_text("SELECT created_at FROM persons"));
  EXPECT_EQ(repository().last_modified()->size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  repository().add_person(person(2));
  repository().add_person(person(3));
  // Persons 1 and 2 share the later time and person 3 gets an earlier one, which tests both the
  // order by time and the way a tie is settled.
  assistant_runs("UPDATE persons SET updated_at = '2020-01-01 10:00:00';"
                 "UPDATE persons SET updated_at = '2020-01-01 09:00:00' WHERE identifier = " +
                 quoted(3));
  auto recent = repository().recently_updated(6);
  ASSERT_EQ(recent.size(), 3u);
  // Newest first; between equal times the person added later comes first, hence 2 before 1.
  EXPECT_EQ(recent[0], std::make_pair(id(2), std::string("2020-01-01 10:00:00")));
  EXPECT_EQ(recent[1].first, id(1));
  EXPECT_EQ(recent[2].first, id(3));
  EXPECT_EQ(repository().recently_updated(1).size(), 1u);

  EXPECT_EQ(repository().count_persons(), 3);
  // Goes through the whole list of countable tables, so each name in it has to exist in the
  // database; persons alone has rows here.
  for (const auto& table : repo::COUNTED_TABLES) {
    SCOPED_TRACE(table);
    EXPECT_EQ(repository().count_rows(table), table == "persons" ? 3 : 0);
  }
  // A table name cannot be bound as a parameter, so count_rows takes only names from its fixed
  // list, letter for letter. "PERSONS" is refused although SQLite itself ignores case in table
  // names.
  for (std::string refused : {"places", "imports", "PERSONS", "persons; DROP TABLE persons"}) {
    SCOPED_TRACE(refused);
    try {
      repository().count_rows(refused);
      FAIL() << "accepted";
    } catch (const ValueError& error) {
      // The message is the refused name itself, and the type is the plain ValueError, not a rule
      // of the records.
      EXPECT_EQ(error.what(), refused);
      EXPECT_EQ(dynamic_cast<const DomainError*>(&error), nullptr);
    }
  }
}

TEST_F(RepositoryPersons, SearchAgreesWithTheFoldedLikeStatementAndSeesOutsideCommits) {
  // Chosen for letters whose folding changes their number or alphabet, for the LIKE characters
  // "%", "_" and the backslash, for unknown names, and for names that only differ in ASCII case.
  const char* const names[][2] = {
      {"Émile", "Zola"},      {"ℌenri", "Hugo"},     {"Jean", "Dupont-Durand"}, {"jeanne", "d'Arc"},
      {"Ǆemal", "Ĳssel"},     {"100%", "Test_a"},    {"Zoë", "Œuvre"},           {"?", "?"},
      {"Anne", "?"},          {"İlker", "Strauß"},   {"a\\b", "c"},              {"ÉMILE", "zola"},
      // Names equal but for the case of ASCII letters, inserted in turn.
      {"JEAN", "dupont-durand"}, {"Jean", "Dupont-Durand"}, {"jean", "DUPONT-durand"},
  };
  int number = 0;
  for (const auto& name : names) repository().add_person(person(++number, name[0], name[1]));
  const char* const queries[] = {"",    "h",   "HENRI", "emile zola", "dž",   "ij",    "%",
                                 "_",   "t_a", "oe",    "ss",         "i",    "\\",    "jean d",
                                 "zz",  "?",   "ë",     "e z",        "ilker", "STRASSE"};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    // The statement of the definition: every word, folded and escaped, LIKE
    // inside the folded first or last name.
    std::string filter;
    std::vector<std::string> patterns;
    // Each word gives one pattern and one condition, joined by AND. With a backslash as the escape
    // character, "t_a" becomes "%t\_a%". A query without words adds no WHERE and so selects
    // everyone.
    for (const auto& word : corvanthel::support::split_whitespace(query)) {
      std::string pattern(1, '%');
      pattern += corvanthel::storage::text_folding::escape_like(
          corvanthel::storage::text_folding::fold_text(word));
      pattern += '%';
      patterns.push_back(std::move(pattern));
      filter += filter.empty() ? " WHERE " : " AND ";
      filter += "(fold(first_name) LIKE ? ESCAPE '\\' OR fold(last_name) LIKE ? ESCAPE '\\')";
    }
    // A comparison gives 0 or 1, so ordering by last_name = '?' puts the known names first. The
    // rowid settles what NOCASE holds equal, which makes the expected order complete.
    auto statement = assistant().prepare_uncached(
        "SELECT identifier FROM persons" + filter +
        " ORDER BY last_name = '?', last_name COLLATE NOCASE, first_name = '?', first_name "
        "COLLATE NOCASE, rowid");
    // SQLite numbers parameters from 1. Each pattern is bound twice, for the first name and for
    // the last name.
    int index = 1;
    for (const auto& pattern : patterns) {
      statement.bind(index++, pattern);
      statement.bind(index++, pattern);
    }
    std::vector<std::string> expected;
    while (statement.step()) expected.push_back(statement.text(0));

    // The limit of 500 is far above the 15 persons stored, so the page is the whole result and can
    // be compared with the full statement.
    auto [found, total] = repository().search_persons(query, 500, 0);
    std::vector<std::string> identifiers;
    for (const auto& p : found) identifiers.push_back(p.identifier);
    EXPECT_EQ(identifiers, expected);
    EXPECT_EQ(total, static_cast<std::int64_t>(expected.size()));
  }

  // Written by the other connection after the repository has already searched, so an answer from
  // names it still holds would miss this person. "emili" matches neither Émile nor ÉMILE.
  assistant_runs("INSERT INTO persons (identifier, first_name, last_name) VALUES (" + quoted(99) +
                 ", 'Émilie', 'Nouvelle')");
  EXPECT_EQ(repository().search_persons("emili").second, 1);
}

namespace {

// Search pages of a repository, described by the identifiers they hold.
std::vector<std::string> pages_of(repo::FamilyRepository& repository) {
  std::vector<std::string> pages;
  for (const char* query : {"", "dupont", "jean", "é", "?", "marie dup", "zz"}) {
    // Offset 3 overlaps the first page of seven; 40 lies past the end of narrow results but still
    // inside the list of all 60 persons.
    for (std::int64_t offset : {0, 3, 40}) {
      auto [persons, total] = repository.search_persons(query, 7, offset);
      std::string page = std::string(query) + " " + std::to_string(offset) + " (" +
                         std::to_string(total) + "):";
      for (const auto& person : persons) page += " " + person.identifier;
      pages.push_back(std::move(page));
    }
  }
  return pages;
}

}  // namespace

TEST_F(RepositoryPersons, SearchesAfterItsOwnWritesFindWhatAFreshIndexFinds) {
  const char* const firsts[] = {"Jean", "jean", "Marie", "?", "Émile"};
  const char* const lasts[] = {"Dupont", "DUPONT", "Durand", "?", "Écuyer"};
  // The first name changes at every step and the last name every fifth, so the 25 pairs each occur
  // at least twice within 60 persons. Several persons thus share the same names from the start.
  for (int i = 1; i <= 60; ++i) {
    repository().add_person(person(i, firsts[i % 5], lasts[(i / 5) % 5]));
  }
  // A new repository on the same file knows nothing of earlier searches and has to read the names
  // again, which makes it the reference.
  auto fresh_pages = [&] {
    repo::FamilyRepository fresh(corvanthel::storage::database::open_database(path_));
    return pages_of(fresh);
  };
  // This first search also makes the repository build what the writes below have to keep up to
  // date.
  ASSERT_EQ(pages_of(repository()), fresh_pages());
  // Each write of its own is taken into the index it keeps: new names, a
  // new spelling of a group's names, the last bearer of a pair removed, a
  // change that keeps the names, a write that fails.
  std::vector<std::function<void()>> writes = {
      [&] { repository().add_person(person(100, "Zoé", "Nouvelle")); },
      [&] { repository().add_person(person(101, "jean", "dupont")); },
      [&] { repository().update_person(person(101, "Jean", "Dupont")); },
      [&] { repository().update_person(person(100, "?", "Nouvelle")); },
      [&] { repository().delete_person(identifier_of(100)); },
      [&] { repository().delete_persons({identifier_of(1), identifier_of(2), identifier_of(59)}); },
      [&] {
        auto kept = repository().get_person(identifier_of(7));
        kept.birth = LifeEvent(PartialDate(1801), "Lyon");
        repository().update_person(kept);
      },
      [&] { EXPECT_THROW(repository().add_person(person(7, "Autre", "Nom")), DomainError); },
      [&] { repository().set_root(identifier_of(8)); },
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    writes[i]();
    // Compared after each write, so a difference is reported at the write that caused it and not
    // at the end.
    EXPECT_EQ(pages_of(repository()), fresh_pages());
  }
  // Another connection's commit: the index is built again.
  assistant_runs("UPDATE persons SET last_name = 'Durand' WHERE identifier = '" +
                 identifier_of(3) + "'");
  EXPECT_EQ(pages_of(repository()), fresh_pages());
}

// The persons in display order kept across this repository's writes: names
// that NOCASE ties (by rowid then), "?" last, persons added, renamed among
// and out of tied runs and deleted at random, one or several per write,
// give after each write the order that reading every person gives.
TEST_F(RepositoryPersons, TheDisplayOrderKeptAcrossWritesIsTheOrderReadAgain) {
  const char* const firsts[] = {"Jean", "jean", "JEAN", "?", "Émile"};
  const char* const lasts[] = {"Dupont", "DUPONT", "dupont", "?", "Martin"};
  // A fixed seed makes the draws repeat from run to run of the same build, so a failing step can
  // be met again.
  std::mt19937 random(5);
  // Taking the array by reference with its size makes the remainder by 5 match the number of
  // names; an array of another length would not compile.
  auto pick = [&](const char* const(&names)[5]) { return std::string(names[random() % 5]); };
  // Mirrors the identifiers stored, so that deletions and updates always aim at an existing
  // person.
  std::vector<int> alive;
  // Only ever grows: the identifier of a deleted person is never given out again.
  int next = 1;
  for (; next <= 30; ++next) {
    repository().add_person(person(next, pick(firsts), pick(lasts)));
    alive.push_back(next);
  }
  auto order = [](const std::vector<Person>& persons) {
    std::vector<std::string> identifiers;
    for (const Person& one : persons) identifiers.push_back(one.identifier);
    return identifiers;
  };
  // Makes the repository hold a list before the random writes start. shared_persons is the order
  // kept, all_persons the reference.
  ASSERT_EQ(order(*repository().shared_persons()), order(repository().all_persons()));
  for (int step = 0; step < 150; ++step) {
    // Needs at least one person alive. Single deletions stop at five. A double deletion adds one
    // person back: from two alive it leaves one, and with one alive both picks are the same
    // person, so one goes and one comes.
    const int at = static_cast<int>(random() % alive.size());
    switch (random() % 4) {
      case 0:
        repository().add_person(person(next, pick(firsts), pick(lasts)));
        alive.push_back(next++);
        break;
      case 1:
        if (alive.size() > 5) {
          repository().delete_person(id(alive[static_cast<std::size_t>(at)]));
          alive.erase(alive.begin() + at);
        }
        break;
      case 2: {
        // Several persons in one write, then one more added.
        const int first = alive.front();
        const int other = alive[static_cast<std::size_t>(at)];
        // When the draw falls on the front of the list, both identifiers are the same, so a
        // repeated identifier in one deletion is covered too.
        repository().delete_persons({id(first), id(other)});
        std::erase_if(alive, [&](int number) { return number == first || number == other; });
        repository().add_person(person(next, pick(firsts), pick(lasts)));
        alive.push_back(next++);
        break;
      }
      default:
        // The names are drawn without regard to the present ones, so an update may leave them as
        // they are, change only their case within a tied run, or move the person elsewhere.
        repository().update_person(person(alive[static_cast<std::size_t>(at)], pick(firsts), pick(lasts)));
        break;
    }
    // The identifiers are compared first because a wrong order reads more easily that way; the
    // next check compares the persons whole, which also catches a stale name in the right place.
    ASSERT_EQ(order(*repository().shared_persons()), order(repository().all_persons())) << "step " << step;
    ASSERT_EQ(*repository().shared_persons(), repository().all_persons()) << "step " << step;
  }
}
