// Person matching at the sizes the anomaly search and the graph editor meet:
// the duplicate search over a tree of 10^5 persons (one surname carried by
// 5,000 of them, 2,000 persons whose names nobody knows), rerun after every
// write (goal: under 2 s), and the pairing of two trees of 2 x 10^4 persons
// that share 30 % of their persons (goal: under 3 s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/models.hpp"

namespace {

namespace matching = corvanthel::domain::matching;
namespace models = corvanthel::domain::models;
using corvanthel::domain::graph::FamilyGraph;
using models::DateQualifier;
using models::Gender;
using models::LifeEvent;
using models::ParentLink;
using models::PartialDate;
using models::Person;
using models::PersonFields;
using models::Union;
using models::UnionFields;

struct Tree {
  std::vector<Person> persons;
  std::vector<ParentLink> links;
  std::vector<Union> unions;

  FamilyGraph graph() const {
    std::vector<std::pair<std::string, Gender>> genders;
    genders.reserve(persons.size());
    for (const Person& person : persons) genders.emplace_back(person.identifier, person.gender);
    return FamilyGraph::build(genders, links, unions);
  }
};

std::string identifier(std::uint32_t number) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", number);
  return text;
}

// Surnames of a consonant, a vowel and a consonant followed by one or two
// syllables: a few thousand block keys, most blocks of a few dozen persons,
// as in real trees. None begins with "mar", so the one big family keeps its
// block to itself.
std::vector<std::string> make_surnames(std::mt19937& random, std::size_t count) {
  static const char consonants[] = "bcdfghjlmnprstvz";
  static const char vowels[] = "aeiouy";
  static const char* const syllables[] = {"ber", "lou", "du", "pon", "ro", "che", "va", "lin",
                                          "gau", "tier", "mo", "rel", "fa", "vre", "bou", "det",
                                          "sau", "nier", "cle", "ment", "ga", "ril", "le", "roy"};
  std::vector<std::string> names;
  while (names.size() < count) {
    std::string name;
    name += static_cast<char>(consonants[random() % (sizeof consonants - 1)] - 'a' + 'A');
    name += vowels[random() % (sizeof vowels - 1)];
    name += consonants[random() % (sizeof consonants - 1)];
    if (name == "Mar") continue;
    const int parts = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < parts; ++i) name += syllables[random() % std::size(syllables)];
    names.push_back(name);
  }
  return names;
}

const std::vector<std::string>& male_names() {
  static const std::vector<std::string> names = {
      "Jean", "Pierre", "Louis", "Jacques", "François", "Joseph", "Antoine", "Nicolas", "Michel",
      "Étienne", "Claude", "André", "Paul", "Henri", "Charles", "Jean Baptiste", "Jean Pierre",
      "Guillaume", "Mathieu", "Simon", "Denis", "Benoît", "Gabriel", "Martin", "Julien"};
  return names;
}

const std::vector<std::string>& female_names() {
  static const std::vector<std::string> names = {
      "Marie", "Jeanne", "Anne", "Marguerite", "Catherine", "Françoise", "Louise", "Madeleine",
      "Élisabeth", "Claudine", "Antoinette", "Marie Anne", "Marie Louise", "Anne Marie", "Rose",
      "Geneviève", "Suzanne", "Thérèse", "Julie", "Agathe"};
  return names;
}

const std::vector<std::string>& places() {
  static const std::vector<std::string> names = {
      "Lyon", "Lyon, Rhône", "Saint-Étienne", "Besançon, Doubs", "Paris", "Grenoble", "Valence",
      "Vienne, Isère", "Annecy", "Chambéry", "Mâcon", "Roanne", "Bourg-en-Bresse", "?"};
  return names;
}

class TreeMaker {
 public:
  explicit TreeMaker(unsigned seed) : random_(seed), surnames_(make_surnames(random_, 3000)) {}

  // Families of a few generations: couples, their children carrying the
  // father's surname. `big_family` persons share one surname; `unknown`
  // persons have "?" for both names and nothing else.
  Tree make(std::size_t count, std::size_t big_family, std::size_t unknown,
            std::uint32_t first_number) {
    Tree tree;
    next_ = first_number;
    wife_of_.clear();
    tree.persons.reserve(count);
    grow(tree, "Martin", big_family);
    const std::size_t others = count - unknown;
    while (tree.persons.size() < others) {
      grow(tree, surnames_[random_() % surnames_.size()],
           std::min<std::size_t>(others - tree.persons.size(), 5 + random_() % 60));
    }
    for (std::size_t i = 0; i < unknown; ++i) {
      PersonFields fields{.first_name = "?", .last_name = "?"};
      fields.identifier = identifier(next_++);
      tree.persons.emplace_back(std::move(fields));
    }
    return tree;
  }

  std::mt19937& random() { return random_; }

 private:
  // One family line of `size` persons under one surname.
  void grow(Tree& tree, const std::string& surname, std::size_t size) {
    const std::size_t start = tree.persons.size();
    std::vector<std::size_t> couples;  // the positions of married men
    int founder_year = 1550 + static_cast<int>(random_() % 300);
    while (tree.persons.size() - start < size) {
      if (couples.empty() || random_() % 8 == 0) {
        const std::size_t man = add(tree, surname, Gender::MALE, founder_year);
        const std::size_t woman =
            add(tree, surnames_[random_() % surnames_.size()], Gender::FEMALE, founder_year + 2);
        marry(tree, man, woman);
        couples.push_back(man);
        founder_year += static_cast<int>(random_() % 20);
        continue;
      }
      // A child of a couple of the line, born 20 to 40 years after its father.
      const std::size_t father = couples[random_() % couples.size()];
      const int father_year = year_of(tree.persons[father]);
      if (father_year > 1960) {
        // The line has reached the present: the next couple starts afresh.
        couples.clear();
        founder_year = 1550 + static_cast<int>(random_() % 300);
        continue;
      }
      const Gender gender = random_() % 2 == 0 ? Gender::MALE : Gender::FEMALE;
      const std::size_t child =
          add(tree, surname, gender, father_year + 20 + static_cast<int>(random_() % 20));
      tree.links.emplace_back(tree.persons[father].identifier, tree.persons[child].identifier);
      if (const auto mother = wife_of_.find(father); mother != wife_of_.end()) {
        tree.links.emplace_back(tree.persons[mother->second].identifier,
                                tree.persons[child].identifier);
      }
      if (gender == Gender::MALE && random_() % 2 == 0) {
        const std::size_t wife = add(tree, surnames_[random_() % surnames_.size()],
                                     Gender::FEMALE, year_of(tree.persons[child]) + 3);
        marry(tree, child, wife);
        couples.push_back(child);
      }
    }
  }

  std::size_t add(Tree& tree, const std::string& surname, Gender gender, int year) {
    const auto& names = gender == Gender::MALE ? male_names() : female_names();
    PersonFields fields{.first_name = names[random_() % names.size()], .last_name = surname};
    fields.identifier = identifier(next_++);
    fields.gender = random_() % 10 == 0 ? Gender::UNKNOWN : gender;
    std::optional<PartialDate> birth;
    const unsigned precision = random_() % 10;
    if (precision < 4) {
      birth = PartialDate(year, 1 + random_() % 12, 1 + random_() % 28);
    } else if (precision < 6) {
      birth = PartialDate(year);
    } else if (precision < 8) {
      birth = PartialDate(year, std::nullopt, std::nullopt, DateQualifier::ABOUT);
    }
    std::optional<std::string> place;
    if (random_() % 2 == 0) place = places()[random_() % places().size()];
    fields.birth = LifeEvent(birth, place);
    if (random_() % 3 == 0) fields.death = LifeEvent(PartialDate(year + 20 + random_() % 60));
    tree.persons.emplace_back(std::move(fields));
    return tree.persons.size() - 1;
  }

  int year_of(const Person& person) {
    const auto& date = person.birth.date();
    return date ? date->year() : 1700;
  }

  void marry(Tree& tree, std::size_t man, std::size_t woman) {
    tree.unions.emplace_back(UnionFields{.first_partner_identifier = tree.persons[man].identifier,
                                         .second_partner_identifier = tree.persons[woman].identifier});
    wife_of_[man] = woman;
  }

  std::mt19937 random_;
  std::vector<std::string> surnames_;
  std::unordered_map<std::size_t, std::size_t> wife_of_;
  std::uint32_t next_ = 0;
};

// The other tree: 30 % of the persons of `local` copied under new identifiers,
// some with the variants other trees write (first first name only, a year
// instead of a day, a place lost), their links kept among the copies, and as
// many new persons again as make up the size.
Tree foreign_tree(const Tree& local, TreeMaker& maker) {
  std::mt19937& random = maker.random();
  std::unordered_map<std::string, std::string> copies;
  Tree tree;
  for (const Person& person : local.persons) {
    if (random() % 10 >= 3) continue;
    PersonFields fields = person.fields();
    fields.identifier = identifier(0x40000000u + static_cast<std::uint32_t>(copies.size()));
    if (random() % 4 == 0) {
      const auto blank = fields.first_name.find(' ');
      if (blank != std::string::npos) fields.first_name.resize(blank);
    }
    if (random() % 4 == 0 && fields.birth.date()) {
      fields.birth = LifeEvent(PartialDate(fields.birth.date()->year()), fields.birth.place());
    }
    if (random() % 5 == 0) fields.birth = LifeEvent(fields.birth.date());
    copies.emplace(person.identifier, *fields.identifier);
    tree.persons.emplace_back(std::move(fields));
  }
  for (const ParentLink& link : local.links) {
    auto parent = copies.find(link.parent_identifier());
    auto child = copies.find(link.child_identifier());
    if (parent != copies.end() && child != copies.end()) {
      tree.links.emplace_back(parent->second, child->second);
    }
  }
  for (const Union& union_record : local.unions) {
    auto first = copies.find(union_record.first_partner_identifier());
    auto second = copies.find(union_record.second_partner_identifier());
    if (first != copies.end() && second != copies.end()) {
      tree.unions.emplace_back(UnionFields{.first_partner_identifier = first->second,
                                           .second_partner_identifier = second->second});
    }
  }
  Tree fresh = maker.make(local.persons.size() - tree.persons.size(), 0, 0, 0x50000000u);
  for (auto& person : fresh.persons) tree.persons.push_back(std::move(person));
  for (auto& link : fresh.links) tree.links.push_back(std::move(link));
  for (auto& union_record : fresh.unions) tree.unions.push_back(std::move(union_record));
  return tree;
}

void BM_FindDuplicates(benchmark::State& state) {
  TreeMaker maker(7);
  const Tree tree = maker.make(static_cast<std::size_t>(state.range(0)),
                               static_cast<std::size_t>(state.range(1)), 2000, 1);
  const FamilyGraph graph = tree.graph();
  std::size_t found = 0;
  for (auto _ : state) {
    auto duplicates = matching::find_duplicates(tree.persons, graph);
    found = duplicates.size();
    benchmark::DoNotOptimize(duplicates);
  }
  state.counters["duplicates"] = static_cast<double>(found);
}
// The goal's tree, then one whose largest surname block is four times larger
// (a crafted or very inbred file): the cost grows with the square of it.
BENCHMARK(BM_FindDuplicates)
    ->Args({100000, 5000})
    ->Args({100000, 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FindMatches(benchmark::State& state) {
  TreeMaker maker(11);
  const Tree local = maker.make(static_cast<std::size_t>(state.range(0)), 1000, 400, 1);
  const Tree foreign = foreign_tree(local, maker);
  const FamilyGraph local_graph = local.graph();
  const FamilyGraph foreign_graph = foreign.graph();
  std::size_t found = 0;
  std::size_t sure = 0;
  for (auto _ : state) {
    auto matches = matching::find_matches(local.persons, local_graph, foreign.persons, foreign_graph);
    found = matches.size();
    sure = 0;
    for (const auto& match : matches) sure += match.sure ? 1 : 0;
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.counters["sure"] = static_cast<double>(sure);
}
BENCHMARK(BM_FindMatches)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
