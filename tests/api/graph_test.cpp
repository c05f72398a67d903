// The whole graph and the tree view over real loopback HTTP, on a real
// profile database in a temporary data directory.
#include "corvanthel/api/graph.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/generated_profile.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/http/gzip.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "tests/api/whole_profile_fixture.hpp"

namespace corvanthel::testing {
namespace {

namespace models = domain::models;
using models::Gender;
using models::LifeEvent;
using models::ParentLinkKind;
using models::Provenance;

// With a key, each array item is an object and that member of it is read; with the empty default
// the item itself is the text. The array's order is kept, so comparing with a fixed vector checks
// order as well as content.
std::vector<std::string> texts(const http::JsonValue& array, std::string_view key = {}) {
  std::vector<std::string> result;
  for (const http::JsonValue& item : array.as_array()) {
    result.push_back(text_of(key.empty() ? item : member(item, key)));
  }
  return result;
}

// Works on the nodes of both routes, since each nests its person under "person". The order of the
// answer is kept; tests of sorted output rely on that.
std::vector<std::string> person_ids(const http::JsonValue& nodes) {
  std::vector<std::string> result;
  for (const http::JsonValue& node : nodes.as_array()) result.push_back(text_of(member(member(node, "person"), "identifier")));
  return result;
}

// Writes a link as "parent>child kind provenance", with identifiers cut to two characters. Fixture
// identifiers open with the hexadecimal code of the name's first letter (P gives 50, C gives 43),
// so names sharing a first letter look the same here.
std::vector<std::string> link_texts(const http::JsonValue& links) {
  std::vector<std::string> result;
  for (const http::JsonValue& link : links.as_array()) {
    result.push_back(text_of(member(link, "parent_identifier")).substr(0, 2) + ">" +
                     text_of(member(link, "child_identifier")).substr(0, 2) + " " + text_of(member(link, "kind")) +
                     " " + text_of(member(link, "provenance")));
  }
  return result;
}

// The pointer leads into the parsed answer and lives only as long as that answer does. An absent
// person gives nullptr, so a caller that dereferences at once must know the person is in the list.
const http::JsonValue* node_of(const http::JsonValue& nodes, const std::string& identifier) {
  for (const http::JsonValue& node : nodes.as_array()) {
    if (text_of(member(member(node, "person"), "identifier")) == identifier) return &node;
  }
  return nullptr;
}

using GraphRoute = WholeProfileRoutes;

TEST_F(GraphRoute, EmptyProfileAnswersEmptyLists) {
  const Answer answer = get("/graph");
  EXPECT_EQ(answer.status, 200);
  // Comparing the raw text fixes the member order and the lack of spaces too, which a comparison
  // of parsed values would let through.
  EXPECT_EQ(answer.text, R"({"persons":[],"parent_links":[],"unions":[]})");
}

TEST_F(GraphRoute, NodeCarriesChronologyThenPersonThenGeneration) {
  add("A", {.first_name = "Jean", .last_name = "Martin", .birth = LifeEvent(year(1900, models::DateQualifier::ABOUT))});
  const Answer answer = get("/graph");
  // Stops here on a failed request, as the lines below would read members that an error body does
  // not have.
  ASSERT_EQ(answer.status, 200);
  const http::JsonValue& node = member(answer.body, "persons").as_array().at(0);
  std::vector<std::string> keys;
  // The object is walked in its written order, so the vector below checks the order of the members
  // and not just their presence.
  for (const auto& [key, value] : node.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"birth_year", "birth_year_estimated", "person", "generation"}));
  // A birth recorded with a qualifier still counts as recorded.
  EXPECT_EQ(text_of(member(node, "birth_year")), "1900");
  EXPECT_EQ(text_of(member(node, "birth_year_estimated")), "false");
  // A person without any link sits on row 0.
  EXPECT_EQ(text_of(member(node, "generation")), "0");
  EXPECT_EQ(text_of(member(member(node, "person"), "display_name")), "Jean Martin");
  EXPECT_EQ(text_of(member(member(node, "person"), "photo_url")), "null");
}

TEST_F(GraphRoute, BirthYearsAreAllNullWithoutAnyDateAndAllSetWithOne) {
  // Neither person has a date, so an estimate has nothing to start from: the years are null, and
  // null years are not flagged as estimated.
  add("A");
  add("B");
  link("A", "B");
  Answer answer = get("/graph");
  for (const http::JsonValue& node : member(answer.body, "persons").as_array()) {
    EXPECT_EQ(text_of(member(node, "birth_year")), "null");
    EXPECT_EQ(text_of(member(node, "birth_year_estimated")), "false");
  }

  // C has no link to A or B, yet its single date is enough for both of them to receive an
  // estimated year.
  add("C", {.birth = LifeEvent(year(1950))});
  answer = get("/graph");
  // Taken only after the new answer is assigned: a reference into the earlier body would not
  // survive the assignment.
  const http::JsonValue& nodes = member(answer.body, "persons");
  for (const http::JsonValue& node : nodes.as_array()) {
    SCOPED_TRACE(text_of(member(member(node, "person"), "identifier")));
    // Only the type is checked, which leaves the estimating rule free to change without breaking
    // this test.
    EXPECT_TRUE(member(node, "birth_year").is_integer());
  }
  // The recorded year keeps a false flag; the two derived ones below must say they are estimates.
  EXPECT_EQ(text_of(member(*node_of(nodes, id("C")), "birth_year_estimated")), "false");
  EXPECT_EQ(text_of(member(*node_of(nodes, id("A")), "birth_year_estimated")), "true");
  EXPECT_EQ(text_of(member(*node_of(nodes, id("B")), "birth_year_estimated")), "true");
}

TEST_F(GraphRoute, EdgesAreFiliationLinksByChildAndEachUnionOnce) {
  for (const char* name : {"P", "Q", "C", "D", "X", "Y"}) add(name);
  link("P", "D");
  link("Q", "D", ParentLinkKind::ADOPTIVE, Provenance::AI);
  link("P", "C");
  // Foster and guardian links are the care links: five links are written in this test and three
  // are expected back.
  link("X", "C", ParentLinkKind::FOSTER);
  link("Y", "C", ParentLinkKind::GUARDIAN);
  // U1 and U2 join the same two people with the partners swapped. They are separate unions, so
  // both must come back, each once, although each could be reached from either partner.
  unite("Q", "P", "U1");
  unite("P", "Q", "U2");
  unite("C", "X", "U3");

  const Answer answer = get("/graph");
  ASSERT_EQ(answer.status, 200);
  // "C" < "D": links by child identifier; care links never appear.
  EXPECT_EQ(link_texts(member(answer.body, "parent_links")),
            (std::vector<std::string>{"50>43 biological user", "50>44 biological user", "51>44 adoptive ai"}));
  // U3 at C's turn, then the two unions of P and Q at P's turn ("P" < "Q").
  EXPECT_EQ(texts(member(answer.body, "unions"), "identifier"), (std::vector<std::string>{id("U3"), id("U1"), id("U2")}));
}

TEST_F(GraphRoute, PersonsComeInNameOrderWithUnknownLastNamesLast) {
  // A plain byte comparison would fail here: "?" sorts before letters and "D" before "d", giving
  // A, C, D, B. The expected order is C (Bernard), then B and D, whose last names match once case
  // is ignored and whose unknown first name goes last, then A.
  add("A", {.first_name = "Zoé", .last_name = "?"});
  add("B", {.first_name = "Luc", .last_name = "durand"});
  add("C", {.first_name = "Anne", .last_name = "Bernard"});
  add("D", {.first_name = "?", .last_name = "Durand"});
  const Answer answer = get("/graph");
  EXPECT_EQ(person_ids(member(answer.body, "persons")), (std::vector<std::string>{id("C"), id("B"), id("D"), id("A")}));
}

TEST_F(GraphRoute, SecondRequestGivesTheSameAnswerAndAWriteAFreshOne) {
  add("A", {.first_name = "Jean"});
  const Answer first = get("/graph");
  const Answer second = get("/graph");
  EXPECT_EQ(first.text, second.text);

  // The change is made on the repository directly and not through a route, so the third answer
  // must follow the stored data and not just requests the server has seen.
  models::Person person = repository().get_person(id("A"));
  person.first_name = "Jeanne";
  repository().update_person(person);
  const Answer third = get("/graph");
  EXPECT_EQ(text_of(member(member(member(third.body, "persons").as_array().at(0), "person"), "first_name")), "Jeanne");
}

TEST_F(GraphRoute, AcceptingGzipGetsTheSameBytesCompressed) {
  // Thirty persons bring the text over the thousand bytes asserted below, so that compression has
  // something real to work on.
  for (int i = 0; i < 30; ++i) add(numbered("p", i));
  const httplib::Result plain = loopback().get(path("/graph"));
  // A result is false when the request itself failed, and dereferencing it would then be invalid;
  // hence an assertion and not an expectation.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  ASSERT_GT(plain->body.size(), 1000u);
  // The first round asks for gzip after a plain answer, the second after a gzip one; both must
  // give the same headers and content.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const httplib::Result packed = loopback().get(path("/graph"), {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
    // Vary tells caches that the body depends on the request's Accept-Encoding, so a gzip copy is
    // not handed to a client that did not ask for one.
    EXPECT_EQ(packed->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(packed->get_header_value("Content-Type"), "application/json");
    // If decompression fails, the placeholder takes the place of the text and the comparison fails
    // with a readable message.
    EXPECT_EQ(http::gzip_decompress(packed->body).value_or("<not gzip>"), plain->body);
  }
  // Once compressed, only the gzip form is kept; a client without gzip
  // still gets the very text.
  const httplib::Result again = loopback().get(path("/graph"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_header("Content-Encoding"));
  EXPECT_EQ(again->body, plain->body);
}

// Large enough for the lists and the edges to be written in several parts.
TEST_F(GraphRoute, KeptTextIsTheRecordOfTheWholeGraph) {
  bench::SyntheticTree tree = bench::generate_tree({.person_count = 20000, .seed = 7});
  // The tree is moved from here and must not be used afterwards.
  auto records = corvanthel::bench::records_of(std::move(tree));
  repository().import_records(records);
  // Two ways to the same text are compared: the one written directly from the repository, and the
  // one that first builds the whole response record and then serializes it. The route must then
  // send that same text.
  const std::string text = api::graph::detail::graph_response_json(repository(), base_url());
  EXPECT_EQ(text, http::write_json(api::graph::detail::build_graph_response(repository(), base_url())));
  EXPECT_EQ(get("/graph").text, text);
}

// A new child whose link moves the rows of a whole group (a parent added
// above the top of a large family, then deleted again): every node whose row
// or birth year moved is written again, though the write names two persons.
TEST_F(GraphRoute, LinkThatMovesTheRowsOfAWholeGroupGivesTheAnswerOfAFreshRepository) {
  bench::SyntheticTree tree = bench::generate_tree({.person_count = 16000, .seed = 11});
  auto records = corvanthel::bench::records_of(std::move(tree));
  repository().import_records(records);

  // The request is built by hand and given straight to read_graph, so that the same call can be
  // made on the served repository and on a freshly opened one, which has no server in front of it.
  http::Request request;
  request.method = "GET";
  request.path = path("/graph");
  request.headers = {{"Accept-Encoding", "gzip"}};
  auto packed = [&](storage::repository::FamilyRepository& store) {
    return api::graph::read_graph(store, base_url(), request).body();
  };
  // The kept answer is taken before the second manager opens the same data directory, so the
  // opening cannot influence it. The bodies are compared inside EXPECT_TRUE because EXPECT_EQ
  // would print two large binary strings on failure.
  auto expect_fresh_answer = [&] {
    const std::string kept = packed(repository());
    storage::profiles::ProfileManager fresh_profiles(data_directory());
    EXPECT_TRUE(kept == packed(*fresh_profiles.repository(profile())));
    fresh_profiles.close();
  };
  // This first reading makes the answer that later ones bring up to date. Without it, the reading
  // after the write would start from nothing and the update would go untested.
  packed(repository());

  // The person of row 0 with the most children.
  const auto rows = api::graph::whole_graph_generations(repository());
  const auto graph = repository().shared_graph();
  std::string top;
  // Starting from zero with a strict comparison means a person without children is never chosen,
  // and the first one met wins a tie. If nobody fits, top stays empty and the assertion after the
  // loop stops the test.
  std::size_t most = 0;
  for (const models::Person& person : *repository().shared_persons()) {
    const std::size_t children = graph->children_of(person.identifier).size();
    // Row 0 alone is not enough: the person must also have no parents, so that the added parent
    // becomes the new top of the group.
    if (*rows->get(person.identifier) == 0 && graph->parents_of(person.identifier).empty() && children > most) {
      top = person.identifier;
      most = children;
    }
  }
  ASSERT_FALSE(top.empty());
  const models::Person parent =
      repository().add_person(models::Person(models::PersonFields{.first_name = "Aïeul", .last_name = "Roux"}));
  repository().add_parent_link(models::ParentLink(parent.identifier, top));
  const auto moved_rows = api::graph::whole_graph_generations(repository());
  std::size_t moved = 0;
  // The rows read before the write are still held, so each person's old and new row can be
  // compared. The added parent has no old row; the null check leaves it out of the count.
  for (const models::Person& person : *repository().shared_persons()) {
    const int* before = rows->get(person.identifier);
    moved += before != nullptr && *before != *moved_rows->get(person.identifier) ? 1 : 0;
  }
  // Shows that the write really did move many rows; otherwise the comparison below could succeed
  // without touching the case this test is for.
  EXPECT_GT(moved, 10u);
  expect_fresh_answer();

  // Deleting the parent tests the reverse change, again starting from an answer that was already
  // made.
  repository().delete_person(parent.identifier);
  expect_fresh_answer();
}

// The whole graph brought up to date after each write (its birth years
// kept, its runs of persons written again only where a named person lies)
// is, byte for byte and gzip included, the answer of a repository freshly
// opened on the same database; the tree is large enough for many runs.
TEST_F(GraphRoute, AnswersAfterRandomWritesAreThoseOfAFreshRepository) {
  bench::SyntheticTree tree = bench::generate_tree({.person_count = 16000, .seed = 3});
  auto records = corvanthel::bench::records_of(std::move(tree));
  repository().import_records(records);

  http::Request request;
  request.method = "GET";
  request.path = path("/graph");
  request.headers = {{"Accept-Encoding", "gzip"}};
  auto packed = [&](storage::repository::FamilyRepository& store) {
    http::Response response = api::graph::read_graph(store, base_url(), request);
    // A missing header comes back as a null pointer and is turned into an empty string, so it
    // fails the comparison instead of being dereferenced.
    EXPECT_EQ(response.header("content-encoding") != nullptr ? *response.header("content-encoding") : "", "gzip");
    return response.body();
  };
  // "?" stands for an unknown name, so some renames also send a person to the end of their place
  // in the name order.
  static const std::vector<std::string> names{"Jean", "Marie", "?", "Émile", "Zoé", "Anne"};
  // The seed is fixed and the standard defines this generator's sequence, so each run makes the
  // same draws and a failing step can be reached again.
  std::mt19937_64 random(5);
  packed(repository());
  // Stops after the first failing step, since later steps build on the same state and would mostly
  // repeat the failure.
  for (int step = 0; step < 40 && !HasFailure(); ++step) {
    // The pointer keeps this list alive for the whole step. The reference to the drawn person
    // leads into it and is still read for the trace message, even when that person has just been
    // deleted.
    const auto persons = repository().shared_persons();
    const models::Person& some = (*persons)[random() % persons->size()];
    std::string name;
    // A working copy: changing it writes nothing until the update after the switch.
    auto fields = some.fields();
    // Thirteen draws: 1 and 8 share a case, which doubles the odds of a profession change, and 7
    // has no case of its own and falls to the default, an addition.
    switch (random() % 13) {
      case 0:
        fields.first_name = names[random() % names.size()];
        name = "rename";
        break;
      case 1:
      case 8:
        fields.professions = {names[random() % names.size()]};
        name = "profession";
        break;
      case 2:
        fields.last_name = names[random() % names.size()];
        fields.professions = {"Tisserand"};
        name = "last name and profession";
        break;
      case 3:
        // One time in three the birth is cleared, so that a recorded year has to become an
        // estimate again; otherwise it is set between 1800 and 1999.
        fields.birth = random() % 3 == 0 ? LifeEvent() : LifeEvent(year(1800 + static_cast<int>(random() % 200)));
        name = "birth";
        break;
      case 4:
        fields.death = random() % 3 == 0 ? LifeEvent() : LifeEvent(year(1850 + static_cast<int>(random() % 170)));
        name = "death";
        break;
      case 5: {
        // The child is drawn at random too and may be the same person or one who cannot take this
        // parent. The repository then throws a DomainError, and the step goes on to check that a
        // refused write left the answer right.
        const std::string child = (*persons)[random() % persons->size()].identifier;
        try {
          repository().add_parent_link(models::ParentLink(some.identifier, child, ParentLinkKind::ADOPTIVE));
          name = "link";
        } catch (const models::DomainError&) {
          name = "refused link";
        }
        break;
      }
      case 6:
        repository().delete_person(some.identifier);
        name = "deletion";
        break;
      case 9: {
        // A new child: the person, then its link.
        const models::Person child =
            repository().add_person(models::Person(models::PersonFields{.first_name = "Léa", .last_name = "Roux"}));
        // Person and link are two writes with no reading between them, so the next answer has to
        // take in both at once.
        repository().add_parent_link(models::ParentLink(some.identifier, child.identifier));
        name = "child " + child.identifier;
        break;
      }
      case 10: {
        const auto graph = repository().shared_graph();
        const auto links = graph->parent_links().list(some.identifier).to_vector();
        if (links.empty()) {
          name = "no link";
          break;
        }
        // Both ends are taken from the link itself, so it makes no difference whether the drawn
        // person is its parent or its child.
        repository().remove_parent_link(links.front().parent_identifier(), links.front().child_identifier());
        name = "link removed";
        break;
      }
      case 11: {
        const std::string other = (*persons)[random() % persons->size()].identifier;
        // Nothing is written when the same person is drawn twice; the comparison below then covers
        // a reading without any change.
        if (other == some.identifier) {
          name = "no union";
          break;
        }
        try {
          repository().add_union(models::Union(models::UnionFields{
              .first_partner_identifier = some.identifier,
              .second_partner_identifier = other,
              .start = random() % 2 == 0 ? LifeEvent() : LifeEvent(year(1800 + static_cast<int>(random() % 200)))}));
          name = "union";
        } catch (const models::DomainError&) {
          name = "refused union";
        }
        break;
      }
      case 12: {
        const auto unions = repository().shared_graph()->unions_of(some.identifier);
        if (unions.empty()) {
          name = "no union";
          break;
        }
        auto union_fields = unions.front().fields();
        // Even odds between removing the person's first union and giving it another start year, so
        // both kinds of union write are exercised.
        if (random() % 2 == 0) {
          repository().remove_union(*union_fields.identifier);
          name = "union removed";
        } else {
          union_fields.start = LifeEvent(year(1800 + static_cast<int>(random() % 200)));
          repository().update_union(models::Union(union_fields));
          name = "union changed";
        }
        break;
      }
      default:
        name = "addition " + repository().add_person(models::Person(models::PersonFields{.first_name = "Aimé", .last_name = "Roux"})).identifier;
        break;
    }
    // The step's name also decides whether the edited fields are stored. A new case that edits
    // them must have its name added here, or its change is silently dropped and the step tests
    // nothing.
    if (name == "rename" || name == "profession" || name == "birth" || name == "death" || name == "last name and profession") {
      repository().update_person(models::Person(fields));
    }
    SCOPED_TRACE(std::to_string(step) + ": " + name + " " + some.identifier);
    // Read before the second repository is opened, so that these bytes come from updating the
    // earlier answer after the write.
    const std::string kept = packed(repository());
    storage::profiles::ProfileManager fresh_profiles(data_directory());
    // The repository belongs to the manager above and must not be used after that manager is
    // closed.
    storage::repository::FamilyRepository& fresh = *fresh_profiles.repository(profile());
    // Years are compared on their own first, which tells a wrong year apart from a wrong piece of
    // text when the bytes below differ.
    EXPECT_TRUE(*api::graph::whole_graph_years(repository()) == *api::graph::whole_graph_years(fresh));
    const std::string made = packed(fresh);
    EXPECT_TRUE(kept == made);
    // Equal gzip bytes only show that both sides agree; unpacking them ties the result to the
    // plain text of the fresh repository.
    EXPECT_TRUE(http::gzip_decompress(kept).value_or("") == api::graph::detail::graph_response_json(fresh, base_url()));
    fresh_profiles.close();
    // Whatever the other repository's opening wrote, the next write finds
    // this state's values at hand.
    packed(repository());
  }
}

TEST_F(GraphRoute, UnknownProfileIsNotFoundAndMalformedOneRefused) {
  // This identifier has the right form but no profile behind it, so it is answered as not found.
  // "ABC" below breaks the pattern and is refused before any lookup.
  EXPECT_EQ(answer_of(loopback().get("/api/profiles/ffffffffffffffffffffffffffffffff/graph")).text,
            R"({"detail":"Élément introuvable."})");
  const Answer malformed = answer_of(loopback().get("/api/profiles/ABC/graph"));
  EXPECT_EQ(malformed.status, 422);
  // The first 36 characters are exactly the issue kind and the place; what follows them on the
  // line is left unchecked.
  EXPECT_EQ(issue_lines(malformed.text).at(0).substr(0, 36), "string_pattern_mismatch path.profile");
}

// ---------------------------------------------------------------------------
// Tree view

// GF and GM, parents of F; F and M, parents of A (the focus) and B; A and P,
// parents of K; K and R, parents of L; S is B's child; X fosters A.
class TreeRoute : public WholeProfileRoutes {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the calls below write into the profile it
    // prepares.
    WholeProfileRoutes::SetUp();
    add("GF", {.gender = Gender::MALE});
    add("GM", {.gender = Gender::FEMALE});
    // The only date in this family: each other year shown for it is an estimate resting on 1900.
    add("F", {.gender = Gender::MALE, .birth = LifeEvent(year(1900))});
    add("M", {.gender = Gender::FEMALE});
    add("A", {.gender = Gender::FEMALE});
    add("B", {.gender = Gender::MALE});
    add("P", {.gender = Gender::MALE});
    add("K", {.gender = Gender::FEMALE});
    add("R", {.gender = Gender::MALE});
    add("L", {.gender = Gender::MALE});
    add("S", {.gender = Gender::MALE});
    add("X", {.gender = Gender::MALE});
    link("GF", "F");
    link("GM", "F");
    link("F", "A");
    link("M", "A");
    link("F", "B");
    link("M", "B");
    link("A", "K");
    link("P", "K");
    link("K", "L");
    link("R", "L");
    link("B", "S");
    link("X", "A", ParentLinkKind::FOSTER);
    unite("F", "M", "U1");
    unite("A", "P", "U2");
    unite("K", "R", "U3");
  }

  // The tree route lists persons by identifier, so the expected ones are sorted the same way and
  // tests may name people in family order.
  std::vector<std::string> ids_of(std::initializer_list<std::string_view> names) {
    std::vector<std::string> result = ids(names);
    std::sort(result.begin(), result.end());
    return result;
  }
};

TEST_F(TreeRoute, DefaultsToTwoGenerationsUpAndOneDown) {
  const Answer answer = get("/graph/tree/" + id("A"));
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(text_of(member(answer.body, "focus_identifier")), id("A"));
  EXPECT_EQ(text_of(member(answer.body, "ancestor_depth")), "2");
  EXPECT_EQ(text_of(member(answer.body, "descendant_depth")), "1");
  // Ordered by identifier; the child's partner, but no grandchild, no
  // foster parent, no nephew.
  EXPECT_EQ(person_ids(member(answer.body, "persons")), ids_of({"GF", "GM", "F", "M", "A", "B", "P", "K", "R"}));
  // A sibling appears twice in the answer: as a node among the persons, and here, where it is
  // marked as a sibling of the focus.
  EXPECT_EQ(texts(member(answer.body, "sibling_identifiers")), (std::vector<std::string>{id("B")}));
  const http::JsonValue& nodes = member(answer.body, "persons");
  // The label is the relation to the focus, in French; the focus itself has an empty one.
  EXPECT_EQ(text_of(member(*node_of(nodes, id("A")), "label")), "");
  EXPECT_EQ(text_of(member(*node_of(nodes, id("F")), "label")), "père");
  EXPECT_EQ(text_of(member(*node_of(nodes, id("GF")), "label")), "grand-père paternel");
  // Unions follow the identifier order of their first listed partner: A brings U2, F brings U1 and
  // K brings U3.
  EXPECT_EQ(texts(member(answer.body, "unions"), "identifier"),
            (std::vector<std::string>{id("U2"), id("U1"), id("U3")}));
  std::vector<std::string> node_keys;
  for (const auto& [key, value] : nodes.as_array().at(0).as_object()) node_keys.push_back(key);
  // Same node shape as in the whole graph, except that a label takes the place of the generation.
  EXPECT_EQ(node_keys, (std::vector<std::string>{"birth_year", "birth_year_estimated", "person", "label"}));
}

TEST_F(TreeRoute, DepthsZeroShowFocusSiblingsAndPartnersOnly) {
  const Answer answer = get("/graph/tree/" + id("A") + "?ancestors=0&descendants=0");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(person_ids(member(answer.body, "persons")), ids_of({"A", "B", "P"}));
  // B shares parents with A and P is A's partner, but none of the three is a parent of another,
  // and F and M are outside the view, so no link has both ends in it.
  EXPECT_EQ(member(answer.body, "parent_links").as_array().size(), 0u);
  EXPECT_EQ(texts(member(answer.body, "sibling_identifiers")), (std::vector<std::string>{id("B")}));
}

TEST_F(TreeRoute, DeeperViewsBringOtherParentsOfDescendants) {
  // These are the largest depths accepted; 9 and 7 are refused in the next test.
  const Answer answer = get("/graph/tree/" + id("A") + "?ancestors=8&descendants=6");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(person_ids(member(answer.body, "persons")), ids_of({"GF", "GM", "F", "M", "A", "B", "P", "K", "R", "L"}));
  // Twelve links are stored. B to S is missing because a nephew stays out at any depth, and X to A
  // because it is a foster link, which leaves ten.
  EXPECT_EQ(link_texts(member(answer.body, "parent_links")).size(), 10u);
}

TEST_F(TreeRoute, DepthsOutsideTheirBoundsAreRefused) {
  struct Case {
    std::string query;
    std::string issue;
  };
  // The first three values lie one step outside the bounds, so a limit that shifts by one is
  // caught; the last is not a number at all and must fail at parsing.
  const std::vector<Case> cases = {
      {"?ancestors=9", "less_than_equal query.ancestors"},
      {"?descendants=7", "less_than_equal query.descendants"},
      {"?ancestors=-1", "greater_than_equal query.ancestors"},
      {"?descendants=deux", "int_parsing query.descendants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = get("/graph/tree/" + id("A") + c.query);
    EXPECT_EQ(answer.status, 422);
    const std::vector<std::string> lines = issue_lines(answer.text);
    // Exactly one issue is expected, so the depth that was not given adds none. The assertion also
    // protects the access to the first line.
    ASSERT_EQ(lines.size(), 1u) << answer.text;
    EXPECT_EQ(lines[0].substr(0, c.issue.size()), c.issue);
  }
}

TEST_F(TreeRoute, UnknownFocusIsNotFound) {
  // The identifier is well formed but belongs to nobody, which calls for 404 and not the 422 of a
  // malformed value.
  const Answer answer = get("/graph/tree/" + id("nobody"));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.text, R"({"detail":"Élément introuvable."})");
}

TEST_F(TreeRoute, BirthYearsAreThoseOfTheWholeGraph) {
  const Answer graph = get("/graph");
  // With both depths at zero, only K and her partner R are shown.
  const Answer tree = get("/graph/tree/" + id("K") + "?ancestors=0&descendants=0");
  ASSERT_EQ(tree.status, 200);
  // K's estimate rests on F, who is outside the view.
  for (const http::JsonValue& node : member(tree.body, "persons").as_array()) {
    const std::string identifier = text_of(member(member(node, "person"), "identifier"));
    SCOPED_TRACE(identifier);
    const http::JsonValue* whole = node_of(member(graph.body, "persons"), identifier);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(text_of(member(node, "birth_year")), text_of(member(*whole, "birth_year")));
    EXPECT_EQ(text_of(member(node, "birth_year_estimated")), text_of(member(*whole, "birth_year_estimated")));
    // Without this check, two null years would compare equal above and the test would pass with no
    // estimate made.
    EXPECT_TRUE(member(node, "birth_year").is_integer());
  }
}

}  // namespace
}  // namespace corvanthel::testing

namespace corvanthel::testing {
namespace {

// New persons without links or as leaf children keep the other rows; the
// rows and years after each such write (an anchor overtaken or tied, two
// children before one reading, care and adoptive links) are those of a
// freshly opened repository.
TEST_F(GraphRoute, RowsAndYearsAfterNewChildrenAreThoseOfAFreshRepository) {
  // The first group: two united parents, children C and D, and E below C. The single date on A
  // gives the estimates of the others a starting point.
  add("A", {.birth = LifeEvent(year(1900))});
  add("B");
  add("C");
  add("D");
  add("E");
  unite("A", "B", "AB");
  link("A", "C");
  link("B", "C");
  link("A", "D");
  link("B", "D");
  link("C", "E");
  // A group whose routes disagree (a parent united with its child, who does
  // not settle within the rounds of alignment): its rows depend on where the
  // spreading starts, the most connected member, P before Q on a tie.
  add("P");
  add("Q");
  add("R");
  add("S");
  link("S", "R", ParentLinkKind::ADOPTIVE);
  link("Q", "R");
  link("P", "R");
  link("P", "Q");
  unite("P", "Q", "PQ");
  // An estimate moved after its dated parent (Gr born 1880; Ha dead in 1900,
  // estimated 1874, moved to 1895): a child of Ha's makes the two bounds of
  // Ha's adjustment not fit, and Ha keeps 1874.
  add("Gr", {.birth = LifeEvent(year(1880))});
  add("Ha", {.death = LifeEvent(year(1900))});
  link("Gr", "Ha");
  add("Gs");
  link("Gr", "Gs");
  // One write scenario. Kind, birth and death apply to each child of the step, and their defaults
  // let a row of the table give only what matters to it.
  struct Step {
    std::string name;
    std::vector<std::pair<std::string, std::string>> children;  // (parent or "", child)
    ParentLinkKind kind = ParentLinkKind::BIOLOGICAL;
    LifeEvent birth{};
    LifeEvent death{};
  };
  // The steps run in order on one growing family, and later ones need people added earlier: J is a
  // child of I, O of N. The first gives D a third parent-child link, as many as C has. Moving or
  // removing a step changes what those after it test.
  const std::vector<Step> steps{
      {"child tying the most connected", {{"D", "F"}}},
      {"child of a leaf", {{"E", "G"}}},
      {"child overtaking", {{"A", "H"}}},
      {"person without links", {{"", "I"}}},
      {"child of a lone person", {{"I", "J"}}},
      {"two children, one reading", {{"B", "K"}, {"B", "L"}}},
      {"foster child", {{"C", "M"}}, ParentLinkKind::FOSTER},
      {"adoptive child", {{"B", "N"}}, ParentLinkKind::ADOPTIVE},
      {"child of a new child", {{"N", "O"}}},
      {"leaf where routes disagree", {{"R", "T"}}},
      {"new most connected where routes disagree", {{"Q", "U"}}},
      {"tie where routes disagree", {{"P", "V"}}},
      {"child of a dated parent, born", {{"A", "W"}}, ParentLinkKind::BIOLOGICAL, LifeEvent(year(1931))},
      {"child of a dated parent, dead young", {{"A", "X"}}, ParentLinkKind::BIOLOGICAL, LifeEvent(),
       LifeEvent(year(1930))},
      {"person without links, dead", {{"", "Y"}}, ParentLinkKind::BIOLOGICAL, LifeEvent(), LifeEvent(year(1990))},
      {"child of an estimate moved after its parent", {{"Ha", "Hb"}}},
      {"child of an estimate", {{"E", "Ea"}}},
  };
  // Read once before the loop, so that the first step already updates existing values instead of
  // working them out from nothing.
  api::graph::whole_graph_years(repository());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // All children of a step are written before anything is read, so the step with K and L has to
    // take in two new children together.
    for (const auto& [parent, child] : step.children) {
      add(child, {.birth = step.birth, .death = step.death});
      // An empty parent means the person is added alone, without a link.
      if (!parent.empty()) link(parent, child, step.kind);
    }
    storage::profiles::ProfileManager fresh_profiles(data_directory());
    storage::repository::FamilyRepository& fresh = *fresh_profiles.repository(profile());
    const auto rows = api::graph::whole_graph_generations(repository());
    EXPECT_TRUE(*rows == *api::graph::whole_graph_generations(fresh));
    // Two equal results could both lack someone; matching the stored number of persons shows that
    // everyone has a row.
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(fresh.count_persons()));
    EXPECT_TRUE(*api::graph::whole_graph_years(repository()) == *api::graph::whole_graph_years(fresh));
    // Closed at the end of each step, so the next write is made with no second manager open on the
    // same directory.
    fresh_profiles.close();
  }
}

}  // namespace
}  // namespace corvanthel::testing
