// The probable duplicates among the anomalies of one search, in their order
// (they come after every other anomaly): by the position of the person each
// names first, then by decreasing score, then by the identifiers of its first
// and second persons.
//
// Where they are many they are read from the duplicate table of the state at
// which it was made, never as a record each: the persons that later changes
// reached are set aside there (excluded), and the duplicates found since for
// them are held one by one, merged in order as the list is read. Where they
// are few, every one is held that way and no table is kept. An anomaly's
// record (its message and evidence) is made only when asked for.
//
// Immutable once made; safe to read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::domain::anomalies {

class Anomaly;

class DuplicateAnomalies {
 public:
  // One probable duplicate of the list. For one of the table, `first` and
  // `second` are the positions of its persons in the table's persons;
  // otherwise the search's numbers of its persons, with the number of its
  // message.
  struct Entry {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t message = 0;
    bool tabled = false;
    double score = 0.0;
  };

  struct Data;

  // None.
  DuplicateAnomalies();
  explicit DuplicateAnomalies(std::shared_ptr<const Data> data);

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Calls visit on the duplicates in order from the first, until it
  // returns false or the list ends.
  void visit(const std::function<bool(const Entry&)>& visit) const;
  // The one at `position`: read at once where the list holds no exception,
  // else by a visit from the first.
  Entry at(std::size_t position) const;
  // Those that name the person, in order.
  std::vector<Entry> of(std::string_view identifier) const;
  // The one that names `first` first and `second` second, if any.
  std::optional<Entry> find(std::string_view first, std::string_view second) const;
  // Whether `a` comes before `b` in the list.
  bool before(const Entry& a, const Entry& b) const;
  // The identifiers of its first and second persons.
  std::string_view first(const Entry& entry) const;
  std::string_view second(const Entry& entry) const;
  // Anomaly::key of its anomaly.
  std::string key(const Entry& entry) const;
  // The anomalies' records, in the order of the entries, made now.
  std::vector<std::shared_ptr<const Anomaly>> anomalies(std::span<const Entry> entries) const;

 private:
  std::shared_ptr<const Data> data_;
};

namespace detail {

// Whether a search keeps its duplicates as the table: when it finds at
// least this many (a test may lower it, before any search runs).
std::size_t least_tabled_duplicates() noexcept;
void set_least_tabled_duplicates(std::size_t count) noexcept;

}  // namespace detail

}  // namespace corvanthel::domain::anomalies
