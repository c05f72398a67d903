// libFuzzer target: any bytes through decode_gedcom and parse_gedcom. A tree
// that is read must write back to lines that read as the same tree once more
// (the writer's only loss, blanks ending a text line, is gone after one pass),
// and a second pass must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanthel/importers/gedcom.hpp"

namespace gedcom = corvanthel::importers::gedcom;

namespace {

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const gedcom::DecodedGedcom decoded = gedcom::decode_gedcom(bytes);
  std::vector<gedcom::GedcomNode> records;
  try {
    records = gedcom::parse_gedcom(decoded.text);
  } catch (const corvanthel::domain::models::DomainError&) {
    return 0;
  }
  const std::string once = join(gedcom::serialize_nodes(records));
  const std::vector<gedcom::GedcomNode> again = gedcom::parse_gedcom(once);
  const std::string twice = join(gedcom::serialize_nodes(again));
  if (gedcom::parse_gedcom(twice) != again) std::abort();
  return 0;
}
