// The federated merge over the rows as the host passed them. When every value of the results converts
// to JSON without calling into the host and without failing, the rows are joined where they lie and
// the merged documents are built straight from them: what converting the results, merging them and
// converting the merge back would give (dicts listing their keys in sorted order, lists for tuples,
// None for NaN and ±infinity), without a JSON copy of every row made, read and freed on the way.
// Immutable leaves (str, int, float, bool, None of exact types) are handed back as the host's own.
#pragma once

#include <Python.h>

#include <optional>

#include "types.hpp"

namespace quarnel::py {

// The merged documents as a new list; NULL with an exception set when the interpreter fails (no
// memory); the merge's failure text as merge_federated gives it; or nullopt, with nothing raised and
// nothing changed, for results the JSON road must take: a value of another type, a subclass, text
// without UTF-8, an int beyond 64 bits, nesting deeper than the conversion allows, or a join edge
// that reaches into a value of the host's own rather than a row placed by an earlier edge.
// Always nullopt on an interpreter without the GIL, where another thread could free a row it holds.
std::optional<Result<PyObject*>> merge_host_rows(const Json& plan, PyObject* results);

}  // namespace quarnel::py
