// Places with the result of looking them up, by place key.
#include "corvanthel/domain/places.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

namespace places = domain::places;

// Reading and saving of places meet in one table. A load copies plain rows while the read access
// is held, and builds the Place objects after the inner block has released it, so status parsing
// and map building do not prolong the access. A save writes the same seven columns, plus an
// updated_at time that loading does not select.
PlacesByKey FamilyRepository::all_places() {
  struct Row {
    std::string key, label, status;
    std::optional<std::string> query;
    std::optional<double> latitude, longitude;
    std::optional<std::string> display_name;
  };
  std::vector<Row> rows;
  {
    const ReadAccess access = read_access();
    auto select = access.connection().prepare(
        "SELECT key, label, status, query, latitude, longitude, display_name FROM places");
    while (select.step()) {
      // The indexes follow the order of the SELECT list, so a column added or moved there shifts
      // these numbers too.
      rows.push_back(Row{select.text(0), select.text(1), select.text(2), select.optional_text(3),
                         select.optional_real(4), select.optional_real(5),
                         select.optional_text(6)});
    }
  }
  PlacesByKey result;
  result.reserve(rows.size());
  for (auto& row : rows) {
    // The key is copied here, because the same string is moved into the map as its key afterwards.
    places::Place place{row.key,
                        std::move(row.label),
                        places::parse_place_status(row.status),
                        std::move(row.query),
                        row.latitude,
                        row.longitude,
                        std::move(row.display_name)};
    result.assign(std::move(row.key), std::move(place));
  }
  return result;
}

places::Place FamilyRepository::save_place(const places::Place& place) {
  transaction([&](sqlite::Connection& connection) {
    // When the row conflicts with a stored one on a unique key, REPLACE deletes the old row first,
    // so none of its values survive.
    auto insert = connection.prepare(
        "INSERT OR REPLACE INTO places (key, label, status, query, latitude, longitude, "
        "display_name, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
    insert.bind(1, place.key).bind(2, place.label).bind(3, places::to_value(place.status));
    insert.bind(4, place.query);
    // A missing coordinate is stored as NULL, not as 0.0, which is a real position, and reads back
    // as an empty optional.
    if (place.latitude) insert.bind(5, *place.latitude); else insert.bind(5, nullptr);
    if (place.longitude) insert.bind(6, *place.longitude); else insert.bind(6, nullptr);
    insert.bind(7, place.display_name);
    insert.run();
  });
  return place;
}

}  // namespace corvanthel::storage::repository
