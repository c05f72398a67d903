/*
 * Turns kinship distances, union kinds and care links into French labels. Each label starts from a
 * word in the constant table. Prefixes and suffixes are added to its masculine, feminine and
 * neutral forms together, and for_gender picks one form at the end. Blood relations branch on the
 * two distances to the common ancestor; in-law labels handle three close pairs themselves and pass
 * the rest to the blood rules. The table entries are const, so building a longer word makes a new
 * GenderedWord and leaves the table untouched.
 */
#include "corvanthel/domain/kinship_labels.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::kinship_labels {

using models::Gender;

namespace {

// The separator of the two forms inside a neutral form.
constexpr std::string_view OR_SEPARATOR = " ou ";

std::string concat(std::string_view left, std::string_view right) {
  std::string result;
  result.reserve(left.size() + right.size());
  result.append(left);
  result.append(right);
  return result;
}

// Puts back together what prefixed split apart. The separator goes only between pieces, so a
// single piece comes back unchanged.
std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string result;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) result.append(separator);
    result.append(pieces[i]);
  }
  return result;
}

}  // namespace

// The result refers to a member of this object, so a caller holding a temporary word must copy the
// text or use it within the same expression.
const std::string& GenderedWord::for_gender(Gender gender) const {
  if (gender == Gender::MALE) return masculine;
  if (gender == Gender::FEMALE) return feminine;
  return neutral;
}

// The neutral form is rebuilt piece by piece because a prefix belongs to both nouns: SIBLING with
// "demi-" gives "demi-frère ou demi-sœur", not "demi-frère ou sœur".
GenderedWord GenderedWord::prefixed(std::string_view prefix) const {
  std::vector<std::string> pieces = support::split(neutral, OR_SEPARATOR);
  for (std::string& piece : pieces) piece.insert(0, prefix);
  return GenderedWord{concat(prefix, masculine), concat(prefix, feminine),
                      join(pieces, OR_SEPARATOR)};
}

GenderedWord GenderedWord::suffixed(std::string_view masculine_suffix,
                                    std::string_view feminine_suffix) const {
  std::vector<std::string> pieces = support::split(neutral, OR_SEPARATOR);
  std::string new_neutral;
  if (pieces.size() == 2) {
    // The adjective of a shared "(e)" form stays with the second piece, so the
    // suffix lands after each piece and not after the adjective alone.
    new_neutral = concat(pieces[0], masculine_suffix);
    new_neutral.append(OR_SEPARATOR);
    new_neutral.append(pieces[1]);
    new_neutral.append(feminine_suffix);
  } else {
    // Only one suffix fits a single form, so the feminine one is dropped here. Callers in this
    // file pass the same text twice and lose nothing: "descendant(e)" becomes "descendant(e) à la
    // 6e génération".
    new_neutral = concat(neutral, masculine_suffix);
  }
  return GenderedWord{concat(masculine, masculine_suffix), concat(feminine, feminine_suffix),
                      std::move(new_neutral)};
}

// The table, in the order the module has always declared it. The two Breton
// words are derived from the nephew and uncle words defined above them in this
// same file, so their initialisation order is guaranteed.
const GenderedWord CHILD{"fils", "fille", "enfant"};
const GenderedWord GRANDCHILD{"petit-fils", "petite-fille", "petit-enfant"};
const GenderedWord PARENT{"père", "mère", "parent"};
const GenderedWord GRANDPARENT{"grand-père", "grand-mère", "grand-parent"};
const GenderedWord SIBLING{"frère", "sœur", "frère ou sœur"};
const GenderedWord NEPHEW{"neveu", "nièce", "neveu ou nièce"};
const GenderedWord GRANDNEPHEW{"petit-neveu", "petite-nièce", "petit-neveu ou petite-nièce"};
const GenderedWord UNCLE{"oncle", "tante", "oncle ou tante"};
const GenderedWord GRANDUNCLE{"grand-oncle", "grand-tante", "grand-oncle ou grand-tante"};
const GenderedWord FIRST_COUSIN{"cousin germain", "cousine germaine",
                                "cousin ou cousine germain(e)"};
const GenderedWord SECOND_COUSIN{"cousin issu de germain", "cousine issue de germain",
                                 "cousin ou cousine issu(e) de germain"};
const GenderedWord THIRD_COUSIN{"cousin issu d'issu de germain",
                                "cousine issue d'issu de germain",
                                "cousin ou cousine issu(e) d'issu de germain"};
const GenderedWord COUSIN{"cousin", "cousine", "cousin ou cousine"};
const GenderedWord DESCENDANT{"descendant", "descendante", "descendant(e)"};
const GenderedWord ANCESTOR{"ancêtre", "ancêtre", "ancêtre"};
const GenderedWord STEP_PARENT{"beau-père", "belle-mère", "beau-parent"};
const GenderedWord STEP_CHILD{"beau-fils", "belle-fille", "bel-enfant"};
const GenderedWord CHILD_IN_LAW{"gendre", "belle-fille", "gendre ou belle-fille"};
const GenderedWord SIBLING_IN_LAW{"beau-frère", "belle-sœur", "beau-frère ou belle-sœur"};
const GenderedWord STEP_SIBLING{"quasi-frère", "quasi-sœur", "quasi-frère ou quasi-sœur"};
const GenderedWord SPOUSE{"époux", "épouse", "époux ou épouse"};
const GenderedWord PARTNER{"partenaire", "partenaire", "partenaire"};
const GenderedWord COMPANION{"compagnon", "compagne", "compagnon ou compagne"};
const GenderedWord FOSTER_PARENT{"père d'accueil", "mère d'accueil", "parent d'accueil"};
const GenderedWord FOSTER_CHILD{"enfant accueilli", "enfant accueillie", "enfant accueilli(e)"};
const GenderedWord GUARDIAN{"tuteur", "tutrice", "tuteur ou tutrice"};
const GenderedWord WARD{"pupille", "pupille", "pupille"};
// The neutral form repeats the suffix: "neveu à la mode de Bretagne ou nièce à la mode de
// Bretagne".
const GenderedWord BRETON_NEPHEW = NEPHEW.suffixed(" à la mode de Bretagne",
                                                   " à la mode de Bretagne");
const GenderedWord BRETON_UNCLE = UNCLE.suffixed(" à la mode de Bretagne",
                                                 " à la mode de Bretagne");

namespace detail {

// A count of zero or less returns the base as it is. The whole prefix is built first and added
// once, so a count of 2 on GRANDPARENT gives "arrière-arrière-grand-père".
GenderedWord with_greats(const GenderedWord& base, int great_count) {
  if (great_count <= 0) return base;
  std::string prefix;
  for (int i = 0; i < great_count; ++i) prefix.append("arrière-");
  return base.prefixed(prefix);
}

std::string generation_word(int count) {
  if (count == 1) return "1 génération";
  return std::to_string(count) + " générations";
}

// Degrees 1 to 3 have fixed words; from 4 on the number is spelled out, as in "cousin au 4e
// degré". The ordinal ending "e" suits all of these, since 1 never gets that far.
GenderedWord cousin_word(int degree) {
  if (degree < 1) throw support::ValueError("A cousin degree is at least 1.");
  if (degree == 1) return FIRST_COUSIN;
  if (degree == 2) return SECOND_COUSIN;
  if (degree == 3) return THIRD_COUSIN;
  std::string suffix = " au " + std::to_string(degree) + "e degré";
  return COUSIN.suffixed(suffix, suffix);
}

}  // namespace detail

GenderedWord direct_line_word(int generations, bool descending) {
  if (generations < 1) throw support::ValueError("A direct line spans at least 1 generation.");
  const GenderedWord& near = descending ? CHILD : PARENT;
  const GenderedWord& grand = descending ? GRANDCHILD : GRANDPARENT;
  const GenderedWord& distant = descending ? DESCENDANT : ANCESTOR;
  if (generations == 1) return near;
  // The grand word already covers two generations. So 2 gives no "arrière-", 5 gives three, and 6
  // exceeds MAXIMUM_REPEATED_GREAT and becomes "ancêtre à la 6e génération".
  int great_count = generations - 2;
  if (great_count <= MAXIMUM_REPEATED_GREAT) return detail::with_greats(grand, great_count);
  std::string suffix = " à la " + std::to_string(generations) + "e génération";
  return distant.suffixed(suffix, suffix);
}

// The order of the tests matters: direct line first, then siblings, then the cases with one
// distance of 1. Past those, both distances are at least 2, so the cousin degree below is at least
// 1 and cousin_word cannot throw.
GenderedWord blood_word(int up_from_first, int up_from_second) {
  const int a = up_from_first;
  const int b = up_from_second;
  if (a < 0 || b < 0) throw support::ValueError("A kinship distance is at least 0.");
  if (a == 0 && b == 0) throw support::ValueError("A person has no kinship with themself.");
  if (a == 0) return direct_line_word(b, true);
  if (b == 0) return direct_line_word(a, false);
  if (a == 1 && b == 1) return SIBLING;
  // GRANDNEPHEW stands for b == 3, so "arrière-" starts at b == 4: "arrière-petit-neveu". The
  // repetition has no cap here, unlike in direct_line_word.
  if (a == 1) return detail::with_greats(b == 2 ? NEPHEW : GRANDNEPHEW, std::max(0, b - 3));
  if (b == 1) return detail::with_greats(a == 2 ? UNCLE : GRANDUNCLE, std::max(0, a - 3));
  // These two pairs must be caught before the cousin rule, which would otherwise call (2, 3)
  // "cousin germain de la génération suivante".
  if (a == 2 && b == 3) return BRETON_NEPHEW;
  if (a == 3 && b == 2) return BRETON_UNCLE;

  // The shorter distance sets the degree and the difference sets the shift. For a = 3 and b = 5,
  // degree 2 and shift 2 give "cousin issu de germain, 2 générations plus bas".
  GenderedWord word = detail::cousin_word(std::min(a, b) - 1);
  const int shift = b - a;  // positive: B stands in a later generation than A
  if (shift == 0) return word;
  std::string suffix;
  if (shift == 1) {
    suffix = " de la génération suivante";
  } else if (shift == -1) {
    suffix = " de la génération précédente";
  } else {
    // The count is at least 2 here, as shifts of 1 and -1 have their own wording; the sign
    // survives only in "plus bas" or "plus haut".
    suffix = ", " + detail::generation_word(shift > 0 ? shift : -shift) +
             (shift > 0 ? " plus bas" : " plus haut");
  }
  return word.suffixed(suffix, suffix);
}

std::string blood_label(int up_from_first, int up_from_second, Gender gender, bool half) {
  GenderedWord word = blood_word(up_from_first, up_from_second);
  // Added after any "arrière-", so "demi-" stands outermost: "demi-arrière-petit-neveu".
  if (half) word = word.prefixed("demi-");
  return word.for_gender(gender);
}

namespace {

// The shared rule of the two affinity labels; only the word for the partner of
// a child differs between them.
std::string affinity_label(int first_distance, int second_distance, Gender gender,
                           const GenderedWord& child_word) {
  // The close pairs are tested before blood_word, which would name them as blood relatives. Two
  // zeros or a negative distance match none of them and end in its ValueError.
  if (first_distance == 1 && second_distance == 0) return STEP_PARENT.for_gender(gender);
  if (first_distance == 0 && second_distance == 1) return child_word.for_gender(gender);
  if (first_distance == 1 && second_distance == 1) return SIBLING_IN_LAW.for_gender(gender);
  // " par alliance" goes once after the whole form, neutral " ou " form included.
  return blood_word(first_distance, second_distance).for_gender(gender) + " par alliance";
}

}  // namespace

std::string affinity_label_through_partner(int up_from_partner, int up_from_second,
                                           Gender gender) {
  return affinity_label(up_from_partner, up_from_second, gender, STEP_CHILD);
}

// Differs from the label through a partner only for distances (0, 1): a man is "gendre" here and
// "beau-fils" there, while a woman is "belle-fille" in both.
std::string affinity_label_through_relative(int up_from_first, int up_from_relative,
                                            Gender gender) {
  return affinity_label(up_from_first, up_from_relative, gender, CHILD_IN_LAW);
}

std::string partner_label(models::UnionKind kind, bool ended, Gender gender) {
  GenderedWord word;
  if (kind == models::UnionKind::MARRIAGE) {
    word = SPOUSE;
  } else if (kind == models::UnionKind::CIVIL_PARTNERSHIP) {
    word = PARTNER.suffixed(" de PACS", " de PACS");
  } else {
    word = COMPANION;
  }
  // Comes after the union's own wording, giving "ex-partenaire de PACS" or, in the neutral,
  // "ex-époux ou ex-épouse".
  if (ended) word = word.prefixed("ex-");
  return word.for_gender(gender);
}

std::string care_label(models::ParentLinkKind kind, bool caregiver, Gender gender) {
  if (kind == models::ParentLinkKind::FOSTER) {
    return (caregiver ? FOSTER_PARENT : FOSTER_CHILD).for_gender(gender);
  }
  return (caregiver ? GUARDIAN : WARD).for_gender(gender);
}

std::string step_sibling_label(Gender gender) { return STEP_SIBLING.for_gender(gender); }

}  // namespace corvanthel::domain::kinship_labels
