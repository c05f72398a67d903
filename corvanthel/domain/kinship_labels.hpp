// The French vocabulary of kinship: gendered words (masculine, feminine and
// neutral forms), the table of kinship words, the rules that turn generation
// distances into a word, and the labels built on them (half relations, in-laws,
// partners, foster care and guardianship, step-siblings).
//
// Every label names B as seen from A, in B's gender; the form is always picked
// last. The word table is built once when the program starts and never changes,
// and every function is pure: any thread may use them at once without a lock.
#pragma once

#include <string>
#include <string_view>

#include "corvanthel/domain/models.hpp"

namespace corvanthel::domain::kinship_labels {

// A French noun in three forms. The neutral form is either the two forms joined
// by " ou " ("frère ou sœur"), two forms sharing one adjective marked "(e)"
// ("cousin ou cousine germain(e)"), one form with "(e)" ("descendant(e)"), or
// one form serving for both ("parent"). The record checks nothing.
struct GenderedWord {
  std::string masculine;
  std::string feminine;
  std::string neutral;

  // The masculine form for MALE, the feminine one for FEMALE, else the neutral.
  const std::string& for_gender(models::Gender gender) const;
  // The prefix in front of both forms and of every " ou " piece of the neutral.
  GenderedWord prefixed(std::string_view prefix) const;
  // Each suffix after its form. A neutral form of exactly two " ou " pieces gets
  // the masculine suffix after its first piece and the feminine one after its
  // second; any other neutral form gets the masculine suffix at its end.
  GenderedWord suffixed(std::string_view masculine_suffix,
                        std::string_view feminine_suffix) const;

  friend bool operator==(const GenderedWord&, const GenderedWord&) = default;
};

// The most times "arrière-" is repeated in a direct-line word.
inline constexpr int MAXIMUM_REPEATED_GREAT = 3;

extern const GenderedWord CHILD;
extern const GenderedWord GRANDCHILD;
extern const GenderedWord PARENT;
extern const GenderedWord GRANDPARENT;
extern const GenderedWord SIBLING;
extern const GenderedWord NEPHEW;
extern const GenderedWord GRANDNEPHEW;
extern const GenderedWord UNCLE;
extern const GenderedWord GRANDUNCLE;
extern const GenderedWord FIRST_COUSIN;
extern const GenderedWord SECOND_COUSIN;
extern const GenderedWord THIRD_COUSIN;
extern const GenderedWord COUSIN;
extern const GenderedWord DESCENDANT;
extern const GenderedWord ANCESTOR;
extern const GenderedWord STEP_PARENT;
extern const GenderedWord STEP_CHILD;
extern const GenderedWord CHILD_IN_LAW;
extern const GenderedWord SIBLING_IN_LAW;
extern const GenderedWord STEP_SIBLING;
extern const GenderedWord SPOUSE;
extern const GenderedWord PARTNER;
extern const GenderedWord COMPANION;
extern const GenderedWord FOSTER_PARENT;
extern const GenderedWord FOSTER_CHILD;
// The word "tuteur"; not to be confused with the parent-link kind of that name.
extern const GenderedWord GUARDIAN;
extern const GenderedWord WARD;
extern const GenderedWord BRETON_NEPHEW;
extern const GenderedWord BRETON_UNCLE;

// The word of a person in direct line, `generations` (at least 1) away: a
// descendant when `descending`, else an ancestor. Throws support::ValueError
// for fewer than 1 generation.
GenderedWord direct_line_word(int generations, bool descending);

// The word of B seen from A for the two distances up to their closest common
// ancestor (at least 0 each). Both 0 would make B be A: support::ValueError
// "A person has no kinship with themself."; a negative distance is a
// support::ValueError too.
GenderedWord blood_word(int up_from_first, int up_from_second);

// B's blood relation to A, with "demi-" on every piece when `half`.
std::string blood_label(int up_from_first, int up_from_second, models::Gender gender,
                        bool half);
// B as a blood relative of A's partner: "beau-père", "beau-fils", "beau-frère"
// for the three close pairs, else the blood word followed by " par alliance".
std::string affinity_label_through_partner(int up_from_partner, int up_from_second,
                                           models::Gender gender);
// B as the partner of a blood relative of A: as above, but "gendre" for the
// partner of A's child.
std::string affinity_label_through_relative(int up_from_first, int up_from_relative,
                                            models::Gender gender);
// A partner by the kind of union, with "ex-" when the union ended by divorce or
// separation.
std::string partner_label(models::UnionKind kind, bool ended, models::Gender gender);
// Foster care (FOSTER) or guardianship (any other kind): the adult when
// `caregiver`, else the child.
std::string care_label(models::ParentLinkKind kind, bool caregiver, models::Gender gender);
// A child of a partner of A's parent, with no parent in common.
std::string step_sibling_label(models::Gender gender);

namespace detail {

// `base` with "arrière-" repeated `great_count` times in front of every piece.
GenderedWord with_greats(const GenderedWord& base, int great_count);
// "1 génération", "3 générations".
std::string generation_word(int count);
// Cousins of a degree, 1 being first cousins.
GenderedWord cousin_word(int degree);

}  // namespace detail

}  // namespace corvanthel::domain::kinship_labels
