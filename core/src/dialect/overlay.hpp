// Schema overlays: hand-written partial definitions laid over base definitions (typically derived
// from a database's catalogue), matched by "name". The merge is shallow: "fields" and "relations"
// take the overlay's entries one by one, a few other keys are replaced whole, the rest is left to
// the base. Pure: no registry.
#pragma once

#include "types.hpp"

namespace quarnel::sql {

// One element per base definition, in base order, each merged with every overlay of its name in
// overlay order; then, in overlay order, the overlay definitions whose name no base definition has.
// A non-array base or overlay counts as empty. Never fails.
Json merge_schema(Json base, const Json& overlay);

// One base definition with one overlay definition laid over it. Each entry of the overlay's
// "fields" and "relations" objects replaces the base entry of its name whole (or is added);
// "read", "write", "idPrefix", "collection", "computes" and "indexes" replace the base value whole;
// every other overlay key is ignored. A base that is not an object, or an overlay that is not one,
// leaves the base unchanged.
Json merge_one(Json base, const Json& overlay);

}  // namespace quarnel::sql
