// Whole-profile answers after random sequences of writes: the repository
// that brings its cached values up to date from what each write changed must
// answer, byte for byte, what a repository freshly opened on the same
// database answers (anomaly report, completeness, graph, map, dashboard and
// a sample of person pages).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/api/anomalies.hpp"
#include "corvanthel/api/completeness.hpp"
#include "corvanthel/api/events.hpp"
#include "corvanthel/api/family_map.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/api/overview.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/domain/anomaly_duplicates.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/local_date.hpp"
#include "tests/api/profile_routes_fixture.hpp"

namespace corvanthel {
namespace {

namespace models = domain::models;
namespace anomalies = api::anomalies;
using storage::repository::FamilyRepository;

// A fixed day for the anomaly search, so that its answers do not depend on when the tests run. It
// is a plain function because the day source is set through a function pointer.
std::chrono::year_month_day first_day() {
  return std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{14}};
}
// Nearly thirty-five years after first_day, far enough for findings that depend on the current day
// to change when a sequence switches between the two.
std::chrono::year_month_day later_day() {
  return std::chrono::year_month_day{std::chrono::year{2061}, std::chrono::month{1}, std::chrono::day{2}};
}

using RouterFactory = std::function<http::Router(const api::dependencies::ApplicationState&)>;

// The fixture's server and the fresh one are both built from this list, so a route compared by the
// tests exists on both sides. A route added to the comparisons needs its router here.
const std::vector<RouterFactory>& all_routers() {
  static const std::vector<RouterFactory> factories{
      [](const auto& state) { return anomalies::router(state); },
      [](const auto& state) { return api::completeness::router(state); },
      [](const auto& state) { return api::graph::router(state); },
      [](const auto& state) { return api::family_map::router(state); },
      [](const auto& state) { return api::overview::router(state); },
      [](const auto& state) { return api::persons::router(state); },
      [](const auto& state) { return api::events::router(state); },
  };
  return factories;
}

// Where two answers part, with some text around, for the failure message.
std::string first_difference(const std::string& kept, const std::string& fresh) {
  // Ends at the first differing byte, or at the length of the shorter text when one is the
  // beginning of the other. The excerpt starts up to 120 bytes earlier: a difference at 500 shows
  // 300 bytes from 380. As `from` never exceeds either length, substr cannot throw. Offsets count
  // bytes, so an accented letter may be cut at the edge.
  std::size_t at = 0;
  while (at < kept.size() && at < fresh.size() && kept[at] == fresh[at]) ++at;
  const std::size_t from = at < 120 ? 0 : at - 120;
  return "at " + std::to_string(at) + "\n  kept:  " + kept.substr(from, 300) + "\n  fresh: " + fresh.substr(from, 300);
}

// What a page and the reports give at the state that the calling thread
// reads: the pages of `identifiers` ("absent" for nobody), the completeness
// report, and the sizes of the whole-profile lists.
std::vector<std::string> answers_here(FamilyRepository& store, const std::vector<std::string>& identifiers) {
  std::vector<std::string> answers;
  for (const std::string& identifier : identifiers) {
    // An identifier may belong to a person deleted by an earlier write. Recording "absent" keeps
    // one entry per identifier, so that two results can be compared position by position, and
    // makes a person found on one side alone show up as a difference.
    try {
      answers.push_back(http::write_json(api::persons::build_person_detail(store, identifier, "")));
    } catch (const support::NotFoundError&) {
      answers.emplace_back("absent");
    }
  }
  answers.push_back(http::write_json(*api::completeness::detail::shared_completeness(store, "all")));
  // The sizes are cheap witnesses that the graph, the list of persons and the index of events were
  // read at the same state as the pages, without writing these structures out in full.
  answers.push_back(std::to_string(store.shared_graph()->person_count()) + " " +
                    std::to_string(store.shared_persons()->size()) + " " +
                    std::to_string(store.shared_events_by_person()->size()));
  return answers;
}

// A thread that holds a read snapshot of a repository from its start to its
// end, and runs there what it is given, one task at a time.
class SnapshotReader {
 public:
  // Returns once the thread holds its snapshot. Without this wait a write made just after the
  // construction could come before the snapshot, and the reader would then see the newer state.
  explicit SnapshotReader(FamilyRepository& store) {
    std::promise<void> started;
    auto begun = started.get_future();
    thread_ = std::thread([this, &store, &started] {
      // The snapshot is a local of the thread's function, so it is taken and released on the
      // thread that reads through it, and lasts until the loop returns.
      const auto snapshot = store.read_snapshot();
      started.set_value();
      std::unique_lock guard(mutex_);
      while (true) {
        wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
        // The wait ends on a task or on the stop flag. Testing the queue and not the flag means
        // that tasks already queued are still run before the thread ends.
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The lock is dropped while the task runs, so that another task can be queued or the stop
        // flag set during a long reading.
        guard.unlock();
        task();
        guard.lock();
      }
    });
    begun.wait();
  }
  // The flag is set under the mutex so that the thread cannot miss it between testing its
  // condition and going to sleep. The join must come before the members go away, since the thread
  // uses the mutex, the condition and the queue until it returns.
  ~SnapshotReader() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  // Runs answers_here on the reader's thread and waits for the result, so the answers come from
  // the reader's snapshot and not from the caller's state. An exception thrown there is rethrown
  // here by the future.
  std::vector<std::string> answers(FamilyRepository& store, const std::vector<std::string>& identifiers) {
    std::packaged_task<std::vector<std::string>()> task([&] { return answers_here(store, identifiers); });
    auto answered = task.get_future();
    {
      std::lock_guard guard(mutex_);
      // A std::function must be copyable and a packaged_task is not, so the queue gets a small
      // lambda that refers to the task. The references stay good because this call blocks until
      // the task has given its result.
      tasks_.emplace_back([&task] { task(); });
    }
    wake_.notify_all();
    return answered.get();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// The tests write through the fixture's long-lived repository, whose cached values are carried
// from one write to the next, then compare its answers with those of a repository just opened on
// the same directory, which has nothing cached. A random generator with a fixed seed chooses the
// writes, the pages and the order of reading. Each write returns a short name, which the
// comparisons print on a failure to tell what led to it.
class WholeProfileUpdates : public testing::ProfileRoutesFixture {
 protected:
  void SetUp() override {
    // Set before the routes are served, so that no search can be made on the real day.
    anomalies::detail::set_day_source(&first_day);
    serve(all_routers());
  }
  void TearDown() override {
    ProfileRoutesFixture::TearDown();
    // The day source is not part of the fixture object, so the local day has to be put back or
    // tests run later in the same process would keep the fixed one.
    anomalies::detail::set_day_source(&support::local_today);
  }

  // A repository opened afresh on the same database, serving the same routes.
  struct FreshServer {
    // Members are destroyed in reverse order: the server goes first, then the state, which only
    // borrows the profile manager, and the manager last. Keep this order when adding members.
    std::unique_ptr<storage::profiles::ProfileManager> profiles;
    api::dependencies::ApplicationState state;
    testing::LoopbackApplication server;
  };
  std::unique_ptr<FreshServer> fresh_server() {
    auto fresh = std::make_unique<FreshServer>();
    fresh->profiles = std::make_unique<storage::profiles::ProfileManager>(data_.path());
    fresh->state = testing::borrowed_state(fresh->profiles.get());
    for (const auto& factory : all_routers()) fresh->server.application().include_router(factory(fresh->state));
    fresh->server.start();
    return fresh;
  }

  // Generates a tree from the count and the seed and hands its persons, links, unions and events
  // over in one call. It fills the empty profile at the start of a test and also serves as one of
  // the random writes, beside persons already there.
  void import(std::size_t persons, std::uint64_t seed) {
    auto tree = bench::generate_tree({.person_count = persons, .seed = seed});
    storage::repository::ImportRecords records;
    records.persons = tree.persons;
    records.parent_links = tree.parent_links;
    records.unions = tree.unions;
    records.events = tree.events;
    repository().import_records(records);
  }

  // answers_here from a repository opened afresh on the same database.
  std::vector<std::string> fresh_answers(const std::vector<std::string>& identifiers) {
    // Opens a second manager without HTTP, so the values are computed from what the database holds
    // now. Call it while the state to compare with is the latest one: it cannot go back to an
    // older state.
    storage::profiles::ProfileManager profiles(data_.path());
    auto answers = answers_here(*profiles.repository(profile_), identifiers);
    profiles.close();
    return answers;
  }
  std::vector<std::string> some_persons(std::mt19937_64& random, std::size_t count) {
    const auto persons = repository().shared_persons();
    std::vector<std::string> identifiers;
    // Draws with repetition, so a person may come twice, and returns an empty list when the
    // profile has nobody.
    for (std::size_t i = 0; i < count && !persons->empty(); ++i) {
      identifiers.push_back((*persons)[random() % persons->size()].identifier);
    }
    return identifiers;
  }

  // Every whole-profile answer and a few person pages, read from both.
  void expect_same_answers(std::mt19937_64& random, const std::string& step) {
    std::vector<std::string> paths{"/anomalies", "/completeness", "/graph", "/map", "/overview"};
    const auto persons = repository().shared_persons();
    for (int i = 0; i < 4 && !persons->empty(); ++i) {
      paths.push_back("/persons/" + (*persons)[random() % persons->size()].identifier);
    }
    // The incremental answers first, in a shuffled order: a value may be
    // first asked by any route.
    std::shuffle(paths.begin(), paths.end(), random);
    std::vector<std::pair<int, std::string>> incremental;
    for (const auto& path : paths) {
      auto answer = get(path);
      ASSERT_TRUE(answer) << path;
      incremental.emplace_back(answer->status, answer->body);
    }
    // Then pages of persons that anomalies name (their lists come from the
    // index by person, kept across writes).
    {
      // `found` refers to a list reached through `search`, which must stay in scope while persons
      // are drawn. An anomaly can name several persons, and one of them is drawn.
      const auto search = anomalies::detail::all_anomalies(repository());
      const auto& found = *search->anomalies;
      for (int i = 0; i < 3 && !found.empty(); ++i) {
        const std::size_t position = random() % found.size();
        const std::string path =
            "/persons/" + std::string(found.person(position, random() % found.person_count(position)));
        auto answer = get(path);
        ASSERT_TRUE(answer) << path;
        // Added after the shuffle, and in step with the answers, so that the same index names a
        // path and its answer in the comparison below.
        paths.push_back(path);
        incremental.emplace_back(answer->status, answer->body);
      }
    }
    // Opened after the incremental answers have been read, with no write in between, so both sides
    // answer for the same database state.
    auto fresh = fresh_server();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto answer = fresh->server.get(under_profile(paths[i]));
      ASSERT_TRUE(answer) << paths[i];
      EXPECT_EQ(incremental[i].first, answer->status) << step << " " << paths[i];
      // Comparing inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would print both whole
      // bodies, while first_difference shows the place where they part.
      EXPECT_TRUE(incremental[i].second == answer->body)
          << step << " " << paths[i] << ": " << first_difference(incremental[i].second, answer->body);
    }
    // The server stops before its profiles are closed, so no request can reach a closed
    // repository.
    fresh->server.stop();
    fresh->profiles->close();
  }

  // One random write; its name ("refused..." when the records refused it).
  // A union of two persons drawn at random, begun as a third one was born.
  template <class AnyPerson>
  std::string add_union(AnyPerson& any_person) {
    const std::string first = any_person().identifier;
    const std::string second = any_person().identifier;
    // Both draws can give the same person. The name starts with "no ", as those of the other steps
    // that write nothing, which the change of day relies on to tell whether a write took place.
    if (first == second) return "no union";
    repository().add_union(models::Union(models::UnionFields{
        .first_partner_identifier = first, .second_partner_identifier = second, .start = any_person().birth}));
    return "add union";
  }
  // A union drawn at random removed, or begun as a person drawn was born.
  template <class AnyPerson>
  std::string change_union(std::mt19937_64& random, const domain::graph::FamilyGraph& graph, AnyPerson& any_person) {
    // The keys are the persons who have a union, so the list read for one of them is not empty and
    // front() can be used. A person with several unions has the first one changed.
    const auto partners = graph.unions().keys();
    if (partners.empty()) return "no union";
    const auto unions = graph.unions_of(partners[random() % partners.size()]);
    auto fields = unions.front().fields();
    if (random() % 2 == 0) {
      repository().remove_union(*fields.identifier);
      return "remove union";
    }
    fields.start = any_person().birth;
    repository().update_union(models::Union(fields));
    return "update union";
  }
  // A write refused by the rules of the records still counts as a step: the answers are compared
  // after it too, which shows that a refusal leaves the cache right. When a branch makes two
  // writes and the second is refused, the first one stays.
  std::string random_write(std::mt19937_64& random) {
    try {
      return try_random_write(random);
    } catch (const models::DomainError& error) {
      return std::string("refused: ") + error.what();
    }
  }
  std::string try_random_write(std::mt19937_64& random) {
    FamilyRepository& store = repository();
    // The list and the graph are those from before the write and are held until the end of the
    // call, so the references given by any_person stay good across writes. A person added by a
    // branch is not in this list and cannot be drawn as its own parent. The profile must hold at
    // least one person, or the remainder would divide by zero.
    const auto persons = store.shared_persons();
    const auto graph = store.shared_graph();
    auto any_person = [&]() -> const models::Person& { return (*persons)[random() % persons->size()]; };
    // Few names, some differing only by case and some "?", make equal names and possible
    // duplicates frequent in a small tree.
    static const std::vector<std::string> first_names{"Jean", "jean", "Marie", "?", "Émile", "Anne"};
    static const std::vector<std::string> last_names{"Martin", "MARTIN", "Dupont", "?", "Lefèvre", "de la Tour"};
    auto pick = [&](const std::vector<std::string>& names) { return names[random() % names.size()]; };
    // Draws 0 to 20. Cases that share a body are twice as likely: a new child (17 and 18) comes 2
    // times in 21, a change of root (20, the default) once.
    switch (random() % 21) {
      case 0: {
        auto fields = any_person().fields();
        fields.first_name = pick(first_names);
        fields.last_name = pick(last_names);
        const models::Person person(fields);
        store.update_person(person);
        return "rename " + person.identifier;
      }
      case 1: {
        auto fields = any_person().fields();
        fields.gender = static_cast<models::Gender>(random() % 3);
        fields.birth = any_person().birth;
        fields.professions = {pick(first_names)};
        const models::Person person(fields);
        store.update_person(person);
        return "gender, birth, profession " + person.identifier;
      }
      case 2: {
        models::Person added(models::PersonFields{.first_name = pick(first_names),
                                                  .last_name = pick(last_names),
                                                  .gender = static_cast<models::Gender>(random() % 3),
                                                  .birth = any_person().birth});
        const std::string identifier = store.add_person(added).identifier;
        if (random() % 2 == 0) return "add person " + identifier;
        // A new child: the person, then its link to a parent.
        const std::string parent = any_person().identifier;
        store.add_parent_link(models::ParentLink(parent, identifier));
        return "add child " + identifier + " of " + parent;
      }
      case 3: {
        const std::string identifier = any_person().identifier;
        store.delete_person(identifier);
        return "delete person " + identifier;
      }
      case 4:
      case 5: {
        const std::string parent = any_person().identifier;
        const std::string child = any_person().identifier;
        // Two persons drawn at random can be the same one or form a link the rules refuse. Caught
        // here, the refusal gets a name without the details; it still starts with "refused".
        try {
          store.add_parent_link(models::ParentLink(parent, child,
                                                   static_cast<models::ParentLinkKind>(random() % 4)));
        } catch (const models::DomainError&) {
          return "refused link";
        }
        return "add link " + parent + " " + child;
      }
      case 6: {
        const auto children = graph->parent_links().keys();
        if (children.empty()) return "no link";
        const std::string child = children[random() % children.size()];
        // A child is a key because it has a link, so the list is not empty. The copy made by
        // to_vector owns the link that `link` refers to while it is being removed.
        const auto links = graph->parent_links().list(child).to_vector();
        const models::ParentLink& link = links[random() % links.size()];
        store.remove_parent_link(link.parent_identifier(), link.child_identifier());
        return "remove link";
      }
      case 7:
        return add_union(any_person);
      case 8:
        return change_union(random, *graph, any_person);
      case 9: {
        const auto events = store.shared_events_by_person();
        if (events->empty()) return "no event";
        auto entry = events->begin() + static_cast<std::ptrdiff_t>(random() % events->size());
        // The first event of a person drawn at random. `events` keeps the older index alive, so
        // the reference is still good after the write.
        const models::PersonEvent& event = entry->second.front();
        if (random() % 2 == 0) {
          store.remove_event(event.identifier());
          return "remove event";
        }
        auto fields = event.fields();
        // One name in six is "?", so the place is taken away about one time in six and set to
        // Nantes otherwise.
        fields.place = pick(last_names) == "?" ? std::optional<std::string>() : std::optional<std::string>("Nantes");
        fields.date = any_person().birth.date();
        store.update_event(models::PersonEvent(fields));
        return "update event";
      }
      case 10: {
        if (random() % 2 == 0) {
          store.add_event(models::PersonEvent(
              models::PersonEventFields{.person_identifier = any_person().identifier,
                                        .kind = static_cast<models::EventKind>(random() % 5),
                                        .date = any_person().birth.date(),
                                        .place = std::string("St-Herblain, 44")}));
          return "add event";
        }
        // Through the event routes, as the form saves: a new event, then
        // now and then its date changed or the event deleted.
        const std::string person = any_person().identifier;
        const std::string body = R"({"kind":"census","date":{"year":)" +
                                 std::to_string(1800 + random() % 150) + R"(},"place":"Nantes"})";
        auto created = post("/persons/" + person + "/events", body);
        EXPECT_EQ(created->status, 201) << created->body;
        const auto at = created->body.find(R"("identifier":")");
        if (at == std::string::npos) return "POST event";
        // The text searched for has 14 characters, so the identifier's 32 start right after it.
        const std::string identifier = created->body.substr(at + 14, 32);
        switch (random() % 3) {
          case 0: {
            // The new body gives no place, so this changes the date and also takes the event off
            // the map.
            auto changed = server_.put(under_profile("/events/" + identifier),
                                       R"({"kind":"census","date":{"year":1777}})");
            EXPECT_EQ(changed->status, 200) << changed->body;
            return "POST, PUT event of " + person;
          }
          case 1: {
            auto removed = server_.del(under_profile("/events/" + identifier));
            EXPECT_EQ(removed->status, 204) << removed->body;
            return "POST, DELETE event of " + person;
          }
          default:
            return "POST event of " + person;
        }
      }
      case 11: {
        const std::string person = any_person().identifier;
        auto document = store.add_document(models::Document(models::generate_identifier(), person, "Acte",
                                                            "acte.pdf", "application/pdf"));
        // Half the time the document is removed at once, so the next reading sees two writes that
        // cancel each other.
        if (random() % 2 == 0) store.remove_document(document.identifier());
        return "document";
      }
      case 12:
      case 13: {
        const auto report = json_of(get("/anomalies"));
        std::vector<std::string> keys;
        // Keys come from both lists, so an anomaly already ignored may be ignored again, or an
        // active one restored. The route must answer 200 in these cases too. Two draws in three
        // ignore.
        for (const char* list : {"items", "ignored_items"}) {
          if (const auto* items = report.find(list)) {
            for (const auto& item : items->as_array()) keys.push_back(item.find("key")->as_string());
          }
        }
        if (keys.empty()) return "no anomaly";
        const std::string key = keys[random() % keys.size()];
        const bool ignore = random() % 3 != 0;
        auto answer = post(std::string("/anomalies/") + (ignore ? "ignore" : "restore"), R"({"key":")" + key + R"("})");
        EXPECT_EQ(answer->status, 200);
        return std::string(ignore ? "ignore " : "restore ") + key;
      }
      case 14: {
        const std::string identifier = any_person().identifier;
        // The statement changes the row without going through the repository, which therefore gets
        // no account of what changed and has to notice the commit by itself.
        assistant_runs("UPDATE persons SET first_name = 'Zoé', gender = 'female' WHERE identifier = '" +
                       identifier + "'");
        return "outside commit";
      }
      case 15: {
        // The search keeps the day it was made on until the next write: the
        // day changes, then a write comes.
        if (keep_day_) return "no change of day";
        later_ = !later_;
        anomalies::detail::set_day_source(later_ ? &later_day : &first_day);
        std::string name = "change of day";
        std::string next;
        // Repeats until something has surely been written, since the kept search would otherwise
        // still carry the old day while a fresh repository uses the new one. A nested draw may
        // change the day again, even back to the first; its name then starts with "change of day"
        // and the loop asks for one more write.
        do {
          next = random_write(random);
          name += ", " + next;
        } while (next.starts_with("refused") || next.starts_with("no ") || next.starts_with("change of day"));
        return name;
      }
      case 16: {
        // Saving a person's form: its answer is the page a fresh repository
        // gives once the write is done.
        const std::string identifier = any_person().identifier;
        const std::string body = R"({"first_name":")" + pick(first_names) + R"(","last_name":")" +
                                 pick(last_names) + R"(","gender":"female","birth":{"date":{"year":1890}}})";
        // The answer to the save is compared on its own, beside the comparison made after the
        // step: it is built during the write, when the cache has just been brought up to date, and
        // a later GET would not show an error made there.
        auto answer = server_.put(under_profile("/persons/" + identifier), body);
        EXPECT_EQ(answer->status, 200) << answer->body;
        auto fresh = fresh_server();
        auto page = fresh->server.get(under_profile("/persons/" + identifier));
        EXPECT_TRUE(answer->body == page->body) << "PUT " << identifier << ": " << first_difference(answer->body, page->body);
        fresh->server.stop();
        fresh->profiles->close();
        return "PUT person " + identifier;
      }
      case 17:
      case 18: {
        // A new child of one person (the most common write), now and then
        // with a second one or with a birth date.
        const std::string parent = any_person().identifier;
        // One time in three the parent gets two children. Each child takes two writes, the person
        // and then the link, so the cache also passes through a state where the child has no
        // parent.
        const int children = random() % 3 == 0 ? 2 : 1;
        for (int i = 0; i < children; ++i) {
          const models::Person child = store.add_person(models::Person(
              models::PersonFields{.first_name = pick(first_names),
                                   .last_name = pick(last_names),
                                   .birth = random() % 2 == 0 ? any_person().birth : models::LifeEvent()}));
          store.add_parent_link(
              models::ParentLink(parent, child.identifier, static_cast<models::ParentLinkKind>(random() % 4)));
        }
        return "add child of " + parent;
      }
      case 19: {
        // A small tree imported beside the one there: persons, links,
        // unions and events in one write.
        const std::size_t count = 8 + random() % 24;
        import(count, random());
        return "import of " + std::to_string(count);
      }
      default: {
        store.set_root(any_person().identifier);
        return "root";
      }
    }
  }

  // Tells which of the two days is in force. It starts false to agree with the first_day set by
  // SetUp, and each change of day flips it together with the day source.
  bool later_ = false;
  // Readers of older states compare with answers made the same day.
  bool keep_day_ = false;

  // The completeness report of both scopes, read from both.
  void expect_same_completeness(const std::string& step) {
    const std::vector<std::string> paths{"/completeness?scope=all", "/completeness?scope=ancestors"};
    std::vector<std::string> incremental;
    for (const auto& path : paths) {
      auto answer = get(path);
      ASSERT_TRUE(answer) << path;
      // Two equal error answers would pass the comparison below, so the status is required to be
      // 200 first.
      ASSERT_EQ(answer->status, 200) << path;
      incremental.push_back(answer->body);
    }
    auto fresh = fresh_server();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto answer = fresh->server.get(under_profile(paths[i]));
      ASSERT_TRUE(answer) << paths[i];
      EXPECT_TRUE(incremental[i] == answer->body)
          << step << " " << paths[i] << ": " << first_difference(incremental[i], answer->body);
    }
    fresh->server.stop();
    fresh->profiles->close();
  }

  // One random write of those that move persons in the completeness
  // report: names shared by many (equal keys), partners renamed, parents'
  // genders, unions, residences, persons and links added or removed.
  std::string completeness_write(std::mt19937_64& random) {
    FamilyRepository& store = repository();
    const auto persons = store.shared_persons();
    const auto graph = store.shared_graph();
    auto any_person = [&]() -> const models::Person& { return (*persons)[random() % persons->size()]; };
    // Spellings that differ only by case give many persons close or equal sorting keys, where an
    // error in keeping the order would show.
    static const std::vector<std::string> first_names{"Jean", "jean", "JEAN", "?", "Émile", "émile"};
    static const std::vector<std::string> last_names{"Martin", "MARTIN", "martin", "?", "Lefèvre", "LEFÈVRE"};
    auto pick = [&](const std::vector<std::string>& names) { return names[random() % names.size()]; };
    auto rename = [&](const models::Person& person) {
      auto fields = person.fields();
      fields.first_name = pick(first_names);
      fields.last_name = pick(last_names);
      store.update_person(models::Person(fields));
    };
    try {
      switch (random() % 12) {
        case 0: {
          rename(any_person());
          return "rename";
        }
        case 1: {
          const auto partners = graph->unions().keys();
          if (partners.empty()) return "no union";
          const std::string person = partners[random() % partners.size()];
          const auto unions = graph->unions_of(person);
          const models::Union& one = unions[random() % unions.size()];
          // The union is read from the side of the person drawn, who may be its first or second
          // partner; the other one is renamed. The person drawn is not written, yet a line of the
          // report that shows the partner's name has to follow.
          const std::string partner = one.first_partner_identifier() == person ? one.second_partner_identifier()
                                                                                : one.first_partner_identifier();
          rename(store.get_person(partner));
          return "rename partner " + partner;
        }
        case 2: {
          const auto children = graph->parent_links().keys();
          if (children.empty()) return "no link";
          const std::string child = children[random() % children.size()];
          const auto links = graph->parent_links().list(child).to_vector();
          // The parent of the child's first link is read from the store and rewritten with a
          // gender from the three values, which may be the one it already had.
          auto fields = store.get_person(links.front().parent_identifier()).fields();
          fields.gender = static_cast<models::Gender>(random() % 3);
          store.update_person(models::Person(fields));
          return "parent's gender";
        }
        case 3: {
          auto fields = any_person().fields();
          fields.birth = any_person().birth;
          fields.death = models::LifeEvent{};
          fields.vital_status = static_cast<models::VitalStatus>(random() % 3);
          fields.professions = random() % 2 == 0 ? std::vector<std::string>{} : std::vector<std::string>{"Forgeron"};
          fields.source = random() % 2 == 0 ? std::optional<std::string>() : std::optional<std::string>("Acte");
          store.update_person(models::Person(fields));
          return "dates, profession, source";
        }
        case 4:
          return add_union(any_person);
        case 5:
          return change_union(random, *graph, any_person);
        case 6: {
          const auto event = store.add_event(models::PersonEvent(models::PersonEventFields{
              .person_identifier = any_person().identifier, .kind = models::EventKind::RESIDENCE}));
          // One residence in three is removed at once, so that the report is also tried on a fact
          // that came and went between two readings.
          if (random() % 3 == 0) store.remove_event(event.identifier());
          return "residence";
        }
        case 7: {
          const auto events = store.shared_events_by_person();
          if (events->empty()) return "no event";
          auto entry = events->begin() + static_cast<std::ptrdiff_t>(random() % events->size());
          store.remove_event(entry->second.front().identifier());
          return "remove event";
        }
        case 8: {
          models::Person added(models::PersonFields{.first_name = pick(first_names),
                                                    .last_name = pick(last_names),
                                                    .gender = static_cast<models::Gender>(random() % 3),
                                                    .birth = any_person().birth});
          const std::string identifier = store.add_person(added).identifier;
          if (random() % 2 == 0) store.add_parent_link(models::ParentLink(any_person().identifier, identifier));
          return "add person " + identifier;
        }
        case 9: {
          // Now and then the root itself, which then names nobody.
          const std::optional<std::string> root = store.root_identifier();
          // When a root is set, it is the one deleted about one time in three; otherwise anybody
          // may be. The ancestors' report must then still match that of a fresh repository.
          const std::string identifier = root && random() % 3 == 0 ? *root : any_person().identifier;
          store.delete_person(identifier);
          return "delete person " + identifier;
        }
        case 10: {
          const std::string parent = any_person().identifier;
          const std::string child = any_person().identifier;
          if (random() % 2 == 0) {
            store.add_parent_link(models::ParentLink(parent, child));
            return "add link";
          }
          const auto children = graph->parent_links().keys();
          if (children.empty()) return "no link";
          const std::string one = children[random() % children.size()];
          const auto links = graph->parent_links().list(one).to_vector();
          store.remove_parent_link(links.front().parent_identifier(), one);
          return "remove link";
        }
        default: {
          // A root with ancestors, most of the time.
          const auto children = graph->parent_links().keys();
          // Three times in four the root is a person with a known parent, so the ancestors' scope
          // holds more than the root. With no link in the tree, or one time in four, anybody is
          // taken.
          store.set_root(children.empty() || random() % 4 == 0 ? any_person().identifier
                                                               : children[random() % children.size()]);
          return "root";
        }
      }
    } catch (const models::DomainError& error) {
      return std::string("refused: ") + error.what();
    }
  }

  // Readers on several threads beside writes (below).
  void race_readers();
  // The first comparison, made before any write, also fills the cache, so the later steps try the
  // updating of kept values and not their first computation. The loop ends at the first failing
  // step, since a wrong value kept in the cache would make the next ones fail as well.
  void run_sequence(std::uint64_t seed, int steps) {
    import(220, seed);
    std::mt19937_64 random(seed);
    expect_same_answers(random, "import");
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      // Several writes between readings, now and then.
      std::string name = random_write(random);
      // One step in four makes a second write with no reading in between, so the cache has to take
      // in two changes at once.
      if (random() % 4 == 0) name += ", " + random_write(random);
      expect_same_answers(random, std::to_string(step) + ": " + name);
    }
  }
};

// Each seed gives its own tree and its own sequence of 60 steps, so a failure can be run again
// from the seed in the test's name.
TEST_F(WholeProfileUpdates, RandomWritesGiveTheAnswersOfAFreshRepositorySeed1) { run_sequence(1, 60); }
TEST_F(WholeProfileUpdates, RandomWritesGiveTheAnswersOfAFreshRepositorySeed2) { run_sequence(2, 60); }
TEST_F(WholeProfileUpdates, RandomWritesGiveTheAnswersOfAFreshRepositorySeed3) { run_sequence(3, 60); }

// Every search keeps its duplicates as its table, whatever their number.
struct TabledDuplicates {
  // `kept` has an initializer of its own, which runs before this body, so it holds the earlier
  // limit by the time the limit is set to 0. The destructor puts it back.
  TabledDuplicates() { corvanthel::domain::anomalies::detail::set_least_tabled_duplicates(0); }
  ~TabledDuplicates() { corvanthel::domain::anomalies::detail::set_least_tabled_duplicates(kept); }
  std::size_t kept = corvanthel::domain::anomalies::detail::least_tabled_duplicates();
};

TEST_F(WholeProfileUpdates, RandomWritesGiveTheAnswersOfAFreshRepositoryWithTabledDuplicates) {
  // It needs a name: an unnamed temporary would be destroyed at once and the sequence would run
  // with the usual limit.
  const TabledDuplicates tabled;
  run_sequence(4, 60);
}

// A reader that began before writes (this repository's own and the outside
// assistant's) gets the answers of its own state, whether it asked for some
// before the writes or asks only after the cache has moved on.
TEST_F(WholeProfileUpdates, ReadersAtOlderStatesGetTheAnswersOfTheirOwnState) {
  // The expected answers are computed before the writes. A change of day in between could make
  // them differ for a reason other than the state read.
  keep_day_ = true;
  import(220, 5);
  std::mt19937_64 random(5);
  for (int step = 0; step < 30 && !HasFailure(); ++step) {
    const std::vector<std::string> identifiers = some_persons(random, 3);
    // The expected answers are taken first and the two readers start right after, with no write in
    // between, so all three stand at the same state.
    const std::vector<std::string> expected = fresh_answers(identifiers);
    SnapshotReader early(repository());
    SnapshotReader late(repository());
    // Half the time the early reader asks before the writes, so its state may already be cached.
    // The late reader asks for the first time once the cache has moved past its state.
    if (random() % 2 == 0) EXPECT_EQ(early.answers(repository(), identifiers), expected) << step << " before";
    std::string name = random_write(random);
    if (random() % 3 == 0) name += ", " + random_write(random);
    // The cache moves to the latest state.
    answers_here(repository(), identifiers);
    EXPECT_EQ(early.answers(repository(), identifiers), expected) << step << ": " << name;
    EXPECT_EQ(late.answers(repository(), identifiers), expected) << step << ": " << name;
    // A state two writes behind.
    if (random() % 2 == 0) {
      // The late reader still holds the same snapshot, so what it must get does not change
      // although the latest state is now further ahead.
      name += ", " + random_write(random);
      answers_here(repository(), identifiers);
      EXPECT_EQ(late.answers(repository(), identifiers), expected) << step << ": " << name;
    }
  }
}

// Readers on several threads, each in a read snapshot, while writes come in:
// every answer is that of a fresh repository at the reader's state.
void WholeProfileUpdates::race_readers() {
  keep_day_ = true;
  import(220, 6);
  std::mt19937_64 random(6);
  const std::vector<std::string> identifiers = some_persons(random, 3);
  // Guards `expected` and `seen`, which the writing thread and the four readers share.
  std::mutex mutex;
  std::map<FamilyRepository::Version, std::vector<std::string>> expected;
  std::vector<std::pair<FamilyRepository::Version, std::vector<std::string>>> seen;
  // The state before the first write is recorded before the readers start, so that their earliest
  // answers can be checked too.
  expected[repository().state()] = fresh_answers(identifiers);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const auto snapshot = repository().read_snapshot();
        // Read inside the snapshot, so the version and the answers belong to one state. Without
        // the snapshot a write could fall between the two and pair the answers with the wrong
        // version.
        const FamilyRepository::Version state = repository().state();
        auto answers = answers_here(repository(), identifiers);
        // The lock covers the storing and not the computing, so the readers really run beside each
        // other and beside the writes.
        std::lock_guard guard(mutex);
        seen.emplace_back(state, std::move(answers));
      }
    });
  }
  for (int step = 0; step < 40 && !HasFailure(); ++step) {
    random_write(random);
    // This thread is the only writer, so the database cannot change between the fresh answers and
    // the reading of the version they are filed under.
    auto answers = fresh_answers(identifiers);
    std::lock_guard guard(mutex);
    expected[repository().state()] = std::move(answers);
  }
  // Set after the loop even when it stopped on a failure, as EXPECT does not leave the function.
  // Once the readers are joined, both collections can be read without the lock.
  done = true;
  for (std::thread& reader : readers) reader.join();
  // States between two writes of one step have no fresh answers.
  std::size_t checked = 0;
  for (const auto& [state, answers] : seen) {
    auto found = expected.find(state);
    if (found == expected.end()) continue;
    ++checked;
    EXPECT_EQ(answers, found->second) << state.first << " " << state.second;
  }
  // Answers at unrecorded states are skipped, so without this the test could pass having compared
  // almost nothing. At least 41 must have been checked.
  EXPECT_GT(checked, 40u);
}

TEST_F(WholeProfileUpdates, ReadersRacingWritesGetTheAnswersOfTheirOwnStates) { race_readers(); }

// The lists of duplicates read from their tables, by several readers at once.
TEST_F(WholeProfileUpdates, ReadersRacingWritesGetTheAnswersOfTheirOwnStatesWithTabledDuplicates) {
  // The limit is lowered before the readers start and put back after race_readers has joined them,
  // so it does not change while they search.
  const TabledDuplicates tabled;
  race_readers();
}

// Event writes that give persons their only located fact or take it away:
// their journeys come into the map or leave it between the journeys of
// others (a person with a journey comes after them), and the places' labels
// follow. Every answer is that of a fresh repository.
TEST_F(WholeProfileUpdates, EventWritesThatBringOrTakeAJourneyGiveTheAnswersOfAFreshRepository) {
  import(60, 7);
  std::mt19937_64 random(7);
  // Three persons without a place, in the order they were added. The steps below give them events
  // out of that order, the second before the first, so that a journey has to be inserted and not
  // just appended.
  std::vector<std::string> placeless;
  for (int i = 0; i < 3; ++i) {
    placeless.push_back(repository().add_person(models::Person("Sans" + std::to_string(i), "Lieu")).identifier);
  }
  models::Person located("Avec", "Lieu");
  // The located person is added after the three others and has a journey from birth. It also makes
  // Vertou a known place before an event there is added.
  located.birth = models::LifeEvent(models::PartialDate(1901), std::string("Vertou"));
  repository().add_person(located);
  expect_same_answers(random, "persons added");

  // Takes the new event's identifier from the answer, 32 characters after the 14 of the text
  // searched for. An empty string means there was none, which the tests on `first` and `second`
  // stop at.
  const auto event_of = [](const httplib::Result& answer) {
    const auto at = answer->body.find(R"("identifier":")");
    return at == std::string::npos ? std::string() : answer->body.substr(at + 14, 32);
  };
  const std::string first = event_of(
      post("/persons/" + placeless[1] + "/events", R"({"kind":"census","date":{"year":1921},"place":"Rezé"})"));
  ASSERT_FALSE(first.empty());
  expect_same_answers(random, "a journey comes between others");
  const std::string second = event_of(
      post("/persons/" + placeless[0] + "/events", R"({"kind":"census","date":{"year":1922},"place":"Vertou"})"));
  ASSERT_FALSE(second.empty());
  expect_same_answers(random, "a journey comes first of the added persons, at a known place");
  // The body leaves the place out, so the person loses their only located fact and the journey
  // must go.
  auto changed = server_.put(under_profile("/events/" + first), R"({"kind":"census","date":{"year":1921}})");
  ASSERT_EQ(changed->status, 200) << changed->body;
  expect_same_answers(random, "a journey leaves, with its place");
  auto removed = server_.del(under_profile("/events/" + second));
  ASSERT_EQ(removed->status, 204) << removed->body;
  expect_same_answers(random, "the last journey of the added persons but one leaves");
  // Both events are written before the next reading, so two journeys have to come in together, one
  // on each side of a person who has none.
  post("/persons/" + placeless[2] + "/events", R"({"kind":"census","date":{"year":1930},"place":"Rezé"})");
  post("/persons/" + placeless[0] + "/events", R"({"kind":"census","date":{"year":1931},"place":"Nantes"})");
  expect_same_answers(random, "two journeys come in one step");
}

// More persons than the report lists, so that persons come into the list
// and leave it.
TEST_F(WholeProfileUpdates, CompletenessAfterRandomWritesIsThatOfAFreshRepository) {
  import(api::completeness::MAXIMUM_PERSONS + 300, 4);
  std::mt19937_64 random(4);
  {
    const auto graph = repository().shared_graph();
    // The keys are children, so the first one has at least one parent and the ancestors' scope is
    // not limited to the root from the first comparison on.
    repository().set_root(graph->parent_links().keys().front());
  }
  expect_same_completeness("import");
  for (int step = 0; step < 80 && !HasFailure(); ++step) {
    // One step in three makes a second write before the reports are read, so persons can move
    // twice in the list between two readings.
    std::string name = completeness_write(random);
    if (random() % 3 == 0) name += ", " + completeness_write(random);
    expect_same_completeness(std::to_string(step) + ": " + name);
  }
}

}  // namespace
}  // namespace corvanthel
