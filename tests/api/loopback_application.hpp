// An application served over real loopback HTTP for the API tests, with the
// error translations the application factory registers (DomainError 422 with
// its text, NotFoundError 404 "Élément introuvable."), and a reader of the
// 422 list as one line per faulty field.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <variant>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"

namespace corvanthel::testing {

class LoopbackApplication {
 public:
  LoopbackApplication() {
    application_.add_exception_handler<domain::models::DomainError>(
        [](const domain::models::DomainError& error, const http::Request&) {
          return http::Response::detail(422, error.what());
        });
    application_.add_exception_handler<corvanthel::support::NotFoundError>(
        [](const corvanthel::support::NotFoundError&, const http::Request&) {
          return http::Response::detail(404, "Élément introuvable.");
        });
    application_.add_exception_handler<std::filesystem::filesystem_error>(
        [](const std::filesystem::filesystem_error& error, const http::Request&) -> http::Response {
          if (error.code() != std::errc::no_such_file_or_directory) throw;
          return http::Response::detail(404, "Fichier introuvable.");
        });
  }
  ~LoopbackApplication() { stop(); }

  http::Application& application() { return application_; }

  // Call once every router is included.
  void start() {
    server_ = std::make_unique<http::Server>(application_);
    server_->start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_decompress(false);
    client_->set_url_encode(false);
    // Whole-profile answers of the larger tests take seconds under a
    // sanitizer on a busy machine: the client's default of 5 s would turn
    // a slow answer into no answer.
    client_->set_read_timeout(60, 0);
  }
  void stop() {
    client_.reset();
    if (server_) server_->stop();
    server_.reset();
  }

  int port() const { return server_->port(); }

  httplib::Result get(const std::string& path) { return client_->Get(path); }
  httplib::Result get(const std::string& path, const httplib::Headers& headers) {
    return client_->Get(path, headers);
  }
  httplib::Result post(const std::string& path, const std::string& json) {
    return client_->Post(path, json, "application/json");
  }
  httplib::Result put(const std::string& path, const std::string& json) {
    return client_->Put(path, json, "application/json");
  }
  httplib::Result del(const std::string& path) { return client_->Delete(path); }

 private:
  http::Application application_{http::ApiDescription{.version = "0.16.0"}};
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

// "type loc.parts msg" for each entry of a 422 list, in order; the one line
// "not a validation list: <body>" otherwise.
inline std::vector<std::string> issue_lines(const std::string& body) {
  const auto parsed = http::parse_json(body);
  const http::JsonValue* detail = parsed ? parsed->find("detail") : nullptr;
  if (detail == nullptr || !detail->is_array()) return {"not a validation list: " + body};
  std::vector<std::string> lines;
  for (const http::JsonValue& issue : detail->as_array()) {
    std::string location;
    for (const http::JsonValue& part : issue.find("loc")->as_array()) {
      if (!location.empty()) location += '.';
      location += part.is_string() ? part.as_string() : std::to_string(part.as_integer());
    }
    lines.push_back(issue.find("type")->as_string() + " " + location + " " + issue.find("msg")->as_string());
  }
  return lines;
}

}  // namespace corvanthel::testing
