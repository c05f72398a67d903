/*
 * Selects the persons around a focus person and gives each a label. The walks run on dense person
 * numbers and gather a set without duplicates; identifiers come back only when the result is
 * filled. One Labeller then serves the whole selection, so its kinship workspace and the ancestor
 * sets of the focus person's parents are reused from label to label. Labels come from the kinship
 * functions, and this code orders them, removes repeats, cuts them to MAXIMUM_LABELS and adds the
 * side of far ancestors.
 */
#include "corvanthel/domain/neighborhood.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvanthel/domain/kinship.hpp"

namespace corvanthel::domain::neighborhood {

using graph::FamilyGraph;
using graph::NO_PERSON;
using graph::PersonNumber;
using kinship::Relationship;
using kinship::RelationshipCategory;
using models::Gender;

namespace {

// The breadth-first walk of `levels`, on dense numbers; a person reached along
// several lines keeps the smallest count. Persons in the order first reached.
std::vector<std::pair<PersonNumber, int>> walk_levels(const FamilyGraph& graph,
                                                      PersonNumber start, int depth,
                                                      bool upward) {
  // Both the result and the queue: entries before `front` are expanded, those after it still wait.
  std::vector<std::pair<PersonNumber, int>> found{{start, 0}};
  std::unordered_set<PersonNumber> seen{start};
  std::vector<PersonNumber> neighbours;
  for (std::size_t front = 0; front < found.size(); ++front) {
    // Copied rather than bound by reference, because emplace_back below may reallocate `found`
    // while `level` is still in use.
    const auto [current, level] = found[front];
    // A person at the depth limit is kept but not expanded, so a depth of 0 gives the start alone.
    if (level >= depth) continue;
    if (upward) {
      graph.parent_numbers(current, true, neighbours);
    } else {
      graph.child_numbers(current, neighbours);
    }
    for (PersonNumber neighbour : neighbours) {
      // Levels never decrease along the queue, so the first insertion already has the smallest
      // count. `seen` also ends the walk if the links form a cycle.
      if (seen.insert(neighbour).second) found.emplace_back(neighbour, level + 1);
    }
  }
  return found;
}

// What the labels of one neighbourhood share: the kinship working memory and
// the ancestors of each parent of the focus person, for the sides.
class Labeller {
 public:
  // Keeps a reference to the graph, which must outlive the labeller, but its own copy of the focus
  // identifier.
  Labeller(const FamilyGraph& graph, std::string_view focus)
      : graph_(graph), workspace_(graph), focus_(focus) {}

  std::string label(std::string_view other) {
    if (other == focus_) return "";
    std::optional<std::string> side;  // the same for every far-ancestor label of one person
    const std::vector<Relationship> partnerships =
        kinship::detail::partnership_relationships(graph_, focus_, other);
    if (partnerships.empty()) {
      // Without a partnership the label is made of the blood relations alone
      // when there is one, and only their first distinct texts count: the
      // search may stop at the degree where the label is complete.
      const Gender gender = graph_.gender_of(other);
      // Rebuilds the texts from the start of `paths` at each call. Two paths that give the same
      // text count once, so the search goes on until MAXIMUM_LABELS different texts exist or it
      // ends by itself.
      const kinship::detail::EnoughPaths enough = [&](const std::vector<kinship::BloodPath>& paths) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < paths.size() && i < kinship::MAXIMUM_RELATIONSHIPS; ++i) {
          add_text(texts, kinship::detail::blood_relationship(paths[i], gender), other, side);
          if (texts.size() >= MAXIMUM_LABELS) return true;
        }
        return false;
      };
      const std::vector<kinship::BloodPath> blood = kinship::detail::closest_blood_paths(
          workspace_, focus_, other, true, kinship::MAXIMUM_RELATIONSHIPS, &enough);
      // With no blood path, control falls through to the general search below.
      if (!blood.empty()) {
        std::vector<Relationship> relationships;
        for (const kinship::BloodPath& path : blood) {
          relationships.push_back(kinship::detail::blood_relationship(path, gender));
        }
        return join(relationships, other, side);
      }
    }
    std::vector<Relationship> relationships =
        kinship::relationships_between(workspace_, focus_, other);
    // Stable, so that the relationships inside each of the two groups keep the order the search
    // gave them.
    std::stable_partition(relationships.begin(), relationships.end(), [](const Relationship& r) {
      return r.category == RelationshipCategory::PARTNERSHIP;
    });
    return join(relationships, other, side);
  }

  // The labels of the relationships in order, far ancestors with their side,
  // identical texts once, at most MAXIMUM_LABELS, joined by ", ".
  std::string join(const std::vector<Relationship>& relationships, std::string_view other,
                   std::optional<std::string>& side) {
    std::vector<std::string> texts;
    for (const Relationship& relationship : relationships) {
      add_text(texts, relationship, other, side);
      if (texts.size() >= MAXIMUM_LABELS) break;
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += texts[i];
    }
    return joined;
  }

  // The side is added before the comparison, so texts are compared as they will be shown. An
  // ancestor two generations up (up_from_first 2, up_from_second 0) gets a side; a parent (1, 0)
  // does not, and neither does a relationship without up_from_first.
  void add_text(std::vector<std::string>& texts, const Relationship& relationship,
                std::string_view other, std::optional<std::string>& side) {
    std::string text = relationship.label;
    const bool far_ancestor = relationship.category == RelationshipCategory::CONSANGUINITY &&
                              relationship.up_from_second == 0 &&
                              relationship.up_from_first.value_or(0) >= 2;
    if (far_ancestor) {
      // `side` belongs to the caller and lasts for one `other`, so several ancestor labels of the
      // same person look it up once.
      if (!side) side = side_of(other);
      text += *side;
    }
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
      texts.push_back(std::move(text));
    }
  }

  // Looks for the ancestor in the ancestor set of each parent of the focus person. Found through a
  // male and a female parent, it is on both sides; a parent of any other gender adds to neither.
  // An identifier unknown to the graph gives "".
  std::string side_of(std::string_view ancestor) {
    if (!parent_lines_) load_parent_lines();
    const PersonNumber number = graph_.number_of(ancestor);
    bool paternal = false;
    bool maternal = false;
    for (const auto& [gender, ancestors] : *parent_lines_) {
      if (number == NO_PERSON || !ancestors.contains(number)) continue;
      if (gender == Gender::MALE) paternal = true;
      if (gender == Gender::FEMALE) maternal = true;
    }
    if (paternal && maternal) return " (deux côtés)";
    if (!paternal && !maternal) return "";
    // The adjective agrees with the ancestor's gender, not with the parent's; anything but FEMALE
    // takes the masculine form.
    const bool feminine = graph_.gender_of(ancestor) == Gender::FEMALE;
    if (paternal) return feminine ? " paternelle" : " paternel";
    return feminine ? " maternelle" : " maternel";
  }

 private:
  void load_parent_lines() {
    // Set before the loop, so that a focus person without parents also counts as loaded and is not
    // looked up again.
    parent_lines_.emplace();
    for (const std::string& parent : graph_.parents_of(focus_)) {
      std::vector<PersonNumber> found = graph_.ancestor_numbers(graph_.number_of(parent));
      parent_lines_->emplace_back(graph_.gender_of(parent),
                                  std::unordered_set<PersonNumber>(found.begin(), found.end()));
    }
  }

  const FamilyGraph& graph_;
  kinship::Workspace workspace_;
  std::string focus_;
  // Empty until the first far ancestor needs a side; most of the cost is avoided when none does.
  // One entry per parent: its gender and its ancestors.
  std::optional<std::vector<std::pair<Gender, std::unordered_set<PersonNumber>>>> parent_lines_;
};

}  // namespace

namespace detail {

std::unordered_map<std::string, int> levels(const FamilyGraph& graph, std::string_view start,
                                            int depth, bool upward) {
  std::unordered_map<std::string, int> result;
  const PersonNumber number = graph.number_of(start);
  if (number == NO_PERSON) {
    // A start without a number is still returned, alone at level 0.
    result.emplace(std::string(start), 0);
    return result;
  }
  for (const auto& [person, level] : walk_levels(graph, number, depth, upward)) {
    result.emplace(std::string(graph.identifier_of(person)), level);
  }
  return result;
}

std::string side_suffix(const FamilyGraph& graph, std::string_view focus,
                        std::string_view ancestor) {
  return Labeller(graph, focus).side_of(ancestor);
}

}  // namespace detail

Neighborhood build_neighborhood(const FamilyGraph& graph, std::string_view focus,
                                int ancestor_depth, int descendant_depth) {
  // A negative depth becomes 0 and an excessive one the maximum: 12 ancestor generations become 8.
  ancestor_depth = std::max(0, std::min(ancestor_depth, MAXIMUM_ANCESTOR_DEPTH));
  descendant_depth = std::max(0, std::min(descendant_depth, MAXIMUM_DESCENDANT_DEPTH));

  Neighborhood result;
  result.focus_identifier = std::string(focus);
  const PersonNumber number = graph.number_of(focus);
  if (number == NO_PERSON) {
    // Unknown to every index: no relative, no partner.
    result.members.insert(result.focus_identifier);
    result.labels.emplace(result.focus_identifier, "");
    return result;
  }

  std::unordered_set<PersonNumber> members;
  for (const auto& [person, level] : walk_levels(graph, number, ancestor_depth, true)) {
    members.insert(person);
  }
  // Siblings whatever the ancestor depth: with a depth of 0 they are shown
  // while the parents are not.
  for (const std::string& sibling : graph.siblings_of(focus)) {
    members.insert(graph.number_of(sibling));
  }
  std::vector<PersonNumber> partners;
  std::vector<PersonNumber> parents;
  // The walk begins with the focus person at level 0, so its partners are selected even when the
  // descendant depth is 0.
  for (const auto& [person, level] : walk_levels(graph, number, descendant_depth, false)) {
    members.insert(person);
    graph.partner_numbers(person, partners);
    members.insert(partners.begin(), partners.end());
    // The focus person is left out here because its own parents depend on the ancestor depth
    // alone.
    if (person != number) {
      // The other parent of each child, so that it hangs under its couple.
      graph.parent_numbers(person, true, parents);
      members.insert(parents.begin(), parents.end());
    }
  }

  Labeller labeller(graph, focus);
  for (PersonNumber member : members) {
    std::string identifier(graph.identifier_of(member));
    std::string label = labeller.label(identifier);
    // Copies the identifier, so this must come before the line that moves it into `labels`.
    result.members.insert(identifier);
    result.labels.emplace(std::move(identifier), std::move(label));
  }
  return result;
}

std::string label_relative_to(const FamilyGraph& graph, std::string_view focus,
                              std::string_view other) {
  // Answers before a Labeller and its workspace are built.
  if (other == focus) return "";
  return Labeller(graph, focus).label(other);
}

}  // namespace corvanthel::domain::neighborhood
