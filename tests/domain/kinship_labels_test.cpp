/*
 * Checks the French kinship words built from two distances: the steps up to the shared ancestor
 * from the first person, then from the second. The word names the second person as seen by the
 * first, so (0, 1) is a child and (1, 0) a parent. Tables run distances, genders and kinds of
 * union or link through the label functions and compare whole strings, while smaller tests cover
 * the steps beneath them: choosing a form by gender and adding prefixes or suffixes to a neutral
 * form that may hold alternatives joined by " ou ".
 */
#include "corvanthel/domain/kinship_labels.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvanthel/support/errors.hpp"

namespace kl = corvanthel::domain::kinship_labels;
using corvanthel::domain::models::Gender;
using corvanthel::domain::models::ParentLinkKind;
using corvanthel::domain::models::UnionKind;
using corvanthel::support::ValueError;

namespace {

// Failures are reported at the lines below, not at the caller's, which is why the table loop that
// calls this sets a trace first.
void expect_forms(const kl::GenderedWord& word, const std::string& masculine,
                  const std::string& feminine, const std::string& neutral) {
  EXPECT_EQ(word.masculine, masculine);
  EXPECT_EQ(word.feminine, feminine);
  EXPECT_EQ(word.neutral, neutral);
}

// Takes a plain function pointer, so only lambdas that capture nothing can be passed. A call that
// throws nothing yields "(no error)", which differs from the expected message and so fails the
// comparison; exceptions of other types are not caught here.
std::string value_error_text(void (*call)()) {
  try {
    call();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace

// For cousins, the smaller distance less one gives the degree and the difference gives the
// generation suffix. (3, 5) has degree 3 - 1 = 2, "issu de germain", and lies 5 - 3 = 2
// generations down; (5, 2) has degree 1, "germain", and lies 3 up. A difference of one is worded
// "suivante" or "précédente" instead of counted, except that (2, 3) and (3, 2) take the "à la mode
// de Bretagne" words.
TEST(BloodWord, GivesTheWorkedFormsOfEveryDistancePair) {
  struct Case {
    int a;
    int b;
    std::string masculine;
    std::string feminine;
    std::string neutral;
  };
  // Direct lines take one "arrière-" per generation beyond the second: (0, 5) has 5 - 2 = 3 and
  // (4, 0) has 4 - 2 = 2. At six generations a numbered form replaces the chain, so (5, 0) and (6,
  // 0) sit on either side of the switch. Nephews and uncles start the chain one step later and do
  // not switch: (1, 7) still gives 7 - 3 = 4.
  const Case cases[] = {
      {0, 1, "fils", "fille", "enfant"},
      {0, 3, "arrière-petit-fils", "arrière-petite-fille", "arrière-petit-enfant"},
      {0, 5, "arrière-arrière-arrière-petit-fils", "arrière-arrière-arrière-petite-fille",
       "arrière-arrière-arrière-petit-enfant"},
      {0, 6, "descendant à la 6e génération", "descendante à la 6e génération",
       "descendant(e) à la 6e génération"},
      {4, 0, "arrière-arrière-grand-père", "arrière-arrière-grand-mère",
       "arrière-arrière-grand-parent"},
      {7, 0, "ancêtre à la 7e génération", "ancêtre à la 7e génération",
       "ancêtre à la 7e génération"},
      {1, 1, "frère", "sœur", "frère ou sœur"},
      {1, 3, "petit-neveu", "petite-nièce", "petit-neveu ou petite-nièce"},
      {1, 4, "arrière-petit-neveu", "arrière-petite-nièce",
       "arrière-petit-neveu ou arrière-petite-nièce"},
      {4, 1, "arrière-grand-oncle", "arrière-grand-tante",
       "arrière-grand-oncle ou arrière-grand-tante"},
      {2, 2, "cousin germain", "cousine germaine", "cousin ou cousine germain(e)"},
      {2, 3, "neveu à la mode de Bretagne", "nièce à la mode de Bretagne",
       "neveu à la mode de Bretagne ou nièce à la mode de Bretagne"},
      {3, 2, "oncle à la mode de Bretagne", "tante à la mode de Bretagne",
       "oncle à la mode de Bretagne ou tante à la mode de Bretagne"},
      {3, 4, "cousin issu de germain de la génération suivante",
       "cousine issue de germain de la génération suivante",
       "cousin de la génération suivante ou cousine issu(e) de germain de la génération "
       "suivante"},
      {4, 3, "cousin issu de germain de la génération précédente",
       "cousine issue de germain de la génération précédente",
       "cousin de la génération précédente ou cousine issu(e) de germain de la génération "
       "précédente"},
      {3, 5, "cousin issu de germain, 2 générations plus bas",
       "cousine issue de germain, 2 générations plus bas",
       "cousin, 2 générations plus bas ou cousine issu(e) de germain, 2 générations plus bas"},
      {5, 2, "cousin germain, 3 générations plus haut", "cousine germaine, 3 générations plus haut",
       "cousin, 3 générations plus haut ou cousine germain(e), 3 générations plus haut"},
      {4, 4, "cousin issu d'issu de germain", "cousine issue d'issu de germain",
       "cousin ou cousine issu(e) d'issu de germain"},
      {5, 5, "cousin au 4e degré", "cousine au 4e degré",
       "cousin au 4e degré ou cousine au 4e degré"},
      {5, 6, "cousin au 4e degré de la génération suivante",
       "cousine au 4e degré de la génération suivante",
       "cousin au 4e degré de la génération suivante ou cousine au 4e degré de la génération "
       "suivante"},
      // Boundaries around the table.
      {1, 7, "arrière-arrière-arrière-arrière-petit-neveu",
       "arrière-arrière-arrière-arrière-petite-nièce",
       "arrière-arrière-arrière-arrière-petit-neveu ou arrière-arrière-arrière-arrière-petite-"
       "nièce"},
      {3, 1, "grand-oncle", "grand-tante", "grand-oncle ou grand-tante"},
      {1, 2, "neveu", "nièce", "neveu ou nièce"},
      {2, 1, "oncle", "tante", "oncle ou tante"},
      {2, 4, "cousin germain, 2 générations plus bas", "cousine germaine, 2 générations plus bas",
       "cousin, 2 générations plus bas ou cousine germain(e), 2 générations plus bas"},
      {5, 0, "arrière-arrière-arrière-grand-père", "arrière-arrière-arrière-grand-mère",
       "arrière-arrière-arrière-grand-parent"},
      {6, 0, "ancêtre à la 6e génération", "ancêtre à la 6e génération",
       "ancêtre à la 6e génération"},
      {2, 0, "grand-père", "grand-mère", "grand-parent"},
      {1, 0, "père", "mère", "parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("(") + std::to_string(c.a) + std::string(", ") + std::to_string(c.b) + ")");
    expect_forms(kl::blood_word(c.a, c.b), c.masculine, c.feminine, c.neutral);
  }
}

// Distances (0, 0) make both people the shared ancestor, hence one person. The same message has to
// come out of all three entry points.
TEST(BloodWord, RefusesAPersonWithThemselfWithAPlainValueError) {
  EXPECT_EQ(value_error_text([] { kl::blood_word(0, 0); }),
            "A person has no kinship with themself.");
  EXPECT_EQ(value_error_text([] { kl::blood_label(0, 0, Gender::MALE, false); }),
            "A person has no kinship with themself.");
  EXPECT_EQ(value_error_text([] { kl::affinity_label_through_partner(0, 0, Gender::FEMALE); }),
            "A person has no kinship with themself.");
  // Only the exception type is checked for these two: a negative distance, and a direct line of
  // zero generations.
  EXPECT_THROW(kl::blood_word(-1, 2), ValueError);
  EXPECT_THROW(kl::direct_line_word(0, true), ValueError);
}

TEST(GenderedWord, PicksTheFormOfTheGenderAndNeutralForUnknown) {
  EXPECT_EQ(kl::SIBLING.for_gender(Gender::MALE), "frère");
  EXPECT_EQ(kl::SIBLING.for_gender(Gender::FEMALE), "sœur");
  EXPECT_EQ(kl::SIBLING.for_gender(Gender::UNKNOWN), "frère ou sœur");
  // These words have one spelling for all genders, so comparing the other two forms with the
  // masculine one shows that the three are equal.
  for (const kl::GenderedWord* word : {&kl::ANCESTOR, &kl::PARTNER, &kl::WARD}) {
    EXPECT_EQ(word->for_gender(Gender::MALE), word->for_gender(Gender::FEMALE));
    EXPECT_EQ(word->for_gender(Gender::MALE), word->for_gender(Gender::UNKNOWN));
  }
}

// The neutral form is split at " ou " and the prefix goes before both parts. "descendant(e)"
// contains no " ou ", so it is one piece and gets the prefix once.
TEST(GenderedWord, PrefixGoesBeforeEveryPieceOfTheNeutralForm) {
  expect_forms(kl::SIBLING.prefixed("demi-"), "demi-frère", "demi-sœur",
               "demi-frère ou demi-sœur");
  expect_forms(kl::FIRST_COUSIN.prefixed("demi-"), "demi-cousin germain",
               "demi-cousine germaine", "demi-cousin ou demi-cousine germain(e)");
  expect_forms(kl::COMPANION.prefixed("ex-"), "ex-compagnon", "ex-compagne",
               "ex-compagnon ou ex-compagne");
  expect_forms(kl::DESCENDANT.prefixed("ex-"), "ex-descendant", "ex-descendante",
               "ex-descendant(e)");
}

// The first argument belongs to the masculine form and the second to the feminine. A neutral form
// of one piece takes the masculine suffix, as "descendant(e) M" shows.
TEST(GenderedWord, SuffixFollowsEachPieceOnlyForTwoPieceNeutralForms) {
  expect_forms(kl::FIRST_COUSIN.suffixed(" de la génération suivante",
                                         " de la génération suivante"),
               "cousin germain de la génération suivante",
               "cousine germaine de la génération suivante",
               "cousin de la génération suivante ou cousine germain(e) de la génération suivante");
  expect_forms(kl::PARTNER.suffixed(" de PACS", " de PACS"), "partenaire de PACS",
               "partenaire de PACS", "partenaire de PACS");
  expect_forms(kl::DESCENDANT.suffixed(" M", " F"), "descendant M", "descendante F",
               "descendant(e) M");
  // Three pieces fall outside the two-piece rule, so the text is handled as a whole and takes the
  // masculine suffix once, at its end.
  const kl::GenderedWord three{"a", "b", "x ou y ou z"};
  EXPECT_EQ(three.suffixed(" M", " F").neutral, "x ou y ou z M");
}

// An empty affix makes a lost or doubled " ou " visible: whatever splitting and joining is done
// must give back the same text.
TEST(GenderedWord, EmptyPrefixAndSuffixesLeaveTheWordEqual) {
  EXPECT_EQ(kl::FIRST_COUSIN.prefixed(""), kl::FIRST_COUSIN);
  EXPECT_EQ(kl::FIRST_COUSIN.suffixed("", ""), kl::FIRST_COUSIN);
  EXPECT_EQ(kl::ANCESTOR.suffixed("", ""), kl::ANCESTOR);
}

TEST(GenderedWord, BretonWordsAreTheNephewAndUncleWithTheirSuffix) {
  expect_forms(kl::BRETON_NEPHEW, "neveu à la mode de Bretagne", "nièce à la mode de Bretagne",
               "neveu à la mode de Bretagne ou nièce à la mode de Bretagne");
  expect_forms(kl::BRETON_UNCLE, "oncle à la mode de Bretagne", "tante à la mode de Bretagne",
               "oncle à la mode de Bretagne ou tante à la mode de Bretagne");
}

// The flag is false when counting up to ancestors and true when counting down to descendants. One
// generation has to return the base word with nothing added.
TEST(DirectLineWord, OneGenerationGivesTheParentAndChildWordsUnchanged) {
  EXPECT_EQ(kl::direct_line_word(1, false), kl::PARENT);
  EXPECT_EQ(kl::direct_line_word(1, true), kl::CHILD);
  EXPECT_EQ(kl::direct_line_word(2, false), kl::GRANDPARENT);
  EXPECT_EQ(kl::direct_line_word(5, false).masculine, "arrière-arrière-arrière-grand-père");
  EXPECT_EQ(kl::direct_line_word(6, false).masculine, "ancêtre à la 6e génération");
  EXPECT_EQ(kl::direct_line_word(8, true).feminine, "descendante à la 8e génération");
}

// The cousin degree is one less than the shorter distance, so cousin_word(4) has the words of the
// pair (5, 5). A count of zero greats leaves the word as it is, and a larger count is repeated
// before both neutral pieces.
TEST(WordHelpers, CountGenerationsAndNameCousinDegrees) {
  EXPECT_EQ(kl::detail::generation_word(1), "1 génération");
  EXPECT_EQ(kl::detail::generation_word(3), "3 générations");
  EXPECT_EQ(kl::detail::cousin_word(3), kl::THIRD_COUSIN);
  expect_forms(kl::detail::cousin_word(4), "cousin au 4e degré", "cousine au 4e degré",
               "cousin au 4e degré ou cousine au 4e degré");
  EXPECT_EQ(kl::detail::with_greats(kl::UNCLE, 0), kl::UNCLE);
  EXPECT_EQ(kl::detail::with_greats(kl::SIBLING, 2).neutral,
            "arrière-arrière-frère ou arrière-arrière-sœur");
}

// The half flag adds a prefix and leaves the word under it alone. It is applied whatever the
// distances are, so even the direct line (0, 1) becomes "demi-fils"; deciding whether a relation
// is half is up to the caller.
TEST(BloodLabel, AddsDemiToEveryPieceOfHalfRelations) {
  struct Case {
    int a;
    int b;
    Gender gender;
    bool half;
    std::string label;
  };
  const Case cases[] = {
      {1, 1, Gender::FEMALE, false, "sœur"},
      {1, 1, Gender::FEMALE, true, "demi-sœur"},
      {1, 1, Gender::UNKNOWN, true, "demi-frère ou demi-sœur"},
      {1, 2, Gender::FEMALE, true, "demi-nièce"},
      {2, 2, Gender::MALE, true, "demi-cousin germain"},
      {2, 2, Gender::UNKNOWN, true, "demi-cousin ou demi-cousine germain(e)"},
      {3, 3, Gender::MALE, false, "cousin issu de germain"},
      {0, 1, Gender::MALE, true, "demi-fils"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kl::blood_label(c.a, c.b, c.gender, c.half), c.label);
  }
}

TEST(AffinityLabels, NameInLawsWithStepWordsOrParAlliance) {
  struct Case {
    std::string name;
    // When true, the distances run from A's partner to the person named; when false, they run from
    // A to a relative whose partner is named. This matters at (0, 1): the partner's son is
    // "beau-fils", but the daughter's husband is "gendre". At (1, 0) both routes give "beau-père"
    // for a man.
    bool through_partner;
    int first;
    int second;
    Gender gender;
    std::string label;
  };
  // The pairs (0, 1), (1, 0) and (1, 1) have in-law words of their own; the farther ones here take
  // the blood word plus " par alliance". That ending appears once, even after two alternatives,
  // unlike the generation suffixes, which follow both pieces.
  const Case cases[] = {
      {"partner's grandmother", true, 2, 0, Gender::FEMALE, "grand-mère par alliance"},
      {"partner's uncle", true, 2, 1, Gender::MALE, "oncle par alliance"},
      {"partner's granddaughter", true, 0, 2, Gender::FEMALE, "petite-fille par alliance"},
      {"partner's first cousin", true, 2, 2, Gender::UNKNOWN,
       "cousin ou cousine germain(e) par alliance"},
      {"partner's grandfather", true, 2, 0, Gender::MALE, "grand-père par alliance"},
      {"partner's father", true, 1, 0, Gender::MALE, "beau-père"},
      {"partner's son", true, 0, 1, Gender::MALE, "beau-fils"},
      {"partner's child", true, 0, 1, Gender::UNKNOWN, "bel-enfant"},
      {"partner's sister", true, 1, 1, Gender::FEMALE, "belle-sœur"},
      {"partner's aunt or uncle", true, 2, 1, Gender::UNKNOWN, "oncle ou tante par alliance"},
      {"wife of A's uncle", false, 2, 1, Gender::FEMALE, "tante par alliance"},
      {"husband of A's granddaughter", false, 0, 2, Gender::MALE, "petit-fils par alliance"},
      {"partner of A's nephew", false, 1, 2, Gender::UNKNOWN, "neveu ou nièce par alliance"},
      {"partner of A's child", false, 0, 1, Gender::UNKNOWN, "gendre ou belle-fille"},
      {"husband of A's daughter", false, 0, 1, Gender::MALE, "gendre"},
      {"wife of A's father", false, 1, 0, Gender::FEMALE, "belle-mère"},
      {"husband of A's mother", false, 1, 0, Gender::MALE, "beau-père"},
      {"husband of A's sister", false, 1, 1, Gender::MALE, "beau-frère"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.through_partner
                  ? kl::affinity_label_through_partner(c.first, c.second, c.gender)
                  : kl::affinity_label_through_relative(c.first, c.second, c.gender),
              c.label);
  }
}

// An unknown kind of union uses the same words as cohabitation. "ex-" goes before the whole
// phrase, and once only in "ex-partenaire de PACS", because that neutral form is a single piece.
TEST(PartnerLabel, NamesPartnersByKindOfUnionWithExWhenEnded) {
  struct Case {
    UnionKind kind;
    bool ended;
    std::string male;
    std::string female;
    std::string unknown;
  };
  const Case cases[] = {
      {UnionKind::MARRIAGE, false, "époux", "épouse", "époux ou épouse"},
      {UnionKind::MARRIAGE, true, "ex-époux", "ex-épouse", "ex-époux ou ex-épouse"},
      {UnionKind::CIVIL_PARTNERSHIP, false, "partenaire de PACS", "partenaire de PACS",
       "partenaire de PACS"},
      {UnionKind::CIVIL_PARTNERSHIP, true, "ex-partenaire de PACS", "ex-partenaire de PACS",
       "ex-partenaire de PACS"},
      {UnionKind::COHABITATION, false, "compagnon", "compagne", "compagnon ou compagne"},
      {UnionKind::COHABITATION, true, "ex-compagnon", "ex-compagne",
       "ex-compagnon ou ex-compagne"},
      {UnionKind::UNKNOWN, false, "compagnon", "compagne", "compagnon ou compagne"},
      {UnionKind::UNKNOWN, true, "ex-compagnon", "ex-compagne", "ex-compagnon ou ex-compagne"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.male);
    EXPECT_EQ(kl::partner_label(c.kind, c.ended, Gender::MALE), c.male);
    EXPECT_EQ(kl::partner_label(c.kind, c.ended, Gender::FEMALE), c.female);
    EXPECT_EQ(kl::partner_label(c.kind, c.ended, Gender::UNKNOWN), c.unknown);
  }
}

TEST(CareAndStepSiblingLabels, NameFosterGuardianshipAndStepSiblings) {
  struct Case {
    ParentLinkKind kind;
    // True names the one who gives care, false the one who receives it. The gender is that of the
    // person being named, so a fostered girl is "enfant accueillie".
    bool caregiver;
    Gender gender;
    std::string label;
  };
  const Case cases[] = {
      {ParentLinkKind::FOSTER, true, Gender::FEMALE, "mère d'accueil"},
      {ParentLinkKind::FOSTER, true, Gender::MALE, "père d'accueil"},
      {ParentLinkKind::FOSTER, true, Gender::UNKNOWN, "parent d'accueil"},
      {ParentLinkKind::FOSTER, false, Gender::FEMALE, "enfant accueillie"},
      {ParentLinkKind::FOSTER, false, Gender::UNKNOWN, "enfant accueilli(e)"},
      {ParentLinkKind::GUARDIAN, true, Gender::FEMALE, "tutrice"},
      {ParentLinkKind::GUARDIAN, true, Gender::UNKNOWN, "tuteur ou tutrice"},
      {ParentLinkKind::GUARDIAN, false, Gender::MALE, "pupille"},
      {ParentLinkKind::GUARDIAN, false, Gender::UNKNOWN, "pupille"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kl::care_label(c.kind, c.caregiver, c.gender), c.label);
  }
  EXPECT_EQ(kl::step_sibling_label(Gender::MALE), "quasi-frère");
  EXPECT_EQ(kl::step_sibling_label(Gender::FEMALE), "quasi-sœur");
  EXPECT_EQ(kl::step_sibling_label(Gender::UNKNOWN), "quasi-frère ou quasi-sœur");
}
