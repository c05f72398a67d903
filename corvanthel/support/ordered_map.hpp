// A map that keeps its keys in first-insertion order: assigning an existing
// key keeps its position, reading never inserts; JSON objects and every
// listing keyed by record follow that order. Not thread-safe for writers; concurrent const reads are safe.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvanthel::support {

// Transparent hashing so that string-keyed maps take string_view lookups.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

namespace detail {
template <class K>
struct DefaultHash {
  using type = std::hash<K>;
  using equal = std::equal_to<K>;
};
template <>
struct DefaultHash<std::string> {
  using type = StringHash;
  using equal = std::equal_to<>;
};
}  // namespace detail

template <class K, class V, class Hash = typename detail::DefaultHash<K>::type,
          class Equal = typename detail::DefaultHash<K>::equal>
class OrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& item : items) assign(item.first, item.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t count) {
    entries_.reserve(count);
    index_.reserve(count);
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }

  template <class Q>
  iterator find(const Q& key) {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.end() : entries_.begin() + found->second;
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.end() : entries_.begin() + found->second;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return index_.find(key) != index_.end();
  }
  // The value of a key, or nullptr; never inserts.
  template <class Q>
  const V* get(const Q& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  template <class Q>
  V* get(const Q& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  template <class Q>
  const V& at(const Q& key) const {
    const V* value = get(key);
    if (value == nullptr) throw std::out_of_range("OrderedMap::at");
    return *value;
  }
  template <class Q>
  V& at(const Q& key) {
    V* value = get(key);
    if (value == nullptr) throw std::out_of_range("OrderedMap::at");
    return *value;
  }

  // Sets the value of a key: a new key goes last, an existing one keeps its place.
  V& assign(K key, V value) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      entries_[found->second].second = std::move(value);
      return entries_[found->second].second;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
  }
  // The value of a key, inserted default-constructed (last) when absent. A
  // writer's operation: never call it on a map that other threads read.
  V& get_or_insert(const K& key) {
    auto found = index_.find(key);
    if (found != index_.end()) return entries_[found->second].second;
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  // Inserts only when absent; returns the value and whether it was inserted.
  std::pair<V*, bool> try_insert(K key, V value) {
    auto found = index_.find(key);
    if (found != index_.end()) return {&entries_[found->second].second, false};
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return {&entries_.back().second, true};
  }
  // Removes a key, keeping the order of the others (linear in the size).
  template <class Q>
  bool erase(const Q& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    std::size_t position = found->second;
    index_.erase(found);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t i = position; i < entries_.size(); ++i) {
      index_.find(entries_[i].first)->second = i;
    }
    return true;
  }

  std::vector<K> keys() const {
    std::vector<K> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_) result.push_back(entry.first);
    return result;
  }

  // Equal entries, whatever their order.
  friend bool operator==(const OrderedMap& left, const OrderedMap& right) {
    if (left.size() != right.size()) return false;
    for (const auto& [key, value] : left.entries_) {
      const V* other = right.get(key);
      if (other == nullptr || !(*other == value)) return false;
    }
    return true;
  }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<K, std::size_t, Hash, Equal> index_;
};

}  // namespace corvanthel::support
