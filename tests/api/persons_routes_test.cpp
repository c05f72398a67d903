// The person, photo and document routes over real HTTP on a real profile with
// real files: search, creation, update and deletion of persons; photos
// recognised from their content, served with their cache headers and removed;
// documents streamed into the store, served by ranges and removed.
#include "corvanthel/api/persons.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/api/family.hpp"
#include "corvanthel/api/root.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/api/profile_routes_fixture.hpp"
#include "tests/fixtures/family.hpp"
#include "tests/http/raw_client.hpp"
#include "tests/loopback_servers.hpp"
#include "tests/storage/image_samples.hpp"

namespace corvanthel::testing {
namespace {

namespace fs = std::filesystem;
namespace models = domain::models;
namespace persons = api::persons;
using testing::body_of;
using testing::RawClient;
using testing::status_of;
using storage::files::MAXIMUM_DOCUMENT_BYTES;
using storage::files::MAXIMUM_PHOTO_BYTES;

// Expected for each refused photo content, whatever the reason: a format that is not accepted,
// plain text or an empty file.
constexpr const char* FORMAT_MESSAGE =
    "Format de photo non pris en charge : il faut une image JPEG, PNG, WebP ou GIF lisible.";
// Expected on photos and on documents other than PDF. The sandbox keeps scripts in a shown file
// from running, and default-src 'none' keeps it from loading anything but images of its own origin
// and inline styles.
constexpr const char* SHOWN_POLICY = "sandbox; default-src 'none'; img-src 'self'; style-src 'unsafe-inline'";

// Tests seed rows through the repository or the outside assistant, act over HTTP, then look at the
// answer, the rows and the store directory, since a route can answer well and still leave a stray
// file. Short names such as "p" become identifiers through id().
class PersonRoutes : public ProfileRoutesFixture {
 protected:
  // The root router is served too, because deleting a person can touch the root setting.
  void SetUp() override { serve({persons::router, api::root::router}); }

  // Each call builds its own client, so uploads from several threads share no connection. Bodies
  // stay as sent, without decompression, and the 60 s timeouts leave room for documents at the
  // size limit.
  httplib::Client client() {
    httplib::Client result("127.0.0.1", server_.port());
    result.set_decompress(false);
    result.set_read_timeout(60, 0);
    result.set_write_timeout(60, 0);
    return result;
  }

  // Writes straight to the repository, so a test of the photo or document routes does not depend
  // on the creation route. Without a birth date the person still gets a LifeEvent, with no date in
  // it.
  models::Person add(std::string_view name, std::string first_name, std::string last_name,
                     std::optional<models::PartialDate> birth = std::nullopt) {
    return repository().add_person(models::Person(models::PersonFields{.first_name = std::move(first_name),
                                                                       .last_name = std::move(last_name),
                                                                       .identifier = id(name),
                                                                       .birth = models::LifeEvent(birth)}));
  }

  fs::path store_directory() { return profiles_->file_store(profile_)->directory; }
  // The names of the files in the profile's store, sorted.
  std::vector<std::string> stored_files() {
    std::vector<std::string> names;
    // Lists direct entries only: a directory such as "stuck.pdf" appears under its own name, while
    // what it contains does not.
    for (const auto& entry : fs::directory_iterator(store_directory()))
      names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before tests compare whole
    // lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Read from the repository and not from an answer, so tests can compare what the row names with
  // what the disk holds. An unknown person makes get_person fail, so the person must exist.
  std::optional<std::string> photo_of(std::string_view name) {
    return repository().get_person(id(name)).photo_file_name;
  }

  // The declared name and type say JPEG unless a test gives others, even when the content is PNG
  // or GIF; a stored suffix of .png then proves that the content decided.
  httplib::Result upload_photo(std::string_view name, const std::string& content,
                               const std::string& file_name = "photo.jpg",
                               const std::string& type = "image/jpeg") {
    return client().Put(under_profile("/persons/" + id(name) + "/photo"),
                        httplib::MultipartFormDataItems{{"photo", content, file_name, type}});
  }
  // An empty title or description is left out of the form, which is the case of a field not sent.
  // To send a blank field a test passes spaces, as in "  ".
  httplib::Result upload_document(std::string_view name, const std::string& content,
                                  const std::string& file_name, const std::string& type,
                                  const std::string& title = {}, const std::string& description = {}) {
    httplib::MultipartFormDataItems items{{"document", content, file_name, type}};
    if (!title.empty()) items.push_back({"title", title, "", ""});
    if (!description.empty()) items.push_back({"description", description, "", ""});
    return client().Post(under_profile("/persons/" + id(name) + "/documents"), items);
  }
  // The identifier of the document the upload answered.
  static std::string document_identifier(const httplib::Result& result) {
    // The field is dereferenced without a check, so this is for accepted uploads only; a refusal
    // has no identifier.
    return json_of(result).find("identifier")->as_string();
  }
  // A validation error carries a list in "detail" and not a text. The whole body is then returned,
  // so a failed comparison prints the list of issues.
  static std::string detail_of(const httplib::Result& result) {
    const http::JsonValue body = json_of(result);
    const http::JsonValue* detail = body.find("detail");
    return detail != nullptr && detail->is_string() ? detail->as_string() : result->body;
  }
};

// ---- persons ---------------------------------------------------------------

TEST_F(PersonRoutes, SearchPagesInNameOrderWithTheWholeTotal) {
  // Inserted out of name order, so the expected Anne, Jean, ? shows sorting by the route. The
  // person named "?" comes last although the character sorts before letters in ASCII.
  add("b", "Jean", "Martin");
  add("a", "Anne", "Durand");
  add("c", "?", "?");
  struct Case {
    std::string query;
    std::vector<std::string> first_names;
    std::int64_t total;
  };
  // Two encoded spaces search like no query at all, and "mart" finds Martin despite the capital.
  // The total counts the matches and not the page: limit=1&offset=1 gives Jean alone with a total
  // of 3, and an offset of 3 gives an empty page, still with 3.
  const std::vector<Case> cases{
      {"", {"Anne", "Jean", "?"}, 3}, {"?query=%20%20", {"Anne", "Jean", "?"}, 3},
      {"?query=mart", {"Jean"}, 1},   {"?limit=1&offset=1", {"Jean"}, 3},
      {"?offset=3", {}, 3},
  };
  for (const Case& c : cases) {
    const auto result = get("/persons" + c.query);
    ASSERT_EQ(result->status, 200) << c.query << result->body;
    const http::JsonValue page = json_of(result);
    std::vector<std::string> names;
    for (const auto& person : page.find("persons")->as_array())
      names.push_back(person.find("first_name")->as_string());
    EXPECT_EQ(names, c.first_names) << c.query;
    EXPECT_EQ(page.find("total")->as_integer(), c.total) << c.query;
  }
  // Just outside the accepted ranges: a limit below 1 or above 500, and a negative offset. They
  // are refused, not clamped.
  for (const std::string query : {"?limit=0", "?limit=501", "?offset=-1"}) {
    EXPECT_EQ(get("/persons" + query)->status, 422) << query;
  }
}

TEST_F(PersonRoutes, CreationUnderANewOrAnImportedIdentifier) {
  const auto fresh = post("/persons", R"({"first_name": "Jean", "last_name": "Martin"})");
  ASSERT_EQ(fresh->status, 201) << fresh->body;
  const http::JsonValue page = json_of(fresh);
  const std::string identifier = page.find("person")->find("identifier")->as_string();
  // No identifier was sent, so the server made one of 32 characters. The repository is then read
  // under it to show that the row exists and not just the answer.
  EXPECT_EQ(identifier.size(), 32u);
  EXPECT_TRUE(page.find("children")->as_array().empty());
  EXPECT_EQ(repository().get_person(identifier).first_name, "Jean");

  // An identifier given by the caller is kept, so the same body sent twice meets its own first
  // row. The second is refused by name and does not overwrite the person.
  const std::string imported = id("imported");
  const std::string body =
      R"({"first_name": "Anne", "last_name": "Roux", "identifier": ")" + imported + "\"}";
  EXPECT_EQ(post("/persons", body)->status, 201);
  const auto again = post("/persons", body);
  EXPECT_EQ(again->status, 422);
  EXPECT_EQ(detail_of(again), "L'identifiant " + imported + " existe déjà.");

  // The same identifier in capitals is turned down by validation, as one issue, instead of being
  // folded to lower case or stored as a second person.
  std::string capitals = imported;
  std::transform(capitals.begin(), capitals.end(), capitals.begin(), ::toupper);
  const auto refused =
      post("/persons", R"({"first_name": "A", "last_name": "B", "identifier": ")" + capitals + "\"}");
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(issue_lines(refused->body).size(), 1u) << refused->body;
}

TEST_F(PersonRoutes, UpdateKeepsThePhotoAndAnUnknownPersonIsNotFound) {
  add("p", "Jean", "Martin");
  ASSERT_EQ(upload_photo("p", images::png())->status, 200);
  const std::optional<std::string> photo = photo_of("p");
  ASSERT_TRUE(photo);
  // The body names a null photo on purpose. The first name changes while the photo stays, so a
  // form that does not know the photo cannot detach it; the photo routes do that.
  const auto result = client().Put(
      under_profile("/persons/" + id("p")),
      R"({"first_name": "Jacques", "last_name": "Martin", "photo_file_name": null})", "application/json");
  ASSERT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(repository().get_person(id("p")).first_name, "Jacques");
  EXPECT_EQ(photo_of("p"), photo);
  EXPECT_EQ(client()
                .Put(under_profile("/persons/" + id("nobody")), R"({"first_name": "A", "last_name": "B"})",
                     "application/json")
                ->status,
            404);
}

// Person p has one photo and two documents, and the other person one photo, hence four files.
// After the deletion the one left must be the other's photo, which shows that removal goes by the
// person's own files.
TEST_F(PersonRoutes, DeletionRemovesThePersonThenItsPhotoAndDocumentsFromDisk) {
  add("p", "Jean", "Martin");
  add("other", "Anne", "Roux");
  ASSERT_EQ(upload_photo("p", images::gif())->status, 200);
  ASSERT_EQ(upload_document("p", "acte", "acte.pdf", "application/pdf")->status, 201);
  ASSERT_EQ(upload_document("p", "lettre", "lettre.txt", "text/plain")->status, 201);
  ASSERT_EQ(upload_photo("other", images::png())->status, 200);
  ASSERT_EQ(stored_files().size(), 4u);

  // A refused deletion must come before any file is touched, so the count stays at four.
  EXPECT_EQ(client().Delete(under_profile("/persons/" + id("nobody")))->status, 404);
  EXPECT_EQ(stored_files().size(), 4u);

  const auto result = client().Delete(under_profile("/persons/" + id("p")));
  EXPECT_EQ(result->status, 204);
  EXPECT_TRUE(result->body.empty());
  EXPECT_EQ(stored_files(), std::vector<std::string>{*photo_of("other")});
  EXPECT_EQ(get("/persons/" + id("p"))->status, 404);
}

TEST_F(PersonRoutes, DeletionAnswersNoContentWhenAFileIsMissingOrCannotBeRemoved) {
  add("p", "Jean", "Martin");
  ASSERT_EQ(upload_photo("p", images::png())->status, 200);
  // One document whose file is gone, one whose name the disk refuses to
  // unlink (a directory), one ordinary.
  repository().add_document(models::Document(id("gone"), id("p"), "Acte", "gone.pdf", "application/pdf"));
  // The entry inside matters: an empty directory could be removed like a file, while one with
  // content makes the removal fail.
  fs::create_directories(store_directory() / "stuck.pdf" / "inside");
  repository().add_document(models::Document(id("stuck"), id("p"), "Lettre", "stuck.pdf", "application/pdf"));
  ASSERT_EQ(upload_document("p", "x", "x.txt", "text/plain")->status, 201);

  // The row is what counts for the answer: once the person is deleted, a file that is absent or
  // stuck does not turn 204 into an error.
  EXPECT_EQ(client().Delete(under_profile("/persons/" + id("p")))->status, 204);
  // The photo and x.txt are gone although gone.pdf was missing and stuck.pdf refused, so one
  // failure does not stop the removal of the other files.
  EXPECT_EQ(stored_files(), std::vector<std::string>{"stuck.pdf"});
  EXPECT_EQ(get("/persons/" + id("p"))->status, 404);
}

// The deletion has to work from the raw row: building a person from it fails on the empty names,
// and a route that loaded the person first could not remove it.
TEST_F(PersonRoutes, APersonRowThatIsNoValidPersonIsDeletedWithItsLinksAndFiles) {
  add("other", "Anne", "Roux");
  ASSERT_EQ(upload_photo("other", images::png())->status, 200);
  // The outside assistant writes a person with empty names, its photo, a
  // document, a parent link, a union and an event, on its own connection.
  std::ofstream(store_directory() / "face.png") << "png";
  std::ofstream(store_directory() / "acte.pdf") << "pdf";
  const std::string broken = id("broken");
  // Plain SQL goes around the checks of the domain types, which is how empty names get in. One row
  // is written in each table that can name the person, the root setting included, so that a
  // forgotten table shows up below.
  assistant_runs("INSERT INTO persons (identifier, first_name, last_name, photo_file_name) VALUES ('" +
                 broken + "', '', '', 'face.png');"
                 "INSERT INTO documents (identifier, person_identifier, title, file_name, media_type) VALUES ('" +
                 id("doc") + "', '" + broken + "', 'Acte', 'acte.pdf', 'application/pdf');"
                 "INSERT INTO parent_links (parent_identifier, child_identifier) VALUES ('" + broken + "', '" +
                 id("other") + "');"
                 "INSERT INTO unions (identifier, first_partner_identifier, second_partner_identifier) VALUES ('" +
                 id("union") + "', '" + broken + "', '" + id("other") + "');"
                 "INSERT INTO events (identifier, person_identifier) VALUES ('" + id("event") + "', '" + broken +
                 "');"
                 "INSERT INTO tree_settings (key, value) VALUES ('root_person', '" + broken + "');");
  // Makes sure the row is truly unreadable; otherwise the deletion below would only repeat the
  // ordinary case.
  const auto unreadable = get("/persons/" + broken);
  ASSERT_EQ(unreadable->status, 422);
  ASSERT_EQ(detail_of(unreadable), "Le nom et le prénom sont obligatoires.");

  const auto result = client().Delete(under_profile("/persons/" + broken));
  EXPECT_EQ(result->status, 204);
  EXPECT_TRUE(result->body.empty());
  // Each table with the columns that may name the person.
  const std::vector<std::pair<std::string, std::string>> naming{
      {"persons", "identifier"},
      {"documents", "person_identifier"},
      {"parent_links", "parent_identifier, child_identifier"},
      {"unions", "first_partner_identifier, second_partner_identifier"},
      {"events", "person_identifier"},
      {"tree_settings", "value"}};
  // The identifier is looked for in a list of columns, so one query covers both ends of a link:
  // for parent_links it reads WHERE 'x' IN (parent_identifier, child_identifier). A count of 0
  // means that neither column names the person.
  for (const auto& [table, columns] : naming) {
    EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM " + table + " WHERE '" + broken + "' IN (" + columns + ")"), 0)
        << table;
  }
  // face.png and acte.pdf are gone, so their names were taken from the raw rows before these were
  // deleted.
  EXPECT_EQ(stored_files(), std::vector<std::string>{*photo_of("other")});
  EXPECT_EQ(get("/persons/" + broken)->status, 404);
  EXPECT_EQ(get("/persons/" + id("other"))->status, 200);
  // The first deletion left nothing to find, so the second is told that the person is unknown.
  EXPECT_EQ(client().Delete(under_profile("/persons/" + broken))->status, 404);
}

// The person, link and root routes together, beside a row that no answer can read.
class WritesBesideAnUnreadableRow : public PersonRoutes {
 protected:
  // Adds the family router, which serves the parent links; the persons and root routers are named
  // again because this replaces the inherited set-up.
  void SetUp() override { serve({persons::router, api::family::router, api::root::router}); }
  // Every stored person, parent link and the root, as one text.
  std::string stored_rows() {
    // In SQL a NULL joined to a text gives NULL, so without coalesce an absent root or an empty
    // link table would void the whole text. The shape is count:persons|links|root, and first names
    // and link kinds are in it so that an update shows as well as an insertion or a deletion.
    return *assistant_text(
        "SELECT (SELECT COUNT(*) || ':' || group_concat(identifier || first_name, ',') FROM persons) || '|' ||"
        " coalesce((SELECT group_concat(parent_identifier || child_identifier || kind, ',') FROM parent_links), '')"
        " || '|' || coalesce((SELECT value FROM tree_settings WHERE key = 'root_person'), '')");
  }
};

// A write whose answer cannot be built must leave no trace. If the row were stored before the
// refusal, the caller would see an error and try again on data that had already changed.
TEST_F(WritesBesideAnUnreadableRow, AnswerTheRowsRefusalAndStoreNothing) {
  add("father", "Paul", "Morel");
  add("mother", "Anne", "Morel");
  add("child", "Léa", "Morel");
  // This link is the target of the PUT and DELETE cases below, while the POST case adds the
  // father, who is not linked yet.
  repository().add_parent_link(models::ParentLink(id("mother"), id("child"), models::ParentLinkKind::BIOLOGICAL));
  repository().set_root(id("father"));
  // The outside assistant leaves a person that no whole-profile answer can read.
  assistant_runs("INSERT INTO persons (identifier, first_name, last_name) VALUES ('" + id("broken") + "', '', '')");
  const std::string before = stored_rows();
  const std::string child = "/persons/" + id("child");
  const std::string person = R"({"first_name":"Jean","last_name":"Neuf"})";
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  };
  // Covers creating and updating a person, adding, changing and removing a link, and clearing or
  // setting the root. The last case differs from the others: there the unreadable person is itself
  // the one asked for.
  const std::vector<Case> cases = {
      {"POST", "/persons", person},
      {"PUT", child, person},
      {"POST", child + "/parents", R"({"parent_identifier":")" + id("father") + R"(","kind":"adoptive"})"},
      {"PUT", child + "/parents/" + id("mother"), R"({"kind":"adoptive"})"},
      {"DELETE", child + "/parents/" + id("mother"), ""},
      {"PUT", "/root", R"({"identifier":null})"},
      {"PUT", "/root", R"({"identifier":")" + id("broken") + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::string path = under_profile(c.path);
    // The method is wrapped in a std::string so that == compares the characters; between two const
    // char pointers it would compare addresses.
    const httplib::Result result = std::string(c.method) == "POST" ? client().Post(path, c.body, "application/json")
                                   : std::string(c.method) == "PUT" ? client().Put(path, c.body, "application/json")
                                                                    : client().Delete(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 422) << result->body;
    EXPECT_EQ(detail_of(result), "Le nom et le prénom sont obligatoires.");
    // Checked within the loop: each case starts from the rows of the one before, so a write that
    // slipped through is reported under its own method and path.
    EXPECT_EQ(stored_rows(), before);
  }

  // An answer that reads none of it is given as before: the root's.
  EXPECT_EQ(client().Put(under_profile("/root"), R"({"identifier":")" + id("mother") + R"("})", "application/json")->status,
            200);
  // The setting is read back over the assistant's connection, which shows that the accepted write
  // was committed and not just answered.
  EXPECT_EQ(assistant_text("SELECT value FROM tree_settings WHERE key = 'root_person'"), id("mother"));

  // Once the row is gone, the same write is stored and answered.
  assistant_runs("DELETE FROM persons WHERE identifier = '" + id("broken") + "'");
  EXPECT_EQ(client().Post(under_profile("/persons"), person, "application/json")->status, 201);
  // Father, mother, child and the new person. The creation refused in the loop left nothing
  // behind, or there would be five.
  EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM persons"), 4);
}

// The counterpart of the refusals above: here the write itself repairs the profile, so the answer
// must be built from the rows after the change. Reading the page first would block the only way
// out through the routes.
TEST_F(WritesBesideAnUnreadableRow, TheWriteThatReplacesOrRemovesTheUnreadableRowIsStoredAndAnswered) {
  add("father", "Paul", "Morel");
  add("child", "Léa", "Morel");
  const std::string child = "/persons/" + id("child");
  const std::string link = child + "/parents/" + id("father");
  const std::string where_child = " WHERE identifier = '" + id("child") + "'";
  const std::string where_link =
      " WHERE parent_identifier = '" + id("father") + "' AND child_identifier = '" + id("child") + "'";
  struct Case {
    std::string broken;  // what the outside assistant writes
    const char* method;
    std::string path;
    std::string body;
    std::string stored;  // true once the write is stored
  };
  // A death in 1850 before a birth in 1900 makes the child unreadable, and the update without a
  // death mends it while keeping the photo name. The other two cases start from a link of kind
  // 'inconnu', which is removed in one and given a known kind in the other.
  const std::vector<Case> cases = {
      {"UPDATE persons SET birth_year = 1900, death_year = 1850, photo_file_name = 'face.png'" + where_child, "PUT",
       child, R"({"first_name":"Léa","last_name":"Morel","birth":{"date":{"year":1900}}})",
       "SELECT death_year IS NULL AND birth_year = 1900 AND photo_file_name = 'face.png' FROM persons" + where_child},
      {"INSERT INTO parent_links (parent_identifier, child_identifier, kind) VALUES ('" + id("father") + "', '" +
           id("child") + "', 'inconnu')",
       "DELETE", link, "", "SELECT COUNT(*) = 0 FROM parent_links" + where_link},
      {"INSERT INTO parent_links (parent_identifier, child_identifier, kind) VALUES ('" + id("father") + "', '" +
           id("child") + "', 'inconnu')",
       "PUT", link, R"({"kind":"adoptive"})", "SELECT kind = 'adoptive' FROM parent_links" + where_link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Links are cleared first, so that an insertion does not meet a link left by an earlier case.
    assistant_runs("DELETE FROM parent_links;" + c.broken);
    // No page can be read (a link of no known kind is a value error).
    ASSERT_NE(get(child)->status, 200);
    const std::string path = under_profile(c.path);
    const httplib::Result result = std::string(c.method) == "PUT" ? client().Put(path, c.body, "application/json")
                                                                  : client().Delete(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    // Removing a link also answers with the child's page, so one check serves both methods;
    // deleting a person, by contrast, answers 204 with no body.
    EXPECT_EQ(json_of(result).find("person")->find("first_name")->as_string(), "Léa");
    // The query is a condition, which SQLite returns as 1 when true and 0 when false.
    EXPECT_EQ(assistant_integer(c.stored), 1);
    EXPECT_EQ(get(child)->status, 200);
  }
}

// Only the child is left, without a link. The root is null, so the setting did not keep pointing
// at the deleted father, and no other person is suggested in his place.
TEST_F(PersonRoutes, DeletingTheRootPersonLeavesTheSuggestion) {
  add("father", "Paul", "Morel");
  add("child", "Léa", "Morel");
  repository().add_parent_link(
      models::ParentLink(id("father"), id("child"), models::ParentLinkKind::BIOLOGICAL));
  repository().set_root(id("father"));
  EXPECT_EQ(client().Delete(under_profile("/persons/" + id("father")))->status, 204);
  const http::JsonValue root = json_of(get("/root"));
  EXPECT_TRUE(root.find("root")->is_null());
  EXPECT_TRUE(root.find("suggestion")->is_null());
}

// ---- photos ----------------------------------------------------------------

TEST_F(PersonRoutes, EachAcceptedFormatIsStoredAndServedUnderItsRealType) {
  add("p", "Jean", "Martin");
  struct Case {
    std::string content;
    std::string suffix;
    std::string media_type;
  };
  // One person receives the four in turn, so each upload after the first also replaces a photo of
  // another format.
  const std::vector<Case> cases{
      {images::png(), ".png", "image/png"},
      {images::jpeg(), ".jpg", "image/jpeg"},
      {images::webp(true), ".webp", "image/webp"},
      {images::gif(), ".gif", "image/gif"},
  };
  for (const Case& c : cases) {
    // The declared name and type are never looked at.
    const auto uploaded = upload_photo("p", c.content, "photo.jpg", "image/jpeg");
    ASSERT_EQ(uploaded->status, 200) << c.suffix << uploaded->body;
    const std::string stored = *photo_of("p");
    EXPECT_TRUE(stored.ends_with(c.suffix)) << stored;
    EXPECT_EQ(stored_files(), std::vector<std::string>{stored}) << "the previous photo is removed";
    const std::string url = json_of(uploaded).find("photo_url")->as_string();
    // The version in the address is the stored name without its suffix, which is 32 characters
    // long. A new upload gets a new stored name and so a new address.
    EXPECT_EQ(url, under_profile("/persons/" + id("p") + "/photo?v=" + stored.substr(0, 32)));

    const auto served = client().Get(url);
    ASSERT_EQ(served->status, 200);
    EXPECT_EQ(served->body, c.content);
    EXPECT_EQ(served->get_header_value("Content-Type"), c.media_type);
    // 31536000 s is 365 days. Such a long life is possible because the address carries the
    // version: the content behind it does not change, and a replaced photo is asked for under
    // another address.
    EXPECT_EQ(served->get_header_value("Cache-Control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(served->get_header_value("Content-Security-Policy"), SHOWN_POLICY);
    EXPECT_FALSE(served->has_header("Content-Disposition"));
    EXPECT_TRUE(served->has_header("ETag"));
    EXPECT_TRUE(served->has_header("Last-Modified"));
  }
}

TEST_F(PersonRoutes, AnOutdatedOrMissingVersionServesTheCurrentPhotoWithRevalidation) {
  add("p", "Jean", "Martin");
  ASSERT_EQ(upload_photo("p", images::png())->status, 200);
  // Must be taken before the second upload, which changes the stored name.
  const std::string old_version = photo_of("p")->substr(0, 32);
  ASSERT_EQ(upload_photo("p", images::gif())->status, 200);
  const std::string photo = "/persons/" + id("p") + "/photo";
  // Without the current version in the address the answer must not be kept for a year, or a
  // browser would go on showing a photo since replaced. no-cache lets it store the photo but makes
  // it ask again before each use.
  for (const std::string& query : std::vector<std::string>{"", "?v=" + old_version, "?v=other"}) {
    const auto served = get(photo + query);
    ASSERT_EQ(served->status, 200) << query;
    EXPECT_EQ(served->body, images::gif());
    EXPECT_EQ(served->get_header_value("Cache-Control"), "no-cache") << query;
  }
  EXPECT_EQ(get(photo + "?v=" + std::string(65, 'a'))->status, 422);
}

TEST_F(PersonRoutes, OtherContentIsRefusedAndThePreviousPhotoStays) {
  add("p", "Jean", "Martin");
  ASSERT_EQ(upload_photo("p", images::png())->status, 200);
  const std::vector<std::string> before = stored_files();
  const std::optional<std::string> photo = photo_of("p");
  // A 1×1 BMP image.
  const std::string bmp = images::bytes({'B', 'M', 58, 0, 0, 0, 0, 0, 0,  0, 54, 0, 0, 0, 40,  0, 0, 0, 1, 0,
                                         0,   0,   1,  0, 0, 0, 1, 0, 24, 0, 0,  0, 0, 0, 4,   0, 0, 0, 0, 0,
                                         0,   0,   0,  0, 0, 0, 0, 0, 0,  0, 0,  0, 0, 0, 255, 0, 0, 0});
  // An SVG drawing and a BMP are real images, but not of an accepted format; the others are plain
  // text and an empty file. They are sent as photo.png with the type image/png, which does not
  // help them.
  const std::vector<std::string> refused{
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"><rect width="1" height="1"/></svg>)",
      bmp, "une lettre", ""};
  for (const std::string& content : refused) {
    const auto result = upload_photo("p", content, "photo.png", "image/png");
    EXPECT_EQ(result->status, 422) << result->body;
    EXPECT_EQ(detail_of(result), FORMAT_MESSAGE);
  }
  // The store is compared as well as the row, since a refused upload could leave its own file
  // behind or take the earlier one away.
  EXPECT_EQ(stored_files(), before);
  EXPECT_EQ(photo_of("p"), photo);
}

TEST_F(PersonRoutes, APhotoOfTheLimitIsAcceptedAndOneByteMoreStoresNothing) {
  add("p", "Jean", "Martin");
  std::string image = images::png();
  // Zeros after a real PNG bring it to exactly the limit. The photo is still recognised, so its
  // format does not depend on what follows the image.
  image.resize(MAXIMUM_PHOTO_BYTES, '\0');
  const auto accepted = upload_photo("p", image);
  ASSERT_EQ(accepted->status, 200) << accepted->body;
  const std::vector<std::string> before = stored_files();
  EXPECT_EQ(fs::file_size(store_directory() / before.front()), MAXIMUM_PHOTO_BYTES);

  // One byte over is found while the file itself is read and gives 422; a request that declares
  // far more in its head gets 413, as tested with the upload layer below.
  image.push_back('\0');
  const auto refused = upload_photo("p", image);
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(detail_of(refused), "Fichier trop volumineux (maximum 10 Mo).");
  EXPECT_EQ(stored_files(), before);
}

TEST_F(PersonRoutes, APhotoOrDocumentFieldThatIsMissingOrNotAFileIsAValidationError) {
  add("p", "Jean", "Martin");
  const std::string photo = under_profile("/persons/" + id("p") + "/photo");
  const std::string documents = under_profile("/persons/" + id("p") + "/documents");
  // Without a file name the part is a plain form field, although it carries the right name. The
  // next request has a real file under the wrong name, and the last one a title with no document.
  EXPECT_EQ(client().Put(photo, httplib::MultipartFormDataItems{{"photo", "abc", "", ""}})->status, 422);
  EXPECT_EQ(client().Put(photo, httplib::MultipartFormDataItems{{"other", "abc", "a.png", "image/png"}})->status,
            422);
  EXPECT_EQ(client().Post(documents, httplib::MultipartFormDataItems{{"title", "Acte", "", ""}})->status, 422);
  EXPECT_TRUE(stored_files().empty());
  EXPECT_EQ(photo_of("p"), std::nullopt);
}

// The size and format are good here, so the unknown person is the sole reason for the refusal, and
// no file may stay behind without a row to name it.
TEST_F(PersonRoutes, APhotoForAnUnknownPersonStoresNothing) {
  EXPECT_EQ(upload_photo("nobody", images::png())->status, 404);
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(PersonRoutes, ConcurrentUploadsLeaveOnlyThePhotoThePersonNames) {
  add("p", "Jean", "Martin");
  std::vector<std::thread> uploads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // outlives them, as they are joined below. Widths from 2 to 9 make eight different images.
    uploads.emplace_back([&, i] { EXPECT_EQ(upload_photo("p", images::png(2 + i, 2))->status, 200); });
  }
  for (std::thread& upload : uploads) upload.join();
  // Whichever upload came last, the row and the disk must agree: each replaced photo is removed,
  // and the one the person names is not.
  EXPECT_EQ(stored_files(), std::vector<std::string>{*photo_of("p")});
}

TEST_F(PersonRoutes, PhotoReadingAndDeletionWithoutPhotoOrFile) {
  add("p", "Jean", "Martin");
  const std::string photo = "/persons/" + id("p") + "/photo";
  const auto none = get(photo);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(detail_of(none), "Élément introuvable.");
  // Deleting a photo that does not exist is a success, since the wanted state is already there,
  // while reading it is a 404.
  EXPECT_EQ(client().Delete(under_profile(photo))->status, 204);

  ASSERT_EQ(upload_photo("p", images::png())->status, 200);
  // The row still names the file. The 404 then has another text, which tells a lost file from a
  // person without a photo.
  fs::remove(store_directory() / *photo_of("p"));
  const auto gone = get(photo);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(detail_of(gone), "Fichier introuvable.");

  // The photo being replaced has no file any more, and this must not make the new upload fail.
  ASSERT_EQ(upload_photo("p", images::png())->status, 200);
  EXPECT_EQ(client().Delete(under_profile(photo))->status, 204);
  EXPECT_TRUE(stored_files().empty());
  EXPECT_TRUE(json_of(get("/persons/" + id("p"))).find("person")->find("photo_url")->is_null());
}

TEST_F(PersonRoutes, PhotoDeletionClearsThePersonEvenWhenTheFileCannotBeRemoved) {
  add("p", "Jean", "Martin");
  ASSERT_EQ(upload_photo("p", images::png())->status, 200);
  const std::string stored = *photo_of("p");
  fs::remove(store_directory() / stored);
  // A directory with content takes the place of the photo under its stored name, so the removal
  // that follows fails.
  fs::create_directories(store_directory() / stored / "inside");
  EXPECT_EQ(client().Delete(under_profile("/persons/" + id("p") + "/photo"))->status, 204);
  // The person no longer names the photo even though something is still on the disk: at worst a
  // stray entry stays, not a person pointing at a deleted photo.
  EXPECT_EQ(photo_of("p"), std::nullopt);
}

// ---- documents -------------------------------------------------------------

TEST_F(PersonRoutes, DocumentNamesTitlesAndDeliveries) {
  add("p", "Jean", "Martin");
  // The first four values are sent; the others are what the answer and the served headers must
  // hold. An empty policy or description_answer means that the header is absent or the field null.
  struct Case {
    std::string file_name, type, title, description;
    std::string answered_title, media_type, disposition;
    std::optional<std::string> policy;
    std::optional<std::string> description_answer;
  };
  // A missing title falls back to the file name, then to "document", and blanks around it are cut.
  // The delivered name gets the stored extension unless it already ends with it: "Lettre" becomes
  // Lettre.txt, while "Scan.PDF" becomes Scan.PDF.pdf because case counts. PDF, images and text
  // are shown inline, CSV as plain text; HTML and SVG are sent as downloads of no particular type,
  // so that a browser does not open them as pages.
  const std::vector<Case> cases{
      {"scan.pdf", "application/pdf", "", "", "scan.pdf", "application/pdf", "inline; filename=\"scan.pdf\"",
       std::nullopt, std::nullopt},
      {"Scan.PDF", "application/pdf", "", "", "Scan.PDF", "application/pdf",
       "inline; filename=\"Scan.PDF.pdf\"", std::nullopt, std::nullopt},
      {"a.txt", "text/plain; charset=latin-1", "  Lettre  ", "  ", "Lettre", "text/plain; charset=utf-8",
       "inline; filename=\"Lettre.txt\"", SHOWN_POLICY, std::nullopt},
      {"t.csv", "TEXT/CSV", "", " notes ", "t.csv", "text/plain; charset=utf-8", "inline; filename=\"t.csv\"",
       SHOWN_POLICY, "notes"},
      {"", "image/png", "", "", "document", "image/png", "inline; filename=\"document\"", SHOWN_POLICY,
       std::nullopt},
      {"page.html", "text/html", "", "", "page.html", "application/octet-stream",
       "attachment; filename=\"page.html\"", SHOWN_POLICY, std::nullopt},
      {"d.svg", "image/svg+xml", "", "", "d.svg", "application/octet-stream",
       "attachment; filename=\"d.svg\"", SHOWN_POLICY, std::nullopt},
      {"x.verylongextension", "", "", "", "x.verylongextension", "application/octet-stream",
       "attachment; filename=\"x.verylongextension\"", SHOWN_POLICY, std::nullopt},
      {"acte.pdf", "application/pdf", "Acte de décès", "", "Acte de décès", "application/pdf",
       "inline; filename*=utf-8''Acte%20de%20d%C3%A9c%C3%A8s.pdf", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The content names its file, so a body served for the wrong document would not match.
    const std::string content = "contenu de " + c.file_name;
    const auto uploaded =
        upload_document("p", content, c.file_name, c.type.empty() ? "" : c.type, c.title, c.description);
    ASSERT_EQ(uploaded->status, 201) << c.file_name << uploaded->body;
    const http::JsonValue answer = json_of(uploaded);
    EXPECT_EQ(answer.find("title")->as_string(), c.answered_title);
    const http::JsonValue* description = answer.find("description");
    // A description of two spaces comes back as null and not as an empty text.
    EXPECT_EQ(description->is_null() ? std::nullopt : std::optional(description->as_string()),
              c.description_answer);
    const std::string url = answer.find("url")->as_string();
    EXPECT_EQ(url, under_profile("/documents/" + answer.find("identifier")->as_string() + "/file"));

    const auto served = client().Get(url);
    ASSERT_EQ(served->status, 200) << c.file_name;
    EXPECT_EQ(served->body, content);
    EXPECT_EQ(served->get_header_value("Content-Type"), c.media_type) << c.file_name;
    // Read off the wire: the test client decodes percent escapes in headers.
    const RawAnswer raw = exchange_raw(
        server_.port(), "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.first("content-disposition"), c.disposition) << c.file_name;
    // Presence is tested first, because the client gives an empty text for an absent header as
    // well as for an empty one.
    EXPECT_EQ(served->has_header("Content-Security-Policy")
                  ? std::optional(served->get_header_value("Content-Security-Policy"))
                  : std::nullopt,
              c.policy)
        << c.file_name;
    EXPECT_FALSE(served->has_header("Cache-Control"));
  }
  std::set<std::string> suffixes;
  // The helper keeps case, as ".TXT" in its own test shows. Finding .pdf and no .PDF therefore
  // means that the stored name was put in lower case, and "x.verylongextension" was stored with no
  // extension at all.
  for (const std::string& name : stored_files()) suffixes.insert(persons::detail::file_extension(name));
  EXPECT_EQ(suffixes, (std::set<std::string>{"", ".pdf", ".txt", ".csv", ".html", ".svg"}));
}

TEST_F(PersonRoutes, ADocumentIsReadByRanges) {
  add("p", "Jean", "Martin");
  const auto uploaded = upload_document("p", "0123456789", "chiffres.txt", "text/plain");
  const std::string url = json_of(uploaded).find("url")->as_string();
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // Both ends of a range are included, so 2-5 is four bytes. "-3" means the last three, 7 to 9 of
  // 10, and "8-" runs to the end. A start of 20 lies past the ten bytes, so nothing is served and
  // the answer gives only the size.
  for (const Case& c : std::vector<Case>{{"bytes=2-5", 206, "2345", "bytes 2-5/10"},
                                         {"bytes=-3", 206, "789", "bytes 7-9/10"},
                                         {"bytes=8-", 206, "89", "bytes 8-9/10"},
                                         {"bytes=20-", 416, "", "bytes */10"}}) {
    const auto served = client().Get(url, httplib::Headers{{"Range", c.range}});
    ASSERT_EQ(served->status, c.status) << c.range;
    EXPECT_EQ(served->body, c.body) << c.range;
    EXPECT_EQ(served->get_header_value("Content-Range"), c.content_range) << c.range;
  }
}

TEST_F(PersonRoutes, ADocumentOfTheLimitIsAcceptedAndOneByteMoreStoresNothing) {
  add("p", "Jean", "Martin");
  std::string content(MAXIMUM_DOCUMENT_BYTES, 'd');
  const auto accepted = upload_document("p", content, "gros.bin", "application/octet-stream");
  ASSERT_EQ(accepted->status, 201) << accepted->body;
  const std::vector<std::string> before = stored_files();
  ASSERT_EQ(before.size(), 1u);
  // The size on disk shows that the document was written whole, without a byte lost at the limit.
  EXPECT_EQ(fs::file_size(store_directory() / before.front()), MAXIMUM_DOCUMENT_BYTES);

  content.push_back('d');
  const auto refused = upload_document("p", content, "gros.bin", "application/octet-stream");
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(detail_of(refused), "Fichier trop volumineux (maximum 50 Mo).");
  EXPECT_EQ(stored_files(), before);
  // One row as well as one file: the refused document must not be listed without a content to
  // serve.
  EXPECT_EQ(repository().list_documents(id("p")).size(), 1u);
}

TEST_F(PersonRoutes, DocumentRefusalsAndAbsentFiles) {
  add("p", "Jean", "Martin");
  EXPECT_EQ(upload_document("nobody", "x", "x.txt", "text/plain")->status, 404);
  // A title of 301 characters is too long; the check below shows that no file remains from the
  // refused form.
  EXPECT_EQ(upload_document("p", "x", "x.txt", "text/plain", std::string(301, 't'))->status, 422);
  EXPECT_TRUE(stored_files().empty());
  // An empty document is accepted and served as an empty body, unlike an empty photo, which has no
  // format to recognise.
  const auto empty = upload_document("p", "", "vide.txt", "text/plain");
  ASSERT_EQ(empty->status, 201);
  const std::string identifier = document_identifier(empty);
  EXPECT_EQ(get("/documents/" + identifier + "/file")->body, "");

  const auto unknown = get("/documents/" + id("nothing") + "/file");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(detail_of(unknown), "Élément introuvable.");
  // The files are removed behind the back of the routes. The document row remains, so the answer
  // speaks of a missing file and not of an unknown document.
  for (const std::string& name : stored_files()) fs::remove(store_directory() / name);
  const auto gone = get("/documents/" + identifier + "/file");
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(detail_of(gone), "Fichier introuvable.");
  EXPECT_EQ(client().Delete(under_profile("/documents/" + identifier))->status, 204);
  // The first deletion succeeded without a file to remove, because the row was there; now that is
  // gone too, so the document is unknown.
  EXPECT_EQ(client().Delete(under_profile("/documents/" + identifier))->status, 404);
}

TEST_F(PersonRoutes, DocumentDeletionRemovesTheFileAndAnswersNoContentWhenItCannot) {
  add("p", "Jean", "Martin");
  const std::string identifier =
      document_identifier(upload_document("p", "acte", "acte.pdf", "application/pdf"));
  EXPECT_EQ(client().Delete(under_profile("/documents/" + identifier))->status, 204);
  EXPECT_TRUE(stored_files().empty());

  fs::create_directories(store_directory() / "stuck.pdf" / "inside");
  repository().add_document(models::Document(id("stuck"), id("p"), "Lettre", "stuck.pdf", "application/pdf"));
  EXPECT_EQ(client().Delete(under_profile("/documents/" + id("stuck")))->status, 204);
  // The row goes even when the file cannot, so the document leaves the list while the directory
  // stays on the disk.
  EXPECT_TRUE(repository().list_documents(id("p")).empty());
}

// ---- what the upload layer does for these routes ------------------------------

TEST_F(PersonRoutes, ADocumentSentUnderAWindowsNameKeepsItAsItsTitle) {
  add("p", "Jean", "Martin");
  // The backslashes are ordinary characters here: the title is the full text sent and not just
  // "janvier.txt". The raw literal keeps them from being read as escapes.
  const auto answer = upload_document("p", "janvier", R"(rapport\2020\janvier.txt)", "text/plain");
  ASSERT_EQ(answer->status, 201) << answer->body;
  EXPECT_EQ(json_of(answer).find("title")->as_string(), R"(rapport\2020\janvier.txt)");
  const auto served = client().Get(json_of(answer).find("url")->as_string());
  EXPECT_EQ(served->body, "janvier");
}

// An upload that cannot succeed is answered before its body travels. The size here is the declared
// length of the whole request, which is why 12 MiB gives 413 where a file one byte over the limit
// gives 422.
TEST_F(PersonRoutes, UploadsAreAnsweredFromTheirHeadWithTheFileLimitOrTheMissingPerson) {
  add("p", "Jean", "Martin");
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::uint64_t declared;
    int status;
    std::string detail;
  };
  // The two uploads for nobody at 10 and 50 MiB do not exceed what the head check allows, so they
  // isolate the unknown person; the last two break both rules and show which is checked first.
  const std::vector<Case> cases = {
      {"a photo of 12 MiB", "PUT", "/persons/" + id("p") + "/photo", 12u << 20, 413,
       "Fichier trop volumineux (maximum 10 Mo)."},
      {"a document of 60 MiB", "POST", "/persons/" + id("p") + "/documents", 60u << 20, 413,
       "Fichier trop volumineux (maximum 50 Mo)."},
      {"a photo for nobody", "PUT", "/persons/" + id("nobody") + "/photo", 10u << 20, 404, "Élément introuvable."},
      {"a document for nobody", "POST", "/persons/" + id("nobody") + "/documents", 50u << 20, 404,
       "Élément introuvable."},
      // Nobody to upload for is told before any size.
      {"a photo of 12 MiB for nobody", "PUT", "/persons/" + id("nobody") + "/photo", 12u << 20, 404,
       "Élément introuvable."},
      {"a document of 60 MiB for nobody", "POST", "/persons/" + id("nobody") + "/documents", 60u << 20, 404,
       "Élément introuvable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server_.port());
    // "Expect: 100-continue" announces that the client waits for leave to send its body. An
    // interim 100 would invite the upload, so the final status has to come in its place.
    raw.send(c.method + " " + under_profile(c.path) +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B0\r\n"
             "Expect: 100-continue\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n");
    // No byte of the upload is sent: the answer comes from the head alone.
    const std::string answer = raw.read_all();
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_EQ(status_of(answer), c.status) << answer;
    EXPECT_EQ(body_of(answer), R"({"detail":")" + c.detail + R"("})");
  }
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(PersonRoutes, ADocumentTitleThatIsAFileOrNoUtf8IsAValidationError) {
  add("p", "Jean", "Martin");
  const std::string documents = under_profile("/persons/" + id("p") + "/documents");
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    std::string type;
  };
  // 0xE9 is é in Latin-1 but in UTF-8 opens a sequence of three bytes, which is cut short in both
  // places; 0xFF does not occur in UTF-8. A title sent with a file name is a file and not a text,
  // hence the other type.
  const std::vector<Case> cases = {
      {"a file for the title", {{"document", "acte", "acte.txt", "text/plain"}, {"title", "Note", "note.txt", "text/plain"}},
       "string_type"},
      {"a title that is no UTF-8", {{"document", "acte", "acte.txt", "text/plain"}, {"title", "Acte \xE9", "", ""}},
       "string_unicode"},
      {"a description that is no UTF-8",
       {{"document", "acte", "acte.txt", "text/plain"}, {"description", "\xFF", "", ""}}, "string_unicode"},
      {"a file name that is no UTF-8", {{"document", "acte", "acte\xE9.txt", "text/plain"}}, "string_unicode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = client().Post(documents, c.items);
    ASSERT_EQ(refused->status, 422) << refused->body;
    // The issue is copied out of the parsed answer, which is a temporary that ends with this
    // statement; a pointer into it would dangle on the next line.
    const http::JsonValue issue = json_of(refused).find("detail")->as_array().front();
    EXPECT_EQ(issue.find("type")->as_string(), c.type);
  }
  // The document part was good in most of these forms and comes first, so it may have been
  // received already when the other field is refused. Neither file nor row may remain.
  EXPECT_TRUE(stored_files().empty());
  EXPECT_TRUE(repository().list_documents(id("p")).empty());
}

// Letters, digits and a few signs, the slash and the tilde among them, go into a quoted name. One
// other character, such as a space, a quote or an apostrophe, switches the whole name to the
// percent-encoded form, where " becomes %22 and ' becomes %27.
TEST(ContentDisposition, PlainNamesQuotedOthersPercentEncoded) {
  EXPECT_EQ(persons::detail::content_disposition("inline", "a-b_c.d~e/f"),
            "inline; filename=\"a-b_c.d~e/f\"");
  EXPECT_EQ(persons::detail::content_disposition("attachment", "l'acte \"1\".pdf"),
            "attachment; filename*=utf-8''l%27acte%20%221%22.pdf");
}

// A dot that opens the name or ends it gives no extension, and the one in "dossier.d/sans" belongs
// to the directory. Of two dots the last decides, so a.tar.gz gives .gz, and the case of the
// letters is kept.
TEST(FileExtension, FromTheLastDotOfTheLastComponent) {
  for (const auto& [name, extension] :
       std::vector<std::pair<std::string, std::string>>{{"scan.pdf", ".pdf"},
                                                        {"a.tar.gz", ".gz"},
                                                        {".profile", ""},
                                                        {"fin.", ""},
                                                        {"sans", ""},
                                                        {"dossier.d/sans", ""},
                                                        {"dossier/x.TXT", ".TXT"}}) {
    EXPECT_EQ(persons::detail::file_extension(name), extension) << name;
  }
}

}  // namespace
}  // namespace corvanthel::testing
