// Person events on a real profile database: the row form, the chronological
// order of the listings, what an update keeps, and births derived from an
// age at an event; the events by person kept across event writes.
#include <random>

#include "tests/fixtures/storage.hpp"

using corvanthel::testing::StoredPersons;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
namespace sqlite = corvanthel::storage::sqlite;
using models::DateQualifier;
using models::EventKind;
using models::PartialDate;
using models::PersonEvent;
using models::Provenance;

namespace {

// Writes events through the repository and compares them with the raw columns, with the listings
// and with the births calculated from them. The assistant's connection plays another writer, which
// stores values in forms the repository has to interpret and references it has to notice. Changing
// or removing an event also reaches the persons whose birth is an age at that event, whoever they
// are. The last test runs a long random series of writes and compares the shared events by person
// with a full read after each step.
class PersonEvents : public StoredPersons<3> {
 protected:
  // Reduces a listing to its identifiers, so that a failed order is easy to read.
  std::vector<std::string> identifiers_of(const std::vector<PersonEvent>& events) {
    std::vector<std::string> identifiers;
    for (const auto& event : events) identifiers.push_back(event.identifier());
    return identifiers;
  }
};

using corvanthel::testing::missing_of;

}  // namespace

TEST_F(PersonEvents, RoundTripOfTheRowForm) {
  struct Case {
    const char* name;
    models::PersonEventFields fields;
  };
  const Case cases[] = {
      {"bare", {}},
      {"a place and a source without a date",
       {.kind = EventKind::BURIAL, .place = "Nantes", .source = "registre"}},
      {"a period with between dates",
       {.kind = EventKind::MILITARY,
        .title = "Service",
        .date = PartialDate(1900, 5, std::nullopt, DateQualifier::BETWEEN, PartialDate(1901)),
        .end_date = PartialDate(1905, std::nullopt, std::nullopt, DateQualifier::OR, PartialDate(1906)),
        .description = "Dragons",
        .provenance = Provenance::AI}},
      {"empty kept lines", {.gedcom_extra = ""}},
      {"kept lines", {.gedcom_extra = "1 NOTE x\n2 CONT y"}},
  };
  // Cases get identifiers 10 to 14 in the order of the table, and the queries below pick rows by
  // these numbers; moving a case means changing them too.
  int number = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto given = event_of(number++, 1, c.fields);
    EXPECT_EQ(repository().add_event(given), given);
    EXPECT_EQ(repository().get_event(given.identifier()), given);
  }
  // The record has one place and one source, which are stored on the date side; the end columns
  // for them stay NULL even for the period.
  EXPECT_EQ(*assistant_integer("SELECT COUNT(*) FROM events WHERE end_place IS NULL AND "
                               "end_source IS NULL"),
            5);
  // Place and source must be kept when there is no date to attach them to. Joining with || gives
  // NULL if either part is NULL, so this one text proves both.
  EXPECT_EQ(assistant_text("SELECT date_place || date_source FROM events WHERE identifier = '" +
                           id(11) + "' AND date_year IS NULL"),
            "Nantesregistre");
  EXPECT_EQ(assistant_text("SELECT end_second_year || end_qualifier FROM events WHERE identifier = '" +
                           id(12) + "'"),
            "1906or");
  // No kept lines are stored as NULL, apart from the empty text of event 13, which has to come
  // back as empty text.
  EXPECT_EQ(assistant_text("SELECT gedcom_extra FROM events WHERE identifier = '" + id(10) + "'"),
            std::nullopt);
}

TEST_F(PersonEvents, RowsOfOtherWritersAreReadAsTheRecordWants) {
  repository().add_event(event_of(10, 1, {.date = PartialDate(1900)}));
  // An empty qualifier reads as exact, a blank title as none, and a description loses its outer
  // spaces. A place and source for the end make no end date without an end year.
  assistant_runs("UPDATE events SET date_qualifier = '', title = '  ', description = ' x ', "
                 "end_place = 'Paris', end_source = 's'");
  auto read = repository().get_event(id(10));
  EXPECT_EQ(read.date()->qualifier(), DateQualifier::EXACT);
  EXPECT_EQ(read.title(), std::nullopt);
  EXPECT_EQ(read.description(), "x");
  EXPECT_EQ(read.end_date(), std::nullopt);
  // An end in 1800 before a start in 1900 breaks a rule of the record, so reading it gives a
  // DomainError.
  assistant_runs("UPDATE events SET end_year = 1800");
  EXPECT_THROW(repository().list_events(id(1)), models::DomainError);
  // The end year is cleared first, so that only the unknown kind is left to fail. It gives a
  // ValueError, and one such row fails the listing of everybody.
  assistant_runs("UPDATE events SET end_year = NULL, kind = 'Baptism'");
  EXPECT_THROW(repository().events_by_person(), corvanthel::support::ValueError);
}

TEST_F(PersonEvents, ListingsComeInChronologicalOrderWithUndatedLast) {
  // Year 9999 checks that undated events really come last and are not just sorted under some high
  // year.
  const std::pair<int, std::optional<PartialDate>> stored[] = {
      {1, std::nullopt},
      {2, PartialDate(1901)},
      {3, PartialDate(1900, 5)},
      {4, PartialDate(1900)},
      {5, PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::ABOUT)},
      {6, PartialDate(9999)},
      {7, std::nullopt},
  };
  for (const auto& [number, date] : stored) {
    // Person 2 gets each event before person 1, which gets its own under a number 100 higher. The
    // entries by person must therefore start with person 2.
    repository().add_event(event_of(number, 2, {.date = date}));
    repository().add_event(event_of(number + 100, 1, {.date = date}));
  }
  // The bare year 1900 comes before May 1900. About 1900 was stored after plain 1900 and follows
  // it, still ahead of May, and the undated 1 and 7 close the list in the order they were stored.
  const std::vector<std::string> expected = {id(4), id(5), id(3), id(2), id(6), id(1), id(7)};
  EXPECT_EQ(identifiers_of(repository().list_events(id(2))), expected);
  auto all = repository().events_by_person();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin()->first, id(2)) << "entries in the order of each person's first event";
  EXPECT_EQ(identifiers_of(*all.get(id(2))), expected);
  EXPECT_EQ(all.get(id(1))->size(), 7u);
  EXPECT_EQ(all.get(id(3)), nullptr);
  EXPECT_TRUE(repository().list_events(id(99)).empty());
}

TEST_F(PersonEvents, AddRefusesAMissingPersonAndADuplicateIdentifier) {
  auto probe = write_probe();
  // The missing person is reported by its own identifier, and the unchanged probe shows that
  // nothing was written before the refusal. A document for a missing person ends in a
  // DatabaseError instead.
  EXPECT_EQ(missing_of([&] { repository().add_event(event_of(10, 99)); }), id(99));
  EXPECT_EQ(probe, write_probe());
  repository().add_event(event_of(10, 1, {.title = "Premier"}));
  EXPECT_THROW(repository().add_event(event_of(10, 2)), sqlite::DatabaseError);
  EXPECT_EQ(repository().get_event(id(10)).title(), "Premier");
}

TEST_F(PersonEvents, UpdateFindsTheEventOnlyUnderItsOwnPersonAndKeepsReviewAndKeptLines) {
  repository().add_event(event_of(10, 1, {.provenance = Provenance::AI, .gedcom_extra = "1 NOTE x"}));
  // The error names the event and not the person, although event 10 exists under person 1.
  EXPECT_EQ(missing_of([&] { repository().update_event(event_of(10, 2, {.title = "Autre"})); }), id(10));
  EXPECT_EQ(missing_of([&] { repository().update_event(event_of(11, 1)); }), id(11));
  auto given = event_of(10, 1, {.kind = EventKind::CENSUS, .title = "Recensement"});
  // The result equals the given record, which carries neither the stored provenance nor the kept
  // lines. Only a new read shows that both are still there.
  EXPECT_EQ(repository().update_event(given), given);
  auto read = repository().get_event(id(10));
  EXPECT_EQ(read.kind(), EventKind::CENSUS);
  EXPECT_EQ(read.provenance(), Provenance::AI);
  EXPECT_EQ(read.gedcom_extra(), "1 NOTE x");
}

TEST_F(PersonEvents, BirthsDerivedFromAnAgeFollowTheirEvent) {
  repository().add_event(event_of(10, 1, {.kind = EventKind::CENSUS, .date = PartialDate(1901)}));
  auto fields = person(1).fields();
  // The event is stored first because the birth is calculated from its date when the person is
  // updated: 1901 - 40 = 1861. Moving the event to 1911 then gives 1871.
  fields.birth_from_age = models::BirthFromAge(40, "event:" + id(10));
  repository().update_person(models::Person(fields));
  auto year = [&] { return assistant_integer("SELECT birth_year FROM persons WHERE identifier = '" + id(1) + "'"); };
  EXPECT_EQ(year(), 1861);
  repository().update_event(event_of(10, 1, {.kind = EventKind::CENSUS, .date = PartialDate(1911)}));
  EXPECT_EQ(year(), 1871);
  // An update that changes nothing still computes the birth again.
  assistant_runs("UPDATE persons SET birth_year = 1");
  repository().update_event(event_of(10, 1, {.kind = EventKind::CENSUS, .date = PartialDate(1911)}));
  EXPECT_EQ(year(), 1871);

  EXPECT_EQ(missing_of([&] { repository().remove_event(id(11)); }), id(11));
  repository().remove_event(id(10));
  // Removing the event cuts the reference but keeps the last calculated year as a plain value.
  EXPECT_EQ(year(), 1871);
  EXPECT_EQ(assistant_text("SELECT birth_age_reference FROM persons WHERE identifier = '" + id(1) + "'"),
            std::nullopt);
  EXPECT_EQ(missing_of([&] { repository().get_event(id(10)); }), id(10));
}

// Whether a birth depends on an event is known from the references kept per
// state: those that another writer stores (its own person's, or another
// person's) and those this repository stores are all followed.
TEST_F(PersonEvents, BirthsNamedByAnyWriterFollowTheirEvent) {
  repository().add_event(event_of(10, 1, {.kind = EventKind::CENSUS, .date = PartialDate(1901)}));
  repository().add_event(event_of(12, 2, {.kind = EventKind::CENSUS, .date = PartialDate(1901)}));
  // The references are read while nobody names an event.
  repository().update_event(event_of(10, 1, {.kind = EventKind::CENSUS, .date = PartialDate(1902)}));
  auto year = [&](int person) {
    return assistant_integer("SELECT birth_year FROM persons WHERE identifier = '" + id(person) + "'");
  };
  auto reference = [&](int person) {
    return assistant_text("SELECT birth_age_reference FROM persons WHERE identifier = '" + id(person) + "'");
  };
  // Only the age and the reference are written here, not the year. The next update of event 10 has
  // to notice this outside write and calculate 1911 - 40 = 1871.
  assistant_runs("UPDATE persons SET birth_age = 40, birth_age_reference = 'event:" + id(10) +
                 "' WHERE identifier = '" + id(1) + "'");
  repository().update_event(event_of(10, 1, {.kind = EventKind::CENSUS, .date = PartialDate(1911)}));
  EXPECT_EQ(year(1), 1871);
  auto fields = person(2).fields();
  fields.birth_from_age = models::BirthFromAge(20, "event:" + id(12));
  repository().update_person(models::Person(fields));
  repository().update_event(event_of(12, 2, {.kind = EventKind::CENSUS, .date = PartialDate(1921)}));
  // This reference was stored by the repository itself: 1921 - 20 = 1901.
  EXPECT_EQ(year(2), 1901);
  // Person 3 names an event that belongs to person 1, so the removal has to release references by
  // event and not just for the owner.
  assistant_runs("UPDATE persons SET birth_age = 30, birth_age_reference = 'event:" + id(10) +
                 "' WHERE identifier = '" + id(3) + "'");
  repository().remove_event(id(10));
  EXPECT_EQ(reference(1), std::nullopt);
  EXPECT_EQ(reference(3), std::nullopt);
  // Event 12 still exists, so its reference must not be released along with those to event 10.
  EXPECT_EQ(reference(2), "event:" + id(12));
  repository().remove_event(id(12));
  EXPECT_EQ(reference(2), std::nullopt);
}

// The events by person kept across event writes: each write at random (an
// event added to a person with or without events, changed, removed: a
// person's first, its only one, a later one) gives the entries, in their
// order, and the lists that reading every event again gives.
TEST_F(PersonEvents, EventsByPersonKeptAcrossEventWritesAreThoseReadAgain) {
  // The fixture already holds persons 1 to 3, so 4 to 8 are added to make eight.
  constexpr int PERSONS = 8;
  add_persons(4, PERSONS);
  // The fixed seed gives the same series in each run, so a step number in a failure can be reached
  // again.
  std::mt19937 random(11);
  std::vector<std::string> stored;
  int next = 1;
  auto add = [&](int person) {
    const PersonEvent event =
        event_of(next++, person, {.date = PartialDate(1800 + static_cast<int>(random() % 50))});
    repository().add_event(event);
    stored.push_back(event.identifier());
  };
  // Starts with persons out of numeric order, one of them with two events and several with none.
  for (int person : {3, 1, 4, 1, 5}) add(person);
  // Builds the shared value before the first write, so that the writes have something to carry
  // forward.
  repository().shared_events_by_person();
  for (int step = 0; step < 120; ++step) {
    const int kind = static_cast<int>(random() % 4);
    // The check for an empty list also protects the remainder below from a division by zero. Kinds
    // 2 and 3 both remove, which keeps the lists short enough for persons to lose their only
    // event.
    if (kind == 0 || stored.empty()) {
      add(1 + static_cast<int>(random() % PERSONS));
    } else {
      const auto at = static_cast<std::ptrdiff_t>(random() % stored.size());
      if (kind == 1) {
        // Starting from the stored fields keeps the person, without which the update would not
        // find the event. The new year, from 1700 to 1999, can move it anywhere in the list.
        auto fields = repository().get_event(stored[static_cast<std::size_t>(at)]).fields();
        fields.date = PartialDate(1700 + static_cast<int>(random() % 300));
        fields.place = "Nantes";
        repository().update_event(PersonEvent(fields));
      } else {
        repository().remove_event(stored[static_cast<std::size_t>(at)]);
        stored.erase(stored.begin() + at);
      }
    }
    const auto kept = repository().shared_events_by_person();
    const repo::EventsByPerson read = repository().events_by_person();
    // Equal keys in equal order are required first, so the lookup in the loop finds each person.
    ASSERT_EQ(kept->keys(), read.keys()) << "step " << step;
    for (const auto& [person, events] : read) ASSERT_EQ(*kept->get(person), events) << "step " << step;
  }
}
