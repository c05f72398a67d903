/*
 * Checks the GEDCOM import from its small helpers up to whole imports into a real profile. The
 * earlier tests parse short texts in memory, run one stage on the records (reading the header,
 * keeping unread lines, converting individuals, mapping families, collecting media references) and
 * compare the resulting values, counters and French warnings. Family mapping needs persons that
 * were converted first, so its helper runs both stages in that order. The driver tests call
 * import_gedcom on a profile from the fixture and look at the repository and the file store
 * afterwards. Failed imports are checked by comparing database dumps or listing stored files,
 * because a refusal must leave neither rows nor files behind.
 */
#include "corvanthel/importers/gedcom_import.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "corvanthel/importers/gedcom.hpp"
#include "corvanthel/importers/gedcom_import_steps.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/text.hpp"
#include "tests/importers/import_fixture.hpp"
#include "tests/storage/image_samples.hpp"

namespace {

using namespace corvanthel::importers::gedcom_import;
using namespace corvanthel::importers::gedcom_import::detail;
namespace gedcom = corvanthel::importers::gedcom;
namespace models = corvanthel::domain::models;
using corvanthel::testing::gedcom_text;
using corvanthel::testing::ImportProfile;

std::vector<gedcom::GedcomNode> records_of(const std::string& text) {
  return gedcom::parse_gedcom(text);
}

// Only DomainError is turned into text; another exception type escapes and fails the test. The
// sentinel makes a call that throws nothing show up as a plain mismatch against the expected
// message.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const models::DomainError& error) {
    return error.what();
  }
  return "(no DomainError)";
}

// ---------------------------------------------------------------------------
// Report, source name, day of an earlier import, tables

TEST(ImportReport, KeepsTheFirstWarningsThenOneNotice) {
  // The report keeps 200 warnings, puts one notice in place 201 and drops the rest. So 200 given
  // leaves 200 without a notice, while 201 and 250 given both leave 201 entries ending in the
  // notice.
  for (const auto& [given, kept, notice] :
       std::vector<std::tuple<int, std::size_t, bool>>{{200, 200, false}, {201, 201, true},
                                                       {250, 201, true}}) {
    ImportReport report("s");
    for (int i = 0; i < given; ++i) report.warn("w" + std::to_string(i));
    ASSERT_EQ(report.warnings.size(), kept);
    // Index 199 is the last real warning, so this shows that the notice is added after it and does
    // not overwrite it.
    EXPECT_EQ(report.warnings[199], "w199");
    EXPECT_EQ(report.warnings.back() == MORE_WARNINGS_NOTICE, notice);
  }
}

TEST(ImportReport, CounterKeepsFirstCountedOrderAndReadingAddsNothing) {
  Counter counter;
  counter.add("NOTE");
  counter.add("SOUR");
  counter.add("NOTE");
  // Reading an uncounted tag yields 0 and must not insert it. The entries compared below would
  // otherwise hold a third pair for OBJE.
  EXPECT_EQ(counter["OBJE"], 0);
  std::vector<std::pair<std::string, std::int64_t>> entries(counter.entries().begin(),
                                                            counter.entries().end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::int64_t>>{{"NOTE", 2}, {"SOUR", 1}}));
}

// The name is the header's software and database joined by a slash, with the fallback standing in
// for a blank or absent DATA. Without software the database part stands alone. The first SOUR and
// the first DATA win, NAME and VERS play no part, and surrounding blanks are trimmed.
TEST(SourceName, SoftwareAndDatabaseFromTheHeader) {
  struct Case {
    std::string text;
    std::string fallback;
    std::string name;
  };
  const Case cases[] = {
      {"0 HEAD\n1 SOUR GeneWeb\n2 DATA dupont", "x", "GeneWeb/dupont"},
      {"0 HEAD\n1 SOUR   Gramps  ", "arbre", "Gramps/arbre"},
      {"0 HEAD", "arbre", "arbre"},
      {"0 HEAD\n1 SOUR\n2 DATA base", "x", "base"},
      {"0 HEAD\n1 SOUR GeneWeb\n2 DATA   ", "arbre", "GeneWeb/arbre"},
      {"0 HEAD\n1 SOUR A\n2 NAME N\n2 VERS 1", "f", "A/f"},
      {"0 HEAD\n1 SOUR A\n2 DATA d\n2 DATA e\n1 SOUR B", "f", "A/d"},
      {"0 HEAD", "", ""},
      {"0 INDI", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(source_name(records_of(c.text), c.fallback), c.name);
  }
}

// A time after the day is dropped. Text that does not have the expected form comes back unchanged
// instead of raising an error, so a message built from it can still be shown.
TEST(FrenchDate, DayMonthYearOfTheStoredTimestamp) {
  EXPECT_EQ(french_date("2026-11-04 13:05:00"), "04/11/2026");
  EXPECT_EQ(french_date("2026-11-04"), "04/11/2026");
  EXPECT_EQ(french_date("garbage"), "garbage");
}

// The two tables are parallel: row i of the lookup must be row i of the family types with its type
// casefolded and the other three fields equal. A row added, moved or edited in one table has to
// change in the other as well.
TEST(ImportTables, FamilyLookupIsTheFoldedFamilyTypes) {
  for (std::size_t i = 0; i < FAMILY_EVENT_TYPES.size(); ++i) {
    EXPECT_EQ(FAMILY_EVENT_LOOKUP[i].type, corvanthel::support::casefold(FAMILY_EVENT_TYPES[i].type));
    EXPECT_EQ(FAMILY_EVENT_LOOKUP[i].side, FAMILY_EVENT_TYPES[i].side);
    EXPECT_EQ(FAMILY_EVENT_LOOKUP[i].kind, FAMILY_EVENT_TYPES[i].kind);
    EXPECT_EQ(FAMILY_EVENT_LOOKUP[i].reason, FAMILY_EVENT_TYPES[i].reason);
  }
}

// The signature is year-month-day-qualifier, a bar, then the place. Numbers carry no zero padding,
// an absent month or day is written None, and an absent date leaves nothing before the bar. The
// converter stores this text in gedcom_extra, so its form has to stay fixed.
TEST(BirthSignature, FixedFormWithNoneForMissingParts) {
  using models::DateQualifier;
  using models::LifeEvent;
  using models::PartialDate;
  EXPECT_EQ(birth_signature(LifeEvent(PartialDate(1850, 3, 12, DateQualifier::BEFORE), "Lyon")),
            "1850-3-12-before|Lyon");
  EXPECT_EQ(birth_signature(LifeEvent(PartialDate(1850, std::nullopt, std::nullopt,
                                                  DateQualifier::ABOUT))),
            "1850-None-None-about|");
  EXPECT_EQ(birth_signature(LifeEvent(PartialDate(1850, 3))), "1850-3-None-exact|");
  EXPECT_EQ(birth_signature(LifeEvent(std::nullopt, "Lyon")), "|Lyon");
  EXPECT_EQ(birth_signature(LifeEvent()), "|");
}

// CRLF, a lone CR and U+2028 count as the same line end as LF, and a single final break is dropped
// before hashing. Two final breaks therefore differ from one: "A\n\n" is hashed with one break
// left, "A\n" with none.
TEST(ContentHash, LineEndsAndOneFinalBreakDoNotCount) {
  EXPECT_EQ(content_hash("A\r\nB\r\n"), content_hash("A\nB"));
  EXPECT_EQ(content_hash("A\rB\xE2\x80\xA8"), content_hash("A\nB"));
  EXPECT_EQ(content_hash("A\n\n"), content_hash("A\r\n\r\n"));
  EXPECT_NE(content_hash("A\n\n"), content_hash("A\n"));
  EXPECT_EQ(content_hash("A\n"), content_hash("A"));
  // The two literal digests pin the algorithm itself. Comparing hashes only with one another would
  // still pass after a change of algorithm, although hashes already stored in profiles would no
  // longer match.
  EXPECT_EQ(content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(content_hash("abc\n"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---------------------------------------------------------------------------
// Kept lines

TEST(KeptLines, FactLeftoversAreTheLinesNothingReads) {
  // The first DATE, the PLAC with its MAP and the plain text SOUR are consumed; the second DATE,
  // the pointer SOUR and the note are left over. Kept lines are renumbered so that a direct child
  // of the fact starts at level 0.
  const auto records = records_of(gedcom_text({"0 INDI", "1 BIRT", "2 DATE 1850", "2 DATE 1851",
                                               "2 PLAC Lyon", "3 MAP", "2 SOUR Registre",
                                               "2 SOUR @S1@", "2 NOTE né à la maison"}));
  EXPECT_EQ(kept_text(fact_leftovers(*records[0].first("BIRT"))),
            "0 DATE 1851\n0 SOUR @S1@\n0 NOTE né à la maison");
  // A text source with a sub-line is kept whole, because the PAGE below it would lose its meaning
  // without its parent.
  const auto paged = records_of(gedcom_text({"0 INDI", "1 BIRT", "2 SOUR Registre", "3 PAGE 12"}));
  EXPECT_EQ(kept_text(fact_leftovers(*paged[0].first("BIRT"))), "0 SOUR Registre\n1 PAGE 12");
}

// For events, text notes are left out because they go into the description, and the first TYPE
// because it decides kind and title. A pointer note and a second TYPE have no such reader and
// stay.
TEST(KeptLines, EventLeftoversLeaveTextNotesAndTheFirstTypeOut) {
  const auto records = records_of(gedcom_text({"0 INDI", "1 EVEN", "2 TYPE x", "2 NOTE a",
                                               "2 NOTE @N1@", "2 NOTE b", "2 TYPE y"}));
  EXPECT_EQ(kept_text(event_leftovers(*records[0].first("EVEN"))), "0 NOTE @N1@\n0 TYPE y");
  // Long values are cut into pieces of 200 joined by CONC lines, so 450 characters become 200, 200
  // and 50. The empty CONT of the second note must survive as a bare line, since it stands for a
  // line break at the end of the text.
  const std::string long_note(450, 'n');
  const auto noted = records_of("0 INDI\n1 NOTE " + long_note + "\n1 NOTE texte\n2 CONT");
  // The list holds pointers into the parsed records, so the records must outlive the kept_text
  // call.
  NodeList lines;
  for (const auto& child : noted[0].children()) lines.push_back(&child);
  EXPECT_EQ(kept_text(lines), "0 NOTE " + long_note.substr(0, 200) + "\n1 CONC " +
                                  long_note.substr(200, 200) + "\n1 CONC " + long_note.substr(400) +
                                  "\n0 NOTE texte\n1 CONT");
}

// ---------------------------------------------------------------------------
// Individuals

struct Converted {
  ImportReport report{"s"};
  // Placeholder names, overwritten by the converted person.
  models::Person person{"?", "?"};
  std::vector<models::PersonEvent> events;
};

// Converts just the first record of the given lines; at() throws if nothing was parsed. The
// converter adds its counts and warnings to the report inside the result, so a test can check the
// person and the bookkeeping together. With read_media set, OBJE lines are left out of the kept
// text.
Converted convert(std::initializer_list<std::string_view> lines, bool read_media = false) {
  Converted out;
  IndividualConverter converter(out.report, read_media);
  const auto records = records_of(gedcom_text(lines));
  auto [person, events] = converter.convert(records.at(0));
  out.person = std::move(person);
  out.events = std::move(events);
  return out;
}

// A filled GIVN replaces the given name from the NAME line, with inner blanks collapsed, while an
// empty SURN falls back to the part between slashes. NICK is kept under the NAME key. A GIVN
// directly under the individual is not a name part, so it is kept under the empty key and counted.
TEST(IndividualConversion, NamesFromNameGivnAndSurn) {
  const Converted c = convert({"0 @I1@ INDI", "1 NAME Jean /Martin/", "2 GIVN Jean  Pierre",
                               "2 SURN", "2 NICK Jeannot", "1 GIVN Paul"});
  EXPECT_EQ(c.person.first_name, "Jean Pierre");
  EXPECT_EQ(c.person.last_name, "Martin");
  EXPECT_EQ(*c.person.gedcom_extra.get("NAME"), "0 NICK Jeannot");
  EXPECT_EQ(*c.person.gedcom_extra.get(""), "0 GIVN Paul");
  EXPECT_EQ(c.report.kept["GIVN"], 1);
  // Death in 1800 before birth in 1850 drops the death date with a warning, yet the person stays
  // deceased. That is why the person is then also counted as deceased without a date.
  const Converted unnamed = convert({"0 @I1@ INDI", "1 DEAT", "2 DATE 1800", "1 BIRT",
                                     "2 DATE 1850"});
  EXPECT_EQ(unnamed.report.unknown_first_names, 1);
  EXPECT_EQ(unnamed.report.unknown_last_names, 1);
  EXPECT_EQ(unnamed.report.warnings,
            std::vector<std::string>{"? ? (@I1@) : décès antérieur à la naissance, date de décès ignorée"});
  EXPECT_FALSE(unnamed.person.death.date());
  EXPECT_EQ(unnamed.person.vital_status, models::VitalStatus::DECEASED);
  EXPECT_EQ(unnamed.report.deceased_without_date, 1);
}

// Without a BIRT, the christening supplies birth: its date becomes an upper bound, 12 March 1850
// turning into "before" that day, and its place is taken over. The burial does the same for death,
// here with a place alone. The CHR date is used although the later BAPM carries an earlier year.
TEST(IndividualConversion, BaptismAndBurialStandInForBirthAndDeath) {
  const Converted c = convert({"0 @I1@ INDI", "1 CHR", "2 DATE 12 MAR 1850", "2 PLAC Lyon",
                               "2 SOUR Registre", "1 BAPM", "2 DATE 1849", "1 BURI",
                               "2 PLAC Lyon"});
  EXPECT_EQ(c.person.birth, models::LifeEvent(models::PartialDate(1850, 3, 12,
                                                                   models::DateQualifier::BEFORE),
                                              "Lyon"));
  EXPECT_EQ(c.person.death, models::LifeEvent(std::nullopt, "Lyon"));
  // The signatures under _birth and _death record exactly the value that was derived, qualifier
  // included.
  EXPECT_EQ(*c.person.gedcom_extra.get("_birth"), "1850-3-12-before|Lyon");
  EXPECT_EQ(*c.person.gedcom_extra.get("_death"), "|Lyon");
  // The "before" added by the derivation is not a vague date from the file, so it must not be
  // counted as an approximate one.
  EXPECT_EQ(c.report.approximate_dates, 0);
  EXPECT_EQ(c.report.deceased_without_date, 1);
  // Lending their date or place does not consume the baptism and burial lines: CHR, BAPM and BURI
  // each still become an event.
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[0].kind(), models::EventKind::BAPTISM);
  EXPECT_EQ(c.events[2].kind(), models::EventKind::BURIAL);
  // A BIRT line with nothing but a note is enough to suppress the _birth signature, even though
  // the christening has a date.
  const Converted noted = convert({"0 @I1@ INDI", "1 BIRT", "2 NOTE n", "1 CHR", "2 DATE 1850"});
  EXPECT_FALSE(noted.person.gedcom_extra.contains("_birth"));
  EXPECT_EQ(*noted.person.gedcom_extra.get("BIRT"), "0 NOTE n");
}

TEST(IndividualConversion, BirthFromTheFirstUsableAge) {
  // The birth year is the year of the dated fact minus the whole years of age: 1890 - 34 = 1856.
  // The six months are not subtracted. An age that was used is consumed, so nothing remains under
  // DEAT.
  const Converted death = convert({"0 @I1@ INDI", "1 DEAT", "2 DATE 3 MAR 1890", "2 AGE 34y 6m"});
  EXPECT_EQ(death.person.birth.date(),
            models::PartialDate(1856, std::nullopt, std::nullopt, models::DateQualifier::CALCULATED));
  EXPECT_EQ(death.person.birth_from_age, models::BirthFromAge(34, "death"));
  EXPECT_EQ(death.report.ages, 1);
  EXPECT_FALSE(death.person.gedcom_extra.contains("DEAT"));
  // Candidates are tried until one is usable: the death has an age but no date, the first
  // residence gives 131, which is refused, and the second gives 20. The refused age stays in its
  // event's kept lines and the used one disappears. The origin names the event by its identifier,
  // because two residences of the same year look alike.
  const Converted event = convert({"0 @I1@ INDI", "1 DEAT", "2 AGE 70", "1 RESI", "2 DATE 1880",
                                   "2 AGE 131", "1 RESI", "2 DATE 1880", "2 AGE 20", "2 NOTE @N@"});
  ASSERT_EQ(event.events.size(), 2u);
  EXPECT_EQ(event.person.birth_from_age,
            models::BirthFromAge(20, "event:" + event.events[1].identifier()));
  EXPECT_EQ(event.events[0].gedcom_extra(), "0 AGE 131");
  EXPECT_EQ(event.events[1].gedcom_extra(), "0 NOTE @N@");
  // An approximate birth date from the file is not replaced by an age, and the unused AGE line is
  // kept.
  const Converted vague = convert({"0 @I1@ INDI", "1 BIRT", "2 DATE ABT 1850", "1 DEAT",
                                   "2 DATE 1900", "2 AGE 60"});
  EXPECT_EQ(vague.report.ages, 0);
  EXPECT_EQ(*vague.person.gedcom_extra.get("DEAT"), "0 AGE 60");
  // A birth date that is itself marked as calculated does give way: 1900 - 60 = 1840 replaces
  // 1850, while the place from the BIRT line is preserved.
  const Converted calculated = convert({"0 @I1@ INDI", "1 BIRT", "2 DATE CAL 1850", "2 PLAC P",
                                        "2 SOUR S", "1 DEAT", "2 DATE 1900", "2 AGE 60"});
  EXPECT_EQ(calculated.person.birth,
            models::LifeEvent(models::PartialDate(1840, std::nullopt, std::nullopt,
                                                  models::DateQualifier::CALCULATED),
                              "P"));
}

TEST(IndividualConversion, EventKindsAndTitles) {
  struct Case {
    std::vector<std::string> lines;
    models::EventKind kind;
    std::optional<std::string> title;
  };
  using K = models::EventKind;
  // TYPE is matched without regard to case or repeated blanks, and known English types receive a
  // French title. A distinction wins over the word "militaire", so a medal is not filed as
  // service. Cremation keeps its fixed title even when a TYPE is given, and a lower-case tag is
  // accepted.
  const Case cases[] = {
      {{"1 EVEN", "2 TYPE   Military   Service "}, K::MILITARY, "Service militaire"},
      {{"1 EVEN", "2 TYPE Military distinction"}, K::DISTINCTION, "Distinction militaire"},
      {{"1 EVEN", "2 TYPE Award"}, K::MILITARY, "Award"},
      {{"1 EVEN", "2 TYPE Funeral"}, K::OTHER, "Obsèques"},
      {{"1 EVEN", "2 TYPE Mobilisation   générale"}, K::MILITARY, "Mobilisation générale"},
      {{"1 EVEN", "2 TYPE Médaille militaire"}, K::DISTINCTION, "Médaille militaire"},
      {{"1 EVEN", "2 TYPE Recensement militaire"}, K::MILITARY, "Recensement militaire"},
      {{"1 EVEN"}, K::OTHER, std::nullopt},
      {{"1 RESI", "2 TYPE Domicile"}, K::RESIDENCE, "Domicile"},
      {{"1 CREM", "2 TYPE Autre"}, K::BURIAL, "Crémation"},
      {{"1 bapm"}, K::BAPTISM, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    std::string text = "0 @I1@ INDI\n";
    for (const auto& line : c.lines) text += line + "\n";
    ImportReport report("s");
    IndividualConverter converter(report, false);
    const auto records = records_of(text);
    const auto [person, events] = converter.convert(records[0]);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind(), c.kind);
    EXPECT_EQ(events[0].title(), c.title);
  }
}

// The value of EVEN and its text notes are joined by a line break to form the description, leaving
// the pointer note out. The "y" after CENS merely affirms the event and gives no description. Five
// events are written and four survive.
TEST(IndividualConversion, EventDescriptionsPeriodsAndRefusals) {
  const Converted c = convert({"0 @I1@ INDI", "1 NAME Jean /Dupont/", "1 EVEN Maire de Lyon",
                               "2 NOTE Élu en 1900", "2 NOTE @N12@", "1 CENS y", "1 RESI",
                               "2 DATE FROM 1918 TO 1914", "1 RESI", "2 DATE FROM ? TO 1918",
                               "2 AGE 20", "1 CHRA", "2 DATE 1850 (texte)"});
  ASSERT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.events[0].description(), "Maire de Lyon\nÉlu en 1900");
  EXPECT_EQ(c.events[1].description(), std::nullopt);
  // In "FROM 1918 TO 1914" only the impossible end is dropped, and the event keeps its start.
  EXPECT_EQ(c.events[2].date(), models::PartialDate(1918));
  EXPECT_EQ(c.events[2].end_date(), std::nullopt);
  // The third period produces two warnings: its start is unreadable, and the period left with an
  // end alone is then refused. The warnings follow file order.
  EXPECT_EQ(c.report.warnings,
            (std::vector<std::string>{
                "Jean Dupont (@I1@), événement RESI : fin de période antérieure au début ignorée "
                "(FROM 1918 TO 1914)",
                "Jean Dupont (@I1@), événement RESI : date illisible ignorée (?)",
                "Jean Dupont (@I1@), événement RESI ignoré : Une période doit avoir une date de "
                "début."}));
  // The refused residence carried AGE 20 and a readable end year. An event that was not created
  // must not serve as the origin of a birth year.
  EXPECT_FALSE(c.person.birth_from_age);
}

TEST(IndividualConversion, PersonFieldsAndKeptRecordLines) {
  // Where a field holds one value the first readable line wins: "f " is trimmed and matched
  // without case, and the second SEX is kept as text. Occupations are split at commas with blank
  // parts dropped, but a repeated one is not merged, so Maire appears twice.
  const Converted c = convert({"0 @I1@ INDI", "1 SEX f ", "1 SEX M", "1 OCCU Cultivateur, , Maire",
                               "1 OCCU Maire", "1 SOUR @S1@", "1 SOUR Registre paroissial",
                               "1 RIN 12", "1 CHAN", "2 DATE 1 JAN 2000", "1 OBJE", "2 FILE a.jpg",
                               "1 DEAT Y"});
  EXPECT_EQ(c.person.gender, models::Gender::FEMALE);
  EXPECT_EQ(c.person.professions, (std::vector<std::string>{"Cultivateur", "Maire", "Maire"}));
  EXPECT_EQ(c.person.source, "Registre paroissial");
  EXPECT_EQ(c.person.vital_status, models::VitalStatus::DECEASED);
  // Unread lines are kept in file order. CHAN is dropped altogether, whereas RIN is kept here
  // without being counted in the report, as the zero below shows.
  EXPECT_EQ(*c.person.gedcom_extra.get(""), "0 SEX M\n0 SOUR @S1@\n0 RIN 12\n0 OBJE\n1 FILE a.jpg");
  EXPECT_EQ(c.report.kept["SEX"], 1);
  EXPECT_EQ(c.report.kept["SOUR"], 1);
  EXPECT_EQ(c.report.kept["RIN"], 0);
  EXPECT_EQ(c.report.kept["OBJE"], 1);
  EXPECT_FALSE(c.person.gedcom_extra.contains("DEAT"));
  // When media are being imported, OBJE belongs to the media step; keeping its text too would
  // record the same reference twice.
  const Converted media = convert({"0 @I1@ INDI", "1 OBJE", "2 FILE a.jpg"}, true);
  EXPECT_TRUE(media.person.gedcom_extra.empty());
  EXPECT_EQ(media.report.kept["OBJE"], 0);
}

// ---------------------------------------------------------------------------
// Families

struct Families {
  ImportReport report{"s"};
  // Filled by the individual pass and then changed by family mapping, which can set a birth
  // derived from a spouse's age.
  PersonsByReference persons;
  FamilyLinks links;
};

// Runs the two stages in the order that family mapping depends on: individuals first, then
// families against the finished persons. An INDI in the lines needs a reference, since it is
// dereferenced without a check. Errors from map_families pass through to the caller.
Families families(std::initializer_list<std::string_view> lines) {
  Families out;
  const auto records = records_of(gedcom_text(lines));
  IndividualConverter converter(out.report, false);
  // Keyed by child reference and family reference together, since a child may be adopted in one
  // family and not in another.
  PedigreeMap pedigree;
  for (const auto& record : records) {
    if (record.tag() != "INDI") continue;
    auto [person, events] = converter.convert(record);
    const std::string reference(*record.xref());
    for (const auto* famc : record.all("FAMC"))
      if (famc->value_of("PEDI") == "adopted")
        pedigree[{reference, std::string(famc->value())}] = models::ParentLinkKind::ADOPTIVE;
    out.persons.assign(reference, std::move(person));
  }
  corvanthel::domain::graph::FamilyGraph graph;
  // Genders enter the graph before map_families receives it, so they are in place while links are
  // being added.
  for (const auto& [reference, person] : out.persons) graph.set_gender(person.identifier, person.gender);
  out.links = map_families(records, out.persons, pedigree, graph, converter, out.report);
  return out;
}

// A family with both a marriage and a free union yields one union whose kind is the marriage. Ages
// under HUSB and WIFE in the marriage are used like an individual's own and take the union as
// their origin.
TEST(FamilyRecords, UnionsWithKindsDatesAgesAndKeptLines) {
  Families f = families({"0 @H@ INDI", "1 NAME Jean /Martin/", "0 @W@ INDI", "0 @C@ INDI",
                         "1 FAMC @F1@", "2 PEDI adopted", "0 @F1@ FAM", "1 HUSB @H@", "1 WIFE @W@",
                         "1 CHIL @C@", "1 MARR", "2 DATE 1900", "2 HUSB", "3 AGE 30", "2 WIFE",
                         "3 AGE 20", "3 NOTE n", "1 EVEN", "2 TYPE  UNION  LIBRE ", "1 EVEN",
                         "2 TYPE Separation", "1 RIN 4", "1 CHAN", "1 NOTE x"});
  ASSERT_EQ(f.links.unions.size(), 1u);
  const models::Union& u = f.links.unions[0];
  EXPECT_EQ(u.kind(), models::UnionKind::MARRIAGE);
  EXPECT_EQ(u.start().date(), models::PartialDate(1900));
  EXPECT_EQ(f.persons.get("@H@")->birth_from_age,
            models::BirthFromAge(30, "union:" + u.identifier()));
  EXPECT_EQ(f.report.ages, 2);
  std::vector<std::pair<std::string, std::string>> extra(u.gedcom_extra().begin(),
                                                         u.gedcom_extra().end());
  // HUSB held nothing but its used age and vanishes. WIFE has an extra note, so its whole block is
  // kept, the used AGE included. The free union was read, but the separation is kept as text, and
  // _xref remembers which family record the union came from.
  EXPECT_EQ(extra, (std::vector<std::pair<std::string, std::string>>{
                       {"", "0 EVEN\n1 TYPE Separation\n0 RIN 4\n0 NOTE x"},
                       {"start", "0 WIFE\n1 AGE 20\n1 NOTE n"},
                       {"_xref", "@F1@"}}));
  EXPECT_EQ(f.report.kept["famille EVEN"], 1);
  EXPECT_EQ(f.report.kept["famille NOTE"], 1);
  EXPECT_EQ(f.report.kept["famille RIN"], 0);
  // One link for each parent of the single child. The adoption came from PEDI on the child's FAMC
  // line, not from the family record.
  ASSERT_EQ(f.links.parent_links.size(), 2u);
  EXPECT_EQ(f.links.parent_links[0].kind(), models::ParentLinkKind::ADOPTIVE);
}

// A divorce in 1890 before a marriage in 1900 costs the union its dates but not its existence or
// its end reason. The second family names one person as both spouses: no union comes of it, the
// child is linked to that person once, and the repeated link becomes a warning.
TEST(FamilyRecords, DivorceBeforeMarriageSameSpouseAndMissingChild) {
  Families f = families({"0 @H@ INDI", "1 NAME Jean /Martin/", "0 @W@ INDI", "0 @C@ INDI",
                         "1 NAME Paul /Martin/", "0 @F1@ FAM", "1 HUSB @H@", "1 WIFE @W@",
                         "1 MARR", "2 DATE 1900", "1 DIV", "2 DATE 1890", "0 FAM", "1 HUSB @H@",
                         "1 WIFE @H@", "1 CHIL @C@", "1 CHIL @X@", "1 NOTE lost"});
  ASSERT_EQ(f.links.unions.size(), 1u);
  EXPECT_TRUE(f.links.unions[0].start().is_empty());
  EXPECT_EQ(f.links.unions[0].end_reason(), models::UnionEndReason::DIVORCE);
  EXPECT_EQ(f.report.warnings,
            (std::vector<std::string>{
                "famille @F1@ : La fin de l'union ne peut pas précéder son début., dates de "
                "l'union ignorées",
                "Paul Martin (@C@) : lien vers Jean Martin ignoré, Un lien existe déjà entre ces "
                "deux personnes.",
                "famille ? : enfant @X@ introuvable"}));
  // This family produced no union that could carry its note, so the line is counted as ignored
  // rather than kept.
  EXPECT_EQ(f.report.ignored["famille NOTE"], 1);
  EXPECT_EQ(f.links.parent_links.size(), 1u);
}

// Unlike a duplicate link or an unknown child, which become warnings, this contradiction throws
// out of the mapping and stops the import.
TEST(FamilyRecords, APartnerListedAsItsOwnChildEndsTheImport) {
  EXPECT_EQ(message_of([] {
              families({"0 @H@ INDI", "0 @W@ INDI", "0 @F@ FAM", "1 HUSB @H@", "1 WIFE @W@",
                        "1 CHIL @H@"});
            }),
            "Une personne ne peut pas être son propre parent.");
}

// ---------------------------------------------------------------------------
// Media references

TEST(MediaReferences, FileFormTitleNotesAndPrimaryFromLineOrRecord) {
  // A reference needs a non-blank path, so the first FILE is passed over for the second, and the
  // OBJE with just a title yields nothing. An unknown pointer yields nothing either, and @o1@ does
  // not match @O1@ because references are case-sensitive. Two references remain from five OBJE
  // lines. A continued title is folded into one line.
  const auto records = records_of(gedcom_text(
      {"0 @I1@ INDI", "1 OBJE", "2 FILE   ", "2 FILE photos\\Jean.Dupont.JPG", "3 FORM jpg",
       "4 MEDI photo", "2 TITL Acte   de", "3 CONT naissance", "2 NOTE Né à Lyon", "2 NOTE @N1@",
       "2 NOTE", "1 OBJE @O1@", "2 _PRIM N", "1 OBJE @O9@", "1 OBJE @o1@", "1 OBJE", "2 TITL t",
       "0 @O1@ OBJE", "1 FILE scans/acte", "1 _PRIM Y", "1 TITL   "}));
  // The map points into the records vector, which must stay alive and unchanged while it is used.
  ObjectRecords objects{{"@O1@", &records[1]}};
  const auto references = media_references(records[0], objects);
  ASSERT_EQ(references.size(), 2u);
  EXPECT_EQ(references[0].path, "photos\\Jean.Dupont.JPG");
  EXPECT_EQ(references[0].suffix(), ".jpg");
  EXPECT_EQ(references[0].stem(), "Jean.Dupont");
  EXPECT_EQ(references[0].title, "Acte de naissance");
  EXPECT_EQ(references[0].description, "Né à Lyon");
  EXPECT_TRUE(references[0].photo);
  EXPECT_FALSE(references[0].primary);
  EXPECT_EQ(references[1].path, "scans/acte");
  EXPECT_EQ(references[1].suffix(), "");
  EXPECT_EQ(references[1].title, std::nullopt);
  // _PRIM N on the individual's line overrides the Y in the shared record, so one object can be
  // the main picture for one person and not for another.
  EXPECT_FALSE(references[1].primary);
}

// A dot that begins or ends the name starts no suffix, and a dot in a directory name does not
// matter. A final "." component is skipped, so "a/b.jpg/." is read as "b.jpg".
TEST(MediaReferences, SuffixAndStemOfThePathsLastComponent) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {".portrait", "", ".portrait"}, {"scan.", "", "scan."}, {"a/b.jpg/.", ".jpg", "b"},
      {"archives/acte", "", "acte"}};
  for (const auto& [path, suffix, stem] : cases) {
    const MediaReference reference{path, std::nullopt, std::nullopt, false, false};
    EXPECT_EQ(reference.suffix(), suffix) << path;
    EXPECT_EQ(reference.stem(), stem) << path;
  }
}

// ---------------------------------------------------------------------------
// The driver, on a real profile

// Files by path; a read names what it got, and a read of "boom" fails.
class MapSource : public MediaSource {
 public:
  std::map<std::string, std::string> files;
  // Runs before each lookup, even for a path that is absent or fails. Tests use it to count reads
  // or to slip another import in between.
  std::function<void()> on_read;
  // There are three outcomes the import has to tell apart: nullopt for an absent file, DomainError
  // for one over the limit, and another exception for a broken source. The first two lead to
  // warnings and the last one aborts. A file of exactly the maximum size is accepted.
  std::optional<std::string> read(std::string_view path, std::uint64_t maximum_bytes) override {
    if (on_read) on_read();
    if (path == "boom") throw std::runtime_error("broken source");
    const auto found = files.find(std::string(path));
    if (found == files.end()) return std::nullopt;
    if (found->second.size() > maximum_bytes)
      throw models::DomainError("fichier trop volumineux (maximum " +
                                std::to_string(maximum_bytes / 1048576) + " Mo)");
    return found->second;
  }
};

// Gives these tests a suite name of their own on top of the shared profile fixture.
class ImportDriver : public ImportProfile {};

// HEAD has to be the first record, not merely present, and an INDI without a reference does not
// count as a person. One dump taken beforehand serves all five cases, since none of them may write
// anything.
TEST_F(ImportDriver, RefusesWhatIsNoGedcomOrHasNobody) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Ce fichier n'est pas un fichier GEDCOM (en-tête HEAD absent)."},
      {"0 @I1@ INDI\n0 HEAD", "Ce fichier n'est pas un fichier GEDCOM (en-tête HEAD absent)."},
      {"0 HEAD\n0 TRLR", "Aucune personne (INDI) dans ce fichier."},
      {"0 HEAD\n0 INDI\n1 NAME a", "Aucune personne (INDI) dans ce fichier."},
      {"\x01\x02", "Ligne GEDCOM 1 illisible."},
  };
  const std::string before = dump();
  for (const auto& [content, message] : cases)
    EXPECT_EQ(message_of([&] { import_gedcom(content, repository(), "f"); }), message);
  EXPECT_EQ(dump(), before);
}

// The first individual has a valid picture and an event, so work done before the duplicate is
// noticed would leave a stored file or a row. Both checks at the end therefore show that
// references are verified first.
TEST_F(ImportDriver, RefusesTwoIndividualsUnderOneReferenceBeforeStoringAnything) {
  MapSource media;
  media.files["a.png"] = corvanthel::testing::images::png();
  const std::string content = gedcom_text({"0 HEAD", "0 @I1@ INDI", "1 OBJE", "2 FILE a.png",
                                           "1 RESI", "0 @I1@ INDI", "1 NAME b"});
  const std::string before = dump();
  EXPECT_EQ(message_of([&] { import_gedcom(content, repository(), "f", &media, &file_store()); }),
            "Référence GEDCOM en double : @I1@.");
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(ImportDriver, WritesEverythingAndRecognisesTheSameFileLater) {
  const std::string content = gedcom_text(
      {"0 HEAD", "1 SOUR Logiciel", "2 DATA base", "0 @SUBM_CORVANTHEL@ SUBM", "0 @S1@ SOUR",
       "1 TITL Registre", "1 REPO @R1@", "0 NOTE libre", "0 @I1@ INDI", "1 NAME Jean /Dupont/",
       "1 SEX M", "1 OBJE", "2 FILE a.jpg", "0 @I2@ INDI", "1 NAME Marie /Martin/", "1 SEX F",
       "0 @I3@ INDI", "0 @F1@ FAM", "1 HUSB @I1@", "1 WIFE @I2@", "1 CHIL @I3@", "0 @O1@ OBJE",
       "1 FILE b.jpg", "0 TRLR"});
  const ImportReport report = import_gedcom(content, repository(), "f");
  EXPECT_EQ(report.source, "Logiciel/base");
  EXPECT_EQ(report.persons, 3);
  EXPECT_EQ(report.unions, 1);
  EXPECT_EQ(report.parent_links, 2);
  // Imported without a media source, so the picture stays a reference. The count is 1 because the
  // OBJE record is not linked from an individual.
  EXPECT_EQ(report.warnings.back(),
            "1 fichier(s) lié(s) (OBJE) gardé(s) comme simples références : importez l'archive "
            ".zip qui contient le fichier GEDCOM et ses médias pour récupérer les fichiers.");
  EXPECT_EQ(repository().count_persons(), 3);
  const auto kept = repository().gedcom_records();
  // Only the source, the note and the media object are kept as whole records. The header, this
  // submitter and the trailer are left out, and individuals and families are stored in their own
  // form.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].text, "0 @S1@ SOUR\n1 TITL Registre\n1 REPO @R1@");
  EXPECT_EQ(kept[1].xref, std::nullopt);
  EXPECT_EQ(kept[1].text, "0 NOTE libre");
  EXPECT_EQ(kept[2].tag, "OBJE");
  const std::string hash = content_hash(content);
  const auto references = repository().external_references();
  EXPECT_EQ(references.size(), 3u);
  EXPECT_EQ(repository().count_references("Logiciel/base"), 3);

  const std::string date = french_date(*repository().import_date(hash));
  const std::string refusal = "Ce fichier a déjà été importé dans ce profil (le " + date + ").";
  // The same text with a byte order mark, CRLF line ends and no final break. It must be recognised
  // as the same file, and the different fallback name passed below must not matter.
  std::string crlf = "\xEF\xBB\xBF";
  for (char c : content) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Removes the two bytes of the last CRLF, so the variant ends without a line break.
  crlf.resize(crlf.size() - 2);
  for (const std::string& again : {content, crlf})
    EXPECT_EQ(message_of([&] { import_gedcom(again, repository(), "autre"); }), refusal);

  // One more record changes the hash, so the file is accepted, but its source name is already
  // known. That leads to a warning and not to a merge: 3 persons become 6.
  const ImportReport second = import_gedcom(content + "0 NOTE autre\n", repository(), "f");
  EXPECT_EQ(second.warnings.front(),
            "Un import précédent de la même source (Logiciel/base) existe dans ce profil : les "
            "personnes de ce fichier sont ajoutées à côté des précédentes, sans fusion. Pour "
            "repartir de zéro, importez-le dans un profil vide.");
  EXPECT_EQ(repository().count_persons(), 6);
}

// The stored text and the hash come from two different readings. Byte 85 is stored as an ellipsis,
// while the import is found under the hash of decode_latin_1's output. Hashing the stored reading
// instead would stop such files from being recognised when they are imported again.
TEST_F(ImportDriver, An8BitFileKeepsTheHashOfItsPlainLatin1Reading) {
  const std::string content = "0 HEAD\n0 @I1@ INDI\n1 NAME \xC9lise /Caf\xE9/\n1 NOTE et\x85 fin\n";
  const ImportReport report = import_gedcom(content, repository(), "f");
  EXPECT_EQ(report.warnings.front(),
            "Fichier non UTF-8 : lu en Latin-1, des accents peuvent être altérés.");
  EXPECT_TRUE(repository().import_date(content_hash(gedcom::decode_latin_1(content))));
  const auto persons = repository().all_persons();
  ASSERT_EQ(persons.size(), 1u);
  EXPECT_EQ(persons[0].first_name, "Élise");
  EXPECT_EQ(*persons[0].gedcom_extra.get(""), "0 NOTE et\xE2\x80\xA6 fin");
}

// Passing a media source without a place to store files is the caller's mistake, so it is reported
// as invalid_argument and not as a DomainError meant for the user.
TEST_F(ImportDriver, MediaWithoutAFileStoreIsAProgrammingError) {
  MapSource media;
  EXPECT_THROW(import_gedcom("0 HEAD\n0 @I1@ INDI\n", repository(), "f", &media),
               std::invalid_argument);
}

TEST_F(ImportDriver, AWriteFailingMidwayLeavesDatabaseAndFileStoreUnchanged) {
  // The trigger rejects the second person's event. By then the media have been handled and the
  // first person's rows are written, so there is real work to undo.
  execute(
      "CREATE TRIGGER fail_midway BEFORE INSERT ON events WHEN NEW.description = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused midway'); END");
  MapSource media;
  media.files["p.png"] = corvanthel::testing::images::png();
  media.files["d.pdf"] = "%PDF-1.4";
  const std::string content = gedcom_text(
      {"0 HEAD", "0 @I1@ INDI", "1 OBJE", "2 FILE p.png", "3 FORM png", "4 MEDI photo", "1 OBJE",
       "2 FILE d.pdf", "1 RESI", "2 NOTE fine", "0 @I2@ INDI", "1 RESI", "2 NOTE boom",
       "0 @F1@ FAM", "1 HUSB @I1@", "1 WIFE @I2@"});
  // Taken after the trigger is created, so that the trigger itself cannot make the two dumps
  // differ.
  const std::string before = dump();
  EXPECT_THROW(import_gedcom(content, repository(), "f", &media, &file_store()),
               corvanthel::storage::sqlite::DatabaseError);
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(stored_files().empty());
  // The same content must now succeed. Had the failed attempt left its hash behind, this call
  // would be refused as already imported.
  execute("DROP TRIGGER fail_midway");
  const ImportReport report = import_gedcom(content, repository(), "f", &media, &file_store());
  EXPECT_EQ(report.media, 2);
  EXPECT_EQ(stored_files().size(), 2u);
}

// The first file can be stored before the second read throws. The exception reaches the caller
// unchanged, and the file stored earlier has to be removed on the way out.
TEST_F(ImportDriver, AFailingMediaSourceLeavesNoStoredFile) {
  MapSource media;
  media.files["p.pdf"] = "%PDF";
  const std::string content =
      gedcom_text({"0 HEAD", "0 @I1@ INDI", "1 OBJE", "2 FILE p.pdf", "1 OBJE", "2 FILE boom"});
  EXPECT_THROW(import_gedcom(content, repository(), "f", &media, &file_store()), std::runtime_error);
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(ImportDriver, TheSecondOfTwoRacingIdenticalImportsGetsTheFrenchRefusal) {
  const std::string content =
      gedcom_text({"0 HEAD", "0 @I1@ INDI", "1 OBJE", "2 FILE p.pdf", "0 @I2@ INDI"});
  MapSource media;
  media.files["p.pdf"] = "%PDF";
  // The other import runs to its end while this one stores its media, after
  // this one found the file not yet imported.
  bool raced = false;
  // The inner import is given no media, so it does not trigger this hook itself. The flag limits
  // it to a single run however often the outer import reads.
  media.on_read = [&] {
    if (raced) return;
    raced = true;
    import_gedcom(content, repository(), "f");
  };
  const std::string message =
      message_of([&] { import_gedcom(content, repository(), "f", &media, &file_store()); });
  // The loser passes the early check and fails only when it writes, yet must show the same message
  // as a plain repeat, carrying the winner's import date. The two persons counted below are the
  // winner's, and the loser's stored PDF is gone.
  EXPECT_EQ(message, "Ce fichier a déjà été importé dans ce profil (le " +
                         french_date(*repository().import_date(content_hash(content))) + ").");
  EXPECT_EQ(repository().count_persons(), 2);
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(ImportDriver, StoresPhotosAndDocumentsWithTheirWarnings) {
  MapSource media;
  // PNG bytes under a .jpg name: the photo takes its suffix from the content, the document its
  // media type from the name. The two 12 MiB files test the different limits, as a document of
  // that size is accepted but a photo may have at most 10.
  media.files["p.jpg"] = corvanthel::testing::images::png();
  media.files["notes.jpg"] = "plain text";
  media.files["x.jpg"] = "plain text";
  media.files["big.pdf"] = std::string(12 * 1048576, 'x');
  media.files["empty.txt"] = "";
  media.files["big.jpg"] = std::string(12 * 1048576, 'j');
  const std::string long_title(400, 't');
  const std::string content = gedcom_text(
      {"0 HEAD", "0 @I1@ INDI", "1 NAME Marie /Martin/", "1 OBJE", "2 FILE p.jpg", "2 _PRIM Y",
       "1 OBJE", "2 FILE p.jpg", "1 OBJE", "2 FILE notes.jpg", "2 TITL " + long_title,
       "1 OBJE", "2 FILE C:\\Photos\\marie.jpg", "1 OBJE", "2 FILE big.pdf", "1 OBJE",
       "2 FILE empty.txt", "0 @I2@ INDI", "1 SEX F", "1 OBJE", "2 FILE x.jpg", "2 _PRIM yes",
       "0 @I3@ INDI", "1 OBJE", "2 FILE big.jpg", "3 FORM jpg", "4 MEDI photo"});
  const ImportReport report = import_gedcom(content, repository(), "f", &media, &file_store());
  // Five files are stored: one photo and four documents, the empty text file among them. The
  // absent file is counted as missing, while the two refused ones appear only as warnings.
  EXPECT_EQ(report.media, 5);
  EXPECT_EQ(report.missing_media, 1);
  // The label for a nameless person follows the recorded sex: "Inconnue" for the woman,
  // "Inconnu(e)" where none is given. A primary picture must be a readable image, but notes.jpg,
  // also plain text, passes as an ordinary document.
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "Marie Martin (@I1@), fichier C:\\Photos\\marie.jpg absent de l'archive",
                "Inconnue (@I2@), fichier x.jpg ignoré : ce n'est pas une image JPEG, PNG, WebP "
                "ou GIF lisible",
                "Inconnu(e) (@I3@), fichier big.jpg ignoré : fichier trop volumineux (maximum 10 "
                "Mo)"}));
  const auto persons = repository().all_persons();
  const auto& marie = *std::find_if(persons.begin(), persons.end(),
                                    [](const auto& person) { return person.first_name == "Marie"; });
  ASSERT_TRUE(marie.photo_file_name);
  EXPECT_TRUE(marie.photo_file_name->ends_with(".png"));
  const auto documents = repository().list_documents(marie.identifier);
  ASSERT_EQ(documents.size(), 4u);
  // Without a TITL the title is the file's stem. The 400-character title further down is cut to
  // 300.
  EXPECT_EQ(documents[0].title(), "p");
  EXPECT_EQ(documents[0].media_type(), "image/jpeg");
  EXPECT_EQ(documents[1].title(), std::string(300, 't'));
  EXPECT_TRUE(documents[1].file_name().ends_with(".jpg"));
  EXPECT_EQ(documents[2].media_type(), "application/pdf");
  EXPECT_EQ(documents[3].media_type(), "text/plain");
  EXPECT_EQ(stored_files().size(), 5u);
}

TEST_F(ImportDriver, AFileNamedAgainIsLinkedAndReadAgainOnlyForAPhotoCheck) {
  MapSource media;
  media.files["big.jpg"] = std::string(12 * 1048576, 'j');
  media.files["p.jpg"] = corvanthel::testing::images::png();
  int reads = 0;
  media.on_read = [&reads] { ++reads; };
  const std::string content = gedcom_text(
      {"0 HEAD", "0 @I1@ INDI", "1 OBJE", "2 FILE big.jpg", "0 @I2@ INDI", "1 OBJE", "2 FILE big.jpg",
       "3 FORM jpg", "4 MEDI photo", "0 @I3@ INDI", "1 OBJE", "2 FILE p.jpg", "3 FORM jpg",
       "4 MEDI photo", "0 @I4@ INDI", "1 OBJE", "2 FILE p.jpg", "0 @I5@ INDI", "1 OBJE",
       "2 FILE p.jpg", "3 FORM jpg", "4 MEDI photo"});
  const ImportReport report = import_gedcom(content, repository(), "f", &media, &file_store());
  // big.jpg is read for the document, then again for the photo's own size
  // limit; p.jpg once, its photo check kept for the later photo.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(report.media, 4);
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{"Inconnu(e) (@I2@), fichier big.jpg ignoré : fichier trop "
                                      "volumineux (maximum 10 Mo)"}));
  // Four stored names over two inodes show that a repeated file is hard-linked and not copied:
  // big.jpg has one name, and p.jpg has three, for two photos and a document.
  std::set<ino_t> inodes;
  for (const std::string& name : stored_files()) {
    struct stat status {};
    ASSERT_EQ(::stat((file_store().directory / name).c_str(), &status), 0);
    inodes.insert(status.st_ino);
  }
  EXPECT_EQ(stored_files().size(), 4u);
  EXPECT_EQ(inodes.size(), 2u);
  // The persons with p.jpg as a photo are I3 and I5. The second photo reuses the earlier check and
  // still gets the .png suffix found in the content.
  std::size_t photos = 0;
  for (const auto& person : repository().all_persons()) {
    if (!person.photo_file_name) continue;
    ++photos;
    EXPECT_TRUE(person.photo_file_name->ends_with(".png"));
  }
  EXPECT_EQ(photos, 2u);
}

// Every real file imports with its report.
TEST_F(ImportDriver, RealFilesImportWithTheirReports) {
  // The expected source is the software from the header and the file's stem, which is passed as
  // the fallback name.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"gramps-sample.ged", "Gramps/gramps-sample"}, {"royal.ged", "PAF 2.2/royal"}};
  for (const auto& [name, source] : files) {
    SCOPED_TRACE(name);
    // Opened in binary so that the import receives the bytes exactly as stored, line ends and
    // encoding included.
    std::ifstream in(std::string(CORVANTHEL_SOURCE_DIR) + "/tests/data/gedcom/" + name,
                     std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Both files go into the same profile, so the count is compared with the one before this file
    // and not with zero.
    const std::int64_t before = repository().count_persons();
    const ImportReport report =
        import_gedcom(buffer.str(), repository(), name.substr(0, name.find('.')));
    EXPECT_EQ(report.source, source);
    EXPECT_GT(report.persons, 0);
    EXPECT_EQ(repository().count_persons(), before + report.persons);
    EXPECT_GT(report.parent_links, 0);
    EXPECT_GT(report.unions, 0);
  }
}

}  // namespace
