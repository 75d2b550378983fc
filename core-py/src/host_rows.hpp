// Row restoration over the host's rows where they lie: each row is walked once, which takes the cells
// restoration reads (borrowed, a few words each) and groups the rows by their root id cells; each
// document is then restored from its own rows' cells and handed to the host at once, so neither a tree
// of all rows nor one of all documents is ever held. The restoration itself is the
// core's (dialect/restore.hpp); this reads the host's objects for it. Where every column places one
// member of the document itself, the document is built as a dict from its first row's cells, holding
// the row's own str, int, float and bool objects where converting them would give back equal ones.
#pragma once

#include <Python.h>

#include <optional>

#include "dialect/statement.hpp"
#include "types.hpp"

namespace quarnel::py {

class ShapeRead;

// The row shape read straight from the host's objects, as converting it and reading the Json would
// read it (the same shape, or the same refusal); nullopt (no exception set) when it cannot be read so:
// anything in it is other than a dict with str keys, a list, a str, a bool or None, or it nests more
// deeply than a row shape does. Converting it may then raise, before anything else is read.
std::optional<Result<sql::RowShape>> read_shape_in_place(PyObject* shape);

// A new list of the restored documents, or NULL with the exception set; nullopt (no exception set)
// when the rows cannot be read in place exactly as converting them whole would read them: they are
// no exact list or tuple, a row has a key that is no str, or a conversion fails (converting the rows
// whole then raises the very error a host has always seen), or a JSON cell holds a number no double
// holds (restoring the rows converted whole refuses it, after any error of their conversion). Always
// nullopt on an interpreter without the GIL, where another thread could change the rows it holds.
std::optional<PyObject*> restore_rows_in_place(const ShapeRead& shape, PyObject* rows);

}  // namespace quarnel::py
