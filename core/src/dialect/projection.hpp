// Projections read as the document store reads them: a find's "projection", a root `$project` and a
// relation's `$project`, each composed after the ones before it, and what the documents hold after
// them. Which columns that selects is find.hpp's; how restoration cuts a JSON value is restore.hpp's.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel::sql {

// What the documents hold of one top-level name after the projections met so far.
struct KeptName {
  std::string name;
  bool dropped = false;
  std::vector<std::string> keep;  // dotted paths below the name that an inclusion keeps; none: all of it
  std::vector<std::string> cut;   // dotted paths below the name that an exclusion removes

  bool whole() const { return !dropped && keep.empty() && cut.empty(); }
};

// The names the documents hold: before any projection, every name whole.
class Kept {
 public:
  // Reads one projection and composes it after the ones met so far. A value that is no object, and
  // an empty object, are refused as the document store refuses such a `$project`. Values read as the document store reads them: true or a number other than 0
  // includes, false or 0 (0.0 too) excludes, an object without "$" keys projects the paths below its
  // key; an expression (text, null, array, operator object) is refused, as are inclusion mixed with
  // exclusion, overlapping paths and two projections that each keep part of one name.
  Status project(const Json& value);
  // A later stage writes `name` (a relation's documents, a computed value): the documents hold it whole.
  void write(std::string_view name);

  bool projected() const { return projected_; }
  bool keeps_id() const { return id_; }
  // Names not listed are held whole (else they are dropped).
  bool open() const { return open_; }
  // The names a projection named, by name.
  std::span<const KeptName> listed() const { return listed_; }
  // What is held of `name` ("_id" included): its listing, or a whole or dropped one when unlisted.
  KeptName of(std::string_view name) const;
  // The listing of `name`; null where no projection named it ("_id" is never listed).
  const KeptName* listing(std::string_view name) const { return find(name); }
  bool whole(std::string_view name) const;
  bool dropped(std::string_view name) const;

 private:
  const KeptName* find(std::string_view name) const;

  bool projected_ = false;
  bool open_ = true;
  bool id_ = true;
  std::vector<KeptName> listed_;  // sorted by name
};

// A stage after a `$project` reads only what it kept: a name it dropped or kept in part would still
// be read from the table's column, so `stage` reading such a root is refused. A name no row has is
// missing either way.
Status read_after_projection(const Kept& kept, const Schema& schema, std::string_view stage,
                             std::span<const std::string_view> roots);

// The top-level names a stage reads through "$name" references (not "$$" variables) anywhere in
// `value`, and a condition's field keys (through $and, $or, $nor; $expr by its references).
void referenced_roots(const Json& value, std::vector<std::string_view>& out);
void condition_roots(const Json& condition, std::vector<std::string_view>& out);

}  // namespace quarnel::sql
