// Unions on a real profile database: the row form, the partner checks, what
// an update keeps, and the births derived from an age at a union.
#include "tests/fixtures/storage.hpp"

using corvanthel::testing::StoredPersons;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
namespace sqlite = corvanthel::storage::sqlite;
using models::DateQualifier;
using models::LifeEvent;
using models::PartialDate;
using models::Provenance;

namespace {

// Persons 1 to 4 are there before each test, so unions can join them at once; 90 and 91 serve as
// absent partners.
class Unions : public StoredPersons<4> {
 protected:
  // Person 3 was born aged 30 at union 20, between 1 and 3, started in 1900.
  void with_birth_at_union() {
    // The union goes in first, since the birth refers to it and takes its year from its start.
    repository().add_union(union_of(20, 1, 3, {.start = LifeEvent(PartialDate(1900), "Nantes")}));
    auto fields = person(3).fields();
    // The birth is given a place but no date: the year is derived on update, 1900 - 30 = 1870.
    fields.birth = LifeEvent(std::nullopt, "Rezé");
    fields.birth_from_age = models::BirthFromAge(30, "union:" + id(20));
    repository().update_person(models::Person(fields));
  }
};

using corvanthel::testing::missing_of;

}  // namespace

TEST_F(Unions, RoundTripOfTheRowForm) {
  struct Case {
    const char* name;
    models::UnionFields fields;
  };
  const Case cases[] = {
      {"bare", {}},
      {"a start with a place and no date", {.start = LifeEvent(std::nullopt, "Nantes", "acte 12")}},
      {"a between date and an end",
       {.kind = models::UnionKind::MARRIAGE,
        .start = LifeEvent(PartialDate(1900, 5, std::nullopt, DateQualifier::BETWEEN, PartialDate(1901))),
        .end = LifeEvent(PartialDate(1920, 1, 2)),
        .end_reason = models::UnionEndReason::DIVORCE,
        .provenance = Provenance::AI}},
      {"kept lines", {.gedcom_extra = {{"", "0 @F1@ FAM"}, {"NAME", ""}, {"_xref", "é\nx"}}}},
  };
  // The cases are stored as unions 30 to 33 in table order, and the column checks after the loop
  // rely on it: a case inserted earlier would shift 31, 32 and 33.
  int number = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto given = union_of(number++, 1, 2, c.fields);
    EXPECT_EQ(repository().add_union(given), given);
    auto read = repository().get_union(given.identifier());
    EXPECT_EQ(read, given);
    // A slot with empty text is not stored, so NAME is expected to be gone after reading. The
    // unions compare equal all the same, which is why the kept lines need a comparison of their
    // own.
    models::GedcomExtra kept;
    for (const auto& [slot, lines] : given.gedcom_extra()) {
      if (!lines.empty()) kept.assign(slot, lines);
    }
    EXPECT_EQ(read.gedcom_extra(), kept);
  }
  // The stored text is JSON with the empty slot as an ordinary key, "é" written as it is and the
  // line break escaped.
  EXPECT_EQ(assistant_text("SELECT gedcom_extra FROM unions WHERE identifier = '" + id(33) + "'"),
            "{\"\": \"0 @F1@ FAM\", \"_xref\": \"é\\nx\"}");
  // Joining with || gives NULL if either side is NULL, so this text shows that both years of the
  // between date have their own column.
  EXPECT_EQ(assistant_text("SELECT start_second_year || '/' || start_year FROM unions "
                           "WHERE identifier = '" + id(32) + "'"),
            "1901/1900");
  // A start without a date leaves the year and the qualifier NULL while keeping its place, and a
  // union without kept lines stores NULL rather than an empty JSON object.
  EXPECT_EQ(*assistant_integer("SELECT COUNT(*) FROM unions WHERE identifier = '" + id(31) +
                               "' AND start_year IS NULL AND start_qualifier IS NULL "
                               "AND start_place = 'Nantes' AND gedcom_extra IS NULL"),
            1);
}

TEST_F(Unions, AnEmptyEndReasonReadsAsNone) {
  repository().add_union(union_of(20, 1, 2));
  // Written directly in the table, so that reading meets an empty string where a missing reason
  // would otherwise be NULL.
  assistant_runs("UPDATE unions SET end_reason = ''");
  EXPECT_EQ(repository().get_union(id(20)).end_reason(), std::nullopt);
}

TEST_F(Unions, AMissingPartnerIsReportedFirstPartnerFirst) {
  EXPECT_EQ(missing_of([&] { repository().add_union(union_of(20, 90, 91)); }), id(90));
  EXPECT_EQ(missing_of([&] { repository().add_union(union_of(20, 1, 91)); }), id(91));
  // Union 77 does not exist either, but the partners are checked before the union. With both
  // partners present, the next call reports 77 itself.
  EXPECT_EQ(missing_of([&] { repository().update_union(union_of(77, 90, 1)); }), id(90));
  EXPECT_EQ(missing_of([&] { repository().update_union(union_of(77, 1, 2)); }), id(77));
  EXPECT_EQ(missing_of([&] { repository().get_union(id(77)); }), id(77));
  EXPECT_EQ(missing_of([&] { repository().remove_union(id(77)); }), id(77));
  // None of the refused calls leaves a row behind.
  EXPECT_EQ(*assistant_integer("SELECT COUNT(*) FROM unions"), 0);
}

TEST_F(Unions, TwoUnionsMayJoinTheSamePartnersButNotShareAnIdentifier) {
  repository().add_union(union_of(20, 1, 2, {.kind = models::UnionKind::MARRIAGE}));
  repository().add_union(union_of(21, 2, 1));
  // Persons 3 and 4 exist, so the partner check passes and the refusal comes from the identifier
  // already taken. The first union 20 keeps its partners.
  EXPECT_THROW(repository().add_union(union_of(20, 3, 4)), sqlite::DatabaseError);
  EXPECT_EQ(repository().get_union(id(20)).first_partner_identifier(), id(1));
  EXPECT_EQ(*assistant_integer("SELECT COUNT(*) FROM unions"), 2);
}

TEST_F(Unions, UpdateReplacesPartnersButKeepsProvenanceAndKeptLines) {
  repository().add_union(union_of(20, 1, 2, {.provenance = Provenance::AI,
                                             .gedcom_extra = {{"", "0 @F1@ FAM"}}}));
  // Carries neither the AI provenance nor the kept line, so finding both afterwards shows that the
  // update leaves the stored ones in place.
  auto given = union_of(20, 3, 4, {.kind = models::UnionKind::COHABITATION});
  EXPECT_EQ(repository().update_union(given), given);
  auto read = repository().get_union(id(20));
  EXPECT_EQ(read.first_partner_identifier(), id(3));
  EXPECT_EQ(read.second_partner_identifier(), id(4));
  EXPECT_EQ(read.kind(), models::UnionKind::COHABITATION);
  EXPECT_EQ(read.provenance(), Provenance::AI);
  EXPECT_EQ(read.gedcom_extra().size(), 1u);
}

TEST_F(Unions, AnUpdateComputesAgainTheBirthsDerivedFromAnAge) {
  with_birth_at_union();
  EXPECT_EQ(column_of(3, "birth_year"), "1870");
  struct Case {
    const char* name;
    models::Union changed;
    std::optional<std::string> year;
  };
  // The cases run one after the other on the same stored union, so their order matters: the third
  // starts from a birth whose year the second has cleared. The years are the start less 30: 1910
  // gives 1880 and 1905 gives 1875, whichever side person 3 is on.
  const Case cases[] = {
      {"a later start", union_of(20, 1, 3, {.start = LifeEvent(PartialDate(1910))}), "1880"},
      {"a start without a date", union_of(20, 1, 3, {.start = LifeEvent(std::nullopt, "Nantes")}),
       std::nullopt},
      {"back to a dated start", union_of(20, 3, 1, {.start = LifeEvent(PartialDate(1905))}), "1875"},
      {"the person no longer a partner", union_of(20, 1, 2, {.start = LifeEvent(PartialDate(1910))}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository().update_union(c.changed);
    EXPECT_EQ(column_of(3, "birth_year"), c.year);
    // The place and the reference outlive a cleared year. Keeping the reference is what lets a
    // later dated start derive the year again.
    EXPECT_EQ(column_of(3, "birth_place"), "Rezé");
    EXPECT_EQ(column_of(3, "birth_age_reference"), "union:" + id(20));
  }
}

TEST_F(Unions, RemovalForgetsTheAgeLinksAndKeepsTheBirth) {
  with_birth_at_union();
  // Removing a union that does not exist fails without touching the links of another.
  EXPECT_EQ(missing_of([&] { repository().remove_union(id(21)); }), id(21));
  EXPECT_EQ(column_of(3, "birth_age"), "30");
  // An old fixed time makes any touch visible: removing the union clears the age and its reference
  // on the person without changing updated_at.
  assistant_runs("UPDATE persons SET updated_at = '2000-01-01 00:00:00'");
  repository().remove_union(id(20));
  EXPECT_EQ(column_of(3, "birth_year"), "1870");
  EXPECT_EQ(column_of(3, "birth_age"), std::nullopt);
  EXPECT_EQ(column_of(3, "birth_age_reference"), std::nullopt);
  EXPECT_EQ(column_of(3, "updated_at"), "2000-01-01 00:00:00");
}
