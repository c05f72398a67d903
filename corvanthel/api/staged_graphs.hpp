// The graphs staged for the graph editor, one of the application's single
// services (dependencies::ApplicationState).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvanthel::api::staged_graphs {

// The graphs staged for the graph editor, each with its own repository in a
// temporary directory. The editor's routes fill it; until they exist the table
// stays empty, and only its closing contract is needed: close() drops every
// staged graph, oldest first, and empties the table, under a plain lock.
class StagedGraphs {
 public:
  // What a staged graph gives back when it is dropped: its repository closed
  // and its temporary directory removed (removal errors ignored).
  using Release = std::function<void()>;

  StagedGraphs() = default;
  StagedGraphs(const StagedGraphs&) = delete;
  StagedGraphs& operator=(const StagedGraphs&) = delete;

  // Adds a staged graph under its identifier, as the newest one.
  void stage(std::string identifier, Release release);
  std::size_t size() const;
  bool closed() const;
  // Releases every staged graph, oldest first, then empties the table. A
  // release that fails does not stop the others; the first failure is thrown
  // once they have all run.
  void close();

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, Release>> staged_;
  bool closed_ = false;
};

}  // namespace corvanthel::api::staged_graphs
