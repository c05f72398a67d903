/*
 * Checks how a focus person's neighbourhood is chosen and how each member is named in French as
 * seen from the focus. Small graphs built with Tree, where child takes the parent first, go to
 * build_neighborhood or label_relative_to, and the results are compared with written-out members
 * and texts. The helpers levels and side_suffix are also tested alone. Last, reference_label
 * rebuilds labels from the full list of relationships, and random pedigrees check both entry
 * points against it.
 */
#include "corvanthel/domain/neighborhood.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvanthel/domain/kinship.hpp"
#include "tests/fixtures/family.hpp"

namespace {

using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::models::ParentLinkKind;
using corvanthel::domain::models::UnionEndReason;
using corvanthel::domain::neighborhood::build_neighborhood;
using corvanthel::domain::neighborhood::label_relative_to;
using corvanthel::domain::neighborhood::Neighborhood;
using corvanthel::testing::id;
using corvanthel::testing::Tree;
namespace neighborhood = corvanthel::domain::neighborhood;

std::set<std::string> id_set(std::initializer_list<std::string_view> names) {
  std::set<std::string> result;
  for (auto name : names) result.insert(id(name));
  return result;
}

// A line of ten ancestors above "f" and eight descendants below it.
FamilyGraph long_line() {
  // The line runs two generations past the furthest depths the clamp test expects, 8 up and 6
  // down, so a walk that went too far would show as extra members.
  Tree tree;
  for (int i = 1; i <= 10; ++i) {
    // The parent comes first: i = 1 makes up1 a parent of f, i = 2 makes up2 a parent of up1, and
    // so on.
    tree.child(std::string("up") + std::to_string(i), i == 1 ? "f" : std::string("up") + std::to_string(i - 1));
  }
  for (int i = 1; i <= 8; ++i) {
    tree.child(i == 1 ? "f" : std::string("down") + std::to_string(i - 1), std::string("down") + std::to_string(i));
  }
  return tree.graph();
}

// Expected members of long_line at the given depths: line_members(2, 1) is f, up1, up2 and down1,
// and depths of 0 leave the focus alone.
std::set<std::string> line_members(int up, int down) {
  std::set<std::string> result{id("f")};
  for (int i = 1; i <= up; ++i) result.insert(id(std::string("up") + std::to_string(i)));
  for (int i = 1; i <= down; ++i) result.insert(id(std::string("down") + std::to_string(i)));
  return result;
}

// The family of the worked examples: focus "me" with father "dad" and mother
// "mum", both of whose lines meet at a great-grandfather.
FamilyGraph family() {
  // ggf and ggm are the parents of pgf, the father's father, and of mgm, the mother's mother, so
  // "me" reaches the same relatives along two lines. Persons missing from the male and female
  // lists, such as uncle, have no gender, which some labels depend on.
  return Tree()
      .male({"me", "dad", "pgf", "mgf", "ggf", "halfbro", "son", "cousin"})
      .female({"mum", "pgm", "mgm", "ggm", "daughter_in_law", "wife", "ex"})
      .children("pgf", "pgm", {"dad", "uncle"})
      .children("mgf", "mgm", {"mum"})
      .children("ggf", "ggm", {"pgf", "mgm"})
      .children("dad", "mum", {"me"})
      .child("dad", "halfbro")
      .child("other_mum", "halfbro")
      .child("me", "son")
      .child("ex", "son")
      .unite("me", "ex", UnionEndReason::DIVORCE)
      .unite("me", "wife")
      .unite("son", "daughter_in_law")
      .child("son", "grandchild")
      .child("grandchild_other_parent", "grandchild")
      .child("uncle", "cousin")
      .child("me", "fostered", ParentLinkKind::FOSTER)
      .graph();
}

}  // namespace

// A depth outside its range moves to the nearest bound, 0 to 8 for ancestors and 0 to 6 for
// descendants: -3 becomes 0, and 20 becomes 8 or 6. Depths inside the range, bounds included, pass
// unchanged.
TEST(Neighborhood, ClampsTheDepthsIntoTheirRanges) {
  const FamilyGraph graph = long_line();
  struct Case {
    int ancestors;
    int descendants;
    int up;
    int down;
  };
  const Case cases[] = {{-3, -3, 0, 0}, {20, 20, 8, 6}, {2, 1, 2, 1}, {8, 6, 8, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ancestors) + std::string("/") + std::to_string(c.descendants));
    EXPECT_EQ(build_neighborhood(graph, id("f"), c.ancestors, c.descendants).members,
              line_members(c.up, c.down));
  }
}

// One generation up takes dad and mum but not pgf; two down take son and grandchild. Ended and
// current partners of the focus both come in. The other parent of a descendant joins too, but not
// that of a sibling: halfbro is a member and other_mum is not.
TEST(Neighborhood, SelectsAncestorsSiblingsPartnersDescendantsAndTheirOtherParents) {
  const FamilyGraph graph = family();
  const Neighborhood found = build_neighborhood(graph, id("me"), 1, 2);
  EXPECT_EQ(found.focus_identifier, id("me"));
  EXPECT_EQ(found.members,
            id_set({"me", "dad", "mum", "halfbro", "ex", "wife", "son", "daughter_in_law",
                    "grandchild", "grandchild_other_parent"}));
  // Exactly one label per member.
  ASSERT_EQ(found.labels.size(), found.members.size());
  for (const std::string& member : found.members) EXPECT_TRUE(found.labels.contains(member));
  EXPECT_EQ(found.labels.at(id("me")), "");
  EXPECT_EQ(found.labels.at(id("ex")), "ex-épouse");
  EXPECT_EQ(found.labels.at(id("grandchild_other_parent")), "");
}

// halfbro is related through dad, who is himself beyond a depth of 0, so finding siblings cannot
// depend on the parents being members.
TEST(Neighborhood, AncestorDepthZeroKeepsTheSiblingsButNotTheParents) {
  const Neighborhood found = build_neighborhood(family(), id("me"), 0, 0);
  EXPECT_EQ(found.members, id_set({"me", "halfbro", "ex", "wife"}));
}

// grandchild_other_parent is tied to son only through grandchild, whom depth 0 leaves out.
TEST(Neighborhood, DescendantDepthZeroKeepsTheFocusPartnersAndNoOtherParent) {
  const Neighborhood found = build_neighborhood(family(), id("son"), 0, 0);
  EXPECT_EQ(found.members, id_set({"son", "daughter_in_law"}));
}

TEST(Neighborhood, AGrandparentReachedAtTwoAndThreeGenerationsCountsAsTwo) {
  // g is a parent of the father and a grandparent of the mother.
  const FamilyGraph graph = Tree()
                                .children("father", "mother", {"me"})
                                .child("g", "father")
                                .child("g", "gm")
                                .child("gm", "mother")
                                .child("gg", "g")
                                .graph();
  // From "me", g is two steps up through father and three through mother and gm. The shorter way
  // counts, so a depth of 2 takes g, while gg, one step higher, is three up and stays out.
  const Neighborhood found = build_neighborhood(graph, id("me"), 2, 0);
  EXPECT_TRUE(found.members.contains(id("g")));
  EXPECT_FALSE(found.members.contains(id("gg")));
}

TEST(Neighborhood, AFosteredChildIsNoMember) {
  EXPECT_FALSE(build_neighborhood(family(), id("me"), 2, 6).members.contains(id("fostered")));
}

TEST(Neighborhood, AFocusPersonTheGraphDoesNotKnowStandsAlone) {
  const Neighborhood found = build_neighborhood(family(), id("ghost"), 2, 1);
  EXPECT_EQ(found.members, id_set({"ghost"}));
  EXPECT_EQ(found.labels, (std::map<std::string, std::string>{{id("ghost"), ""}}));
}

TEST(NeighborhoodLabels, NameEachPersonAsSeenFromTheFocus) {
  const FamilyGraph graph = family();
  struct Case {
    std::string other;
    std::string label;
  };
  // Through mum, ggf is three steps up (mum, mgm, ggf). Two steps down from him (pgf, dad) reach
  // dad and a third reaches halfbro, hence their second texts. uncle is also three up and two down
  // by that line, besides two up and one down through dad.
  const Case cases[] = {
      {"pgm", "grand-mère paternelle"},
      {"mgf", "grand-père maternel"},
      {"ggf", "arrière-grand-père (deux côtés)"},
      // The parents are second cousins, so the father's line is also the
      // mother's kin.
      {"dad", "père, oncle à la mode de Bretagne"},
      {"halfbro", "demi-frère, cousin issu de germain"},
      {"uncle", "oncle ou tante, oncle à la mode de Bretagne ou tante à la mode de Bretagne"},
      {"daughter_in_law", "belle-fille"},
      {"ex", "ex-épouse"},
      {"me", ""},
      {"grandchild_other_parent", ""},
      {"fostered", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    EXPECT_EQ(label_relative_to(graph, id("me"), id(c.other)), c.label);
  }
  // ggf is three generations up, so 3 is the least depth that includes him; at would throw for a
  // person who is no member.
  EXPECT_EQ(build_neighborhood(graph, id("me"), 3, 1).labels.at(id("ggf")),
            "arrière-grand-père (deux côtés)");
}

// "me" and cousin share gf and gm two generations up, so they are first cousins; "me" and wife
// share ggf and ggm three up, so they are second cousins. The partnership is named first whichever
// partner the union lists first.
TEST(NeighborhoodLabels, APartnerWhoIsAlsoABloodRelativeIsNamedPartnerFirst) {
  const FamilyGraph graph = Tree()
                                .male({"me", "cousin"})
                                .female({"wife"})
                                .children("gf", "gm", {"p1", "p2"})
                                .child("p1", "me")
                                .child("p2", "cousin")
                                .unite("cousin", "me")
                                .children("ggf", "ggm", {"q1", "q2"})
                                .children("q1", "x", {"r1"})
                                .children("q2", "y", {"r2"})
                                .child("r1", "me")
                                .child("r2", "wife")
                                .unite("me", "wife")
                                .graph();
  EXPECT_EQ(label_relative_to(graph, id("me"), id("cousin")), "époux, cousin germain");
  EXPECT_EQ(label_relative_to(graph, id("me"), id("wife")), "épouse, cousine issue de germain");
}

TEST(NeighborhoodLabels, KeepTwoDistinctTextsAtMost) {
  // Double first cousins: two lines give "cousin germain" twice, named once.
  const FamilyGraph double_cousins = Tree()
                                         .male({"b"})
                                         .children("pgf", "pgm", {"f1", "f2"})
                                         .children("mgf", "mgm", {"m1", "m2"})
                                         .children("f1", "m1", {"a"})
                                         .children("f2", "m2", {"b"})
                                         .graph();
  // Both ways, through f1 and f2 and through m1 and m2, are two up and two down, so they give the
  // same text.
  EXPECT_EQ(label_relative_to(double_cousins, id("a"), id("b")), "cousin germain");
  // A spouse who is also a first cousin and a second cousin: the spouse and
  // the closest blood relation only.
  const FamilyGraph three = Tree()
                                .female({"b"})
                                .children("gf", "gm", {"p1", "p2"})
                                .child("p1", "a")
                                .child("p2", "b")
                                .children("ggf", "ggm", {"q1", "q2"})
                                .child("q1", "r1")
                                .child("q2", "r2")
                                .child("r1", "a")
                                .child("r2", "b")
                                .unite("a", "b")
                                .graph();
  // The pair meet two up at gf and gm and three up at ggf and ggm. With the spouse first, the one
  // place left goes to the closer tie.
  EXPECT_EQ(label_relative_to(three, id("a"), id("b")), "épouse, cousine germaine");
}

// The side comes from the focus's parent on the way, not from the ancestor: gp_unknown is female,
// but unknown_parent has no gender, so no side is named. The two ways from "other" to gm both pass
// through a mother and give one side.
TEST(NeighborhoodLabels, TheSideFollowsTheGenderOfTheParentsOnTheWay) {
  const FamilyGraph graph = Tree()
                                .female({"gm", "mum1", "mum2", "gp_unknown"})
                                .child("unknown_parent", "me")
                                .child("gp_unknown", "unknown_parent")
                                .child("mum1", "other")
                                .child("mum2", "other")
                                .child("gm", "mum1")
                                .child("gm", "mum2")
                                .male({"dad", "gpa"})
                                .child("dad", "third")
                                .child("gpa", "dad")
                                .graph();
  EXPECT_EQ(label_relative_to(graph, id("me"), id("gp_unknown")), "grand-mère");
  EXPECT_EQ(label_relative_to(graph, id("other"), id("gm")), "grand-mère maternelle");
  EXPECT_EQ(label_relative_to(graph, id("third"), id("gpa")), "grand-père paternel");
  // The suffix carries its own leading space, so it can be appended directly to a label, and it is
  // empty when no side can be named.
  EXPECT_EQ(neighborhood::detail::side_suffix(graph, id("other"), id("gm")), " maternelle");
  EXPECT_EQ(neighborhood::detail::side_suffix(graph, id("third"), id("gpa")), " paternel");
  EXPECT_EQ(neighborhood::detail::side_suffix(graph, id("me"), id("gp_unknown")), "");
}

TEST(NeighborhoodLabels, AGrandparentOfUnknownGenderTakesTheMasculineSide) {
  const FamilyGraph graph = Tree().male({"dad"}).child("dad", "me").child("gp", "dad").graph();
  EXPECT_EQ(label_relative_to(graph, id("me"), id("gp")), "grand-parent paternel");
}

TEST(NeighborhoodLevels, KeepTheClosestDistanceOfEachPerson) {
  const FamilyGraph graph = Tree()
                                .child("p", "me")
                                .child("g", "p")
                                .child("g", "me")
                                .child("me", "kid")
                                .child("kid", "grandkid")
                                .graph();
  // The last two arguments are the greatest distance and the direction, true for ancestors and
  // false for descendants. g is a parent of both "me" and p, so 1 wins over 2. The starting person
  // is in the result at 0.
  EXPECT_EQ(neighborhood::detail::levels(graph, id("me"), 3, true),
            (std::unordered_map<std::string, int>{{id("me"), 0}, {id("p"), 1}, {id("g"), 1}}));
  EXPECT_EQ(neighborhood::detail::levels(graph, id("me"), 1, false),
            (std::unordered_map<std::string, int>{{id("me"), 0}, {id("kid"), 1}}));
  EXPECT_EQ(neighborhood::detail::levels(graph, id("me"), 0, true),
            (std::unordered_map<std::string, int>{{id("me"), 0}}));
}

// x and y are each other's parent, and so are "me" and kid. The walks come back to persons already
// met and must still end, even at the greatest depths.
TEST(Neighborhood, EndsOnStoredLinksThatFormACycle) {
  const FamilyGraph graph = Tree()
                                .child("x", "y")
                                .child("y", "x")
                                .child("x", "me")
                                .child("me", "kid")
                                .child("kid", "me")
                                .graph();
  const Neighborhood found = build_neighborhood(graph, id("me"), 8, 6);
  EXPECT_EQ(found.members, id_set({"me", "x", "y", "kid"}));
}

namespace {

// The label exactly as its steps read, from the full list of relationships.
std::string reference_label(const FamilyGraph& graph, const std::string& focus,
                            const std::string& other) {
  namespace kinship = corvanthel::domain::kinship;
  if (focus == other) return "";
  auto relationships = kinship::relationships_between(graph, focus, other);
  // Partnerships move to the front, because false sorts before true. The sort must be stable so
  // that the others keep the order in which relationships_between lists them.
  std::stable_sort(relationships.begin(), relationships.end(),
                   [](const kinship::Relationship& x, const kinship::Relationship& y) {
                     return (x.category != kinship::RelationshipCategory::PARTNERSHIP) <
                            (y.category != kinship::RelationshipCategory::PARTNERSHIP);
                   });
  std::vector<std::string> labels;
  for (const auto& relationship : relationships) {
    std::string text = relationship.label;
    // Zero steps up from the second person make that person the common ancestor, and two or more
    // from the first mean a grandparent or beyond; a parent gets no side. The suffix goes on
    // before the search for repeats, so whole texts are compared.
    if (relationship.category == kinship::RelationshipCategory::CONSANGUINITY &&
        relationship.up_from_second == 0 && relationship.up_from_first.value_or(0) >= 2) {
      text += neighborhood::detail::side_suffix(graph, focus, other);
    }
    if (std::find(labels.begin(), labels.end(), text) == labels.end()) labels.push_back(text);
    if (labels.size() >= neighborhood::MAXIMUM_LABELS) break;
  }
  std::string joined;
  for (std::size_t i = 0; i < labels.size(); ++i) joined += (i > 0 ? ", " : "") + labels[i];
  return joined;
}

}  // namespace

// Each pedigree has six rows of eight persons, with parents drawn from the row just above. With so
// few candidates, the same ancestors return along several lines, and one person can have several
// relationships to the focus.
TEST(NeighborhoodLabels, AgreeWithTheFullListOfRelationshipsOnRandomCollapsedPedigrees) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 random(seed);
    Tree tree;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> persons;
    for (int g = 0; g < 6; ++g) {
      rows.emplace_back();
      for (int i = 0; i < 8; ++i) {
        std::string name = std::string("g") + std::to_string(g) + std::string("p") + std::to_string(i);
        rows.back().push_back(name);
        persons.push_back(name);
        if (random() % 2) {
          tree.male({name});
        } else {
          tree.female({name});
        }
        if (g == 0) continue;
        // rows grows only at the start of a generation, so references into the row above stay
        // valid while the current one is filled.
        const auto& row = rows[static_cast<std::size_t>(g - 1)];
        const std::string& father = row[random() % row.size()];
        const std::string& mother = row[random() % row.size()];
        if (random() % 6 != 0) tree.child(father, name);
        // Both draws can give the same person, who is then linked at most once.
        if (mother != father && random() % 6 != 0) tree.child(mother, name);
        // The partner also comes from the row above and can be a blood relative, even a parent, so
        // that partnership and kinship texts meet in one label.
        if (random() % 3 == 0) {
          tree.unite(name, row[random() % row.size()],
                     random() % 4 == 0 ? std::optional(UnionEndReason::DIVORCE) : std::nullopt);
        }
      }
    }
    const FamilyGraph graph = tree.graph();
    for (int k = 0; k < 3; ++k) {
      const std::string focus = id(persons[random() % persons.size()]);
      const Neighborhood found = build_neighborhood(graph, focus, 8, 6);
      for (const auto& [member, label] : found.labels) {
        SCOPED_TRACE(std::string("seed ") + std::to_string(seed));
        ASSERT_EQ(label, reference_label(graph, focus, member));
      }
      // This also covers persons outside the neighbourhood, for whom label_relative_to must still
      // agree with the reference.
      for (const std::string& other : persons) {
        ASSERT_EQ(label_relative_to(graph, focus, id(other)),
                  reference_label(graph, focus, id(other)));
      }
    }
  }
}
