// The core registry of one host object: registered schemas by name and by location, the names in
// registration order, the context requirement and the query profile. It derives each model's archive
// schema and keeps the rule that no two models share a location (data source, namespace, collection).
// Registration and lookups by location never walk the registered schemas.
#pragma once

#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "schema/location_index.hpp"
#include "schema/schema.hpp"
#include "schema/schema_map.hpp"
#include "types.hpp"

namespace quarnel {

// The query feature set: standard (everything) or text2query (reduced, hard-limited).
struct Profile {
  enum Kind { Standard, Text2Query };

  Kind kind = Standard;

  Profile() = default;
  Profile(Kind k) : kind(k) {}  // NOLINT: implicit on purpose, `reg.profile = Profile::Text2Query;`

  // Exactly "standard" or "text2query" (case-sensitive), else
  // "未知 profile: {}（仅 standard / text2query）" with the text unchanged.
  static Result<Profile> from_str_or_err(std::string_view text);

  // The host-facing name: "standard" or "text2query".
  std::string_view name() const;
  bool is_text2query() const { return kind == Text2Query; }

  friend bool operator==(Profile a, Profile b) { return a.kind == b.kind; }
};

class Registry {
 public:
  Registry() = default;
  // A copy indexes its own schemas; a move hands the entries, and the index pointing into them, over.
  Registry(const Registry& other);
  Registry& operator=(const Registry& other);
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;
  ~Registry() = default;

  // Registers a definition document and, unless it is an archive definition ("_isArchive" truthy
  // or a name ending in "Deleted"), its archive schema "<name>Deleted", which carries the model's
  // read and write rules. Whole or nothing: when either is refused neither is placed. A derived
  // archive never replaces a model the host registered itself under that name (an error instead);
  // re-registering a model replaces it and its derived archive.
  Status register_(const Json& defn);
  // The same for a definition read already (`read_definition`).
  Status register_definition(Definition&& read);

  // The schema under `name`, else "Schema 未注册: {}". The pointer stays valid for the registry's
  // life; a later registration under the same name replaces what it points to.
  Result<const Schema*> get(std::string_view name) const;
  bool has(std::string_view name) const;

  // The names in registration order, repeats included (a re-registration appends again), viewed
  // where their entries keep them.
  auto names() const {
    return names_ | std::views::transform([](const Registered* entry) -> std::string_view { return entry->schema.name; });
  }
  // The same names, copied.
  std::vector<std::string> list() const;
  const SchemaMap& schemas() const { return schemas_; }

  // The model at exactly that location; an absent or empty namespace matches a model without one.
  Result<const Schema*> get_by_location(std::string_view source, std::optional<std::string_view> ns,
                                        std::string_view collection) const;

  // The model of a command document's location: the exact location first, else the one model of
  // that source and collection, else the one among several that has no namespace.
  Result<const Schema*> get_for_command(std::string_view source, std::optional<std::string_view> ns,
                                        std::string_view collection) const;

  // The data-source name the model declares (none means "default"), after `get`.
  Result<std::optional<std::string>> schema_datasource(std::string_view name) const;

  // The model's data source under the host's configuration (`config` null when none was given).
  Result<DataSource> resolve_datasource(std::string_view name, const Json& config) const;

  // Switches the host reads and sets directly between calls.
  bool require_context = false;
  Profile profile;

 private:
  // Places the schema `make()` gives under `name` (made straight into its entry) and returns it.
  // `location_hash` is `LocationIndex::hash_of` its location, worked out once for the check and the
  // placing.
  template <class Make>
  const Schema& place(std::string_view name, Make&& make, bool derived_archive, std::size_t location_hash);
  // Room for `entries` more placements, so that placing them allocates nothing: a registration that
  // runs out of memory fails before it places anything. The one exception is a collection that gets
  // a further namespace, whose set takes a node while the schema is placed.
  void make_room(std::size_t entries);
  Status check_location(const Location& location, std::size_t location_hash, std::string_view name,
                        std::string_view replaced_too) const;

  // The entry of each registration: an entry's name never changes, and a list of entries is a
  // quarter of the size of a list of names.
  std::vector<const Registered*> names_;
  SchemaMap schemas_;
  // Points into `schemas_`, whose entries never move.
  LocationIndex locations_;
};

}  // namespace quarnel
