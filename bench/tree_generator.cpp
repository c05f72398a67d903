/*
 * Generates family trees in memory for the benchmarks, from a seed. A Builder lays down a pedigree
 * of intermarrying cousins, three undated chains and then family lines until the requested size is
 * reached, and last rewrites a few persons with contradictory dates. While building, persons are
 * known by their index in one growing list; links, unions and events store identifiers. All phases
 * draw from a single random stream, so an added, removed or moved draw changes everything after
 * it. Two smaller generators make special shapes, and the tree's own methods derive maps, lists
 * and a graph from its records.
 */
#include "bench/tree_generator.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace corvanthel::bench {

namespace {

using domain::models::DateQualifier;
using domain::models::EventKind;
using domain::models::Gender;
using domain::models::LifeEvent;
using domain::models::ParentLink;
using domain::models::ParentLinkKind;
using domain::models::PartialDate;
using domain::models::Person;
using domain::models::PersonEvent;
using domain::models::Union;
using domain::models::UnionEndReason;
using domain::models::UnionKind;
using domain::models::VitalStatus;

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed ^ 0x5DEECE66Dull) {}
  std::uint64_t next() {
    // The state advances by an odd constant, so it passes through all 2^64 values before
    // repeating, and no seed is a bad one, zero included. The lines below only mix the bits of the
    // result.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to bound - 1. The bound must be positive: zero would divide by zero, and a negative
  // one would turn into a huge unsigned number.
  int below(int bound) { return static_cast<int>(next() % static_cast<std::uint64_t>(bound)); }
  // Both ends are included: between(-3, 3) is -3 plus a draw below 7.
  int between(int low, int high) { return low + below(high - low + 1); }
  // True with a probability of `per_mille` / 1000.
  bool chance(int per_mille) { return below(1000) < per_mille; }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[static_cast<std::size_t>(below(static_cast<int>(N)))];
  }
  // Two draws give 128 bits, written as 32 hexadecimal digits with the highest four bits first. No
  // check for duplicates is made; the width makes one practically impossible.
  std::string identifier() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    std::uint64_t high = next();
    std::uint64_t low = next();
    for (int i = 0; i < 16; ++i) {
      text[i] = digits[(high >> (60 - 4 * i)) & 15];
      text[16 + i] = digits[(low >> (60 - 4 * i)) & 15];
    }
    return text;
  }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 40> MALE_NAMES = {
    "Jean",     "Pierre",  "Louis",   "François", "Joseph",   "Jacques", "Michel",  "René",
    "André",    "Yves",    "Paul",    "Marcel",   "Henri",    "Georges", "Julien",  "Mathurin",
    "Guillaume", "Nicolas", "Antoine", "Étienne",  "Alain",    "Hervé",   "Claude",  "Bernard",
    "Émile",    "Auguste", "Gabriel", "Hippolyte", "Noël",    "Léon",    "Gaston",  "Armand",
    "Jean-Marie", "Yann",  "Corentin", "Loïc",    "Tanguy",   "Goulven", "Ronan",   "Erwan"};
constexpr std::array<std::string_view, 40> FEMALE_NAMES = {
    "Marie",    "Anne",    "Jeanne",   "Françoise", "Catherine", "Louise", "Marguerite", "Madeleine",
    "Julienne", "Perrine", "Yvonne",   "Germaine",  "Thérèse",   "Hélène", "Suzanne",    "Renée",
    "Marie-Anne", "Joséphine", "Élise", "Rose",     "Angèle",    "Céline", "Sophie",     "Isabelle",
    "Geneviève", "Odile",  "Agathe",   "Reine",     "Véronique", "Claire", "Mathilde",   "Léonie",
    "Anne-Marie", "Maïwenn", "Gwenaëlle", "Soizic", "Nolwenn",   "Annick", "Brigitte",   "Éloïse"};
// Some entries differ only by case ("Durand" and "DURAND") or hold letters such as "ß" and "œ", so
// that name comparison meets them.
constexpr std::array<std::string_view, 48> SURNAMES = {
    "Le Goff",  "Le Gall", "Durand",  "Dubois",   "Moreau",   "Lefèvre", "Leroy",    "Roux",
    "Fournier", "Girard",  "Bonnet",  "Dupont",   "Lambert",  "Fontaine", "Rousseau", "Vincent",
    "Müller",   "Guérin",  "Boyer",   "Garnier",  "Chevalier", "François", "Legrand", "Gauthier",
    "Perrin",   "Robin",   "Clément", "Morin",    "Nicolas",  "Henry",   "Roussel",  "Mathieu",
    "Le Bihan", "Tanguy",  "Kerbrat", "Le Roux",  "Quéméner", "Le Floch", "Jaouen",  "Cadiou",
    "Lœuvre",   "Strauß",  "De La Tour", "DURAND", "Bourgeois", "Lemoine", "Caron",   "Picard"};
// Must stay out of SURNAMES: family_line tells a block line from the others by this name alone.
constexpr std::string_view BLOCK_SURNAME = "Martin";

// A commune with its department number and postal code.
struct Commune {
  std::string_view name;
  // Text rather than a number, since "2A" is not numeric and "01" would lose its zero.
  std::string_view department;
  std::string_view postal;
};
constexpr std::array<Commune, 32> COMMUNES = {{
    {"Nantes", "44", "44000"},           {"Saint-Herblain", "44", "44800"},
    {"Rezé", "44", "44400"},             {"Vertou", "44", "44120"},
    {"Saint-Nazaire", "44", "44600"},    {"Sainte-Luce-sur-Loire", "44", "44980"},
    {"Rennes", "35", "35000"},           {"Saint-Malo", "35", "35400"},
    {"Fougères", "35", "35300"},         {"Quimper", "29", "29000"},
    {"Brest", "29", "29200"},            {"Morlaix", "29", "29600"},
    {"Saint-Brieuc", "22", "22000"},     {"Lannion", "22", "22300"},
    {"Vannes", "56", "56000"},           {"Lorient", "56", "56100"},
    {"Angers", "49", "49000"},           {"Cholet", "49", "49300"},
    {"Le Mans", "72", "72000"},          {"Laval", "53", "53000"},
    {"Paris", "75", "75001"},            {"Lyon", "69", "69001"},
    {"Saint-Étienne", "42", "42000"},    {"Marseille", "13", "13001"},
    {"Bordeaux", "33", "33000"},         {"La Rochelle", "17", "17000"},
    {"Mont-Saint-Michel", "50", "50170"}, {"Sainte-Marie", "2A", "20000"},
    {"Bourg-en-Bresse", "01", "01000"},  {"Châteaubriant", "44", "44110"},
    {"Saint-Jean-de-Luz", "64", "64500"}, {"Pontivy", "56", "56300"},
}};

// Shortens the first match wherever it stands, so "Mont-Saint-Michel" becomes "Mont-St-Michel". A
// name without either form comes back unchanged.
std::string abbreviate_saint(std::string_view name) {
  std::string text(name);
  for (auto [full, short_form] : {std::pair<std::string_view, std::string_view>{"Sainte-", "Ste-"},
                                  std::pair<std::string_view, std::string_view>{"Saint-", "St-"}}) {
    std::size_t at = text.find(full);
    if (at != std::string::npos) {
      text.replace(at, full.size(), short_form);
      break;
    }
  }
  return text;
}

// Accented letters keep their case: "Rezé" becomes "REZé". The bytes of a multi-byte UTF-8 letter
// lie outside a to z, so they are never altered.
std::string upper_ascii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// Serves for one build only, since build() moves the tree out. Indexes into the persons stay valid
// throughout, because persons are appended or replaced in place, never removed or reordered.
class Builder {
 public:
  // A request for fewer than 200 persons still gives 200. At that size the fixed parts take 190 (a
  // pedigree of 8 * 20 and three chains of 10), so a lower target could be overrun and left()
  // would wrap around.
  Builder(const TreeOptions& options) : random_(options.seed), target_(std::max<std::size_t>(options.person_count, 200)) {
    tree_.persons.reserve(target_);
    tree_.parent_links.reserve(target_ * 2);
    tree_.unions.reserve(target_ / 2);
    tree_.block_surname = std::string(BLOCK_SURNAME);
  }

  SyntheticTree build() {
    // Dividing and multiplying by 2 makes the width even, as the pedigree is made of couples: a
    // target of 1,500 gives 15, then 14. Both limits are even too, and the upper one is reached at
    // 4,000 persons.
    std::size_t width = std::clamp<std::size_t>(target_ / 100 / 2 * 2, 8, 40);
    collapsed_pedigree(width, 20);
    // One fiftieth of the target, within the limits: a million persons would give 20,000, cut to
    // 2,000.
    std::size_t chain_length = std::clamp<std::size_t>(target_ / 50, 10, 2000);
    // Only the first chain is recorded in the tree as a landmark; the other two are just more
    // undated persons.
    for (int i = 0; i < 3; ++i) undated_chain(chain_length, i == 0);
    while (left() > 0) family_line();
    // Comes last because it looks for its candidates from the end of the link list, where the
    // family lines are.
    impossible_dates();
    // A member is not moved by a plain return, so without std::move the whole tree would be
    // copied.
    return std::move(tree_);
  }

 private:
  // Unsigned, so every phase must stop at the target: one person too many would wrap to a huge
  // number and family_line would run on.
  std::size_t left() const { return target_ - tree_.persons.size(); }

  // Writes one commune in many ways, so that place matching has work to do. Saint-Malo may come
  // out as "Saint-Malo, 35", "St-Malo, 35", "SAINT-MALO " or "35400 Saint-Malo"; four draws in ten
  // leave the bare name.
  std::string place() {
    const Commune& commune = random_.pick(COMMUNES);
    switch (random_.below(10)) {
      case 0: return std::string(commune.name) + ", " + std::string(commune.department);
      case 1: return abbreviate_saint(commune.name) + ", " + std::string(commune.department);
      case 2: return upper_ascii(commune.name) + " ";
      case 3: return std::string(commune.postal) + " " + std::string(commune.name);
      case 4: return "  " + std::string(commune.name) + " ,";
      case 5: return abbreviate_saint(commune.name);
      default: return std::string(commune.name);
    }
  }
  std::optional<std::string> maybe_place(int per_mille) {
    if (!random_.chance(per_mille)) return std::nullopt;
    return place();
  }

  // A date around `year`, of any precision and qualifier, or none.
  std::optional<PartialDate> date(int year, int undated_per_mille = 120) {
    // Keeps the second year of a range, at most five later, below 10,000.
    year = std::clamp(year, 1, 9990);
    if (random_.chance(undated_per_mille)) return std::nullopt;
    int month = random_.between(1, 12);
    // Stops at 28 so that the day exists in every month, February included.
    int day = random_.between(1, 28);
    // Month and day are drawn before this, even when the form chosen leaves them out. Out of 100
    // rolls, 40 give a full date, 12 a month, 18 a bare year and the other 30 a qualified date.
    int roll = random_.below(100);
    if (roll < 40) return PartialDate(year, month, day);
    if (roll < 52) return PartialDate(year, month);
    if (roll < 70) return PartialDate(year);
    if (roll < 79) return PartialDate(year, std::nullopt, std::nullopt, DateQualifier::ABOUT);
    if (roll < 83) return PartialDate(year, std::nullopt, std::nullopt, DateQualifier::BEFORE);
    if (roll < 87) return PartialDate(year, month, std::nullopt, DateQualifier::AFTER);
    if (roll < 92) {
      // The added one to five years keep the end of the range after its start.
      return PartialDate(year, std::nullopt, std::nullopt, DateQualifier::BETWEEN,
                         PartialDate(year + random_.between(1, 5)));
    }
    if (roll < 94) return PartialDate(year, std::nullopt, std::nullopt, DateQualifier::OR, PartialDate(year + 1));
    if (roll < 97) return PartialDate(year, std::nullopt, std::nullopt, DateQualifier::ESTIMATED);
    return PartialDate(year, std::nullopt, std::nullopt, DateQualifier::CALCULATED);
  }

  std::string first_name(Gender gender) {
    if (random_.chance(10)) return "?";
    std::string_view name = gender == Gender::MALE ? random_.pick(MALE_NAMES) : random_.pick(FEMALE_NAMES);
    return std::string(name);
  }
  std::string surname() { return std::string(random_.pick(SURNAMES)); }

  // A new person born about `year` (the true year, used for the relatives;
  // the record may hold a vaguer date or none). `dated` false leaves the
  // person without any date.
  std::size_t person(Gender gender, std::string last_name, int year, bool dated = true) {
    std::string identifier = random_.identifier();
    std::string first = first_name(gender);
    // One surname in a hundred is unknown, and more often so when the first name is unknown too.
    // Children take their surname from the parent's record, so a "?" set here is passed down.
    if (random_.chance(10)) last_name = "?";
    if (first == "?" && random_.chance(300)) last_name = "?";
    LifeEvent birth;
    LifeEvent death;
    VitalStatus status = VitalStatus::UNKNOWN;
    // Without this branch the person keeps empty events and an unknown status, and the year passed
    // in leaves no trace in the record.
    if (dated) {
      birth = LifeEvent(date(year), maybe_place(700), random_.chance(200) ? std::optional<std::string>("AD, registre")
                                                                          : std::nullopt);
      // The drawn lifespan decides the status: born in 1900 with 60 years gives a death in 1960,
      // usually recorded; born in 1990 with 50 gives 2040, past the limit, so the person is
      // usually living. About one in ten of the first and one in five of the second stay unknown.
      int death_year = year + random_.between(1, 95);
      if (death_year <= 2024) {
        status = random_.chance(900) ? VitalStatus::DECEASED : VitalStatus::UNKNOWN;
        if (status == VitalStatus::DECEASED) death = LifeEvent(date(death_year, 300), maybe_place(500));
      } else {
        status = random_.chance(800) ? VitalStatus::LIVING : VitalStatus::UNKNOWN;
      }
    }
    // Taken before the append, this is the position the new person will have and the handle that
    // callers use.
    std::size_t index = tree_.persons.size();
    tree_.persons.emplace_back(domain::models::PersonFields{
        .first_name = std::move(first),
        .last_name = std::move(last_name),
        .identifier = std::move(identifier),
        .gender = gender,
        .vital_status = status,
        .birth = std::move(birth),
        .death = std::move(death),
    });
    // Must follow the append: the events read the identifier from the stored person, the local one
    // having been moved from.
    if (dated && random_.chance(250)) events_for(index, year);
    return index;
  }

  void events_for(std::size_t index, int year) {
    static constexpr std::array<EventKind, 5> kinds = {EventKind::RESIDENCE, EventKind::MILITARY, EventKind::CENSUS,
                                                       EventKind::BAPTISM, EventKind::OTHER};
    int count = random_.between(1, 3);
    for (int i = 0; i < count; ++i) {
      EventKind kind = random_.pick(kinds);
      // A baptism falls in the year of birth, any other event 5 to 60 years later.
      int when = kind == EventKind::BAPTISM ? year : year + random_.between(5, 60);
      tree_.events.emplace_back(domain::models::PersonEventFields{
          .person_identifier = tree_.persons[index].identifier,
          .kind = kind,
          .identifier = random_.identifier(),
          .title = kind == EventKind::OTHER ? std::optional<std::string>("Événement") : std::nullopt,
          .date = date(when, 200),
          .place = maybe_place(850),
      });
    }
  }

  // Makes no check for duplicates: the callers must not link the same pair twice.
  void link(std::size_t parent, std::size_t child, ParentLinkKind kind = ParentLinkKind::BIOLOGICAL) {
    tree_.parent_links.emplace_back(tree_.persons[parent].identifier, tree_.persons[child].identifier, kind);
  }

  std::size_t marry(std::size_t first, std::size_t second, int year, bool dated = true) {
    LifeEvent start;
    if (dated) start = LifeEvent(date(year, 250), maybe_place(600));
    // The year counts here even when the union itself is undated. From 2000 on, three in ten are
    // civil partnerships; of the rest, nine in ten are marriages.
    UnionKind kind = year > 1999 && random_.chance(300) ? UnionKind::CIVIL_PARTNERSHIP
                     : random_.chance(900)              ? UnionKind::MARRIAGE
                                                        : UnionKind::UNKNOWN;
    tree_.unions.emplace_back(domain::models::UnionFields{
        .first_partner_identifier = tree_.persons[first].identifier,
        .second_partner_identifier = tree_.persons[second].identifier,
        .identifier = random_.identifier(),
        .kind = kind,
        .start = std::move(start),
    });
    // The index lets end_union find this union again later.
    return tree_.unions.size() - 1;
  }

  // Ends a union after its start: a divorce with an end date, or a death.
  void end_union(std::size_t index, int year) {
    // Works on the fields and builds a new Union from them, which takes the old one's place under
    // the same index and identifier.
    domain::models::UnionFields fields = tree_.unions[index].fields();
    bool divorce = random_.chance(600);
    // Only a divorce gets an end date; a union ended by death carries the reason without one.
    fields.end = LifeEvent(divorce ? std::optional<PartialDate>(PartialDate(year)) : std::nullopt, maybe_place(200));
    fields.end_reason = divorce ? UnionEndReason::DIVORCE : UnionEndReason::DEATH;
    // Drops a start that is not earlier than the end year. The one caller ends a union at least
    // eight years after the year it was made in.
    if (fields.start.date() && fields.start.date()->year() >= year) fields.start = LifeEvent();
    tree_.unions[index] = Union(std::move(fields));
  }

  Gender random_gender() { return random_.chance(500) ? Gender::MALE : Gender::FEMALE; }
  Gender opposite(Gender gender) { return gender == Gender::MALE ? Gender::FEMALE : Gender::MALE; }

  // Twenty generations of `width` persons: each couple has two children, and
  // the son of one couple marries the daughter of the next, so cousins marry
  // cousins and the ancestry collapses.
  void collapsed_pedigree(std::size_t width, int generations) {
    std::vector<std::size_t> row;
    for (std::size_t i = 0; i < width; ++i) {
      // Men stand at even positions and women at odd ones, so positions 2c and 2c + 1 always form
      // a couple.
      row.push_back(person(i % 2 == 0 ? Gender::MALE : Gender::FEMALE, surname(), 1400 + random_.between(-3, 3)));
    }
    for (int generation = 1; generation < generations; ++generation) {
      std::size_t couples = width / 2;
      std::vector<std::size_t> sons;
      std::vector<std::size_t> daughters;
      for (std::size_t c = 0; c < couples; ++c) {
        std::size_t husband = row[2 * c];
        std::size_t wife = row[2 * c + 1];
        // A generation takes 25 years: the first children are born about 1425, those of the
        // nineteenth round about 1875.
        int year = 1400 + 25 * generation;
        marry(husband, wife, year - 2, random_.chance(700));
        std::size_t son = person(Gender::MALE, tree_.persons[husband].last_name, year, random_.chance(800));
        std::size_t daughter = person(Gender::FEMALE, tree_.persons[husband].last_name, year + 2, random_.chance(800));
        for (std::size_t child : {son, daughter}) {
          link(husband, child);
          link(wife, child);
        }
        sons.push_back(son);
        daughters.push_back(daughter);
      }
      row.clear();
      for (std::size_t c = 0; c < couples; ++c) {
        row.push_back(sons[c]);
        // Shifts the daughters by one couple. With four couples, son 0 marries daughter 1 and son
        // 3 marries daughter 0, so brother and sister never form a couple, and the next row has
        // the same width and order.
        row.push_back(daughters[(c + 1) % couples]);
      }
    }
    // Records the last generation. Each member has 19 generations above, hence 2^19 = 524,288
    // lines of ascent, all ending in the few founders of the first row: a walk that does not
    // remember visited persons would be very slow here.
    for (std::size_t member : row) tree_.pedigree_bottom.push_back(tree_.persons[member].identifier);
  }

  // One dated ancestor and a line of undated descendants, one per generation.
  void undated_chain(std::size_t length, bool landmark) {
    std::size_t previous = person(Gender::MALE, surname(), 1500);
    if (landmark) tree_.chain.push_back(tree_.persons[previous].identifier);
    for (std::size_t i = 1; i < length; ++i) {
      // The year is only nominal: at 2,000 generations it would pass 57,000, but an undated person
      // never uses it.
      std::size_t next = person(random_gender(), tree_.persons[previous].last_name, 1500 + 28 * static_cast<int>(i),
                                false);
      link(previous, next);
      // The landmark list runs from the dated ancestor down to the last descendant.
      if (landmark) tree_.chain.push_back(tree_.persons[next].identifier);
      previous = next;
    }
  }

  // A couple waiting for its children. The year is the one births are counted from, and the
  // generation is 0 for the founders.
  struct Couple {
    std::size_t first;
    std::size_t second;
    std::size_t union_index;
    int year;
    int generation;
  };

  // A family line: a founding couple and their descendants over several
  // generations, each child marrying a spouse from outside the line.
  void family_line() {
    // A founding couple needs two places, so a single one left is filled by a person without
    // relatives.
    if (left() == 1) {
      person(random_gender(), surname(), random_.between(1700, 2000));
      return;
    }
    // Lines bear the common surname until about a twentieth of the target does, 10,000 at most:
    // 100,000 persons give 5,000. The count is compared only between lines, so the last one may go
    // past the limit.
    std::string line_surname =
        block_count_ < std::min<std::size_t>(target_ / 20, 10000) ? std::string(BLOCK_SURNAME) : surname();
    bool block = line_surname == BLOCK_SURNAME;
    std::size_t before = tree_.persons.size();
    int founded = random_.between(1550, 1900);
    int generations = random_.between(3, 8);
    // The line gets 20 to 400 persons but never more than are left, which keeps the tree at
    // exactly its target. At least two are left at this point, so the founders always fit.
    std::size_t budget = std::min<std::size_t>(left(), static_cast<std::size_t>(random_.between(20, 400)));
    std::size_t end = tree_.persons.size() + budget;
    auto room = [&](std::size_t needed) { return tree_.persons.size() + needed <= end; };

    std::deque<Couple> couples;
    std::size_t husband = person(Gender::MALE, line_surname, founded);
    std::size_t wife = person(Gender::FEMALE, surname(), founded + random_.between(-6, 6));
    couples.push_back(Couple{husband, wife, marry(husband, wife, founded + random_.between(20, 30)),
                             founded + 25, 0});
    // Taking couples from the front serves older generations first. When the budget runs out, the
    // couples still waiting stay childless.
    while (!couples.empty() && room(1)) {
      Couple couple = couples.front();
      couples.pop_front();
      // Repeated entries act as weights; the average is 2.8 children.
      int children = random_.pick(std::array<int, 10>{0, 1, 1, 2, 2, 3, 3, 4, 5, 7});
      const Person& father = tree_.persons[couple.first];
      // The first of a couple is the member of the line, who may be a daughter. The surname then
      // comes from her husband, the second. It is copied before new persons are added.
      std::string child_surname = father.gender == Gender::MALE ? father.last_name : tree_.persons[couple.second].last_name;
      for (int k = 0; k < children && room(1); ++k) {
        // Spaces the births two years apart, give or take one: a couple of 1800 has children in
        // 1801 or 1802, then in 1803 or 1804.
        int year = couple.year + 1 + 2 * k + random_.below(2);
        std::size_t child = person(random_gender(), child_surname, year);
        link(couple.first, child);
        link(couple.second, child);
        // Called right after the two parent links, because it looks for existing links of the
        // child only at the end of the list.
        care_links(child);
        if (couple.generation + 1 < generations && room(1) && random_.chance(700)) {
          Gender gender = tree_.persons[child].gender;
          std::size_t spouse = person(opposite(gender), surname(), year + random_.between(-5, 5));
          int married = year + random_.between(19, 32);
          std::size_t union_index = marry(child, spouse, married);
          couples.push_back(Couple{child, spouse, union_index, married, couple.generation + 1});
          // Asks for two places: the new spouse takes one and leaves at least one for children.
          if (room(2) && random_.chance(80)) {
            // A second union after a divorce or a death, with a child of its own.
            end_union(union_index, married + random_.between(8, 15));
            std::size_t second = person(opposite(gender), surname(), year + random_.between(-5, 8));
            // At least 16 years after the first marriage, while that union ended at most 15 years
            // after it, so the two never overlap.
            int remarried = married + random_.between(16, 22);
            std::size_t second_union = marry(child, second, remarried);
            couples.push_back(Couple{child, second, second_union, remarried, couple.generation + 1});
          }
        }
      }
    }
    if (block) {
      // Each comparison adds 0 or 1. Spouses with other surnames and members whose surname became
      // "?" are left out.
      for (std::size_t i = before; i < tree_.persons.size(); ++i) block_count_ += tree_.persons[i].last_name == BLOCK_SURNAME;
    }
  }

  // Adoptive, foster and guardian links from a person made earlier than the
  // child (so never a descendant through filiation) who is not already linked.
  void care_links(std::size_t child) {
    auto add = [&](ParentLinkKind kind) {
      // Draws an index below the child's. It is never 0 here, since both parents were added before
      // the child, so the bound is positive.
      std::size_t carer = static_cast<std::size_t>(random_.below(static_cast<int>(child)));
      const std::string& carer_id = tree_.persons[carer].identifier;
      // Four links are enough: the two parents and at most two care links already made for this
      // child. A carer found among them is dropped, not drawn again.
      for (auto it = tree_.parent_links.rbegin(); it != tree_.parent_links.rend() && it - tree_.parent_links.rbegin() < 4;
           ++it) {
        if (it->child_identifier() == tree_.persons[child].identifier && it->parent_identifier() == carer_id) return;
      }
      link(carer, child, kind);
    };
    if (random_.chance(10)) add(ParentLinkKind::ADOPTIVE);
    if (random_.chance(5)) add(ParentLinkKind::FOSTER);
    if (random_.chance(3)) add(ParentLinkKind::GUARDIAN);
  }

  // A few dates that the records accept and the analyses report.
  void impossible_dates() {
    // At least four, one for each case below; a million persons give 54.
    std::size_t count = 4 + target_ / 20000;
    std::vector<std::pair<std::size_t, std::size_t>> parent_child;  // person indexes
    // Children with a dated parent, taken from the family lines.
    std::unordered_map<std::string_view, std::size_t> index_of;
    // The keys are views into the stored identifiers, so no person may be replaced while the map
    // is in use. The last lookup comes before the loop that replaces them.
    for (std::size_t i = 0; i < tree_.persons.size(); ++i) index_of.emplace(tree_.persons[i].identifier, i);
    // Walks the links backwards, from the family lines towards the chains. The index is tested
    // before it is lowered, so link 0 is still visited and the unsigned value does not wrap inside
    // the loop.
    for (std::size_t l = tree_.parent_links.size(); l-- > 0 && parent_child.size() < 2 * count;) {
      const ParentLink& link = tree_.parent_links[l];
      if (link.kind() != ParentLinkKind::BIOLOGICAL) continue;
      std::size_t parent = index_of.at(link.parent_identifier());
      std::size_t child = index_of.at(link.child_identifier());
      // The parent's date is the base for the new ones, and a child without a recorded death has
      // none that could clash with the new birth.
      if (tree_.persons[parent].birth.date() && tree_.persons[child].death.is_empty()) {
        parent_child.emplace_back(parent, child);
      }
    }
    for (std::size_t k = 0; k < count && k < parent_child.size(); ++k) {
      auto [parent, child] = parent_child[k];
      // Read at this point, not when the pairs were gathered, since an earlier round may have
      // replaced this parent. Every case below writes a dated birth, so there is still a date to
      // read.
      int parent_year = tree_.persons[parent].birth.date()->year();
      domain::models::PersonFields fields = tree_.persons[child].fields();
      // With a parent born in 1800, the cases give a birth in 1788, a birth in 1805, a life from
      // 1825 to 1965, and a birth in 1830 with a union in 1810.
      switch (k % 4) {
        case 0:  // born before the parent
          fields.birth = LifeEvent(PartialDate(parent_year - 12), fields.birth.place());
          break;
        case 1:  // a parent aged five
          fields.birth = LifeEvent(PartialDate(parent_year + 5), fields.birth.place());
          break;
        case 2:  // a life of 140 years
          fields.birth = LifeEvent(PartialDate(parent_year + 25));
          fields.vital_status = VitalStatus::UNKNOWN;
          fields.death = LifeEvent(PartialDate(parent_year + 165));
          break;
        default:  // a union before the birth
          fields.birth = LifeEvent(PartialDate(parent_year + 30));
          for (Union& u : tree_.unions) {
            if (u.first_partner_identifier() == fields.identifier || u.second_partner_identifier() == fields.identifier) {
              domain::models::UnionFields union_fields = u.fields();
              union_fields.start = LifeEvent(PartialDate(parent_year + 10));
              // The old end and its reason go, as they belonged to the former start.
              union_fields.end = LifeEvent();
              union_fields.end_reason = std::nullopt;
              u = Union(std::move(union_fields));
              break;
            }
          }
          break;
      }
      // The identifier is unchanged, so links, unions and events still lead to the rewritten
      // person.
      tree_.persons[child] = Person(std::move(fields));
      tree_.impossible.push_back(tree_.persons[child].identifier);
    }
  }

  Random random_;
  std::size_t target_;
  SyntheticTree tree_;
  // Persons of the block lines that bear the common surname so far; it decides whether the next
  // line is one of them.
  std::size_t block_count_ = 0;
};

}  // namespace

support::OrderedMap<std::string, domain::models::Gender> SyntheticTree::genders() const {
  support::OrderedMap<std::string, domain::models::Gender> result;
  result.reserve(persons.size());
  for (const Person& person : persons) result.assign(person.identifier, person.gender);
  return result;
}

// Keeps the events of a person in the order of the list. A person without events gets no entry.
domain::places::EventsByPerson SyntheticTree::events_by_person() const {
  domain::places::EventsByPerson result;
  for (const PersonEvent& event : events) result.get_or_insert(event.person_identifier()).push_back(event);
  return result;
}

// Builds anew from the current lists on each call, so a caller that needs the graph more than once
// should keep it.
domain::graph::FamilyGraph SyntheticTree::graph() const {
  return domain::graph::FamilyGraph::build(genders(), parent_links, unions);
}

// Follows the order of the persons, so position i belongs to persons[i].
std::vector<std::string> SyntheticTree::identifiers() const {
  std::vector<std::string> result;
  result.reserve(persons.size());
  for (const Person& person : persons) result.push_back(person.identifier);
  return result;
}

SyntheticTree generate_tree(const TreeOptions& options) { return Builder(options).build(); }

// Everyone is a "Dupont" without dates, and first names differ only by number ("Ai0", "Ai1"). Each
// odd person is the child of the one before: with five, 0 is the parent of 1, 2 of 3, and 4 stays
// alone.
SyntheticTree same_surname_pairs(std::size_t count) {
  Random random(8000);
  SyntheticTree tree;
  tree.block_surname = "Dupont";
  tree.persons.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    domain::models::PersonFields fields{.first_name = "Ai" + std::to_string(i), .last_name = "Dupont"};
    fields.identifier = random.identifier();
    tree.persons.emplace_back(std::move(fields));
    if (i % 2 == 1) {
      tree.parent_links.emplace_back(tree.persons[i - 1].identifier, tree.persons[i].identifier,
                                     ParentLinkKind::BIOLOGICAL);
    }
  }
  return tree;
}

// One couple whose children are all an undated "Jean Dupont", told apart by identifier alone. A
// count of 3 gives five persons, six links and one union.
SyntheticTree alike_undated_children(std::size_t count) {
  Random random(3000);
  SyntheticTree tree;
  tree.block_surname = "Dupont";
  // Returns a reference into the persons list, which the next call may move when the list grows.
  // The callers therefore store the identifier as a string of their own.
  auto add = [&](std::string first_name, std::string last_name, Gender gender) -> const std::string& {
    domain::models::PersonFields fields{.first_name = std::move(first_name), .last_name = std::move(last_name)};
    fields.identifier = random.identifier();
    fields.gender = gender;
    return tree.persons.emplace_back(std::move(fields)).identifier;
  };
  const std::string father = add("Pierre", "Dupont", Gender::MALE);
  const std::string mother = add("Marie", "Durand", Gender::FEMALE);
  tree.unions.emplace_back(domain::models::UnionFields{.first_partner_identifier = father,
                                                       .second_partner_identifier = mother});
  for (std::size_t i = 0; i < count; ++i) {
    const std::string child = add("Jean", "Dupont", Gender::MALE);
    tree.parent_links.emplace_back(father, child, ParentLinkKind::BIOLOGICAL);
    tree.parent_links.emplace_back(mother, child, ParentLinkKind::BIOLOGICAL);
  }
  return tree;
}

}  // namespace corvanthel::bench
