// The profile routes over real loopback HTTP through the application factory:
// listing, creating, renaming and deleting profiles; importing the shared
// GEDCOM files and archive; exporting bare and zipped, and the export read
// back into a new profile; the download's name, the archive's layout and
// times, and the temporary archive's life.
#include "corvanthel/api/profiles.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <sstream>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/application.hpp"
#include "corvanthel/config.hpp"
#include "corvanthel/exporters/gedcom_export.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/security.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/api/loopback_application.hpp"
#include "tests/http/raw_client.hpp"
#include "tests/importers/zip_builder.hpp"
#include "tests/scoped_environment.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {
namespace {

namespace fs = std::filesystem;
namespace profiles = api::profiles;
using namespace std::chrono_literals;
using testing::body_of;
using testing::RawClient;
using testing::status_of;

// CORVANTHEL_TEST_DATA_DIR has to be defined when the tests are compiled. The tests look up the
// shared trees below this directory by bare file name, such as "royal.ged".
const fs::path GEDCOM_DATA = fs::path(CORVANTHEL_TEST_DATA_DIR) / "gedcom";

// Binary mode keeps the CRLF line ends and the ZIP bytes as they are on disk. A file that cannot
// be opened reads as an empty string instead of failing here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One man born in 1850 and no death recorded. The tests count on exactly one person, and on a
// person who may still be presumed living: with presumed_living_from=1800 the masked export must
// hide "Jean".
const char* const SMALL_GEDCOM =
    "0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME Jean /Dupont/\n1 SEX M\n1 BIRT\n2 DATE 12 MAR 1850\n0 TRLR\n";

// The application of the factory on a loopback port, its data directory and
// a temporary directory of its own for the files of uploads and exports.
class ProfileRoutes : public ::testing::Test {
 protected:
  // The order matters. The temporary directory has to exist and TMPDIR has to name it before the
  // application is created, so that uploads and exports put their files where the tests look for
  // leftovers. The port is known only once bind() has returned, and the client needs it.
  void SetUp() override {
    fs::create_directories(temporary_directory());
    environment_.set("TMPDIR", temporary_directory().string());
    application_ = application::create_application(config::StorageSettings{root_.path() / "data"}, nullptr,
                                                   security::SecuritySettings());
    server_ = std::make_unique<http::Server>(application_->http());
    port_ = server_->bind();
    server_->start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Bodies are compared as they were sent, so the client must not unpack them.
    client_->set_decompress(false);
    // Two minutes, because some requests move tens of mebibytes and may be slow on a busy machine.
    client_->set_read_timeout(120, 0);
    // A fresh data directory already holds one profile, "Mon arbre". Its identifier is kept here
    // because it is generated, and front() relies on that profile being there.
    first_ = list().as_array().front().find("identifier")->as_string();
  }
  // The client goes first, so that it holds no connection to the server being stopped. GoogleTest
  // runs TearDown even after a SetUp that failed halfway, when server_ may still be null.
  void TearDown() override {
    client_.reset();
    if (server_) server_->stop();
  }

  fs::path temporary_directory() const { return root_.path() / "tmp"; }
  // The export archives left in the temporary directory.
  std::vector<std::string> export_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temporary_directory())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("corvanthel-export-")) names.push_back(name);
    }
    return names;
  }

  // How many files of the temporary directory this process holds open: an
  // export archive has no name, only its descriptor (shown as
  // "<directory>/#<inode> (deleted)").
  std::size_t open_temporary_files() const {
    // The server runs in threads of this same process, so the descriptors it holds are listed here
    // too. /proc/self/fd ties the check to Linux.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      // Server threads may close a descriptor between its listing and this read. The error code
      // turns such a vanished entry into one that is skipped, where the throwing overload would
      // end the test.
      std::error_code unreadable;
      const fs::path target = fs::read_symlink(entry.path(), unreadable);
      // The slash at the end keeps a neighbour such as "tmp2" from counting as "tmp".
      if (!unreadable && target.string().starts_with(temporary_directory().string() + "/")) ++count;
    }
    return count;
  }

  // Whether the export archives are all gone, named or open, given the server
  // the moment it needs to finish the answer it has sent.
  bool no_export_file_left() const {
    // Both forms have to be gone: a file with a name and a descriptor without one. The wait is at
    // most 250 times 20 ms, five seconds, and ends as soon as the condition holds; the last call
    // decides the result after a full wait.
    const auto gone = [this] { return export_files().empty() && open_temporary_files() == 0; };
    for (int i = 0; i < 250 && !gone(); ++i) std::this_thread::sleep_for(20ms);
    return gone();
  }

  // The head of a GET answer as it came on the wire (the client decodes
  // header values).
  std::string raw_head(const std::string& path) const {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    // "Connection: close" asks the server to close after its answer, and that end of stream is
    // what finishes the read loop below. With a kept connection the loop would wait for more
    // bytes.
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(descriptor, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return {};
    std::string answer;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(descriptor, chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<std::size_t>(got));
    ::close(descriptor);
    // The blank line ends the head. If there is none, find gives npos and substr returns
    // everything received, which then shows up in the failed comparison.
    return answer.substr(0, answer.find("\r\n\r\n"));
  }
  // Runs an export of its own and cuts the header's value out of the raw head. When the header is
  // missing the whole head is returned, so the failed comparison prints what the server did send.
  std::string disposition(const std::string& identifier, const std::string& query = "") const {
    const std::string head = raw_head("/api/profiles/" + identifier + "/export/gedcom" + query);
    const std::string name = "\r\ncontent-disposition: ";
    // Header names compare without case, but the value's case matters. The search therefore runs
    // on a lowered copy, and the value is cut from the original: lowering byte by byte keeps the
    // length, so an offset found in one is valid in the other.
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t start = lowered.find(name);
    if (start == std::string::npos) return head;
    const std::size_t value = start + name.size();
    // If this is the last header, no line end follows it in the head. npos minus value is then
    // still larger than what is left, and substr stops at the end.
    return head.substr(value, head.find("\r\n", value) - value);
  }

  // The request must have got an answer, since result is dereferenced. A body that is not JSON is
  // reported with its text and becomes a default value, so the caller has something to go on with.
  static http::JsonValue json_of(const httplib::Result& result) {
    auto parsed = http::parse_json(result->body);
    EXPECT_TRUE(parsed) << result->body;
    return parsed ? *parsed : http::JsonValue();
  }
  // Refusals come in two shapes: a text under "detail", or a list of issues. For anything but a
  // text the whole body is returned, so that a comparison with an expected sentence fails and
  // shows the real answer.
  static std::string detail(const httplib::Result& result) {
    const http::JsonValue value = json_of(result);
    const http::JsonValue* found = value.find("detail");
    return found != nullptr && found->is_string() ? found->as_string() : result->body;
  }

  http::JsonValue list() {
    auto answer = client_->Get("/api/profiles");
    EXPECT_EQ(answer->status, 200);
    return json_of(answer);
  }
  httplib::Result create(const std::string& json) { return client_->Post("/api/profiles", json, "application/json"); }
  // The name is pasted into the JSON without escaping, so it must not contain a quote, a backslash
  // or a control character. Accented letters and emoji pass as plain UTF-8.
  std::string create_named(const std::string& name) {
    auto answer = create(R"({"name": ")" + name + R"("})");
    EXPECT_EQ(answer->status, 201) << answer->body;
    return json_of(answer).find("identifier")->as_string();
  }
  // The profile of the list with this identifier.
  http::JsonValue profile(const std::string& identifier) {
    // Kept in a local so that the array being walked outlives the loop; the same is done wherever
    // a test loops over a list.
    const http::JsonValue listed = list();
    for (const http::JsonValue& entry : listed.as_array()) {
      if (entry.find("identifier")->as_string() == identifier) return entry;
    }
    ADD_FAILURE() << "no profile " << identifier;
    return {};
  }
  std::int64_t person_count(const std::string& identifier) {
    return profile(identifier).find("person_count")->as_integer();
  }

  // The route looks for a form field named "gedcom". The file name is sent as given, since the
  // report's "source" is derived from it; an empty one stands for an unnamed upload.
  httplib::Result import(const std::string& identifier, const std::string& content, const std::string& file_name) {
    httplib::MultipartFormDataItems items{{"gedcom", content, file_name, "application/octet-stream"}};
    return client_->Post("/api/profiles/" + identifier + "/import/gedcom", items);
  }
  httplib::Result export_of(const std::string& identifier, const std::string& query = "") {
    return client_->Get("/api/profiles/" + identifier + "/export/gedcom" + query);
  }

  // Members are destroyed in reverse order of declaration, and this order depends on it: the
  // client and the server go before the application they use, and the directory that holds the
  // data and TMPDIR is removed last.
  TemporaryDirectory root_;
  ScopedEnvironment environment_;
  std::unique_ptr<application::WebApplication> application_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
  std::string first_;
};

// ---- list, create, rename, delete --------------------------------------------

TEST_F(ProfileRoutes, CreatesCleanedProfilesAndListsThemInCreationOrder) {
  auto created = create(R"({"name": "  Famille\u00a0  Martin ", "description": "  Côté paternel\n "})");
  ASSERT_EQ(created->status, 201) << created->body;
  // These are the first 15 characters of the body, up to the quote that opens the value. They show
  // on the wire that the identifier comes first and that no blanks are written between tokens.
  EXPECT_EQ(created->body.substr(0, 15), R"({"identifier":")");
  const http::JsonValue record = json_of(created);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "name", "description", "created_at", "person_count",
                                            "updated_at"}));
  EXPECT_EQ(record.find("name")->as_string(), "Famille Martin");
  EXPECT_EQ(record.find("description")->as_string(), "Côté paternel");
  EXPECT_EQ(record.find("person_count")->as_integer(), 0);
  EXPECT_TRUE(record.find("updated_at")->is_null());
  EXPECT_EQ(record.find("created_at")->as_string().size(), 19u);

  create_named("Deuxième");
  std::vector<std::string> names;
  const http::JsonValue listed = list();
  for (const http::JsonValue& entry : listed.as_array()) names.push_back(entry.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Mon arbre", "Famille Martin", "Deuxième"}));
}

TEST_F(ProfileRoutes, RefusesBadNamesWithTheirTexts) {
  struct Case {
    std::string body;
    int status;
    std::string answer;  // detail text, or the first issue line
  };
  // Two layers refuse with the same status. Field validation counts characters and answers with
  // issues: none is too few, 101 are too many. A name that passes is then cleaned and compared,
  // and is refused with a sentence: three blanks satisfy the minimum length but clean to nothing,
  // and "MON ARBRE" meets the "Mon arbre" of a fresh directory.
  const std::vector<Case> cases{
      {R"({"name": "   "})", 422, "Le nom du profil est obligatoire."},
      {R"({"name": "MON ARBRE"})", 422, "Un profil s'appelle déjà \"MON ARBRE\"."},
      {R"({"name": ""})", 422, "string_too_short body.name String should have at least 1 character"},
      {R"({"name": ")" + std::string(101, 'a') + R"("})", 422,
       "string_too_long body.name String should have at most 100 characters"},
      {R"({"description": "x"})", 422, "missing body.name Field required"},
  };
  for (const Case& test : cases) {
    auto answer = create(test.body);
    EXPECT_EQ(answer->status, test.status) << test.body;
    const http::JsonValue value = json_of(answer);
    // The type of "detail" tells which layer answered, a text or a list of issues.
    if (value.find("detail")->is_string()) {
      EXPECT_EQ(value.find("detail")->as_string(), test.answer) << test.body;
    } else {
      EXPECT_EQ(issue_lines(answer->body).front(), test.answer) << test.body;
    }
  }
  // Exactly 100 characters is still accepted, the other side of the limit tested above with 101.
  EXPECT_EQ(create(R"({"name": ")" + std::string(100, 'a') + R"("})")->status, 201);
  // Only ASCII letters compare without case.
  EXPECT_EQ(create(R"({"name": "Élodie"})")->status, 201);
  EXPECT_EQ(create(R"({"name": "élodie"})")->status, 201);
  // "Mon arbre", the name of 100 letters, "Élodie" and "élodie" make four. The refused requests
  // above therefore created nothing.
  EXPECT_EQ(list().as_array().size(), 4u);
}

TEST_F(ProfileRoutes, RenamesAndDeletes) {
  const std::string second = create_named("Brouillon");
  // Changing only the case of a profile's own name must not count as a duplicate of itself. The
  // blank description is cleaned to nothing and stored as null.
  auto renamed = client_->Put("/api/profiles/" + second, R"({"name": "BROUILLON", "description": " "})",
                              "application/json");
  ASSERT_EQ(renamed->status, 200) << renamed->body;
  EXPECT_EQ(json_of(renamed).find("name")->as_string(), "BROUILLON");
  EXPECT_TRUE(json_of(renamed).find("description")->is_null());
  EXPECT_EQ(detail(client_->Put("/api/profiles/" + second, R"({"name": "mon arbre"})", "application/json")),
            "Un profil s'appelle déjà \"mon arbre\".");

  const std::string unknown(32, 'a');
  // With both a blank name and an unknown identifier the answer is about the name, so the name is
  // checked before the profile is looked up. The next request, with a usable name, gets the 404.
  EXPECT_EQ(detail(client_->Put("/api/profiles/" + unknown, R"({"name": " "})", "application/json")),
            "Le nom du profil est obligatoire.");
  auto missing = client_->Put("/api/profiles/" + unknown, R"({"name": "X"})", "application/json");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(detail(missing), "Élément introuvable.");
  EXPECT_EQ(client_->Delete("/api/profiles/" + unknown)->status, 404);
  // One character short of the 32 an identifier has, so the path's pattern refuses it with 422
  // before any lookup, unlike the well-formed but unknown one above.
  auto malformed = client_->Delete("/api/profiles/" + std::string(31, 'a'));
  EXPECT_EQ(malformed->status, 422);
  EXPECT_EQ(issue_lines(malformed->body).front().substr(0, 35), "string_pattern_mismatch path.profil");
  auto other_method = client_->Patch("/api/profiles/" + second, "{}", "application/json");
  EXPECT_EQ(other_method->status, 405);

  const fs::path directory = root_.path() / "data" / "profiles" / second;
  ASSERT_TRUE(fs::is_directory(directory));
  auto deleted = client_->Delete("/api/profiles/" + second);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty());
  EXPECT_FALSE(fs::exists(directory));
  // Once the second profile is gone, first_ is the only one left, and the last profile has to
  // stay.
  auto last = client_->Delete("/api/profiles/" + first_);
  EXPECT_EQ(last->status, 422);
  EXPECT_EQ(detail(last), "Impossible de supprimer le dernier profil.");
}

// ---- import ---------------------------------------------------------------------

TEST_F(ProfileRoutes, ImportAnswersTheReportWithItsKeysInOrder) {
  auto answer = import(first_, SMALL_GEDCOM, "Documents/famille.ged");
  ASSERT_EQ(answer->status, 200) << answer->body;
  // Comparing the raw text up to the second key shows both that "source" is written first and that
  // the directory and extension of the sent name are dropped.
  EXPECT_EQ(answer->body.substr(0, answer->body.find(",\"persons\"")), R"({"source":"famille")");
  const http::JsonValue report = json_of(answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "persons", "events", "parent_links", "unions",
                                            "unknown_first_names", "unknown_last_names", "deceased_without_date",
                                            "without_any_date", "approximate_dates", "media", "missing_media",
                                            "ages", "kept", "ignored", "warnings"}));
  EXPECT_EQ(report.find("persons")->as_integer(), 1);
  EXPECT_TRUE(report.find("kept")->is_object());
  EXPECT_TRUE(report.find("warnings")->as_array().empty());
  const http::JsonValue listed = profile(first_);
  EXPECT_EQ(listed.find("person_count")->as_integer(), 1);
  EXPECT_FALSE(listed.find("updated_at")->is_null());

  // The same file again is refused and changes nothing.
  auto again = import(first_, SMALL_GEDCOM, "");
  EXPECT_EQ(again->status, 422);
  // Only the start is compared, because the rest of the sentence holds the date of the first
  // import.
  EXPECT_EQ(detail(again).rfind("Ce fichier a déjà été importé dans ce profil (le ", 0), 0u) << again->body;
  EXPECT_EQ(person_count(first_), 1);
}

TEST_F(ProfileRoutes, ImportRefusalsAndTheSourceOfAnUnnamedUpload) {
  // The imports that succeed go to this profile. That leaves first_ for the refused ones, so that
  // its count of zero at the end shows they stored nobody.
  const std::string other = create_named("Autre");
  auto unnamed = import(other, SMALL_GEDCOM, "");
  ASSERT_EQ(unnamed->status, 200) << unnamed->body;
  EXPECT_EQ(json_of(unnamed).find("source")->as_string(), "import");

  auto unknown = import(std::string(32, 'b'), SMALL_GEDCOM, "a.ged");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(detail(unknown), "Élément introuvable.");
  auto not_gedcom = import(first_, "hello", "a.ged");
  EXPECT_EQ(not_gedcom->status, 422);
  // The signature and 18 zero bytes form the 22-byte end record of an empty ZIP, with a comment
  // length of zero. The "x" after it does not fit that length, so the upload looks like an archive
  // but is not a well-formed one.
  auto broken_zip = import(first_, std::string("PK\x05\x06", 4) + std::string(18, '\0') + "x", "a.zip");
  EXPECT_EQ(broken_zip->status, 422);
  httplib::MultipartFormDataItems wrong_field{{"fichier", SMALL_GEDCOM, "a.ged", "text/plain"}};
  auto no_field = client_->Post("/api/profiles/" + first_ + "/import/gedcom", wrong_field);
  EXPECT_EQ(no_field->status, 422);
  EXPECT_EQ(issue_lines(no_field->body), (std::vector<std::string>{"missing body.gedcom Field required"}));
  EXPECT_EQ(person_count(first_), 0);
}

TEST_F(ProfileRoutes, SentNamesKeepTheirBackslashesUntilTheirLastComponent) {
  const std::string other = create_named("Autre");
  auto imported = import(other, SMALL_GEDCOM, R"(C:\Users\moi\arbre.ged)");
  ASSERT_EQ(imported->status, 200) << imported->body;
  EXPECT_EQ(json_of(imported).find("source")->as_string(), "arbre");

  // The same name through the route that stages a source for editing: both routes must see the
  // backslashes, or the last component could not be told from the directories before it.
  httplib::MultipartFormDataItems items{{"gedcom", SMALL_GEDCOM, R"(C:\Users\moi\arbre.ged)", "text/plain"}};
  auto staged = client_->Post("/api/profiles/" + first_ + "/edition/sources", items);
  ASSERT_EQ(staged->status, 200) << staged->body;
  EXPECT_EQ(json_of(staged).find("name")->as_string(), "arbre");
}

TEST_F(ProfileRoutes, AnImportForAProfileThatDoesNotExistIsNotReadAtAll) {
  RawClient raw(port_);
  // Announces a body of 210 MiB and sends none of it. With "Expect: 100-continue" the client waits
  // for leave to send, so an answer of 404 without "100 Continue" shows that the profile was
  // looked up from the head alone.
  raw.send("POST /api/profiles/" + std::string(32, 'b') +
           "/import/gedcom HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B0\r\n"
           "Expect: 100-continue\r\nContent-Length: " + std::to_string(210u << 20) + "\r\n\r\n");
  const std::string answer = raw.read_all();
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  EXPECT_EQ(status_of(answer), 404) << answer;
  EXPECT_EQ(body_of(answer), R"({"detail":"Élément introuvable."})");
}

// A profile deleted while one of its requests runs: the request answers as
// for a profile that does not exist, and leaves nothing behind.
class ProfileDeletedMeanwhile : public ProfileRoutes {
 protected:
  // An archive of a GEDCOM whose persons each have a document of `size`
  // random bytes, stored (not deflated).
  static std::string archive_with_documents(int count, std::size_t size) {
    // The fixed seed gives the same archive on each run. Random bytes hardly compress, so they
    // keep their full size through an export as well.
    std::mt19937 random(7);
    std::string gedcom = "0 HEAD\n1 CHAR UTF-8\n";
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < count; ++i) {
      const std::string name = "docs/d" + std::to_string(i) + ".bin";
      gedcom += "0 @I" + std::to_string(i) + "@ INDI\n1 NAME P" + std::to_string(i) + " /X/\n1 OBJE\n2 FILE " + name +
                "\n3 FORM bin\n";
      std::string content(size, '\0');
      for (char& byte : content) byte = static_cast<char>(random());
      entries.push_back({.name = name, .content = std::move(content), .deflate = false});
    }
    gedcom += "0 TRLR\n";
    // Put in front after the loop, because the text is complete only once each document has been
    // named in it. For a count of 2 the archive holds arbre.ged, docs/d0.bin and docs/d1.bin.
    entries.insert(entries.begin(), ZipEntrySpec{.name = "arbre.ged", .content = gedcom});
    return zip_archive(entries);
  }
  fs::path profile_directory(const std::string& identifier) const {
    return root_.path() / "data" / "profiles" / identifier;
  }
  // Runs `request` on a thread, deletes the profile once `started` says the
  // request is under way, and gives the request's answer.
  template <class Request>
  std::pair<int, std::string> deleted_while(const std::string& identifier, Request request,
                                            const std::function<bool()>& started) {
    // Only this flag is shared while both threads run, so only it is atomic. The status and the
    // body are written before it is set and read after the join. The status stays 0 if the request
    // got no answer at all.
    std::atomic<bool> answered{false};
    int status = 0;
    std::string body;
    std::thread running([&] {
      httplib::Result answer = request();
      if (answer) {
        status = answer->status;
        body = answer->body;
      }
      answered = true;
    });
    while (!answered && !started()) std::this_thread::yield();
    // A check that does not return: leaving here would destroy a thread that has not been joined,
    // which ends the whole process. It fails when the request finished first, since the test would
    // then prove nothing.
    EXPECT_FALSE(answered) << "the request ended before it could be caught running";
    // Deletes through the manager the application itself uses, without another HTTP request, so
    // that it comes as close as possible to the moment started() saw.
    application_->state().profiles->delete_profile(identifier);
    running.join();
    return {status, body};
  }
};

TEST_F(ProfileDeletedMeanwhile, AnImportAnswersNotFound) {
  const std::string doomed = create_named("Condamné");
  // Sixty documents of 1 MiB each take long enough to store that the deletion can fall between the
  // first stored file and the answer.
  const std::string archive = archive_with_documents(60, 1u << 20);
  const fs::path files = profile_directory(doomed) / "files";
  const auto [status, body] = deleted_while(
      doomed, [&] { return import(doomed, archive, "gros.zip"); },
      [&] {
        // The directory may not exist yet when it is polled. An exception here would leave
        // deleted_while with its thread still running, hence the overloads that report through an
        // error code.
        std::error_code error;
        return fs::exists(files, error) && !fs::is_empty(files, error);
      });
  EXPECT_EQ(status, 404) << body;
  EXPECT_EQ(body, R"({"detail":"Élément introuvable."})");
  EXPECT_FALSE(fs::exists(profile_directory(doomed)));
  EXPECT_TRUE(fs::is_empty(temporary_directory()));
}

TEST_F(ProfileDeletedMeanwhile, AnExportAnswersNotFound) {
  const std::string doomed = create_named("Condamné");
  // A single document of 40 MiB that does not compress keeps the export busy after its archive has
  // been opened, and that open descriptor is the sign deleted_while waits for.
  ASSERT_EQ(import(doomed, archive_with_documents(1, 40u << 20), "gros.zip")->status, 200);
  const auto [status, body] = deleted_while(
      doomed, [&] { return export_of(doomed, "?format=zip"); }, [&] { return open_temporary_files() != 0; });
  EXPECT_EQ(status, 404);
  // Cut to 100 bytes so that a failure does not print an archive of many mebibytes.
  EXPECT_EQ(body.substr(0, 100), R"({"detail":"Élément introuvable."})");  // never the archive
  EXPECT_TRUE(no_export_file_left());
  EXPECT_FALSE(fs::exists(profile_directory(doomed)));
}

TEST_F(ProfileRoutes, UploadOverFourGibibytesIsRefusedFromItsHead) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The announced length is one mebibyte over the limit, but only the first boundary line follows.
  // The server cannot have counted the bytes, so the 413 has to come from the Content-Length.
  const std::string head = "POST /api/profiles/" + first_ +
                           "/import/gedcom HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: multipart/form-data; boundary=xyz\r\n"
                           "Content-Length: " + std::to_string(profiles::MAXIMUM_UPLOAD_BYTES + (1u << 20)) +
                           "\r\n\r\n--xyz\r\n";
  ASSERT_EQ(::write(descriptor, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string answer;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(descriptor, chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<std::size_t>(got));
  ::close(descriptor);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
  EXPECT_NE(answer.find(R"({"detail":"Fichier trop volumineux (maximum 4096 Mo)."})"), std::string::npos) << answer;
  EXPECT_EQ(person_count(first_), 0);
}

// ---- export -------------------------------------------------------------------------

TEST_F(ProfileRoutes, SharedFilesGoThroughImportExportAndImportAgainUnchanged) {
  for (const char* name : {"gramps-sample.ged", "royal.ged", "torture-551.zip"}) {
    SCOPED_TRACE(name);
    const std::string source = create_named(std::string("Source ") + name);
    auto imported = import(source, read_file(GEDCOM_DATA / name), name);
    ASSERT_EQ(imported->status, 200) << imported->body;
    // What the import reported is the reference for the rest of the loop: the profile list, and
    // both imports of the exported files, must give the same number.
    const std::int64_t persons = json_of(imported).find("persons")->as_integer();
    ASSERT_GT(persons, 0);
    EXPECT_EQ(person_count(source), persons);

    auto bare = export_of(source);
    ASSERT_EQ(bare->status, 200) << bare->body;
    EXPECT_EQ(bare->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(bare->body.substr(0, 8), "0 HEAD\r\n");
    const std::string stem = std::string("Source ") + name;
    // The expected value is built with the application's own helpers, with "arbre" as the name to
    // fall back on. The exact texts are pinned in the Attachment test, so this one checks that the
    // route joins them properly.
    EXPECT_EQ(disposition(source),
              profiles::attachment(exporters::gedcom_export::safe_file_name(stem, "arbre") + ".ged"));

    auto zipped = export_of(source, "?format=zip&living=include");
    ASSERT_EQ(zipped->status, 200) << zipped->body;
    EXPECT_EQ(zipped->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(zipped->body.substr(0, 2), "PK");
    EXPECT_TRUE(no_export_file_left());

    // Each export goes into a new profile, so the copies start empty and their counts can be
    // compared with the source's.
    for (const auto& [format, body] : {std::pair{"ged", bare->body}, std::pair{"zip", zipped->body}}) {
      const std::string copy = create_named(std::string("Copie ") + format + " " + name);
      auto again = import(copy, body, std::string("export.") + format);
      ASSERT_EQ(again->status, 200) << again->body;
      EXPECT_EQ(json_of(again).find("persons")->as_integer(), persons) << format;
      EXPECT_EQ(person_count(copy), persons) << format;
      // The bare file holds only text, so the media can come back only from the archive, and this
      // is the one shared file sent as an archive.
      if (std::string(name) == "torture-551.zip" && std::string(format) == "zip") {
        EXPECT_EQ(json_of(again).find("media")->as_integer(), json_of(imported).find("media")->as_integer());
      }
    }
  }
}

// The entries of an archive: name, method, bit 11, DOS date.
struct EntryFacts {
  std::string name;
  int method;
  bool utf8_flag;
  // A ZIP stores times in steps of two seconds, so comparisons with a clock need that much slack.
  std::time_t time;
};

// Bit 11 (language encoding) of the general purpose flags of each entry of
// the central directory, by entry name.
std::vector<std::pair<std::string, bool>> utf8_flags(const std::string& bytes) {
  // Read from the bytes because the zip_stat_t used in entries_of does not give this bit.
  std::vector<std::pair<std::string, bool>> flags;
  const auto little = [&bytes](std::size_t at, int size) {
    std::uint32_t value = 0;
    // ZIP numbers are little-endian, so the loop starts at the last byte: 34 12 becomes 0x12, then
    // 0x1234. The cast keeps bytes from 0x80 up from being extended with their sign.
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  // The fixed part of a central directory header is 46 bytes, with the name right behind it. The
  // length check keeps the reads of the fixed fields inside the string, and the next search starts
  // past that part.
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos && at + 46 <= bytes.size();
       at = bytes.find("PK\x01\x02", at + 46)) {
    // Within the header the name's length is at offset 28 and the flags are at offset 8; bit 11 is
    // 0x0800.
    const std::uint32_t name_length = little(at + 28, 2);
    flags.emplace_back(bytes.substr(at + 46, name_length), (little(at + 8, 2) & 0x0800) != 0);
  }
  return flags;
}

// libzip reads the archive from a file, so the bytes are first written to scratch. The braces
// around the stream flush and close it before zip_open looks at the file.
std::vector<EntryFacts> entries_of(const std::string& bytes, const fs::path& scratch) {
  { std::ofstream(scratch, std::ios::binary) << bytes; }
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  std::vector<EntryFacts> facts;
  if (archive == nullptr) return facts;
  const std::vector<std::pair<std::string, bool>> flags = utf8_flags(bytes);
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // Paired by position, as both lists follow the central directory. The bounds check covers the
    // case where the scan found fewer headers than libzip.
    const bool flagged = static_cast<std::size_t>(i) < flags.size() && flags[static_cast<std::size_t>(i)].second;
    facts.push_back({stat.name, stat.comp_method, flagged, stat.mtime});
  }
  zip_close(archive);
  return facts;
}

TEST_F(ProfileRoutes, ArchiveHoldsTheGedcomFirstThenDeflatedMediaWithTimesAZipCanHold) {
  ASSERT_EQ(client_->Put("/api/profiles/" + first_, R"({"name": "Famille Lefèvre"})", "application/json")->status,
            200);
  ASSERT_EQ(import(first_, read_file(GEDCOM_DATA / "torture-551.zip"), "torture.zip")->status, 200);
  // Stored files dated before 1980 (and one beyond what a ZIP holds).
  const fs::path files = root_.path() / "data" / "profiles" / first_ / "files";
  std::size_t stored_files = 0;
  for (const auto& entry : fs::directory_iterator(files)) {
    utimbuf times{};
    // The first file is set to the year 2160, past the end of what a ZIP can hold, and the others
    // to 2 January 1970, before its beginning. At least two files are needed to test both ends,
    // which the assertion after the loop requires.
    times.actime = times.modtime = stored_files++ == 0 ? static_cast<std::time_t>(6000000000LL) : 86400;
    ASSERT_EQ(::utime(entry.path().c_str(), &times), 0);
  }
  ASSERT_GT(stored_files, 1u);

  const std::time_t before = std::time(nullptr);
  auto zipped = export_of(first_, "?format=zip");
  ASSERT_EQ(zipped->status, 200) << zipped->body;
  EXPECT_EQ(disposition(first_, "?format=zip"),
            "attachment; filename=\"Famille Lef_vre.zip\"; filename*=UTF-8''Famille%20Lef%C3%A8vre.zip");
  const std::vector<EntryFacts> entries = entries_of(zipped->body, root_.path() / "scratch.zip");
  ASSERT_GT(entries.size(), 1u);
  EXPECT_EQ(entries.front().name, "Famille Lefèvre.ged");
  // The stored time is rounded to a step of two seconds, so an entry written at second 11 may read
  // as 10. Without the margin the check would fail now and then.
  EXPECT_GE(entries.front().time + 2, before);
  // Both arguments lie far outside the range, so they yield its two ends, whatever the local time
  // zone.
  const std::time_t earliest = profiles::clamp_zip_time(0);
  const std::time_t latest = profiles::clamp_zip_time(static_cast<std::time_t>(9000000000LL));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
    const bool ascii = std::all_of(entries[i].name.begin(), entries[i].name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The flag is expected exactly when the name has a byte outside ASCII, so plain names must
    // leave it clear.
    EXPECT_EQ(entries[i].utf8_flag, !ascii) << entries[i].name;
    EXPECT_FALSE(entries[i].name.ends_with("/")) << entries[i].name;
    if (i > 0) {
      EXPECT_EQ(entries[i].name.rfind("medias/", 0), 0u) << entries[i].name;
      // A media entry must sit at one of the two ends, since none of the stored files was given a
      // time between them.
      EXPECT_TRUE(entries[i].time == earliest || std::abs(entries[i].time - latest) <= 2) << entries[i].name;
    }
  }
  EXPECT_TRUE(no_export_file_left());
}

// An entry of an archive as its bytes hold it: name, general purpose flags,
// method, the compressed data after its local header, and its content as the
// ZIP reader gives it.
struct RawEntry {
  std::string name;
  std::uint32_t flags;
  std::uint32_t method;
  std::string compressed;
  // Filled in a second pass by libzip; the other fields come from the bytes themselves.
  std::string content;
};

// Reads the archive twice: first by hand for the compressed bytes, then through libzip for the
// content. Comparing the two later shows how the data was deflated.
std::vector<RawEntry> raw_entries(const std::string& bytes, const fs::path& scratch) {
  const auto little = [&bytes](std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  std::vector<RawEntry> entries;
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos && at + 46 <= bytes.size();
       at = bytes.find("PK\x01\x02", at + 46)) {
    const std::uint32_t name_length = little(at + 28, 2);
    const std::uint32_t local = little(at + 42, 4);
    // The data starts after the local header: 30 fixed bytes, the name and the extra field. Both
    // lengths are read from the local header because its extra field may differ from the central
    // one. With the header at 0, a name of 13 bytes and no extra field, the data starts at 43.
    const std::size_t data = local + 30 + little(local + 26, 2) + little(local + 28, 2);
    // The compressed size at offset 20 is the central directory's. The local header may hold zero
    // there when the sizes are written after the data.
    entries.push_back({bytes.substr(at + 46, name_length), little(at + 8, 2), little(at + 10, 2),
                       bytes.substr(data, little(at + 20, 4)), ""});
  }
  { std::ofstream(scratch, std::ios::binary) << bytes; }
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return {};
  // The second pass matches entries by index, so both readings must have found the same number.
  EXPECT_EQ(zip_get_num_entries(archive, 0), static_cast<zip_int64_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    EXPECT_NE(file, nullptr) << entries[i].name;
    if (file == nullptr) continue;
    char chunk[65536];
    zip_int64_t got = 0;
    while ((got = zip_fread(file, chunk, sizeof chunk)) > 0) entries[i].content.append(chunk, static_cast<std::size_t>(got));
    zip_fclose(file);
  }
  zip_close(archive);
  return entries;
}

TEST_F(ProfileRoutes, ArchiveOfAProfileNamedWithEmojiHasAGedcomEntryAFileSystemCanCreate) {
  const std::string tree = "\xF0\x9F\x8C\xB3";  // U+1F333, four bytes
  // One hundred characters is the longest name a profile may have, yet here it takes 400 bytes.
  // The limit on characters is therefore not enough to fit the 255 bytes a file name may have on
  // common file systems.
  std::string name;
  for (int i = 0; i < 100; ++i) name += tree;
  const std::string identifier = create_named(name);
  ASSERT_EQ(import(identifier, SMALL_GEDCOM, "petit.ged")->status, 200);
  auto zipped = export_of(identifier, "?format=zip");
  ASSERT_EQ(zipped->status, 200) << zipped->body;
  const std::vector<EntryFacts> entries = entries_of(zipped->body, root_.path() / "scratch.zip");
  ASSERT_EQ(entries.size(), 1u);
  const std::string& entry = entries.front().name;
  std::string expected;
  // The ".ged" takes 4 of the 255 bytes and leaves 251. A 63rd tree would need 252, and cutting
  // inside it would leave invalid UTF-8.
  for (int i = 0; i < 62; ++i) expected += tree;  // 248 bytes: the most whole characters within 251
  EXPECT_EQ(entry, expected + ".ged");
  EXPECT_LE(entry.size(), 255u);
  EXPECT_TRUE(entries.front().utf8_flag);
  // What an extraction does: a file of that name in a directory.
  const fs::path extracted = root_.path() / entry;
  EXPECT_TRUE(std::ofstream(extracted, std::ios::binary) << "x") << entry;
  EXPECT_TRUE(fs::is_regular_file(extracted));
  // The GEDCOM header still carries the name as given.
  EXPECT_NE(export_of(identifier)->body.find("2 DATA " + name + "\r\n"), std::string::npos);
}

TEST_F(ProfileRoutes, ArchiveEntriesAreDeflatedAtZlibsDefaultLevel) {
  // The archive brings media entries and the second file adds more GEDCOM text, so that there is
  // enough data for two compression levels to give different results.
  ASSERT_EQ(import(first_, read_file(GEDCOM_DATA / "torture-551.zip"), "torture.zip")->status, 200);
  ASSERT_EQ(import(first_, read_file(GEDCOM_DATA / "royal.ged"), "royal.ged")->status, 200);
  auto zipped = export_of(first_, "?format=zip");
  ASSERT_EQ(zipped->status, 200) << zipped->body;
  const std::vector<RawEntry> entries = raw_entries(zipped->body, root_.path() / "scratch.zip");
  ASSERT_GT(entries.size(), 1u);
  // Guards the test itself: on data that deflates to the same bytes at levels 6 and 9, the level 6
  // check would pass for either.
  bool levels_told_apart = false;
  for (const RawEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.method, 8u);
    // Bits 1 and 2 of a deflated entry say the kind of compression: both
    // clear is normal, the default level (level 9 sets bit 1).
    EXPECT_EQ(entry.flags & 0x6u, 0u);
    // The data is zlib's at level 6, whichever memory level the writer uses.
    const bool level_6 = entry.compressed == raw_deflate(entry.content, 6, 8) ||
                         entry.compressed == raw_deflate(entry.content, 6, 9);
    EXPECT_TRUE(level_6);
    if (raw_deflate(entry.content, 9, 8) != entry.compressed && raw_deflate(entry.content, 9, 9) != entry.compressed)
      levels_told_apart = true;
  }
  // The GEDCOM text, at least, compresses differently at level 9.
  EXPECT_TRUE(levels_told_apart);
}

TEST(ZipTimes, AreClampedIntoTheRangeOfAZip) {
  std::tm parts{};
  // The limits are read back in local time, because a ZIP stores a date without a time zone. The
  // earliest is midnight on 1 January 1980.
  const std::time_t earliest = profiles::clamp_zip_time(0);
  localtime_r(&earliest, &parts);
  EXPECT_EQ(parts.tm_year + 1900, 1980);
  EXPECT_EQ(parts.tm_yday, 0);
  EXPECT_EQ(parts.tm_hour, 0);
  const std::time_t latest = profiles::clamp_zip_time(static_cast<std::time_t>(9000000000LL));
  localtime_r(&latest, &parts);
  EXPECT_EQ(parts.tm_year + 1900, 2107);
  EXPECT_EQ(parts.tm_mon, 11);
  EXPECT_EQ(parts.tm_mday, 31);
  // 58 and not 59, because seconds are stored halved and the last step of a minute is 58.
  EXPECT_EQ(parts.tm_sec, 58);
  const std::time_t now = std::time(nullptr);
  // A time inside the range comes back unchanged, without being rounded to an even second.
  EXPECT_EQ(profiles::clamp_zip_time(now), now);
}

TEST_F(ProfileRoutes, ExportQueryIsValidatedAndTheBareFileNeedsNoDisk) {
  struct Case {
    std::string query;
    std::string issue;
  };
  // The issues are compared by their start only, which leaves out the message. The format is
  // matched with its case, so "GED" is refused, and 0 and 10000 are the first years outside the
  // accepted range at each end.
  const std::vector<Case> cases{
      {"?format=GED", "enum query.format"},
      {"?living=all", "enum query.living"},
      {"?presumed_living_from=0", "greater_than_equal query.presumed_living_from"},
      {"?presumed_living_from=10000", "less_than_equal query.presumed_living_from"},
  };
  for (const Case& test : cases) {
    auto answer = export_of(first_, test.query);
    EXPECT_EQ(answer->status, 422) << test.query;
    EXPECT_EQ(issue_lines(answer->body).front().rfind(test.issue, 0), 0u) << answer->body;
  }
  auto unknown = export_of(std::string(32, 'c'));
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(detail(unknown), "Élément introuvable.");

  ASSERT_EQ(import(first_, SMALL_GEDCOM, "a.ged")->status, 200);
  // Born in 1850, after the given year, and with no death recorded, the person is presumed living
  // and masked. The request after this one leaves out "living" and must still show the name.
  auto masked = export_of(first_, "?living=mask&presumed_living_from=1800");
  ASSERT_EQ(masked->status, 200);
  EXPECT_EQ(masked->body.find("Jean"), std::string::npos);
  EXPECT_NE(export_of(first_, "?presumed_living_from=1800")->body.find("Jean"), std::string::npos);
  EXPECT_EQ(disposition(first_, "?living=mask&presumed_living_from=1800"),
            "attachment; filename=\"Mon arbre.ged\"; filename*=UTF-8''Mon%20arbre.ged");

  // A profile whose name gives no file name downloads as "arbre".
  const std::string dots = create_named(". . .");
  auto zipped = export_of(dots, "?format=zip");
  ASSERT_EQ(zipped->status, 200);
  EXPECT_EQ(disposition(dots, "?format=zip"),
            "attachment; filename=\"arbre.zip\"; filename*=UTF-8''arbre.zip");
  const std::vector<EntryFacts> entries = entries_of(zipped->body, root_.path() / "scratch.zip");
  // The profile has nobody in it, yet its archive still holds a GEDCOM.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().name, "arbre.ged");
  EXPECT_FALSE(entries.front().utf8_flag);
}

TEST_F(ProfileRoutes, ArchiveOfAClientThatGoesAwayIsRemoved) {
  ASSERT_EQ(import(first_, read_file(GEDCOM_DATA / "torture-551.zip"), "torture.zip")->status, 200);
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer, set before connecting, lets the kernel take in only little of the
  // answer. The server should then still have something to send when the client goes away.
  int small = 4096;
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = "GET /api/profiles/" + first_ + "/export/gedcom?format=zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(descriptor, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  char chunk[64];
  // Waiting for the first bytes makes sure the answer has begun, and so that the archive was
  // written, before the connection is closed with the rest unread.
  ASSERT_GT(::read(descriptor, chunk, sizeof chunk), 0);
  ::close(descriptor);
  // The server notices the closed connection on its next write.
  EXPECT_TRUE(no_export_file_left());
}

// ---- the archive writer and the download's name ---------------------------------

TEST_F(ProfileRoutes, StoredFileGoneWhenTheArchiveIsWrittenLeavesNoFileAndAnswersFileNotFound) {
  // A store of its own, apart from the application's, so that write_export_archive can be called
  // directly with a missing file. The fixture is still needed for its TMPDIR.
  storage::files::FileStore store(root_.path() / "store");
  std::istringstream photo("bytes");
  const std::string kept = store.save(photo, ".jpg", 100);
  exporters::gedcom_export::GedcomExport result;
  result.text = "0 HEAD\r\n0 TRLR\r\n";
  // The first medium is really stored and the second names a file that was never saved, so the
  // writer finds good data as well as the missing file.
  result.media = {{"medias/I1 Jean Dupont/Photo.jpg", kept}, {"medias/I1 Jean Dupont/Document.pdf", "gone.pdf"}};
  // Caught by hand, as the test also wants the file name carried by the error. Reaching the line
  // after the call is itself a failure.
  try {
    profiles::write_export_archive(store, "arbre", result);
    ADD_FAILURE() << "the archive was written";
  } catch (const support::FileNotFoundError& error) {
    EXPECT_EQ(error.file_name(), "gone.pdf");
  }
  EXPECT_TRUE(export_files().empty());
  EXPECT_TRUE(fs::is_empty(temporary_directory()));

  // The archive written has no name on disk, only its open descriptor.
  result.media.pop_back();
  // With the missing entry removed the same call succeeds. The object must stay alive through the
  // checks below, since the archive exists only as long as its descriptor is open.
  const profiles::ExportArchive written = profiles::write_export_archive(store, "arbre", result);
  struct stat status {};
  ASSERT_EQ(::stat(written.path().c_str(), &status), 0);
  // Readable and writable by its owner alone, since it holds a whole family's data.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_GT(status.st_size, 0);
  EXPECT_TRUE(export_files().empty());
  EXPECT_TRUE(fs::is_empty(temporary_directory()));
}

TEST(Attachment, AsciiFallbackAndPercentEncoding) {
  struct Case {
    std::string name;
    std::string header;
  };
  // The fallback puts one underscore for each character it cannot carry, not for each byte: "家系 🌳"
  // becomes "__ _" although its encoded form has ten escaped bytes besides the space. A quote
  // would end the quoted string and is replaced, as are the control character and "?". The encoded
  // form leaves "~", "-", "_", "." and "/" as they are.
  const std::vector<Case> cases{
      {"Mon arbre.ged", "attachment; filename=\"Mon arbre.ged\"; filename*=UTF-8''Mon%20arbre.ged"},
      {"Famille Lefèvre.ged", "attachment; filename=\"Famille Lef_vre.ged\"; filename*=UTF-8''Famille%20Lef%C3%A8vre.ged"},
      {"Arbre\x7f\"q?.zip", "attachment; filename=\"Arbre__q_.zip\"; filename*=UTF-8''Arbre%7F%22q%3F.zip"},
      {"家系 🌳.ged", "attachment; filename=\"__ _.ged\"; filename*=UTF-8''%E5%AE%B6%E7%B3%BB%20%F0%9F%8C%B3.ged"},
      {"a~b-c_d/e.ged", "attachment; filename=\"a~b-c_d/e.ged\"; filename*=UTF-8''a~b-c_d/e.ged"},
  };
  for (const Case& test : cases) EXPECT_EQ(profiles::attachment(test.name), test.header) << test.name;
}

TEST(FallbackSource, IsTheStemOfTheLastComponent) {
  // Only the last extension goes, so "archive.2024.zip" keeps ".2024". A dot at the very start or
  // end does not begin an extension, which leaves ".ged" and "scan." whole. Slashes and
  // backslashes both separate directories, and an empty name becomes "import".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "import"},           {"famille.ged", "famille"}, {"archive.2024.zip", "archive.2024"},
      {".ged", ".ged"},         {"scan.", "scan."},         {"C:\\Mes documents\\dupont.ged", "dupont"},
      {"dir/sub/x.zip", "x"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(profiles::fallback_source(name), stem) << name;
}

}  // namespace
}  // namespace corvanthel::testing
