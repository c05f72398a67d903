// Builders of the records that the repository operations store, on top of
// the profile fixture, and a probe of the write count.
#pragma once

#include <memory>
#include <string>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/places.hpp"
#include "repository_fixture.hpp"

namespace corvanthel::testing {

class OperationsFixture : public RepositoryFixture {
 protected:
  static std::string id(int number) { return identifier_of(number); }

  // Adds persons numbered first..last.
  void add_persons(int first, int last) {
    for (int number = first; number <= last; ++number) repository().add_person(person(number));
  }

  static models::ParentLink link(int parent, int child,
                                 models::ParentLinkKind kind = models::ParentLinkKind::BIOLOGICAL,
                                 models::Provenance provenance = models::Provenance::USER) {
    return models::ParentLink(id(parent), id(child), kind, provenance);
  }

  static models::Union union_of(int number, int first, int second, models::UnionFields fields = {}) {
    fields.first_partner_identifier = id(first);
    fields.second_partner_identifier = id(second);
    fields.identifier = id(number);
    return models::Union(std::move(fields));
  }

  static models::PersonEvent event_of(int number, int person, models::PersonEventFields fields = {}) {
    fields.person_identifier = id(person);
    fields.identifier = id(number);
    return models::PersonEvent(std::move(fields));
  }

  static models::Document document_of(int number, int person, std::string file_name) {
    return models::Document(id(number), id(person), "Acte", std::move(file_name), "application/pdf");
  }

  // The identity of a cached value: it changes when a write is counted (or
  // another connection commits), and only then.
  // Keep the value while comparing, so that its address is not reused.
  std::shared_ptr<const int> write_probe() {
    return repository().cached("write_probe", [] { return 0; });
  }
};

}  // namespace corvanthel::testing
