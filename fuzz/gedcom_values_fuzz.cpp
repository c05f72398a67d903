// libFuzzer target: any text through parse_date and the other value parsers.
// None may raise; a date read must be one that PartialDate accepts again, and
// a warning always quotes the value between its prefix and ")".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvanthel/importers/gedcom.hpp"

namespace gedcom = corvanthel::importers::gedcom;
namespace models = corvanthel::domain::models;

namespace {

void check_date(const std::optional<models::PartialDate>& date) {
  if (!date) return;
  const models::PartialDate* second = date->second();
  const models::PartialDate copy(date->year(), date->month(), date->day(), date->qualifier(),
                                 second ? std::optional(*second) : std::nullopt);
  if (!(copy == *date)) std::abort();
}

void check_warning(const std::optional<std::string>& warning) {
  if (warning && (warning->empty() || warning->back() != ')')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const gedcom::DateReading date = gedcom::parse_date(value);
  check_date(date.date);
  check_warning(date.warning);
  const gedcom::PeriodReading period = gedcom::parse_period(value);
  check_date(period.start);
  check_date(period.end);
  check_warning(period.warning);
  if (period.start && period.end && period.end->sort_key() < period.start->sort_key()) std::abort();
  if (const auto age = gedcom::parse_age(value); age && (*age < 0 || *age > 999)) std::abort();
  const gedcom::NameParts name = gedcom::parse_name(value);
  if (name.first_names.empty() || name.last_name.empty()) std::abort();
  (void)gedcom::clean_place(value);
  return 0;
}
