// The whole application while profiles go away and descriptors run short:
// a profile deleted under its requests, and a server under a low limit of
// open files, answer what they can and never a server fault.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/application.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/security.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/descriptor_limits.hpp"
#include "tests/importers/zip_builder.hpp"
#include "tests/storage/image_samples.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace {

namespace app = corvanthel::application;
namespace fs = std::filesystem;
namespace http = corvanthel::http;
namespace models = corvanthel::domain::models;
using corvanthel::testing::TemporaryDirectory;

std::unique_ptr<app::WebApplication> application_on(const fs::path& data_directory) {
  return app::create_application(app::Directories{}, corvanthel::config::StorageSettings{data_directory}, nullptr,
                                 corvanthel::security::SecuritySettings());
}

std::string identifier_in(const std::string& body) {
  const auto parsed = http::parse_json(body);
  if (!parsed || parsed->find("identifier") == nullptr) return {};
  return parsed->find("identifier")->as_string();
}

// ---- a profile deleted under its requests ---------------------------------------

class DeletedUnderRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    application_ = application_on(data_.path());
    server_ = std::make_unique<http::Server>(application_->http());
    port_ = server_->bind();
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  corvanthel::storage::profiles::ProfileManager& profiles() { return *application_->state().profiles; }

  // A profile of `persons` persons, so that the apply and the report have
  // work to do.
  std::string filled_profile(const std::string& name, int persons) {
    const std::string identifier = profiles().create_profile(name).identifier;
    corvanthel::storage::repository::ImportRecords records;
    for (int i = 0; i < persons; ++i) {
      records.persons.emplace_back("Prénom" + std::to_string(i), "Nom" + std::to_string(i % 7));
    }
    profiles().repository(identifier)->import_records(records);
    return identifier;
  }

  TemporaryDirectory data_;
  std::unique_ptr<app::WebApplication> application_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

// Each round deletes the target or the source of an apply while the apply,
// the target's anomaly report and the list run beside it: each answers its
// normal answer or 404, never a server fault.
TEST_F(DeletedUnderRequests, AnApplyAReportAndTheListAnswerNormallyOrNotFound) {
  constexpr int ROUNDS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const std::string target = filled_profile("Cible " + std::to_string(round), 2000);
    const std::string source = filled_profile("Source " + std::to_string(round), 2000);
    const std::string doomed = round % 2 == 0 ? target : source;
    const std::string apply = round % 4 < 2 ? R"({"target": "overwrite", "unions": [{"source": {"profile": ")" +
                                                  source + R"("}}]})"
                                            : R"({"target": "new_tree", "unions": [{"source": {"profile": ")" +
                                                  source + R"("}}]})";
    std::atomic<bool> started{false};
    std::vector<std::pair<std::string, int>> statuses(5);
    std::vector<std::thread> threads;
    const auto run = [&](std::size_t slot, const std::string& what, auto request) {
      threads.emplace_back([&, slot, what, request] {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120, 0);
        started = true;
        const httplib::Result answer = request(client);
        statuses[slot] = {what, answer ? answer->status : -1};
      });
    };
    run(0, "apply", [&](httplib::Client& client) {
      return client.Post("/api/profiles/" + target + "/edition/apply", apply, "application/json");
    });
    run(1, "report", [&](httplib::Client& client) { return client.Get("/api/profiles/" + target + "/anomalies"); });
    for (std::size_t slot = 2; slot < 4; ++slot) {
      run(slot, "list", [&](httplib::Client& client) { return client.Get("/api/profiles"); });
    }
    run(4, "delete", [&](httplib::Client& client) {
      while (!started) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
      return client.Delete("/api/profiles/" + doomed);
    });
    for (auto& thread : threads) thread.join();
    for (const auto& [what, status] : statuses) {
      SCOPED_TRACE(what);
      const std::set<int> allowed = what == "list" ? std::set<int>{200} : std::set<int>{200, 204, 404};
      EXPECT_TRUE(allowed.contains(status)) << status;
    }
  }
}

// ---- a server under a low limit of open files -------------------------------------

constexpr const char* CHILD_VARIABLE = "CORVANTHEL_DESCRIPTOR_LIMIT_SERVER";
constexpr rlim_t CHILD_LIMIT = 128;

// In the child process (the test program run again with the variable set to
// "<port descriptor>:<limit>:<data directory>"): the whole application under
// that soft limit of open files, its port written to the descriptor; it
// waits to be killed. Runs once the program's statics are built, before any
// test.
class ServingChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* value = std::getenv(CHILD_VARIABLE);
    if (value == nullptr) return;
    const std::string text = value;
    const std::size_t first = text.find(':');
    const std::size_t second = text.find(':', first + 1);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(static_cast<rlim_t>(std::stoul(text.substr(first + 1, second - first - 1))),
                              limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
    // The time zone named: without TZ, each mktime of the C library (the
    // export's entry times, libzip's reading of an archive's) frees and
    // copies again the zone it keeps, under a lock of the library's own that
    // the thread sanitizer does not see, and reports side by side as races.
    ::setenv("TZ", ":/etc/localtime", 1);
    auto application = application_on(text.substr(second + 1));
    http::Server server(application->http());
    server.start();
    const std::string port = std::to_string(server.port()) + "\n";
    if (::write(std::atoi(text.substr(0, first).c_str()), port.data(), port.size()) < 0) std::_Exit(2);
    for (;;) ::pause();
  }
};
[[maybe_unused]] ::testing::Environment* const serving_child =
    ::testing::AddGlobalTestEnvironment(new ServingChild());

class ChildServer {
 public:
  explicit ChildServer(const fs::path& data_directory, rlim_t limit = CHILD_LIMIT) {
    int channel[2];
    if (::pipe(channel) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    child_ = ::fork();
    if (child_ == 0) {
      ::close(channel[0]);
      ::setenv(CHILD_VARIABLE, (std::to_string(channel[1]) + ":" + std::to_string(limit) + ":" + data_directory.string()).c_str(),
               1);
      ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(channel[1]);
    std::string port;
    char byte = 0;
    while (::read(channel[0], &byte, 1) == 1 && byte != '\n') port.push_back(byte);
    ::close(channel[0]);
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  ~ChildServer() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t child_ = -1;
  int port_ = 0;
};

// The answers of a server short of descriptors, from any thread: each is the
// route's success or the French 503, never anything else.
class Answers {
 public:
  void check(const std::string& what, const httplib::Result& answer, int success) {
    std::lock_guard guard(mutex_);
    SCOPED_TRACE(what);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    if (answer->status == 503) {
      ++refusals_;
      EXPECT_NE(answer->body.find("Impossible d'ouvrir un fichier de plus"), std::string::npos) << answer->body;
    } else {
      ++successes_;
      EXPECT_EQ(answer->status, success) << answer->body;
    }
  }
  int successes() const { return successes_; }
  int refusals() const { return refusals_; }

 private:
  std::mutex mutex_;
  int successes_ = 0;
  int refusals_ = 0;
};

const std::string GEDCOM = "0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME Jean /Dupont/\n1 OBJE\n2 FILE media/acte.pdf\n"
                           "0 @I2@ INDI\n1 NAME Marie /Durand/\n0 @F1@ FAM\n1 HUSB @I1@\n1 WIFE @I2@\n0 TRLR\n";

// A dozen profiles used one after the other, each through the routes that
// need descriptors (the database and its readers, spooled uploads, the
// import's and export's files): every answer is the route's success or the
// French 503, never a server fault; the last profiles are served as the
// first.
TEST(UnderALowDescriptorLimit, EveryRouteAnswersItsSuccessOrTheFrench503) {
  TemporaryDirectory data;
  ChildServer server(data.path());
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(120, 0);
  Answers answers;
  const auto check = [&](const std::string& what, const httplib::Result& answer, int success) {
    answers.check(what, answer, success);
  };
  constexpr int PROFILES = 12;
  for (int i = 0; i < PROFILES; ++i) {
    SCOPED_TRACE(i);
    const auto created =
        client.Post("/api/profiles", R"({"name": "Profil )" + std::to_string(i) + R"("})", "application/json");
    check("creation", created, 201);
    const std::string profile = identifier_in(created->body);
    if (profile.empty()) continue;
    const std::string prefix = "/api/profiles/" + profile;
    check("import", client.Post(prefix + "/import/gedcom", httplib::MultipartFormDataItems{
                                                              {"gedcom", GEDCOM, "arbre.ged", "text/plain"}}),
          200);
    const auto person =
        client.Post(prefix + "/persons", R"({"first_name": "Anne", "last_name": "Roux"})", "application/json");
    check("person", person, 201);
    const std::string anne = identifier_in(person->body);
    if (!anne.empty()) {
      check("photo", client.Put(prefix + "/persons/" + anne + "/photo",
                                httplib::MultipartFormDataItems{
                                    {"photo", corvanthel::testing::images::png(), "portrait.png", "image/png"}}),
            200);
      check("document", client.Post(prefix + "/persons/" + anne + "/documents",
                                    httplib::MultipartFormDataItems{{"document", "%PDF-1.4 acte", "acte.pdf",
                                                                     "application/pdf"}}),
            201);
    }
    check("persons", client.Get(prefix + "/persons"), 200);
    check("report", client.Get(prefix + "/anomalies"), 200);
    check("graph", client.Get(prefix + "/graph"), 200);
    check("export", client.Get(prefix + "/export/gedcom?format=zip"), 200);
    check("list", client.Get("/api/profiles"), 200);
  }
  // Given back as they go: most of them are served.
  EXPECT_GT(answers.successes(), answers.refusals());
}

// Clients side by side, each on a profile of its own, through every route
// whose files go through another library (uploads read back as streams, the
// archive reader of the import and the staging, the archive writer of the
// export, SQLite's database, log and shared memory of a copy and of reads,
// the files of a union's other tree): at each limit, every answer is the
// route's success or the French 503.
TEST(UnderALowDescriptorLimit, ClientsSideBySideGetOnlyTheirSuccessOrTheFrench503) {
  if (corvanthel::testing::EXHAUSTION_MISLEADS_THE_SANITIZER) {
    GTEST_SKIP() << "the sanitizer's own checks need descriptors";
  }
  // Each import brings another file: the same one twice is refused (422).
  const auto archive = [](int client, int round) {
    std::string gedcom = GEDCOM;
    gedcom.insert(gedcom.rfind("0 TRLR"), "0 @I3@ INDI\n1 NAME Tour" + std::to_string(round) + " /Client" +
                                             std::to_string(client) + "/\n");
    return corvanthel::testing::zip_archive({{"arbre.ged", gedcom}, {"media/acte.pdf", "%PDF-1.4 acte"}});
  };
  constexpr int CLIENTS = 8;
  constexpr int ROUNDS = 4;
  for (const rlim_t limit : {rlim_t{64}, rlim_t{128}, rlim_t{256}}) {
    SCOPED_TRACE(limit);
    TemporaryDirectory data;
    ChildServer server(data.path(), limit);
    ASSERT_GT(server.port(), 0);
    Answers answers;
    std::mutex mutex;
    std::vector<std::string> profiles(CLIENTS);
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(120, 0);
        const auto check = [&](const std::string& what, const httplib::Result& answer, int success) {
          answers.check(what, answer, success);
        };
        std::string profile;
        for (int attempt = 0; attempt < 20 && profile.empty(); ++attempt) {
          const auto created = client.Post("/api/profiles", R"({"name": "Client )" + std::to_string(c) + R"("})",
                                           "application/json");
          check("creation", created, 201);
          if (created) profile = identifier_in(created->body);
        }
        if (profile.empty()) return;
        {
          std::lock_guard guard(mutex);
          profiles[c] = profile;
        }
        const std::string prefix = "/api/profiles/" + profile;
        std::string person;
        for (int round = 0; round < ROUNDS; ++round) {
          check("import", client.Post(prefix + "/import/gedcom", httplib::MultipartFormDataItems{
                                                                    {"gedcom", archive(c, round), "arbre.zip", "application/zip"}}),
                200);
          if (person.empty()) {
            const auto written = client.Post(prefix + "/persons", R"({"first_name": "Anne", "last_name": "Roux"})",
                                             "application/json");
            check("person", written, 201);
            if (written) person = identifier_in(written->body);
          }
          if (!person.empty()) {
            check("photo", client.Put(prefix + "/persons/" + person + "/photo",
                                      httplib::MultipartFormDataItems{{"photo", corvanthel::testing::images::png(),
                                                                       "portrait.png", "image/png"}}),
                  200);
            check("document", client.Post(prefix + "/persons/" + person + "/documents",
                                          httplib::MultipartFormDataItems{
                                              {"document", "%PDF-1.4 acte", "acte.pdf", "application/pdf"}}),
                  201);
            check("person page", client.Get(prefix + "/persons/" + person), 200);
          }
          check("staging", client.Post(prefix + "/edition/sources", httplib::MultipartFormDataItems{
                                                                      {"gedcom", archive(c, -1), "autre.zip", "application/zip"}}),
                200);
          check("export", client.Get(prefix + "/export/gedcom?format=zip"), 200);
          // A copy with the next client's tree and its files brought in.
          std::string other;
          {
            std::lock_guard guard(mutex);
            other = profiles[(c + 1) % CLIENTS];
          }
          const std::string copy = "Copie " + std::to_string(c) + "." + std::to_string(round);
          const std::string unions = other.empty() ? "" : R"({"source": {"profile": ")" + other + R"("}})";
          check("copy", client.Post(prefix + "/edition/apply",
                                    R"({"target": "new_tree", "name": ")" + copy + R"(", "unions": [)" + unions + "]}",
                                    "application/json"),
                200);
          check("persons", client.Get(prefix + "/persons"), 200);
          check("graph", client.Get(prefix + "/graph"), 200);
          check("list", client.Get("/api/profiles"), 200);
        }
      });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_GT(answers.successes(), 0);
  }
}

}  // namespace
