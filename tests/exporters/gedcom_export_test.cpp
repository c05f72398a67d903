/*
 * Checks the parts of the GEDCOM export one by one on persons, unions and events built in memory,
 * without a database. Most tests compare results with literal lines, which carry no line ends, as
 * only text() adds CRLF. Record tests go through written_lines, which runs a callback on an empty
 * GedcomWriter; person_lines and family_lines build on it. References are settled before any
 * record is written: person_references and form_families draw on a set of used references, and
 * write_person and write_family print what they are handed.
 */
#include "corvanthel/exporters/gedcom_export.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/support/text.hpp"
#include "tests/fixtures/family.hpp"

namespace {

using namespace corvanthel::exporters::gedcom_export;
namespace models = corvanthel::domain::models;
using corvanthel::testing::id;
using models::DateQualifier;
using models::EventKind;
using models::Gender;
using models::LifeEvent;
using models::ParentLinkKind;
using models::PartialDate;
using models::Person;
using Lines = std::vector<std::string>;

// Gives the text of the DomainError that the call throws, or a marker when it throws nothing, so
// both outcomes can be compared as strings. An exception of another type passes through and fails
// the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const models::DomainError& error) {
    return error.what();
  }
  return "(no DomainError)";
}

// Short form for the tables below. An argument written as {} is an empty optional, so date(1850,
// {}, {}, q) has an unknown month and day, not month 0. The second date goes with BETWEEN and OR.
PartialDate date(int y, std::optional<int> m = std::nullopt, std::optional<int> d = std::nullopt,
                 DateQualifier q = DateQualifier::EXACT,
                 std::optional<PartialDate> second = std::nullopt) {
  return PartialDate(y, m, d, q, std::move(second));
}

// The identifier is derived from the first name, so a test can name the same person as id("A")
// without keeping the object. Without a gender the record shows "1 SEX U".
Person named(std::string_view name, Gender gender = Gender::UNKNOWN) {
  return Person({.first_name = std::string(name), .last_name = "Martin",
                 .identifier = id(name), .gender = gender});
}

// ---------------------------------------------------------------------------
// Dates

TEST(FormatDate, WritesEveryCombinationOfKnownParts) {
  struct Case {
    PartialDate date;
    std::string written;
  };
  // The day is padded to two digits, the year is not (987 stays "987"). Each end of a BETWEEN
  // keeps its own precision, as in "BET JUN 1850 AND 1851". OR has no keyword in GEDCOM, so it
  // becomes an INT date that gives the first date as the value and both as the phrase in brackets.
  const std::vector<Case> cases = {
      {date(1850), "1850"},
      {date(1850, 3), "MAR 1850"},
      {date(1850, 3, 12), "12 MAR 1850"},
      {date(1850, 3, 5), "05 MAR 1850"},
      {date(1850, 3, 12, DateQualifier::ABOUT), "ABT 12 MAR 1850"},
      {date(1850, {}, {}, DateQualifier::BEFORE), "BEF 1850"},
      {date(1850, 11, {}, DateQualifier::AFTER), "AFT NOV 1850"},
      {date(1850, {}, {}, DateQualifier::ESTIMATED), "EST 1850"},
      {date(1850, {}, {}, DateQualifier::CALCULATED), "CAL 1850"},
      {date(1850, {}, {}, DateQualifier::BETWEEN, date(1855)), "BET 1850 AND 1855"},
      {date(1850, 6, {}, DateQualifier::BETWEEN, date(1851)), "BET JUN 1850 AND 1851"},
      {date(1850, {}, {}, DateQualifier::OR, date(1851)), "INT 1850 (1850 ou 1851)"},
      {date(1850, 3, 12, DateQualifier::OR, date(1850, 3, 13)),
       "INT 12 MAR 1850 (12 MAR 1850 ou 13 MAR 1850)"},
      {date(987), "987"},
  };
  for (const Case& one : cases) EXPECT_EQ(format_date(one.date), one.written);
  // With false as second argument the qualifier goes and so does the second date: "BET 1850 AND
  // 1855" is reduced to "1850". Periods need this form, since FROM and TO take plain dates.
  EXPECT_EQ(format_date(date(1850, {}, {}, DateQualifier::BETWEEN, date(1855)), false), "1850");
}

TEST(FormatPeriod, DropsQualifiersOnceThereIsAnEnd) {
  struct Case {
    std::optional<PartialDate> start;
    std::optional<PartialDate> end;
    std::optional<std::string> written;
  };
  // An end date forces the FROM and TO form, in which ABOUT disappears and BETWEEN keeps its first
  // bound: 1914 to 1915 with the end 1918 gives "FROM 1914 TO 1918". A start alone keeps its
  // qualifier. With neither date there is no value at all, which is not the same as an empty one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, date(1918), "TO 1918"},
      {date(1914, {}, {}, DateQualifier::ABOUT), std::nullopt, "ABT 1914"},
      {date(1914), date(1918), "FROM 1914 TO 1918"},
      {date(1914, 8, {}, DateQualifier::ABOUT), date(1918, 11, 11), "FROM AUG 1914 TO 11 NOV 1918"},
      {date(1914, {}, {}, DateQualifier::BETWEEN, date(1915)), date(1918), "FROM 1914 TO 1918"},
  };
  for (const Case& one : cases) EXPECT_EQ(format_period(one.start, one.end), one.written);
}

// ---------------------------------------------------------------------------
// Living persons and file names

TEST(IsPresumedLiving, FollowsTheRulesInOrder) {
  // A declared status decides alone: the answer is yes even without a threshold year.
  Person declared = named("A");
  declared.vital_status = models::VitalStatus::LIVING;
  EXPECT_TRUE(is_presumed_living(declared, {}, {}, std::nullopt));

  Person with_place = named("B");
  // The death has a place but no date. The person is not presumed living, not even at a threshold
  // as low as 1000.
  with_place.death = LifeEvent(std::nullopt, "Lyon");
  EXPECT_FALSE(is_presumed_living(with_place, {}, {}, 1000));

  Person born = named("C");
  // The qualifier plays no part: "before 1950" counts as 1950. That passes a threshold of 1950 and
  // fails one of 1951, and without a threshold the birth year proves nothing.
  born.birth = LifeEvent(date(1950, {}, {}, DateQualifier::BEFORE));
  EXPECT_TRUE(is_presumed_living(born, {}, {}, 1950));
  EXPECT_FALSE(is_presumed_living(born, {}, {}, 1951));
  EXPECT_FALSE(is_presumed_living(born, {}, {}, std::nullopt));

  // Without a birth date the other dates stand in. The union of 1950 decides here, not the event
  // of 1990: at 1951 the answer is no, although 1990 would have passed.
  Person undated = named("D");
  const models::PersonEvent event(
      {.person_identifier = id("D"), .kind = EventKind::RESIDENCE, .date = date(1990)});
  const models::Union union_record({.first_partner_identifier = id("D"),
                                    .second_partner_identifier = id("E"),
                                    .start = LifeEvent(date(1950))});
  EXPECT_TRUE(is_presumed_living(undated, {event}, {&union_record}, 1950));
  EXPECT_FALSE(is_presumed_living(undated, {event}, {&union_record}, 1951));
  // With no date anywhere there is nothing to compare, so even the threshold 1 leaves the person
  // not presumed living.
  EXPECT_FALSE(is_presumed_living(undated, {}, {}, 1));
}

TEST(SafeFileName, CleansSeparatorsWhiteSpaceAndDots) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Famille Dupont / Durand", "arbre", "Famille Dupont Durand"},
      {"Acte:naissance?copie", "Document", "Acte naissance copie"},
      {"..Mon arbre..", "arbre", "Mon arbre"},
      {"Photo", "Document", "Photo"},
      {"???", "Document", "Document"},
      {"", "I12", "I12"},
      {"a\tb\nc", "x", "a b c"},
      {". . ?", "x", "x"},
      {"a\u00a0\u00a0b", "x", "a b"},
  };
  for (const auto& [name, fallback, result] : cases)
    EXPECT_EQ(safe_file_name(name, fallback), result) << name;
}

// ---------------------------------------------------------------------------
// Tables

TEST(ExportTables, AreBoundToTheImportTables) {
  // These three have no prefix: an exact date needs none, and the other two have forms of their
  // own, BET with AND, and INT with a phrase.
  EXPECT_FALSE(qualifier_prefix(DateQualifier::EXACT));
  EXPECT_FALSE(qualifier_prefix(DateQualifier::BETWEEN));
  EXPECT_FALSE(qualifier_prefix(DateQualifier::OR));
  // GEDCOM has no pedigree word for a guardian, so the link is written as "foster". It also
  // belongs to the group "care", which form_families pairs apart from other parents.
  EXPECT_EQ(pedigree_name(ParentLinkKind::GUARDIAN), "foster");
  EXPECT_EQ(link_group(ParentLinkKind::GUARDIAN), "care");
  EXPECT_FALSE(pedigree_name(ParentLinkKind::BIOLOGICAL));
  EXPECT_EQ(masked_first_name(Gender::FEMALE), "Vivante");
  EXPECT_EQ(masked_first_name(Gender::UNKNOWN), "Vivant");
  EXPECT_EQ(kind_event_tag(EventKind::BAPTISM), "BAPM");
  EXPECT_FALSE(kind_event_tag(EventKind::OTHER));
  // The tag depends on kind and title together: "Naturalisation" gives NATU for a MIGRATION event
  // and nothing for an OTHER one.
  EXPECT_EQ(titled_event_tag(EventKind::MIGRATION, "Naturalisation"), "NATU");
  EXPECT_FALSE(titled_event_tag(EventKind::OTHER, "Naturalisation"));
  EXPECT_EQ(geneweb_type("Naturalisation"), "Naturalisation");
  EXPECT_EQ(geneweb_type("Service militaire"), "Military service");
  // Only what has no tag of its own needs a type text. A marriage is written as MARR and a divorce
  // as DIV, so both give nothing here.
  EXPECT_EQ(union_start_type(models::UnionKind::UNKNOWN), "Union");
  EXPECT_FALSE(union_start_type(models::UnionKind::MARRIAGE));
  EXPECT_EQ(union_end_type(models::UnionEndReason::DEATH), "Fin par décès");
  EXPECT_FALSE(union_end_type(models::UnionEndReason::DIVORCE));
}

TEST(ExportReferences, MatchWholeValuesAndScanTextWithoutOverlap) {
  // Between the two @ signs stand 1 to 20 letters, digits or underscores. 20 characters pass and
  // 21 fail, a hyphen fails, and the whole value must match, so a line feed at the end is refused.
  EXPECT_TRUE(matches_xref("@I12@"));
  EXPECT_TRUE(matches_xref("@I_1_2@"));
  EXPECT_TRUE(matches_xref("@" + std::string(20, 'a') + "@"));
  EXPECT_FALSE(matches_xref("@I-1@"));
  EXPECT_FALSE(matches_xref("@" + std::string(21, 'a') + "@"));
  EXPECT_FALSE(matches_xref("@@"));
  EXPECT_FALSE(matches_xref("x@I1@"));
  EXPECT_FALSE(matches_xref("@I1@\n"));
  std::vector<std::string> found;
  // The search goes on behind the closing @ of a match. After @I1@ the rest is "I2@", which has
  // lost its opening sign, so @I2@ is not found. The run of 21 letters is too long, and the search
  // still reaches @S_3@ behind it.
  for_each_xref_in_text("1 ASSO @I1@I2@ @" + std::string(21, 'a') + "@ @S_3@",
                        [&](std::string_view reference) { found.emplace_back(reference); });
  EXPECT_EQ(found, (Lines{"@I1@", "@S_3@"}));
}

// ---------------------------------------------------------------------------
// Line writer

Lines written_lines(const std::function<void(GedcomWriter&)>& write) {
  // Each call starts with an empty writer, so the lines returned come from that callback alone.
  GedcomWriter writer;
  write(writer);
  return writer.lines();
}

TEST(GedcomWriter, WritesHeadsValuesAndContinuations) {
  struct Case {
    int level;
    std::string tag;
    std::optional<std::string> value;
    std::optional<std::string> xref;
    Lines lines;
  };
  // Exactly the greatest length that still fits on one line; a single further character starts a
  // CONC line.
  const std::string a200(200, 'a');
  // An empty value is written like a missing one, without a blank after the tag, and an empty
  // reference like none. A value that merely begins with a line break keeps the blank: "1 NOTE "
  // and then "2 CONT X". Trailing blanks are dropped on a CONT line but kept on a value of one
  // line. The limit of 200 counts the value without level and tag, so 450 characters give pieces
  // of 200, 200 and 50; continuations stand one level below the line they continue.
  const std::vector<Case> cases = {
      {0, "HEAD", {}, {}, {"0 HEAD"}},
      {0, "INDI", {}, "@I1@", {"0 @I1@ INDI"}},
      {0, "INDI", {}, "", {"0 INDI"}},
      {1, "NAME", "", {}, {"1 NAME"}},
      {1, "NOTE", "A\r\nB", {}, {"1 NOTE A", "2 CONT B"}},
      {1, "NOTE", "A\n\nB", {}, {"1 NOTE A", "2 CONT", "2 CONT B"}},
      {1, "NOTE", "A\n", {}, {"1 NOTE A", "2 CONT"}},
      {1, "NOTE", "\nX", {}, {"1 NOTE ", "2 CONT X"}},
      {1, "NOTE", "A\nB  ", {}, {"1 NOTE A", "2 CONT B"}},
      {1, "NOTE", "A  ", {}, {"1 NOTE A  "}},
      {1, "NOTE", a200, {}, {"1 NOTE " + a200}},
      {1, "NOTE", a200 + "b", {}, {"1 NOTE " + a200, "2 CONC b"}},
      {1, "NOTE", std::string(450, 'x'), {},
       {"1 NOTE " + std::string(200, 'x'), "2 CONC " + std::string(200, 'x'),
        "2 CONC " + std::string(50, 'x')}},
      {1, "NOTE", "A\n" + std::string(250, 'y'), {},
       {"1 NOTE A", "2 CONT " + std::string(200, 'y'), "2 CONC " + std::string(50, 'y')}},
      // Every separator that the reader splits on becomes a CONT line.
      {1, "PLAC", "Lyon\r1 DEAT Y", {}, {"1 PLAC Lyon", "2 CONT 1 DEAT Y"}},
      {1, "NOTE", "a\u2028" "0 @X1@ INDI\vb\fc\u0085d", {},
       {"1 NOTE a", "2 CONT 0 @X1@ INDI", "2 CONT b", "2 CONT c", "2 CONT d"}},
  };
  for (const Case& one : cases) {
    EXPECT_EQ(written_lines([&](GedcomWriter& writer) {
                writer.line(one.level, one.tag,
                            one.value ? std::optional<std::string_view>(*one.value) : std::nullopt,
                            one.xref ? std::optional<std::string_view>(*one.xref) : std::nullopt);
              }),
              one.lines)
        << one.tag << " " << one.value.value_or("-");
  }
}

TEST(GedcomWriter, CountsCodePointsAndNeverCutsNextToWhiteSpace) {
  // These 200 letters take 400 bytes in UTF-8. A limit counted in bytes would split them, so the
  // single line proves that characters are counted.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  EXPECT_EQ(written_lines([&](GedcomWriter& w) { w.line(1, "NOTE", accents); }).size(), 1u);
  // A blank at the 200th character: the cut goes back to a place without
  // white space on either side, and the blank is kept inside a line.
  const std::string value = std::string(199, 'a') + " " + std::string(50, 'b');
  // The value has 199 + 1 + 50 = 250 characters. A cut after the 200th would leave the blank at
  // the end of the first line, where a reader that trims lines would lose it.
  const Lines lines = written_lines([&](GedcomWriter& w) { w.line(1, "NOTE", value); });
  ASSERT_EQ(lines.size(), 2u);
  // "1 NOTE " and "2 CONC " are both 7 characters long, so substr(7) leaves the bare pieces.
  // Joined, they must give the value back; the exact place of the cut is left open.
  EXPECT_EQ(lines[0].substr(7) + lines[1].substr(7), value);
  for (const std::string& line : lines) EXPECT_NE(line.back(), ' ');
}

TEST(GedcomWriter, WritesFactsAndKeptLines) {
  // Levels in kept text are relative: its level 0 becomes the level just below the event. Under an
  // event of level 1 this line is therefore written as "2 _X a".
  const std::string kept = "0 _X a";
  EXPECT_EQ(written_lines([&](GedcomWriter& w) {
              // The result tells whether anything was written. An empty fact gives a line only
              // when the flag asks for "Y" or when kept lines hang below it; the second call meets
              // neither condition and writes nothing.
              EXPECT_TRUE(w.event(1, "DEAT", LifeEvent(), true));
              EXPECT_FALSE(w.event(1, "DEAT", LifeEvent()));
              EXPECT_TRUE(w.event(1, "BIRT", LifeEvent(), false, &kept));
              EXPECT_TRUE(w.event(1, "BIRT", LifeEvent(date(1850, 3, 12), std::nullopt, "Registre")));
              // The text is shifted by the level given: 0 becomes 2 and 1 becomes 3.
              w.kept(2, std::optional<std::string>("0 NOTE a\n1 CONT b"));
            }),
            (Lines{"1 DEAT Y", "1 BIRT", "2 _X a", "1 BIRT", "2 DATE 12 MAR 1850", "2 SOUR Registre",
                   "2 NOTE a", "3 CONT b"}));
  GedcomWriter writer;
  // The text is the joined lines plus one closing CRLF, so a writer without lines still gives a
  // bare CRLF.
  EXPECT_EQ(std::move(writer).text(), "\r\n");
  GedcomWriter two;
  two.line(0, "HEAD");
  two.line(0, "TRLR");
  EXPECT_EQ(two.text(), "0 HEAD\r\n0 TRLR\r\n");
}

TEST(GedcomWriter, RefusesKeptTextThatIsNoGedcom) {
  GedcomWriter writer;
  // The message counts lines and levels as they stand in the kept text: it says level 2, although
  // the shift by 1 would have made it 3.
  EXPECT_EQ(message_of([&] { writer.kept(1, std::optional<std::string>("0 NOTE a\n2 X")); }),
            "Ligne GEDCOM 2 : niveau 2 inattendu.");
  // "foo" does not begin with a level number, so the line cannot be read at all; this is a
  // different message from that of a wrong level.
  EXPECT_EQ(message_of([&] { writer.kept(1, std::optional<std::string>("0 NOTE a\nfoo")); }),
            "Ligne GEDCOM 2 illisible.");
}

// ---------------------------------------------------------------------------
// References and families

std::vector<const Person*> pointers(const std::vector<Person>& persons) {
  // The pointers lead into the vector passed in, so it must outlive them; the callers therefore
  // hold it in a variable of their own.
  std::vector<const Person*> result;
  for (const Person& person : persons) result.push_back(&person);
  return result;
}

TEST(PersonReferences, KeepsFreeImportedReferencesThenNumbers) {
  const std::vector<Person> persons = {named("A"), named("B"), named("C"), named("D"), named("E")};
  // A gets @I5@. B finds @I5@ taken and falls back to its second reference, @I7@. C's reference is
  // malformed and D's is already used, so both are numbered along with E. @I1@ is used as well,
  // and the numbers begin at 2: C, D and E get @I2@, @I3@ and @I4@.
  ImportedReferences imported;
  imported.assign(id("A"), {"@I5@"});
  imported.assign(id("B"), {"@I5@", "@I7@"});
  imported.assign(id("C"), {"@I-1@"});
  imported.assign(id("D"), {"@SUBM_CORVANTHEL@"});
  // Goes in with the references that are already taken and comes back with the new ones added, so
  // that later steps cannot give out the same reference again.
  ReferenceSet used = {"@I1@", "@SUBM_CORVANTHEL@"};
  const auto references = person_references(pointers(persons), imported, used);
  EXPECT_EQ(references.at(id("A")), "@I5@");
  EXPECT_EQ(references.at(id("B")), "@I7@");
  EXPECT_EQ(references.at(id("C")), "@I2@");
  EXPECT_EQ(references.at(id("D")), "@I3@");
  EXPECT_EQ(references.at(id("E")), "@I4@");
  EXPECT_TRUE(used.contains("@I4@"));
}

TEST(PersonReferences, ReservesTheReferencesOfLeftOutPersons) {
  // A left-out person held @I1@ and @I2@: no new person takes them.
  const std::vector<Person> persons = {named("A")};
  ReferenceSet used;
  // The last argument holds references that must stay unused although no person in the list has
  // them. A therefore starts at @I3@ while @I1@ and @I2@ remain free in the file.
  const auto references = person_references(pointers(persons), {}, used, {"@I1@", "@I2@"});
  EXPECT_EQ(references.at(id("A")), "@I3@");
}

TEST(FormFamilies, PairsLinksByGroupAndServesKeptReferencesFirst) {
  using corvanthel::testing::link;
  // Both unions join the same couple and both ask for @F7@. The first one gets it, and the second
  // is numbered like a union that has kept no reference.
  models::Union first({.first_partner_identifier = id("A"), .second_partner_identifier = id("B"),
                       .identifier = id("U1"), .gedcom_extra = {{"_xref", "@F7@"}}});
  models::Union second({.first_partner_identifier = id("A"), .second_partner_identifier = id("B"),
                        .identifier = id("U2"), .gedcom_extra = {{"_xref", "@F7@"}}});
  // Z is not among the persons passed in, so this union forms no family, and M is left with A as a
  // lone parent.
  models::Union outside({.first_partner_identifier = id("A"), .second_partner_identifier = id("Z"),
                         .identifier = id("U3")});
  // Adoptive parents are paired apart from biological ones, so K belongs to two families. L has
  // three adoptive parents in link order E, C, D: the first two form a couple and D remains alone.
  // N's two care parents are C and E, the same set as L's couple in another order.
  const std::vector<models::ParentLink> links = {
      link("A", "K"), link("B", "K"), link("C", "K", ParentLinkKind::ADOPTIVE),
      link("D", "K", ParentLinkKind::ADOPTIVE), link("E", "L", ParentLinkKind::ADOPTIVE),
      link("C", "L", ParentLinkKind::ADOPTIVE), link("D", "L", ParentLinkKind::ADOPTIVE),
      link("A", "M"), link("Z", "M"), link("C", "N", ParentLinkKind::FOSTER),
      link("E", "N", ParentLinkKind::GUARDIAN)};
  const auto graph = corvanthel::testing::graph_of(links, {first, second, outside});
  const std::vector<Person> persons = {named("A"), named("B"), named("C"), named("D"), named("E"),
                                       named("K"), named("L"), named("M"), named("N")};
  // @F1@ is taken beforehand, so the numbered families start at @F2@.
  ReferenceSet used = {"@F1@"};
  const std::vector<Family> families = form_families(pointers(persons), graph, used);
  struct Expected {
    std::vector<std::string> partners;
    bool with_union;
    std::vector<std::pair<std::string, ParentLinkKind>> children;
    std::string reference;
  };
  // Unions come first, then the families that arise from links. K goes to the first of the two
  // unions of A and B, and the second stays without children. Kept references are served before
  // numbers are given out, so the remaining five families run from @F2@ to @F6@ without a gap.
  const std::vector<Expected> expected = {
      {{id("A"), id("B")}, true, {{id("K"), ParentLinkKind::BIOLOGICAL}}, "@F7@"},
      {{id("A"), id("B")}, true, {}, "@F2@"},
      {{id("C"), id("D")}, false, {{id("K"), ParentLinkKind::ADOPTIVE}}, "@F3@"},
      // The care pair of N is the same set of parents: N joins this family.
      {{id("E"), id("C")},
       false,
       {{id("L"), ParentLinkKind::ADOPTIVE}, {id("N"), ParentLinkKind::FOSTER}},
       "@F4@"},
      {{id("D")}, false, {{id("L"), ParentLinkKind::ADOPTIVE}}, "@F5@"},
      {{id("A")}, false, {{id("M"), ParentLinkKind::BIOLOGICAL}}, "@F6@"},
  };
  // Stops the test when the counts differ, because the loop reads both lists by the same index.
  ASSERT_EQ(families.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(families[i].partners, expected[i].partners) << i;
    EXPECT_EQ(families[i].union_record != nullptr, expected[i].with_union) << i;
    EXPECT_EQ(families[i].children, expected[i].children) << i;
    EXPECT_EQ(families[i].reference, expected[i].reference) << i;
  }
}

// ---------------------------------------------------------------------------
// Person records

Lines person_lines(const Person& person, const std::vector<models::PersonEvent>& events = {},
                   const std::vector<std::string>& spouse_of = {},
                   const std::vector<std::pair<std::string, ParentLinkKind>>& child_of = {},
                   const std::vector<PersonMedia>& media = {}) {
  // Always writes the person as @I1@ and passes empty lists by default, so a test states only what
  // it is about.
  return written_lines([&](GedcomWriter& w) {
    write_person(w, person, "@I1@", events, spouse_of, child_of, media);
  });
}

TEST(WritePerson, WritesTheWholeRecordInOrder) {
  Person jean({.first_name = "Jean", .last_name = "Martin", .identifier = id("J"),
               .gender = Gender::MALE, .birth = LifeEvent(date(1850, 3, 12), "Lyon"),
               .death = LifeEvent(date(1910, {}, {}, DateQualifier::ABOUT)),
               .professions = {"Boulanger", "Meunier"}});
  const models::PersonEvent residence({.person_identifier = id("J"),
                                       .kind = EventKind::RESIDENCE,
                                       .date = date(1880),
                                       .place = "Paris"});
  // The stored name ends in "JPG" while FORM must say "jpg" in lower case. The last field marks
  // the photo, which alone gets the MEDI and _PRIM lines.
  const std::vector<PersonMedia> media = {
      {{"medias/I1 Jean Martin/Photo.jpg", "p.JPG"}, "Photo", std::nullopt, true},
      {{"medias/I1 Jean Martin/Acte de mariage.pdf", "d.pdf"}, "Acte de mariage", std::nullopt,
       false}};
  // The order of the blocks is part of the expectation: name, sex, birth, death, professions,
  // events, media, own families, parents' families. The two professions share one OCCU line, and
  // PEDI follows the family of the adoptive link.
  EXPECT_EQ(person_lines(jean, {residence}, {"@F1@"}, {{"@F2@", ParentLinkKind::ADOPTIVE}}, media),
            (Lines{"0 @I1@ INDI", "1 NAME Jean /Martin/", "1 SEX M", "1 BIRT",
                   "2 DATE 12 MAR 1850", "2 PLAC Lyon", "1 DEAT", "2 DATE ABT 1910",
                   "1 OCCU Boulanger, Meunier", "1 RESI", "2 DATE 1880", "2 PLAC Paris", "1 OBJE",
                   "2 FILE medias/I1 Jean Martin/Photo.jpg", "3 FORM jpg", "4 MEDI photo",
                   "2 TITL Photo", "2 _PRIM Y", "1 OBJE",
                   "2 FILE medias/I1 Jean Martin/Acte de mariage.pdf", "3 FORM pdf",
                   "2 TITL Acte de mariage", "1 FAMS @F1@", "1 FAMC @F2@", "2 PEDI adopted"}));
}

TEST(WritePerson, LeavesOutDeducedFactsAndWritesAges) {
  // Unknown names are written as they stand, with "?" between the slashes too. These three lines
  // are the least that a person gives, which is why the checks below compare with 3.
  const Person plain = Person({.first_name = "?", .last_name = "?", .identifier = id("Q")});
  EXPECT_EQ(person_lines(plain), (Lines{"0 @I1@ INDI", "1 NAME ? /?/", "1 SEX U"}));

  Person deduced = named("A");
  deduced.birth = LifeEvent(date(1850, 3, 12, DateQualifier::BEFORE), "Lyon", "Registre");
  // The entry records date and place of a birth that was deduced. While the birth still equals it,
  // no BIRT line is written. The source is not part of the entry, so changing it from "Registre"
  // to "Autre" makes no difference.
  deduced.gedcom_extra.assign("_birth", "1850-3-12-before|Lyon");
  EXPECT_EQ(person_lines(deduced).size(), 3u);
  deduced.birth = LifeEvent(date(1850, 3, 12, DateQualifier::BEFORE), "Lyon", "Autre");
  EXPECT_EQ(person_lines(deduced).size(), 3u);
  // The date no longer matches the entry, so the birth now counts as stated and follows the three
  // fixed lines at index 3.
  deduced.birth = LifeEvent(date(1851), "Lyon");
  EXPECT_EQ(person_lines(deduced)[3], "1 BIRT");

  Person deceased = named("B");
  deceased.vital_status = models::VitalStatus::DECEASED;
  EXPECT_EQ(person_lines(deceased).back(), "1 DEAT Y");
  // "|" stands for a death without date and place, which is what this person has, so even "1 DEAT
  // Y" is left out.
  deceased.gedcom_extra.assign("_death", "|");
  EXPECT_EQ(person_lines(deceased).size(), 3u);
  // The age needs a DEAT line to hang from, so the line comes back although the death itself is
  // deduced. It carries no "Y", since it has a line below it.
  deceased.birth_from_age = models::BirthFromAge(34, "death");
  EXPECT_EQ(person_lines(deceased),
            (Lines{"0 @I1@ INDI", "1 NAME B /Martin/", "1 SEX U", "1 DEAT", "2 AGE 34"}));
  // With a date the death no longer equals "|" and is written as a normal fact, with the age after
  // its date.
  deceased.death = LifeEvent(date(1880));
  EXPECT_EQ(person_lines(deceased),
            (Lines{"0 @I1@ INDI", "1 NAME B /Martin/", "1 SEX U", "1 DEAT", "2 DATE 1880",
                   "2 AGE 34"}));

  Person at_event = named("C");
  // The part after "event:" must equal the identifier of the event, and then the age goes below
  // that event. The value 0 is a real age and must not be taken for a missing one.
  at_event.birth_from_age = models::BirthFromAge(0, "event:" + id("E1"));
  const models::PersonEvent census({.person_identifier = id("C"), .kind = EventKind::CENSUS,
                                    .identifier = id("E1"), .description = "Note",
                                    .source = "Liste"});
  EXPECT_EQ(person_lines(at_event, {census}),
            (Lines{"0 @I1@ INDI", "1 NAME C /Martin/", "1 SEX U", "1 CENS", "2 SOUR Liste",
                   "2 AGE 0", "2 NOTE Note"}));
}

TEST(WritePersonEvent, ChoosesTagAndType) {
  struct Case {
    EventKind kind;
    std::optional<std::string> title;
    Lines lines;
  };
  // A title that fits the kind picks a tag of its own and needs no TYPE, as CHRA and GRAD show.
  // Under another kind the same title falls back to EVEN with a type text, in English where one is
  // known: "Diplôme" becomes "Graduation". Any other title stays beside the tag of the kind, or
  // under EVEN when the kind has none. Without a title, a kind without a tag gets a general text.
  const std::vector<Case> cases = {
      {EventKind::BAPTISM, "Baptême adulte", {"1 CHRA"}},
      {EventKind::OTHER, "Baptême adulte", {"1 EVEN", "2 TYPE Baptême adulte"}},
      {EventKind::EDUCATION, "Diplôme", {"1 GRAD"}},
      {EventKind::MILITARY, "Diplôme", {"1 EVEN", "2 TYPE Graduation"}},
      {EventKind::RESIDENCE, "Résidence", {"1 EVEN", "2 TYPE Residence"}},
      {EventKind::RESIDENCE, "Maison familiale", {"1 RESI", "2 TYPE Maison familiale"}},
      {EventKind::MEDICAL, "Opération", {"1 EVEN", "2 TYPE Opération"}},
      {EventKind::BAPTISM, std::nullopt, {"1 BAPM"}},
      {EventKind::BURIAL, std::nullopt, {"1 BURI"}},
      {EventKind::CENSUS, std::nullopt, {"1 CENS"}},
      {EventKind::MILITARY, std::nullopt, {"1 EVEN", "2 TYPE Service militaire"}},
      {EventKind::MEDICAL, std::nullopt, {"1 EVEN", "2 TYPE Hospitalisation"}},
      {EventKind::DISTINCTION, std::nullopt, {"1 EVEN", "2 TYPE Distinction"}},
      {EventKind::MIGRATION, std::nullopt, {"1 EVEN", "2 TYPE Événement"}},
      {EventKind::OTHER, std::nullopt, {"1 EVEN", "2 TYPE Événement"}},
  };
  for (const Case& one : cases) {
    const models::PersonEvent event(
        {.person_identifier = id("A"), .kind = one.kind, .title = one.title});
    EXPECT_EQ(written_lines([&](GedcomWriter& w) { write_person_event(w, event, std::nullopt); }),
              one.lines)
        << one.title.value_or("-");
  }
  // Untitled military service takes an EVEN line and a TYPE line, so the date stands at index 2.
  // ABOUT is dropped because there is an end.
  const models::PersonEvent period({.person_identifier = id("A"),
                                    .kind = EventKind::MILITARY,
                                    .date = date(1914, {}, {}, DateQualifier::ABOUT),
                                    .end_date = date(1918)});
  EXPECT_EQ(written_lines([&](GedcomWriter& w) { write_person_event(w, period, std::nullopt); })[2],
            "2 DATE FROM 1914 TO 1918");
}

// ---------------------------------------------------------------------------
// Media

TEST(MediaOf, NamesEachFileOncePerFolder) {
  Person jean = named("J");
  jean.photo_file_name = "photo.JPG";
  const std::vector<models::Document> documents = {
      models::Document(id("D1"), id("J"), "Acte: naissance", "a.pdf", "application/pdf"),
      models::Document(id("D2"), id("J"), "acte  naissance", "b.pdf", "application/pdf"),
      models::Document(id("D3"), id("J"), "Lettre", "missing.pdf", "application/pdf"),
      models::Document(id("D4"), id("J"), "???", "c.png", "image/png"),
      models::Document(id("D5"), id("J"), "photo", "d.jpg", "image/jpeg"),
      models::Document(id("D6"), id("J"), "Lettre", "e", "text/plain"),
      // A stored name with separators in its suffix gets none.
      models::Document(id("D7"), id("J"), "Note", "f.a\\b", "text/plain"),
  };
  ExportOptions options;
  options.media_directory = "medias";
  // Refuses one stored name, so document D3 must be missing from the result and only seven of the
  // eight files remain.
  options.media_exists = [](const std::string& name) { return name != "missing.pdf"; };
  const auto media = media_of(jean, documents, "I12 Jean Martin", options);
  Lines paths;
  for (const PersonMedia& medium : media) paths.push_back(medium.file.archive_path);
  EXPECT_EQ(paths, (Lines{"medias/I12 Jean Martin/Photo.jpg",
                          "medias/I12 Jean Martin/Acte naissance.pdf",
                          "medias/I12 Jean Martin/acte naissance (2).pdf",
                          "medias/I12 Jean Martin/Document.png",
                          "medias/I12 Jean Martin/photo (2).jpg",
                          "medias/I12 Jean Martin/Lettre",
                          "medias/I12 Jean Martin/Note"}));
  EXPECT_EQ(media[0].title, "Photo");
  EXPECT_TRUE(media[0].photo);
  // The title keeps its two blanks and its spelling; the cleaning applies to the path alone. Index
  // 2 is D2, as the portrait comes first.
  EXPECT_EQ(media[2].title, "acte  naissance");
  EXPECT_EQ(media[2].file.file_name, "b.pdf");
}

TEST(MediaOf, KeepsEveryComponentWithin255Bytes) {
  Person person = named("P");
  std::string title;
  for (int i = 0; i < 200; ++i) title += "é";  // 400 bytes
  const std::vector<models::Document> documents = {
      models::Document(id("D1"), id("P"), title, "a.pdf", "application/pdf"),
      models::Document(id("D2"), id("P"), title, "b.pdf", "application/pdf")};
  ExportOptions options;
  // media_exists stays unset, so both documents are listed although no such files exist. The
  // person has no photo, which leaves exactly two entries.
  options.media_directory = "medias";
  const auto media = media_of(person, documents, "F", options);
  ASSERT_EQ(media.size(), 2u);
  const std::string first = media[0].file.archive_path.substr(std::string("medias/F/").size());
  const std::string second = media[1].file.archive_path.substr(std::string("medias/F/").size());
  EXPECT_LE(first.size(), MAXIMUM_COMPONENT_BYTES);
  EXPECT_LE(second.size(), MAXIMUM_COMPONENT_BYTES);
  EXPECT_TRUE(corvanthel::support::is_valid_utf8(first));
  EXPECT_TRUE(first.ends_with("é.pdf"));
  // Both files share one stem, so the room for the number has to be set aside beforehand. "
  // (2).pdf" takes 8 bytes, which leaves at most 247 for the stem, or 123 letters of two bytes
  // each. A first name filled up to 255 bytes could not meet this.
  EXPECT_EQ(second, first.substr(0, first.size() - 4) + " (2).pdf");
}

TEST(ArchiveGedcomName, FitsOnePathComponentCutAtACharacterBoundary) {
  auto repeated = [](std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
  };
  // ".ged" takes 4 of the 255 bytes, so 251 remain for the name, and no character may be split.
  // With 4 bytes each, 62 characters fit (248); with 3 bytes, 83 (249); with 2 bytes, 125 (250).
  // In the last case the cut at 251 leaves a dot and a blank at the end, and both are removed,
  // back to 249 letters.
  const struct {
    std::string tree;
    std::string entry;
  } cases[] = {
      {"Mon arbre", "Mon arbre.ged"},
      {std::string(251, 'a'), std::string(251, 'a') + ".ged"},  // 255 bytes: kept whole
      {std::string(252, 'a'), std::string(251, 'a') + ".ged"},
      {repeated("\xF0\x9F\x8C\xB3", 100), repeated("\xF0\x9F\x8C\xB3", 62) + ".ged"},  // 400 bytes
      {repeated("\xE2\x82\xAC", 100), repeated("\xE2\x82\xAC", 83) + ".ged"},
      {repeated("\xC3\xA9", 200), repeated("\xC3\xA9", 125) + ".ged"},
      {std::string(249, 'a') + ". b", std::string(249, 'a') + ".ged"},  // no dot or blank left at the cut
  };
  for (const auto& c : cases) {
    const std::string entry = archive_gedcom_name(c.tree);
    EXPECT_EQ(entry, c.entry) << c.tree;
    EXPECT_LE(entry.size(), MAXIMUM_COMPONENT_BYTES);
    EXPECT_TRUE(corvanthel::support::is_valid_utf8(entry));
  }
}

// ---------------------------------------------------------------------------
// Family records

Lines family_lines(const Family& family, const std::vector<Person>& persons,
                   const std::unordered_set<std::string_view>& masked = {},
                   const std::unordered_map<std::string_view, int>& ages = {}) {
  // The keys are views into the identifiers of the persons passed in, so that list must stay alive
  // during the call. Persons are numbered by their place in it: the second one is @I2@ in the
  // expected lines.
  std::unordered_map<std::string_view, std::string> references;
  std::unordered_map<std::string_view, Gender> genders;
  int number = 0;
  for (const Person& person : persons) {
    references[person.identifier] = "@I" + std::to_string(++number) + "@";
    genders[person.identifier] = person.gender;
  }
  return written_lines(
      [&](GedcomWriter& w) { write_family(w, family, references, genders, masked, ages); });
}

TEST(WriteFamily, WritesRolesUnionAndAges) {
  const std::vector<Person> persons = {named("W", Gender::FEMALE), named("M", Gender::MALE),
                                       named("C"), named("U")};
  // The woman is the first partner here, yet HUSB must name the man: gender decides the role, not
  // the order of the partners.
  models::Union marriage({.first_partner_identifier = id("W"), .second_partner_identifier = id("M"),
                          .kind = models::UnionKind::MARRIAGE,
                          .start = LifeEvent(date(1850, 6), "Lyon"),
                          .end_reason = models::UnionEndReason::DIVORCE});
  Family family{{id("W"), id("M")}, &marriage, {{id("C"), ParentLinkKind::BIOLOGICAL}}, "@F1@"};
  // The age hangs below the marriage, under the role of the person it belongs to; M has no entry
  // and gets no lines. The divorce has no date, so "Y" states the bare fact.
  EXPECT_EQ(family_lines(family, persons, {}, {{id("W"), 20}}),
            (Lines{"0 @F1@ FAM", "1 HUSB @I2@", "1 WIFE @I1@", "1 CHIL @I3@", "1 MARR",
                   "2 DATE JUN 1850", "2 PLAC Lyon", "2 WIFE", "3 AGE 20", "1 DIV Y"}));

  // A single partner of unknown gender is written as HUSB, while a woman alone, as in the next
  // family, is WIFE.
  Family lone{{id("U")}, nullptr, {{id("C"), ParentLinkKind::BIOLOGICAL}}, "@F2@"};
  EXPECT_EQ(family_lines(lone, persons), (Lines{"0 @F2@ FAM", "1 HUSB @I4@", "1 CHIL @I3@"}));
  Family mother{{id("W")}, nullptr, {}, "@F3@"};
  EXPECT_EQ(family_lines(mother, persons)[1], "1 WIFE @I1@");

  // A union without kind, start or end gives no event line. The age passed for W then has nothing
  // to hang from and is not written. U is the second partner but becomes HUSB, because W fills the
  // place of the wife.
  models::Union unknown({.first_partner_identifier = id("W"), .second_partner_identifier = id("U")});
  Family undetailed{{id("W"), id("U")}, &unknown, {}, "@F4@"};
  EXPECT_EQ(family_lines(undetailed, persons, {}, {{id("W"), 20}}),
            (Lines{"0 @F4@ FAM", "1 HUSB @I4@", "1 WIFE @I1@"}));
  // A place alone is enough for an event line. The kind is unknown, so the line is an EVEN of the
  // type "Union", and an end date without a reason is written as "Séparation".
  models::Union placed({.first_partner_identifier = id("W"), .second_partner_identifier = id("U"),
                        .start = LifeEvent(std::nullopt, "Nantes"), .end = LifeEvent(date(1900))});
  Family with_place{{id("W"), id("U")}, &placed, {}, "@F5@"};
  EXPECT_EQ(family_lines(with_place, persons),
            (Lines{"0 @F5@ FAM", "1 HUSB @I4@", "1 WIFE @I1@", "1 EVEN", "2 TYPE Union",
                   "2 PLAC Nantes", "1 EVEN", "2 TYPE Séparation", "2 DATE 1900"}));
  // Cohabitation gives an EVEN line even without a date or place, because only the type text tells
  // its kind. The same holds for the end by death. U takes the place of the wife here, since M is
  // a man.
  models::Union cohabitation({.first_partner_identifier = id("M"),
                              .second_partner_identifier = id("U"),
                              .kind = models::UnionKind::COHABITATION,
                              .end_reason = models::UnionEndReason::DEATH});
  Family living_together{{id("M"), id("U")}, &cohabitation, {}, "@F6@"};
  EXPECT_EQ(family_lines(living_together, persons),
            (Lines{"0 @F6@ FAM", "1 HUSB @I2@", "1 WIFE @I4@", "1 EVEN", "2 TYPE Union libre",
                   "1 EVEN", "2 TYPE Fin par décès"}));
}

TEST(WriteFamily, MaskedCoupleKeepsKindAndLosesDetails) {
  const std::vector<Person> persons = {named("W", Gender::FEMALE), named("M", Gender::MALE)};
  // Only W is masked, and that is enough to reduce the whole union: the years 1990 and 2000 and
  // both kept lines must go, while MARR and DIV remain with "Y". M's age of 30 stays, as he is not
  // masked; W's age of 28 is left out.
  models::Union marriage({.first_partner_identifier = id("M"), .second_partner_identifier = id("W"),
                          .kind = models::UnionKind::MARRIAGE,
                          .start = LifeEvent(date(1990)),
                          .end = LifeEvent(date(2000)),
                          .end_reason = models::UnionEndReason::DIVORCE,
                          .gedcom_extra = {{"", "0 NOTE @N1@"}, {"start", "0 _X y"}}});
  Family family{{id("M"), id("W")}, &marriage, {}, "@F1@"};
  EXPECT_EQ(family_lines(family, persons, {id("W")}, {{id("M"), 30}, {id("W"), 28}}),
            (Lines{"0 @F1@ FAM", "1 HUSB @I2@", "1 WIFE @I1@", "1 MARR Y", "2 HUSB", "3 AGE 30",
                   "1 DIV Y"}));
}

}  // namespace
