// Multipart forms over real loopback sockets, as careless and hostile clients
// send them: bytes that are no UTF-8 and files sent for texts refused in the
// validation answer, floods of parts and text stopped at the byte that crosses
// the limit, the path's dependencies answered from the head, size refusals
// stating the route's own limit, and spooled bodies and uploads that leave
// nothing on disk, even when the server is killed in the middle.
#include "corvanthel/http/multipart.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/http/application.hpp"
#include "corvanthel/http/server.hpp"
#include "tests/http/raw_client.hpp"
#include "tests/scoped_environment.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 1048576 bytes, the "1 Mo" of the refusal messages.
constexpr std::uint64_t FILE_LIMIT = 1u << 20;
// Room for the rest of the form on top of the file: an upload route accepts a declared body of up
// to 1 + 4 MiB, 5242880 bytes.
constexpr std::uint64_t FORM_ALLOWANCE = 4u << 20;
constexpr const char* NOT_UNICODE = "Input should be a valid string, unable to parse raw data as a unicode string";

// The record that the JSON route reads its body into.
struct Note {
  std::string text;
  static const http::Record<Note>& record() {
    static const http::Record<Note> table{"Note", "A note.", {http::field("text", &Note::text)}};
    return table;
  }
};

// The routes of the tests: an item's files (a file, two texts), behind a
// dependency that knows one item; a plain body with a small cap; and a route
// whose handler never returns, for the crash.
void declare_routes(http::Application& application, std::atomic<int>* handled) {
  // The counter is captured as a pointer and has to outlive the application. It rises when the
  // handler runs, which lets the tests show that a refused request never got that far.
  application.add_route({.method = "POST",
                         .path = "/api/items/{item}/files",
                         .name = "attach",
                         .parameters = {http::Parameter::file("piece", FILE_LIMIT),
                                        http::Parameter::form("title", {.required = false, .max_length = 300}),
                                        http::Parameter::form("note", {.required = false})},
                         .handler =
                             [handled](http::RequestContext& c) {
                               ++*handled;
                               const http::UploadedFile* piece = c.file("piece");
                               // Echoes what arrived as name|title|bytes, so one comparison of the
                               // answer covers the file's name, the text field and the stored
                               // content.
                               std::ifstream in(piece->path, std::ios::binary);
                               const std::string bytes{std::istreambuf_iterator<char>(in), {}};
                               // The title is optional, so it may be a null pointer or no string;
                               // the answer then has nothing between its two bars.
                               const http::JsonValue* title = c.parameter("title");
                               return http::Response::text(piece->filename + "|" +
                                                           (title != nullptr && title->is_string() ? title->as_string() : "") +
                                                           "|" + bytes);
                             },
                         .dependencies = {http::Dependency{
                             .name = "item",
                             .parameters = {http::Parameter::path("item")},
                             .resolve =
                                 [](http::RequestContext& c) {
                                   // Any item but "known" ends in a 404. A test below relies on
                                   // this being answered from the head, before the body is sent.
                                   if (c.text("item") != "known") throw http::HttpError(404, "Élément introuvable.");
                                 }}}})
      .limit_upload(FILE_LIMIT, FORM_ALLOWANCE);
  application
      .add_route({.method = "POST", .path = "/api/raw", .name = "raw", .handler = [](http::RequestContext& c) {
                    // Measures the file that holds the body, whereas the notes route below
                    // measures the body in memory.
                    return http::Response::text(std::to_string(fs::file_size(c.request().body_file)));
                  }})
      .limit_body(FILE_LIMIT, true);
  application
      .add_route({.method = "POST", .path = "/api/json", .name = "json", .handler = [](http::RequestContext& c) {
                    return http::Response::text(c.body<Note>().text);
                  }})
      .body<Note>()
      .limit_body(1u << 20);
  application
      .add_route({.method = "POST", .path = "/api/notes", .name = "notes", .handler = [](http::RequestContext& c) {
                    return http::Response::text(std::to_string(c.request().body.size()));
                  }})
      .limit_body(1u << 20);
  application
      .add_route({.method = "POST",
                  .path = "/api/hold",
                  .name = "hold",
                  .parameters = {http::Parameter::file("piece", FILE_LIMIT)},
                  .handler =
                      [](http::RequestContext&) -> http::Response {
                        // pause() returns when a signal handler has run, hence the loop.
                        for (;;) ::pause();  // until the process is killed
                      }})
      .limit_upload(FILE_LIMIT, FORM_ALLOWANCE);
}

// How many descriptors of a process are open on files of `directory`
// (files without a name show as "<directory>/#<inode> (deleted)").
std::size_t descriptors_into(const fs::path& directory, const std::string& process = "self") {
  std::size_t count = 0;
  std::error_code error;
  // With an error code, a process that is already gone gives an empty listing and a count of 0
  // instead of an exception.
  for (const auto& entry : fs::directory_iterator("/proc/" + process + "/fd", error)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    // A descriptor may close between the listing and the reading of its link; it is then skipped.
    // The slash keeps /tmp/ab from counting as a file of /tmp/a.
    if (!unreadable && target.string().starts_with(directory.string() + "/")) ++count;
  }
  return count;
}

// Builds one part with its opening delimiter and final line break; the caller adds CLOSING after
// the last one. The arguments go in unescaped, which lets a test send broken bytes and bare
// backslashes. An empty type leaves the Content-Type line out.
std::string part(const std::string& disposition, const std::string& data, const std::string& type = "") {
  return "--B0\r\nContent-Disposition: form-data; " + disposition + "\r\n" +
         (type.empty() ? std::string() : "Content-Type: " + type + "\r\n") + "\r\n" + data + "\r\n";
}
const std::string CLOSING = "--B0--\r\n";

// Runs a real server on a port of its own for each test, with its temporary files directed into a
// directory that the test can inspect.
class MultipartForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the server exists, so that no upload can go to another directory.
    environment_.set("TMPDIR", temporary_.path().string());
    declare_routes(application_, &handled_);
    server_ = std::make_unique<http::Server>(application_, http::ServerOptions{.worker_threads = 4});
    server_->start();
  }
  // Stops the server while the members are still alive: handled_, declared last, is destroyed
  // first, and a handler still running would write to it.
  void TearDown() override { server_->stop(); }

  // The length is a parameter of its own, so that a test can announce more than it sends.
  std::string head(const std::string& path, std::uint64_t length, const std::string& extra = "") const {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=B0\r\n" +
           extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // The answer to a whole form sent at once.
  std::string send_form(const std::string& body, const std::string& path = "/api/items/known/files") {
    // A fresh connection for each form, so a connection closed after a refusal does not affect the
    // next one.
    RawClient client(server_->port());
    client.send(head(path, body.size()) + body);
    return client.read_answers(1);
  }
  // Nothing of the request is left: no file in the temporary directory, no
  // descriptor open on one.
  void expect_nothing_left() const {
    // The two checks complete each other: a file without a name is missing from the directory but
    // shows as a descriptor, while a file left behind closed shows only in the directory.
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
    EXPECT_EQ(descriptors_into(temporary_.path()), 0u);
  }

  TemporaryDirectory temporary_;
  ScopedEnvironment environment_;
  http::Application application_;
  std::unique_ptr<http::Server> server_;
  std::atomic<int> handled_{0};
};

TEST_F(MultipartForms, KeepsSentFileNamesAndTextsWithTheirBackslashes) {
  const std::string answer = send_form(part(R"(name="piece"; filename="C:\Users\moi\arbre.ged")", "0 HEAD") +
                                       part(R"(name="title")", R"(rapport\2020\janvier)") + CLOSING);
  EXPECT_EQ(status_of(answer), 200) << answer;
  // \U, \2 and \j are no escapes: the backslashes come back as sent, in the quoted file name as in
  // the text.
  EXPECT_EQ(body_of(answer), R"(C:\Users\moi\arbre.ged|rapport\2020\janvier|0 HEAD)");
  expect_nothing_left();
}

TEST_F(MultipartForms, RefusesBytesThatAreNoUtf8AndFilesSentForTextsNamingTheField) {
  // A valid file, sent along where the fault lies elsewhere, so that the missing required field
  // does not add an issue of its own.
  const std::string file = part(R"(name="piece"; filename="acte.txt")", "acte", "text/plain");
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  };
  // U+FFFD in UTF-8. Each byte that cannot be decoded is shown as one of these in the answer:
  // "\xE9t\xE9" becomes a t between two of them.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"a text field", file + part(R"(name="title")", "Acte \xE9t\xE9") + CLOSING,
       R"({"type":"string_unicode","loc":["body","title"],"msg":")" + std::string(NOT_UNICODE) +
           R"(","input":"Acte )" + replacement + "t" + replacement + R"("})"},
      {"a file name", part("name=\"piece\"; filename=\"acte\xFF.txt\"", "acte", "text/plain") + CLOSING,
       R"({"type":"string_unicode","loc":["body","piece"],"msg":")" + std::string(NOT_UNICODE) +
           R"(","input":"acte)" + replacement + R"(.txt"})"},
      {"a part's media type", part(R"(name="piece"; filename="acte.txt")", "acte", "text/\xFE") + CLOSING,
       R"({"type":"string_unicode","loc":["body","piece"],"msg":")" + std::string(NOT_UNICODE) +
           R"(","input":"text/)" + replacement + R"("})"},
      {"a part's name", file + part("name=\"n\xC3ote\"", "x") + CLOSING,
       R"({"type":"string_unicode","loc":["body","n)" + replacement + R"(ote"],"msg":")" + std::string(NOT_UNICODE) +
           R"(","input":"n)" + replacement + R"(ote"})"},
      {"a file for a text", file + part(R"(name="title"; filename="note.txt")", "Acte", "text/plain") + CLOSING,
       R"({"type":"string_type","loc":["body","title"],"msg":"Input should be a valid string",)"
       R"("input":{"filename":"note.txt","content_type":"text/plain"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = send_form(c.body);
    EXPECT_EQ(status_of(answer), 422) << answer;
    // The whole body is compared, so an extra issue beside the expected one would fail the case.
    EXPECT_EQ(body_of(answer), R"({"detail":[)" + c.detail + "]}");
    expect_nothing_left();
  }
  // No refused form reached the handler.
  EXPECT_EQ(handled_, 0);
}

TEST_F(MultipartForms, StopsAFloodOfPartsOrTextAtTheByteThatCrossesTheLimit) {
  struct Case {
    const char* name;
    std::string sent;  // the start of a body announced much longer
    std::string detail;
  };
  std::string parts;
  // The <= makes one part more than the maximum. The parts carry no data, so it is their number
  // and not their size that is refused.
  for (std::size_t i = 0; i <= http::FORM_MAXIMUM_PARTS; ++i) parts += part(R"(name="piece"; filename="")", "");
  std::string texts;
  // 17 texts of 64 KiB make 1114112 bytes; 16 would come to exactly 1 MiB, so the last one crosses
  // the limit.
  for (int i = 0; i < 17; ++i) texts += part(R"(name="note")", std::string(64u << 10, 't'));
  const std::vector<Case> cases = {
      {"parts", parts, "Formulaire trop volumineux (maximum 1000 parties)."},
      {"text fields", texts, "Formulaire trop volumineux (maximum 1 Mo de champs de texte)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    // Announces 5 MiB, the most this route accepts, so the length alone is no ground for refusal;
    // what was really sent is far shorter.
    client.send(head("/api/items/known/files", FILE_LIMIT + FORM_ALLOWANCE) + c.sent);
    // The rest of the body never comes: the answer cannot wait for it.
    const std::string answer = client.read_answers(1);
    EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 300);
    EXPECT_EQ(body_of(answer), R"({"detail":")" + c.detail + R"("})");
    // The rest of the announced body is still outstanding, and on a connection kept open it would
    // be taken for the next request.
    EXPECT_EQ(header_of(answer, "Connection"), "close");
    expect_nothing_left();
  }
  EXPECT_EQ(handled_, 0);

  // A route that reads no form takes the same body whole, as bytes.
  const std::string whole = parts + CLOSING;
  // The same flood of parts passes here: it stays well under this route's 1 MiB, and the parts are
  // not counted.
  const std::string answer = send_form(whole, "/api/raw");
  EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
  EXPECT_EQ(body_of(answer), std::to_string(whole.size()));
}

// Sends heads that announce a body and ask for leave to send it. The final answer has to come at
// once, without that leave.
TEST_F(MultipartForms, AnswersTheDependenciesAndTheLimitsFromTheHead) {
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t declared;
    int status;
    std::string body;
  };
  // The unknown item announces 500000 bytes, within the limits, so its 404 can only come from the
  // dependency. The other cases announce one byte more than their route accepts.
  const std::vector<Case> cases = {
      {"an item that does not exist", "/api/items/unknown/files", 500000, 404, R"({"detail":"Élément introuvable."})"},
      {"a form over its file's limit and allowance", "/api/items/known/files", FILE_LIMIT + FORM_ALLOWANCE + 1, 413,
       R"({"detail":"Fichier trop volumineux (maximum 1 Mo)."})"},
      {"a plain body over its cap", "/api/notes", (1u << 20) + 1, 413,
       R"({"detail":"Requête trop volumineuse (maximum 1 Mo)."})"},
      {"a JSON body over its cap", "/api/json", (1u << 20) + 1, 413,
       R"({"detail":"Requête trop volumineuse (maximum 1 Mo)."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    // Nothing follows the head: a server that waited for the body would leave the client without
    // an answer.
    client.send(head(c.path, c.declared, "Expect: 100-continue\r\n"));
    const std::string answer = client.read_all();
    // An interim "100 Continue" would have invited the client to send a body that is going to be
    // refused.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_EQ(status_of(answer), c.status) << answer;
    EXPECT_EQ(body_of(answer), c.body);
    EXPECT_TRUE(client.closed());
  }
  // Read whole, a file over its limit is told the same number.
  const std::string answer =
      send_form(part(R"(name="piece"; filename="gros.bin")", std::string(FILE_LIMIT + 1, 'g')) + CLOSING);
  // The file is one byte too long, but the whole form is far below file limit plus allowance; the
  // head gives no reason to refuse, and the excess shows only while the file is read.
  EXPECT_EQ(status_of(answer), 413);
  EXPECT_EQ(body_of(answer), R"({"detail":"Fichier trop volumineux (maximum 1 Mo)."})");
  EXPECT_EQ(handled_, 0);
  expect_nothing_left();
}

// ---- a server killed in the middle of an upload ------------------------------

constexpr const char* CHILD_VARIABLE = "CORVANTHEL_UPLOAD_CRASH_PORT_DESCRIPTOR";

// In the child process (run again from the test program with the variable
// set): serves the routes, writes its port to the descriptor, waits to be
// killed. Runs before the tests are even listed.
[[maybe_unused]] const bool serving_child = [] {
  const char* descriptor = std::getenv(CHILD_VARIABLE);
  // In an ordinary run the variable is not set, and the program goes on to its tests.
  if (descriptor == nullptr) return false;
  http::Application application;
  // A local is enough here: the function never returns once the server has started, so the counter
  // stays alive for the handlers.
  std::atomic<int> handled{0};
  declare_routes(application, &handled);
  http::Server server(application);
  server.start();
  const std::string port = std::to_string(server.port()) + "\n";
  // The newline tells the parent that the port is complete.
  if (::write(std::atoi(descriptor), port.data(), port.size()) < 0) std::_Exit(2);
  for (;;) ::pause();
}();

// Polls about every 5 ms for up to 20 seconds. The condition is evaluated once more after the
// loop, and that last result is returned, so it must bear being called repeatedly.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!condition() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

// Starts this same program again as a server, sends it an upload, waits until the expected files
// are open and kills it. SIGKILL cannot be caught, so no cleanup code of the server gets to run.
TEST(ServerKilledDuringAnUpload, LeavesNoSpooledBodyOrUploadOnDisk) {
  struct Case {
    const char* name;
    bool whole_body;              // else half of it: killed while the body is read
    std::size_t files_when_killed;  // open in the temporary directory: the body, then the upload too
  };
  // With half the body sent, the one open file is the body being received. With the whole body
  // sent, the handler is holding the request and the upload's own file is open as well.
  const std::vector<Case> cases = {{"while the body is read", false, 1}, {"while the handler runs", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory temporary;
    // The child sends its port through this pipe; descriptors made by pipe() stay open across
    // exec, so the number passed in the environment remains valid there.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(channel[0]);
      ::setenv("TMPDIR", temporary.path().c_str(), 1);
      ::setenv(CHILD_VARIABLE, std::to_string(channel[1]).c_str(), 1);
      ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
      // Reached only when exec fails. _Exit leaves without running the exit handlers and static
      // destructors copied from the parent.
      std::_Exit(127);
    }
    ::close(channel[1]);
    // The parent has closed its own writing end, so if the child dies early the read below returns
    // 0 and does not wait forever.
    std::string port;
    char byte = 0;
    while (::read(channel[0], &byte, 1) == 1 && byte != '\n') port.push_back(byte);
    ::close(channel[0]);
    // An empty port means that the child never came to serve; std::stoi would throw on it.
    ASSERT_FALSE(port.empty());

    // Under the 1 MiB limit of the route, so the upload is not refused for its size.
    const std::string content(600000, 'u');
    const std::string body = part(R"(name="piece"; filename="arbre.ged")", content) + CLOSING;
    RawClient client(std::stoi(port));
    client.send("POST /api/hold HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=B0\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                (c.whole_body ? body : body.substr(0, body.size() / 2)));
    const std::string process = std::to_string(child);
    // The kill has to wait for this count: sent earlier, it could strike before a file was opened,
    // and the empty directory would prove nothing.
    EXPECT_TRUE(eventually([&] { return descriptors_into(temporary.path(), process) == c.files_when_killed; }));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped the kernel has closed its descriptors, and files without a name are
    // gone with them.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the child died from a signal and had not exited by itself before.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(fs::is_empty(temporary.path()));
  }
}

}  // namespace
}  // namespace corvanthel::testing
