// A model definition read where it lies: the plain kind most models have (a dict of texts and flags
// whose fields are type words) is read straight from the host's objects into the core's
// `PlainDefinition`, with no document converted for it and freed again. Any other definition goes
// through the whole conversion, so that what it reads and refuses stays exactly the conversion's.
#pragma once

#include <Python.h>

#include <optional>

#include "schema/schema.hpp"

namespace quarnel::py {

// The definition `defn` read, or nullopt (no exception set) when it is not of the plain kind: not an
// exact dict, a key that is no exact str, a member the plain kind does not hold (relations, computed
// fields, indexes, rules, a field given as an object) or any value the conversion would read
// otherwise or refuse; always nullopt on an interpreter without the GIL. Runs no host code.
std::optional<Definition> plain_definition(PyObject* defn);

}  // namespace quarnel::py
