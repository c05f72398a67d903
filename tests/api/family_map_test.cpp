// The family map, its geocoding batches and the placing of places over real
// loopback HTTP, on a real profile database, with the application's real
// geocoder asking a small fake geocoding service on 127.0.0.1.
#include "corvanthel/api/family_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/generated_profile.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/http/gzip.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "tests/api/whole_profile_fixture.hpp"
#include "tests/loopback_servers.hpp"

namespace corvanthel::testing {
namespace {

namespace models = domain::models;
using api::family_map::SERVICE_FAILURE;
using models::LifeEvent;
using models::VitalStatus;

// A geocoding service of the Nominatim kind: each query text is answered as
// told (found at given coordinates, failure, unreadable, slow, held until
// released); any other text finds nothing. Records the texts asked, in order.
class FakeGeocodingService {
 public:
  // FAILURE is an HTTP 500 and UNREADABLE a 200 whose latitude is a word. SLOW and HELD end with
  // the same answer as FOUND once their wait is over.
  enum class Reply { FOUND, FAILURE, UNREADABLE, SLOW, HELD };

  FakeGeocodingService() {
    // The handler runs on a thread of the server while the test sets replies and reads the record,
    // so everything they share is touched under lock_.
    server_.server().Get("/search", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string query = request.get_param_value("q");
      Reply reply = Reply::FOUND;
      bool known = false;
      {
        // The lock ends with this block: the sleep of a SLOW reply and the writing of the answer
        // happen outside it, so asked() and reply() never wait for them.
        std::unique_lock guard(lock_);
        // Recorded before the reply is chosen, so texts that fail or find nothing are in the
        // record too.
        asked_.push_back(query);
        if (const auto found = replies_.find(query); found != replies_.end()) {
          reply = found->second;
          known = true;
        }
        if (known && reply == Reply::HELD) {
          held_ = true;
          changed_.notify_all();
          // The wait gives up lock_ while it sleeps, which lets release() take it. After 20
          // seconds without a release the text is answered as found, so a failed test cannot hold
          // the thread for good.
          changed_.wait_for(guard, std::chrono::seconds(20), [this] { return released_; });
        }
      }
      if (!known) return response.set_content("[]", "application/json");
      switch (reply) {
        case Reply::FAILURE:
          response.status = 500;
          return response.set_content("panne", "text/plain");
        case Reply::UNREADABLE:
          return response.set_content(R"([{"lat": "nord", "lon": "2.1"}])", "application/json");
        case Reply::SLOW:
          // Longer than the 1.0 second that MapRoutes allows the geocoder, so the caller gives up
          // first.
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
          break;
        default:
          break;
      }
      // Each found text gets the same coordinates; only display_name tells them apart, as the
      // query followed by ", France".
      response.set_content(R"([{"lat": "47.2181", "lon": "-1.5528", "display_name": ")" + query + R"(, France"}])",
                           "application/json");
    });
    server_.start();
  }
  ~FakeGeocodingService() {
    // Released before the stop, otherwise a handler still held would keep its thread for up to 20
    // seconds.
    release();
    server_.stop();
  }

  std::string url() const { return server_.url("/search"); }
  void reply(const std::string& query, Reply reply) {
    std::lock_guard guard(lock_);
    // A later reply replaces the earlier one, which lets a test make a text fail and then be
    // found.
    replies_.insert_or_assign(query, reply);
  }
  std::vector<std::string> asked() {
    std::lock_guard guard(lock_);
    return asked_;
  }
  // Clears only the record of texts; the replies already set still hold.
  void forget() {
    std::lock_guard guard(lock_);
    asked_.clear();
  }
  // held_ is never reset, so this returns at once when the held request came before the call.
  // False means that none came within 10 seconds.
  bool wait_until_held() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [this] { return held_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    // Stays true from here on: any HELD text asked later is answered without waiting.
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Declared first, so destroyed last, after the lock and the maps its handler uses. The
  // destructor above must therefore have stopped it already.
  LoopbackServer server_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> asked_;
  bool held_ = false;
  bool released_ = false;
};

using Reply = FakeGeocodingService::Reply;

class MapRoutes : public WholeProfileRoutes {
 protected:
  void SetUp() override {
    // The empty sleep turns any pause the geocoder makes between requests into nothing, so batches
    // of several places stay quick. The geocoder must exist before serve(), which receives a plain
    // pointer to it.
    geocoder_ = std::make_unique<geocoding::NominatimGeocoder>(
        service_.url(), geocoding::NominatimGeocoder::Options{
                            .clock = nullptr, .sleep = [](double) {}, .timeout = timeout(), .certificate_authority_file = {}});
    serve(geocoder_.get());
  }
  // Read by SetUp(), not by a constructor, so the override of a derived fixture takes effect.
  virtual double timeout() const { return 1.0; }

  // Persons whose journeys use Nantes twice, Brest, Angers and "44" once,
  // and Vannes only in an undated event (used by no journey).
  void add_travellers() {
    // "Nantes" and "nantes," come down to the one key "nantes", so A's journey uses that place
    // once however often it names it. B's event adds the second journey.
    add("A", {.vital_status = VitalStatus::DECEASED, .birth = LifeEvent(year(1900), "Nantes"),
              .death = LifeEvent(year(1950), "nantes,")});
    repository().add_event(models::PersonEvent({.person_identifier = id("A"), .place = "Vannes"}));
    add("B", {.birth = LifeEvent(year(1920), "Brest")});
    repository().add_event(models::PersonEvent({.person_identifier = id("B"), .date = year(1940), .place = "Nantes"}));
    add("C", {.birth = LifeEvent(year(1930), "Angers")});
    add("D", {.birth = LifeEvent(year(1935), "44")});
  }
  std::vector<std::string> keys_of(const http::JsonValue& places) {
    std::vector<std::string> keys;
    for (const http::JsonValue& place : places.as_array()) keys.push_back(text_of(member(place, "key")));
    return keys;
  }
  std::size_t stored_places() { return repository().all_places().size(); }

  // Its constructor starts the server, so the URL is known when SetUp() reads it. The geocoder,
  // declared after it, is destroyed first.
  FakeGeocodingService service_;
  std::unique_ptr<geocoding::NominatimGeocoder> geocoder_;
};

// ---------------------------------------------------------------------------
// The map

TEST_F(MapRoutes, EmptyProfileHasAnEmptyMap) {
  EXPECT_EQ(get("/map").text, R"({"persons":[],"places":[],"unlocated_count":0,"first_year":null,"last_year":null})");
}

TEST_F(MapRoutes, PlacesWithoutAnyDateAreListedButNobodyIsOnTheMap) {
  add("A", {.birth = LifeEvent(std::nullopt, "Rennes")});
  add("B", {.death = LifeEvent(std::nullopt, "Brest")});
  const Answer answer = get("/map");
  EXPECT_EQ(member(answer.body, "persons").as_array().size(), 0u);
  // Both persons have a place, but without a date, and with none in the profile to estimate from,
  // they have no journey and count as unlocated.
  EXPECT_EQ(text_of(member(answer.body, "unlocated_count")), "2");
  EXPECT_EQ(text_of(member(answer.body, "first_year")), "null");
  // Rennes is stored first and still comes second: the list follows the labels, not the order in
  // which places are met.
  EXPECT_EQ(keys_of(member(answer.body, "places")), (std::vector<std::string>{"brest", "rennes"}));
}

TEST_F(MapRoutes, JourneysGiveTheYearsAndPlacesComeByLabelCodePoints) {
  add("A", {.vital_status = VitalStatus::DECEASED, .birth = LifeEvent(year(1850), "Nantes"),
            .death = LifeEvent(year(1920), "Évreux")});
  add("B", {.vital_status = VitalStatus::DECEASED, .birth = LifeEvent(year(1880), "angers"),
            .death = LifeEvent(year(1950), "Brest")});
  // No place at all: the one person counted as unlocated.
  add("C", {.first_name = "Sans", .last_name = "Lieu"});
  const Answer answer = get("/map");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(text_of(member(answer.body, "first_year")), "1850");
  EXPECT_EQ(text_of(member(answer.body, "last_year")), "1950");
  EXPECT_EQ(text_of(member(answer.body, "unlocated_count")), "1");
  std::vector<std::string> labels;
  for (const http::JsonValue& place : member(answer.body, "places").as_array()) labels.push_back(text_of(member(place, "label")));
  // Plain code point order, not French alphabetical order: capitals B and N come before the small
  // a, and É (U+00C9) comes after all the ASCII letters.
  EXPECT_EQ(labels, (std::vector<std::string>{"Brest", "Nantes", "angers", "Évreux"}));

  const http::JsonValue& first = member(answer.body, "persons").as_array().at(0);
  EXPECT_EQ(text_of(member(member(first, "person"), "identifier")), id("A"));
  EXPECT_EQ(text_of(member(first, "origin")), "nantes");
  EXPECT_EQ(text_of(member(first, "birth_year_estimated")), "false");
  // The birth is the origin and is not repeated among the stops, so only the death of 1920 is
  // left. The key loses the accent and the capital of "Évreux".
  EXPECT_EQ(http::to_json(member(first, "stops")), R"([{"year":1920,"place":"evreux","kind":"death"}])");
}

// Large enough for the journeys and the persons to be made in several parts.
TEST_F(MapRoutes, KeptTextIsTheRecordOfTheWholeMap) {
  bench::SyntheticTree tree = bench::generate_tree({.person_count = 12000, .seed = 11});
  auto records = corvanthel::bench::records_of(std::move(tree));
  repository().import_records(records);
  // Gives one place stored coordinates, so the text compared below covers a located place as well
  // as places nothing is known of.
  repository().save_place({"nantes", "Nantes", domain::places::PlaceStatus::FOUND, std::nullopt, 47.2, -1.5, "Nantes"});
  const std::string text = api::family_map::detail::map_response_json(repository(), base_url());
  // The text is made by one path and the record by another; they must agree to the byte, and the
  // route must serve that same text.
  EXPECT_EQ(text, http::write_json(api::family_map::detail::build_map_response(repository(), base_url())));
  EXPECT_EQ(get("/map").text, text);
  // Guards the comparisons above, which would also hold for a map with nobody on it.
  EXPECT_GT(member(get("/map").body, "persons").as_array().size(), 1000u);

  // The labels made beside the journeys are those of the whole tree, in the
  // order first met.
  const auto labels = api::family_map::detail::labels(repository());
  const auto graph = repository().shared_graph();
  const auto direct = domain::places::place_labels(*repository().shared_persons(), *graph, repository().events_by_person());
  // With both ends given for each range, std::equal also fails when one holds more labels than the
  // other.
  EXPECT_TRUE(std::equal(labels->begin(), labels->end(), direct.begin(), direct.end()));

  // The journeys, made in parts, come in the order of the persons.
  std::unordered_map<std::string, std::size_t> position;
  const auto persons = repository().shared_persons();
  // Notes the rank of each person, so that the order of the journeys can be checked although
  // persons without a journey leave gaps.
  for (std::size_t i = 0; i < persons->size(); ++i) position.emplace((*persons)[i].identifier, i);
  const auto journeys = api::family_map::detail::journeys(repository());
  for (std::size_t i = 1; i < journeys->size(); ++i) {
    // Strictly increasing ranks also mean that no person has two journeys. A journey of an unknown
    // person makes at() throw.
    ASSERT_LT(position.at((*journeys)[i - 1].person_identifier), position.at((*journeys)[i].person_identifier));
  }
}

// The map kept over writes (its untouched runs of persons taken as they
// were) gives the very bytes, gzip included, of a freshly opened repository.
TEST_F(MapRoutes, AnswersAfterRandomWritesAreThoseOfAFreshRepository) {
  bench::SyntheticTree tree = bench::generate_tree({.person_count = 16000, .seed = 7});
  auto records = corvanthel::bench::records_of(std::move(tree));
  repository().import_records(records);

  http::Request request;
  request.method = "GET";
  request.path = path("/map");
  request.headers = {{"Accept-Encoding", "gzip"}};
  // Calls the reader directly rather than through the server, so the same request can be put to
  // the kept repository and to a freshly opened one.
  auto packed = [&](storage::repository::FamilyRepository& store) {
    http::Response response = api::family_map::read_map(store, base_url(), request);
    EXPECT_EQ(response.header("content-encoding") != nullptr ? *response.header("content-encoding") : "", "gzip");
    return response.body();
  };
  static const std::vector<std::string> names{"Jean", "Marie", "?", "Émile", "Zoé", "Anne"};
  static const std::vector<std::string> towns{"Nantes", "Brest", "Quimper", "Évreux", "Lorient"};
  // A fixed seed, and % instead of a standard distribution, give the same sequence of draws on
  // every platform.
  std::mt19937_64 random(9);
  // Fills the kept map before the first write; without it the first step would build the map from
  // nothing and test no update.
  packed(repository());
  // Stops at the first step that differs, as later ones would mostly repeat the same failure.
  for (int step = 0; step < 45 && !HasFailure(); ++step) {
    // This shared pointer keeps the list alive through the writes below. some and other refer into
    // it, and some.identifier is still read after the person may have been deleted.
    const auto persons = repository().shared_persons();
    const models::Person& some = (*persons)[random() % persons->size()];
    const models::Person& other = (*persons)[random() % persons->size()];
    const auto graph = repository().shared_graph();
    std::string name;
    // A copy: the cases that edit a person only change these fields, and the write itself comes
    // after the switch.
    auto fields = some.fields();
    // Draws 1 and 8 both change a profession, and 7 and 10 have no case of their own, so they
    // reach the default and add a person.
    switch (random() % 16) {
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
        fields.birth = LifeEvent(fields.birth.date(), towns[random() % towns.size()]);
        name = "birth place";
        break;
      case 3:
        // One draw in three removes the birth; the others give a year from 1800 to 1999.
        fields.birth = random() % 3 == 0 ? LifeEvent() : LifeEvent(year(1800 + static_cast<int>(random() % 200)), "Brest");
        name = "birth";
        break;
      case 4:
        fields.death = random() % 3 == 0 ? LifeEvent() : LifeEvent(year(1850 + static_cast<int>(random() % 170)), "Vannes");
        name = "death";
        break;
      case 5:
        repository().add_event(models::PersonEvent({.person_identifier = some.identifier,
                                                    .date = year(1820 + static_cast<int>(random() % 150)),
                                                    .place = towns[random() % towns.size()]}));
        name = "event";
        break;
      case 6:
        repository().delete_person(some.identifier);
        name = "deletion";
        break;
      case 11: {
        // The child has a place but no date, so it can only be on the map through an estimated
        // birth year, here one that its new parent may influence.
        const models::Person child = repository().add_person(models::Person(models::PersonFields{
            .first_name = "Enfant", .last_name = some.last_name, .birth = LifeEvent(std::nullopt, "Lorient")}));
        repository().add_parent_link(models::ParentLink(some.identifier, child.identifier));
        name = "child " + child.identifier;
        break;
      }
      case 12:
        try {
          // Both persons are drawn at random and may be the same one, or make a link the domain
          // refuses. A refusal is a valid step: the map must then be unchanged.
          repository().add_parent_link(models::ParentLink(other.identifier, some.identifier));
          name = "link from " + other.identifier;
        } catch (const models::DomainError&) {
          name = "refused link";
        }
        break;
      case 13: {
        // The graph was taken before any write of this step, so it shows the links as they still
        // are in the repository.
        const auto links = graph->parent_links().list(some.identifier).to_vector();
        if (links.empty()) {
          name = "no link";
          break;
        }
        repository().remove_parent_link(links.front().parent_identifier(), some.identifier);
        name = "link removal";
        break;
      }
      case 14:
        // Two independent draws can give the same person, and a union needs two.
        if (other.identifier == some.identifier) {
          name = "no union";
          break;
        }
        repository().add_union(models::Union(models::UnionFields{
            .first_partner_identifier = some.identifier,
            .second_partner_identifier = other.identifier,
            .start = LifeEvent(year(1850 + static_cast<int>(random() % 100)), towns[random() % towns.size()])}));
        name = "union with " + other.identifier;
        break;
      case 15: {
        const auto unions = graph->unions_of(some.identifier);
        if (unions.empty()) {
          name = "no union";
          break;
        }
        auto union_fields = unions.front().fields();
        if (random() % 2 == 0) {
          repository().remove_union(*union_fields.identifier);
          name = "union removal";
        } else {
          // The date goes and only a place is left, so a journey that used the union may lose a
          // stop while the place stays listed.
          union_fields.start = LifeEvent(std::nullopt, towns[random() % towns.size()]);
          repository().update_union(models::Union(union_fields));
          name = "union change";
        }
        break;
      }
      case 9:
        // Changes only what is known of a place, with a latitude from 48.00 to 48.99: no person or
        // journey is written, yet the answer must show it.
        repository().save_place({"brest", "Brest", domain::places::PlaceStatus::FOUND, std::nullopt,
                                 48.0 + static_cast<double>(random() % 100) / 100, -4.5, "Brest"});
        name = "place";
        break;
      default:
        name = "addition " + repository()
                                 .add_person(models::Person(models::PersonFields{
                                     .first_name = "Aimé", .last_name = "Roux", .birth = LifeEvent(year(1901), "Nantes")}))
                                 .identifier;
        break;
    }
    // The name also decides whether fields are written, so these texts must match those set in the
    // switch exactly. A text changed in one place only would turn its step into one without a
    // write.
    if (name == "rename" || name == "profession" || name == "birth place" || name == "birth" || name == "death") {
      try {
        repository().update_person(models::Person(fields));
      } catch (const models::DomainError&) {
        name += " refused";
      }
    }
    SCOPED_TRACE(std::to_string(step) + ": " + name + " " + some.identifier);
    // Read before the second manager opens the database, so the answer comes from the state this
    // step's write left in the kept repository.
    const std::string kept = packed(repository());
    // A second manager on the same directory shares the files but none of the values kept in
    // memory, so its map is made from what is stored.
    storage::profiles::ProfileManager fresh_profiles(data_directory());
    storage::repository::FamilyRepository& fresh = *fresh_profiles.repository(profile());
    const std::string made = packed(fresh);
    // Compared inside EXPECT_TRUE so that a failure does not print two compressed bodies.
    EXPECT_TRUE(kept == made);
    // Equal packed bytes could still both be wrong, so the unpacked text is compared with the
    // plain one. A body that cannot be unpacked counts as empty and fails here.
    EXPECT_TRUE(http::gzip_decompress(kept).value_or("") ==
                api::family_map::detail::map_response_json(fresh, base_url()));
    fresh_profiles.close();
    // Whatever the other repository's opening wrote, the next write finds
    // this state's values at hand.
    packed(repository());
  }
}

// Writes that change the birth year, and so the journey, of persons they
// do not name: a link above a family changes its estimates, and the first
// date of a profile without any brings estimates, and journeys, to every
// person with a place (removing it takes them away). The kept map follows,
// as a freshly opened repository shows it.
class MapRoutesAfterDistantWrites : public MapRoutes {
 protected:
  void import(bool dated) {
    bench::SyntheticTree tree = bench::generate_tree({.person_count = 9000, .seed = 3});
    auto records = corvanthel::bench::records_of(std::move(tree));
    if (!dated) {
      for (models::Person& person : records.persons) {
        // The place is kept when the date goes: each person still has somewhere to be, and lacks
        // only a year.
        person.birth = LifeEvent(std::nullopt, person.birth.place());
        person.death = LifeEvent(std::nullopt, person.death.place());
      }
      for (models::Union& union_record : records.unions) {
        models::UnionFields fields = union_record.fields();
        // Unions lose their dates too, since one dated union would be enough to start estimates.
        fields.start = LifeEvent(std::nullopt, fields.start.place());
        union_record = models::Union(fields);
      }
    }
    repository().import_records(records);
    // The child far from the others in the order of the persons, so in
    // another run of the kept answer.
    add("Grand-parent", {.last_name = "Aaron"});
    add("Parent", {.last_name = "Aaron"});
    add("Enfant", {.last_name = "Zyzomys", .birth = LifeEvent(std::nullopt, "Brest")});
    // Only the lower link is made here. The grandparent stays apart until a test links it, so that
    // the write to observe never names the child.
    link("Parent", "Enfant");
    request_.method = "GET";
    request_.path = path("/map");
    request_.headers = {{"Accept-Encoding", "gzip"}};
  }
  // The child's entry in the kept answer, or none; the kept answer expected
  // to be the fresh repository's.
  std::optional<std::string> entry_after_write() {
    // The kept answer is read first, then a repository with nothing in memory makes its own from
    // the same database.
    const std::string kept = api::family_map::read_map(repository(), base_url(), request_).body();
    storage::profiles::ProfileManager fresh_profiles(data_directory());
    const std::string made = api::family_map::read_map(*fresh_profiles.repository(profile()), base_url(), request_).body();
    fresh_profiles.close();
    EXPECT_TRUE(kept == made);
    const http::JsonValue answer =
        http::parse_json(http::gzip_decompress(kept).value_or("")).value_or(http::JsonValue());
    for (const http::JsonValue& person : member(answer, "persons").as_array()) {
      // Returns the whole entry as text, so that two states can be compared in full and not just
      // by their years.
      if (text_of(member(member(person, "person"), "identifier")) == id("Enfant")) return http::to_json(person);
    }
    return std::nullopt;
  }
  void date_grandparent(std::optional<models::PartialDate> date) {
    models::PersonFields fields = repository().get_person(id("Grand-parent")).fields();
    // Without a date the birth keeps its place, so removing the date brings the person back to the
    // state before it.
    fields.birth = LifeEvent(date, "Nantes");
    repository().update_person(models::Person(fields));
  }

  http::Request request_;
};

TEST_F(MapRoutesAfterDistantWrites, ALinkAboveAFamilyMovesTheJourneysBelow) {
  import(true);
  // Dated before the link exists, so the change seen below comes from the link alone.
  date_grandparent(year(1850));
  const std::optional<std::string> alone = entry_after_write();
  ASSERT_TRUE(alone.has_value());
  link("Grand-parent", "Parent");
  const std::optional<std::string> below = entry_after_write();
  ASSERT_TRUE(below.has_value());
  EXPECT_NE(*below, *alone);
  // The child is two generations below a birth in 1850, so its estimated year must fall in the
  // 1900s.
  EXPECT_NE(below->find(R"("start_year":19)"), std::string::npos) << *below;
  repository().remove_parent_link(id("Grand-parent"), id("Parent"));
  // Removing the link must give back the very entry seen before it, not merely one without the new
  // estimate.
  EXPECT_EQ(entry_after_write(), alone);
}

TEST_F(MapRoutesAfterDistantWrites, TheFirstDateBringsJourneysAndItsRemovalTakesThem) {
  import(false);
  EXPECT_EQ(entry_after_write(), std::nullopt);
  // The grandparent is not linked to the child in this test: one date anywhere in the profile is
  // enough to give the child an estimated year.
  date_grandparent(year(1850));
  const std::optional<std::string> brought = entry_after_write();
  ASSERT_TRUE(brought.has_value());
  EXPECT_NE(brought->find(R"("birth_year_estimated":true,"origin":"brest")"), std::string::npos) << *brought;
  date_grandparent(std::nullopt);
  EXPECT_EQ(entry_after_write(), std::nullopt);
}

// The labels brought up to date beside the journeys after each write are
// those made from nothing: the first text of each key in the order of the
// persons, when a person before the first one brings another text, when the
// first one changes its text or leaves, when a person moves before it, when
// a key comes or goes.
TEST_F(MapRoutes, LabelsAfterWritesAreTheFirstTextOfEachKey) {
  add("B", {.last_name = "Bb", .birth = LifeEvent(std::nullopt, "nantes")});
  add("C", {.last_name = "Cc", .birth = LifeEvent(std::nullopt, "Nantes "), .death = LifeEvent(std::nullopt, "Brest")});
  add("D", {.last_name = "Dd", .birth = LifeEvent(std::nullopt, "BREST")});
  // Edits a copy of the stored fields and writes the whole person back, so what the edit does not
  // touch stays as it was.
  auto change = [&](std::string_view name, auto&& edit) {
    models::PersonFields fields = repository().get_person(id(name)).fields();
    edit(fields);
    repository().update_person(models::Person(fields));
  };
  struct Write {
    std::string name;
    std::function<void()> run;
    std::string nantes;  // the label of "nantes" after the write, or "" for none
  };
  // The rows build on each other and must keep this order. Persons come by last name: Aa gives
  // "NANTES"; once A has gone to Brest, Bb gives "nantes"; without B, Cc gives "Nantes", its final
  // blank trimmed. D's event comes after C and changes nothing until D, renamed Ab, passes before
  // C and brings its "nantes".
  const std::vector<Write> writes{
      {"a person before the first one, with another text",
       [&] { add("A", {.last_name = "Aa", .birth = LifeEvent(std::nullopt, "NANTES")}); }, "NANTES"},
      {"the first one takes another place",
       [&] { change("A", [](models::PersonFields& fields) { fields.birth = LifeEvent(std::nullopt, "Brest,"); }); },
       "nantes"},
      {"the first one leaves", [&] { repository().delete_person(id("B")); }, "Nantes"},
      {"a union brings a key", [&] { unite("C", "D", "U", LifeEvent(std::nullopt, "Quimper")); }, "Nantes"},
      {"an event after the first one",
       [&] { repository().add_event(models::PersonEvent({.person_identifier = id("D"), .place = "nantes"})); },
       "Nantes"},
      {"a person moves before the first one",
       [&] { change("D", [](models::PersonFields& fields) { fields.last_name = "Ab"; }); }, "nantes"},
      {"a key goes", [&] { repository().remove_union(id("U")); }, "nantes"},
      {"every text of a key goes",
       [&] {
         repository().delete_person(id("C"));
         repository().delete_person(id("D"));
       },
       ""},
  };
  // Makes the journeys, and the labels beside them, before the first write, so that each row
  // updates kept values.
  api::family_map::detail::journeys(repository());
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    write.run();
    // Asked for before the labels, because the labels are brought up to date along with the
    // journeys.
    api::family_map::detail::journeys(repository());
    const auto kept = api::family_map::detail::labels(repository());
    const auto made = domain::places::place_labels(*repository().shared_persons(), *repository().shared_graph(),
                                                   repository().events_by_person());
    EXPECT_TRUE(*kept == made);
    const std::string* nantes = kept->get("nantes");
    // A key without any text must be absent, not kept with an empty label; the pointer is then
    // null and compared as "".
    EXPECT_EQ(nantes != nullptr ? *nantes : "", write.nantes);
  }
}

TEST_F(MapRoutes, PlacesShowWhatIsKnownOfThemAndASavedPlaceAtOnce) {
  add("A", {.birth = LifeEvent(year(1900), "Nantes"), .death = LifeEvent(std::nullopt, "Brest")});
  add("B", {.birth = LifeEvent(year(1910), "Rennes")});
  EXPECT_EQ(http::to_json(member(get("/map").body, "places").as_array().at(0)),
            R"({"key":"brest","label":"Brest","status":null,"query":null,"latitude":null,"longitude":null,"display_name":null})");
  repository().save_place({"brest", "Brest", domain::places::PlaceStatus::NOT_FOUND});
  repository().save_place({"rennes", "Rennes", domain::places::PlaceStatus::MANUAL, "Rennes centre", 48.11, -1.68});
  const http::JsonValue places = member(get("/map").body, "places");
  EXPECT_EQ(http::to_json(places.as_array().at(0)),
            R"({"key":"brest","label":"Brest","status":"not_found","query":null,"latitude":null,"longitude":null,"display_name":null})");
  // The labels in order are Brest, Nantes and Rennes, so index 2 is Rennes. Its own query is shown
  // beside its label, which still comes from the persons.
  EXPECT_EQ(http::to_json(places.as_array().at(2)),
            R"({"key":"rennes","label":"Rennes","status":"manual","query":"Rennes centre","latitude":48.11,"longitude":-1.68,"display_name":null})");
}

// ---------------------------------------------------------------------------
// Geocoding batches

TEST_F(MapRoutes, BatchWithNothingPendingAsksNobody) {
  // A person without any place, so there is nothing to look for.
  add("A");
  const Answer answer = post("/map/places/geocode", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.text, R"({"places":[],"pending_count":0,"error":null})");
  EXPECT_TRUE(service_.asked().empty());
}

TEST_F(MapRoutes, BatchTakesTheMostUsedPlacesFirstThenByKey) {
  add_travellers();
  // Each text needs a reply here, as the fake service finds nothing for a text it was not told
  // about.
  for (const char* text : {"Nantes", "44", "Angers", "Brest", "Vannes"}) service_.reply(text, Reply::FOUND);
  const Answer answer = post("/map/places/geocode", R"({"limit": 10})");
  ASSERT_EQ(answer.status, 200) << answer.text;
  // Nantes is on two journeys (A's own twice counts once); "44" is tried as
  // it stands; Vannes is on none.
  EXPECT_EQ(keys_of(member(answer.body, "places")), (std::vector<std::string>{"nantes", "44", "angers", "brest", "vannes"}));
  // The service is asked for the label as written, "Nantes", and not for the key, in the same
  // order as the places answered.
  EXPECT_EQ(service_.asked(), (std::vector<std::string>{"Nantes", "44", "Angers", "Brest", "Vannes"}));
  EXPECT_EQ(text_of(member(answer.body, "pending_count")), "0");
  EXPECT_EQ(http::to_json(member(answer.body, "places").as_array().at(0)),
            R"({"key":"nantes","label":"Nantes","status":"found","query":null,"latitude":47.2181,"longitude":-1.5528,"display_name":"Nantes, France"})");
  EXPECT_EQ(stored_places(), 5u);
}

TEST_F(MapRoutes, EmptyBodyLooksForThreeAndPlacesNotFoundAreNeverTakenAgain) {
  add_travellers();
  // No reply is set, so each look-up finds nothing and is saved as such. Of the five places three
  // are taken and two are left; the next batch takes those.
  Answer answer = post("/map/places/geocode", "{}");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(keys_of(member(answer.body, "places")), (std::vector<std::string>{"nantes", "44", "angers"}));
  EXPECT_EQ(text_of(member(answer.body, "pending_count")), "2");

  answer = post("/map/places/geocode", "{}");
  EXPECT_EQ(keys_of(member(answer.body, "places")), (std::vector<std::string>{"brest", "vannes"}));
  EXPECT_EQ(text_of(member(answer.body, "pending_count")), "0");
  service_.forget();
  // All five are now stored as not found, which is enough to keep them out of later batches.
  EXPECT_EQ(post("/map/places/geocode", "{}").text, R"({"places":[],"pending_count":0,"error":null})");
  EXPECT_TRUE(service_.asked().empty());
}

TEST_F(MapRoutes, PlaceThatNothingFindsIsSavedNotFound) {
  add("A", {.birth = LifeEvent(year(1900), "Lieu-dit inconnu")});
  const Answer answer = post("/map/places/geocode", "{}");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(text_of(member(member(answer.body, "places").as_array().at(0), "status")), "not_found");
  EXPECT_EQ(repository().all_places().at("lieu-dit inconnu").status, domain::places::PlaceStatus::NOT_FOUND);
  service_.forget();
  EXPECT_EQ(text_of(member(post("/map/places/geocode", "{}").body, "pending_count")), "0");
  EXPECT_TRUE(service_.asked().empty());
}

TEST_F(MapRoutes, FirstLookUpFailingIsServiceUnavailableAndSavesNothing) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"status", Reply::FAILURE, "HTTP Error 500: Internal Server Error"},
      {"unreadable", Reply::UNREADABLE, "Réponse du géocodeur illisible"},
  };
  add_travellers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nantes is the most used place and so the first one asked: its failure comes before anything
    // could be saved.
    service_.reply("Nantes", c.reply);
    const Answer answer = post("/map/places/geocode", "{}");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.text, R"({"detail":")" + std::string(SERVICE_FAILURE) + c.error + R"("})");
    EXPECT_EQ(stored_places(), 0u);
  }
  // The same keys are pending for the next batch.
  service_.reply("Nantes", Reply::FOUND);
  service_.forget();
  // A limit of 1 shows that Nantes is still first in line, so the failures left no mark on it.
  EXPECT_EQ(keys_of(member(post("/map/places/geocode", R"({"limit": 1})").body, "places")),
            (std::vector<std::string>{"nantes"}));
}

TEST_F(MapRoutes, LaterFailureEndsTheBatchWithThePlacesSavedSoFar) {
  add_travellers();
  // Angers is third, after Nantes and "44". Those two find nothing but are saved, so they are
  // answered with a 200, and three of the five stay pending: Angers, which failed, with Brest and
  // Vannes, never asked.
  service_.reply("Angers", Reply::FAILURE);
  const Answer answer = post("/map/places/geocode", "{}");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(keys_of(member(answer.body, "places")), (std::vector<std::string>{"nantes", "44"}));
  EXPECT_EQ(text_of(member(answer.body, "pending_count")), "3");
  EXPECT_EQ(text_of(member(answer.body, "error")), std::string(SERVICE_FAILURE) + "HTTP Error 500: Internal Server Error");
  EXPECT_EQ(stored_places(), 2u);
}

TEST_F(MapRoutes, BatchLimitsAreThoseOfTheRecord) {
  add_travellers();
  struct Case {
    std::string body;
    std::string issue;
  };
  // Limits from 1 to 10 are accepted. An empty body is refused, unlike "{}", which takes the
  // default of three.
  const std::vector<Case> cases = {
      {R"({"limit": 0})", "greater_than_equal body.limit"},
      {R"({"limit": 11})", "less_than_equal body.limit"},
      {"", "missing body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer answer = post("/map/places/geocode", c.body);
    EXPECT_EQ(answer.status, 422);
    const std::vector<std::string> lines = issue_lines(answer.text);
    ASSERT_EQ(lines.size(), 1u) << answer.text;
    // Only the start of the line is compared: the kind of issue and the field, not what follows
    // them.
    EXPECT_EQ(lines[0].substr(0, c.issue.size()), c.issue);
  }
  EXPECT_TRUE(service_.asked().empty());
}

class SlowMapRoutes : public MapRoutes {
 protected:
  // Long enough for the held look-up to outlast the requests made meanwhile; with 1.0 second it
  // could time out before its release.
  double timeout() const override { return 5.0; }
};

TEST_F(MapRoutes, SlowAnswerIsATimeOut) {
  add("A", {.birth = LifeEvent(year(1900), "Quimper")});
  // The answer takes 2.5 seconds and this fixture's geocoder waits 1.0, so the look-up is given
  // up.
  service_.reply("Quimper", Reply::SLOW);
  const Answer answer = post("/map/places/geocode", "{}");
  EXPECT_EQ(answer.status, 503);
  const std::string detail = text_of(member(answer.body, "detail"));
  EXPECT_EQ(detail.substr(0, SERVICE_FAILURE.size()), SERVICE_FAILURE);
  // The wording of a time-out is left open; only some reason after the common prefix is required.
  EXPECT_GT(detail.size(), SERVICE_FAILURE.size());
  EXPECT_EQ(stored_places(), 0u);
}

TEST_F(SlowMapRoutes, NoOtherRequestWaitsForABatch) {
  add("A", {.birth = LifeEvent(year(1900), "Quimper")});
  service_.reply("Quimper", Reply::HELD);
  // Atomic because the test reads it while the batch may still be running. status needs no such
  // care, being read only after the join.
  std::atomic<bool> done{false};
  int status = 0;
  std::thread batch([&] {
    // The batch has a client of its own, since its request stays open while the test sends the
    // others.
    httplib::Client client("127.0.0.1", loopback().port());
    client.set_read_timeout(30, 0);
    const httplib::Result result = client.Post(path("/map/places/geocode"), "{}", "application/json");
    status = result ? result->status : -1;
    done = true;
  });
  // From here the batch is known to be inside its call to the service, so the requests below
  // really do run beside it.
  ASSERT_TRUE(service_.wait_until_held());
  // The batch waits for the service; the profile's other routes answer, and
  // a write goes through.
  EXPECT_EQ(get("/map").status, 200);
  EXPECT_EQ(get("/graph").status, 200);
  EXPECT_EQ(get("/overview").status, 200);
  add("B", {.birth = LifeEvent(year(1920), "Brest")});
  // Still unfinished, which proves that the three answers and the write did not come after the end
  // of the batch.
  EXPECT_FALSE(done);
  service_.release();
  batch.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(repository().all_places().at("quimper").status, domain::places::PlaceStatus::FOUND);
}

// ---------------------------------------------------------------------------
// Placing by hand or with another text

TEST_F(MapRoutes, ChangesThatCannotBeDoneAreRefusedKeyFirst) {
  add("A", {.birth = LifeEvent(year(1900), "Nantes")});
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // The third row has an unknown key and half of the coordinates: its 404 shows that the key is
  // looked for first. The second shows that a query does not excuse a missing latitude.
  const std::vector<Case> cases = {
      {R"({"key": "nantes", "latitude": 47.2})", 422, "La latitude et la longitude vont ensemble."},
      {R"({"key": "nantes", "longitude": -1.5, "query": "Nantes"})", 422, "La latitude et la longitude vont ensemble."},
      {R"({"key": "nulle-part", "latitude": 47.2})", 404, "Élément introuvable."},
      {R"({"key": "nantes"})", 422, "Indiquez des coordonnées ou un texte à chercher."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer answer = put("/map/places", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(text_of(member(answer.body, "detail")), c.detail);
  }
  EXPECT_EQ(stored_places(), 0u);
  EXPECT_TRUE(service_.asked().empty());
}

TEST_F(MapRoutes, PlacingByHandKeepsTheQueryAndAsksNobody) {
  add("A", {.birth = LifeEvent(year(1900), "Nantes")});
  // The service finds nothing, so Nantes is first saved as not found; placing it by hand must then
  // replace that record.
  ASSERT_EQ(post("/map/places/geocode", "{}").status, 200);
  service_.forget();
  // 90 and -180 are the very ends of the ranges, and both are accepted. Coordinates win over the
  // query, which is kept but not asked.
  const Answer answer = put("/map/places", R"({"key": "nantes", "latitude": 90, "longitude": -180, "query": "Pôle"})");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.text,
            R"({"key":"nantes","label":"Nantes","status":"manual","query":"Pôle","latitude":90.0,"longitude":-180.0,"display_name":null})");
  EXPECT_TRUE(service_.asked().empty());
  EXPECT_EQ(text_of(member(member(get("/map").body, "places").as_array().at(0), "status")), "manual");
}

TEST_F(MapRoutes, AnotherTextIsLookedForAndKept) {
  add("A", {.birth = LifeEvent(year(1900), "St-Herblain")});
  service_.reply("Saint-Herblain, Loire-Atlantique", Reply::FOUND);
  // The key names the place and the query is only what to ask for: the label stays "St-Herblain"
  // while display_name comes from the other text.
  Answer answer = put("/map/places", R"({"key": "st-herblain", "query": "Saint-Herblain, Loire-Atlantique"})");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(text_of(member(answer.body, "status")), "found");
  EXPECT_EQ(text_of(member(answer.body, "query")), "Saint-Herblain, Loire-Atlantique");
  EXPECT_EQ(text_of(member(answer.body, "display_name")), "Saint-Herblain, Loire-Atlantique, France");

  // Blanks only: nothing to ask, saved as not found with that text.
  service_.forget();
  // Three blanks are long enough for the record, unlike an empty query, but leave nothing to ask
  // once trimmed. The place found just before is replaced by one not found, without its
  // coordinates.
  answer = put("/map/places", R"({"key": "st-herblain", "query": "   "})");
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.text,
            R"({"key":"st-herblain","label":"St-Herblain","status":"not_found","query":"   ","latitude":null,"longitude":null,"display_name":null})");
  EXPECT_TRUE(service_.asked().empty());
}

TEST_F(MapRoutes, ServiceFailingWhileLookingForAnotherTextChangesNothing) {
  add("A", {.birth = LifeEvent(year(1900), "Nantes")});
  // Placed by hand first, so that there is something to lose when the look-up below fails.
  ASSERT_EQ(put("/map/places", R"({"key": "nantes", "latitude": 47.2, "longitude": -1.5})").status, 200);
  service_.reply("Ailleurs", Reply::FAILURE);
  const Answer answer = put("/map/places", R"({"key": "nantes", "query": "Ailleurs"})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(text_of(member(answer.body, "detail")), std::string(SERVICE_FAILURE) + "HTTP Error 500: Internal Server Error");
  EXPECT_EQ(repository().all_places().at("nantes").status, domain::places::PlaceStatus::MANUAL);
}

TEST_F(MapRoutes, PlaceChangeBoundsAreThoseOfTheRecord) {
  add("A", {.birth = LifeEvent(year(1900), "Nantes")});
  struct Case {
    std::string body;
    std::string issue;  // empty: accepted by the record
  };
  // The longest query accepted: 300 characters pass in the last row, while the same text with a
  // final y makes 301 and is refused.
  const std::string longest(300, 'x');
  const std::vector<Case> cases = {
      {R"({"key": "nantes", "query": ""})", "string_too_short body.query"},
      {R"({"key": "nantes", "query": ")" + longest + R"(y"})", "string_too_long body.query"},
      {R"({"key": "nantes", "latitude": 90.5, "longitude": 0})", "less_than_equal body.latitude"},
      {R"({"key": "nantes", "latitude": 0, "longitude": -180.5})", "greater_than_equal body.longitude"},
      {R"({"query": "Nantes"})", "missing body.key"},
      {R"({"key": "nantes", "latitude": -90, "longitude": 180, "query": ")" + longest + R"("})", ""},
  };
  for (const Case& c : cases) {
    // Cut short so that the rows with 300 characters do not fill the trace.
    SCOPED_TRACE(c.body.substr(0, 60));
    const Answer answer = put("/map/places", c.body);
    if (c.issue.empty()) {
      // The accepted row has coordinates at the other two ends, -90 and 180, so the place is set
      // by hand and its long query is not sent to the service.
      EXPECT_EQ(answer.status, 200) << answer.text;
      continue;
    }
    EXPECT_EQ(answer.status, 422);
    const std::vector<std::string> lines = issue_lines(answer.text);
    ASSERT_EQ(lines.size(), 1u) << answer.text;
    EXPECT_EQ(lines[0].substr(0, c.issue.size()), c.issue);
  }
}

}  // namespace
}  // namespace corvanthel::testing
