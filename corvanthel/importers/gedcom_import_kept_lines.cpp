// Kept GEDCOM lines: which sub-lines of a fact or an event nothing reads, the
// text form they are stored in, and the fingerprint of a deduced birth or
// death.
#include <algorithm>
#include <string>

#include "corvanthel/importers/gedcom_import.hpp"
#include "corvanthel/importers/gedcom_import_steps.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::importers::gedcom_import {

std::string birth_signature(const models::LifeEvent& event) {
  std::string out;
  if (const auto& date = event.date()) {
    out += std::to_string(date->year());
    out += '-';
    out += date->month() ? std::to_string(*date->month()) : "None";
    out += '-';
    out += date->day() ? std::to_string(*date->day()) : "None";
    out += '-';
    out += models::to_value(date->qualifier());
  }
  out += '|';
  if (event.place()) out += *event.place();
  return out;
}

namespace detail {

namespace {

bool contains(const NodeList& nodes, const GedcomNode* node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

bool is_text_note(const GedcomNode& node) {
  const std::string value = support::strip(node.value());
  return !value.empty() && value.front() != '@';
}

}  // namespace

NodeList fact_leftovers(const GedcomNode& node, const NodeList& also_read) {
  const GedcomNode* date = node.first("DATE");
  const GedcomNode* place = node.first("PLAC");
  const GedcomNode* source = gedcom::simple_source(node);
  NodeList out;
  for (const GedcomNode& child : node.children()) {
    if (&child == date || &child == place || &child == source) continue;
    if (contains(also_read, &child)) continue;
    out.push_back(&child);
  }
  return out;
}

NodeList event_leftovers(const GedcomNode& node) {
  NodeList also_read;
  for (const GedcomNode& child : node.children())
    if (child.tag() == "NOTE" && is_text_note(child)) also_read.push_back(&child);
  if (const GedcomNode* type = node.first("TYPE")) also_read.push_back(type);
  return fact_leftovers(node, also_read);
}

std::string kept_text(const NodeList& nodes) {
  std::string out;
  for (const std::string& line : gedcom::serialize_nodes(std::span<const GedcomNode* const>(nodes))) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

NodeList without_age_lines(const NodeList& nodes) {
  NodeList out;
  for (const GedcomNode* node : nodes)
    if (node->tag() != "AGE") out.push_back(node);
  return out;
}

}  // namespace detail
}  // namespace corvanthel::importers::gedcom_import
