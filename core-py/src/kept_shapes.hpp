// Row shapes as restore_rows reads them, and the few a host hands again and again kept between calls.
// A host that keeps its statements hands the same shape dict with every result of a statement; reading
// and checking it, and working out what restoring by it needs, costs more than restoring one row. A
// shape is kept from the second call that hands the very same dict, with its containers held: every
// dict watched (told of any change of its keys or values), every list with the items it held. A later
// call takes the kept reading only where no dict was told of a change and every list holds the very
// items it held. A str, True, False and None never change, the reading reads nothing else, and no item
// held can be freed and its address taken by another, so the kept reading is the one a fresh reading
// would give.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "dialect/restore.hpp"
#include "dialect/statement.hpp"
#include "types.hpp"

namespace quarnel::py {

// A row shape as read, and what restoring rows by it needs, worked out at the first call with rows.
class ShapeRead {
 public:
  explicit ShapeRead(Result<sql::RowShape> shape) : shape_(std::move(shape)) {}
  ShapeRead(const ShapeRead&) = delete;  // its documents point into its shape
  ShapeRead& operator=(const ShapeRead&) = delete;

  const Result<sql::RowShape>& shape() const { return shape_; }
  // Only for a shape that reads.
  const sql::RootDocuments& documents() const;
  // By slot of documents(): whether a JSON column reads the cell.
  const std::vector<bool>& json_slots() const;

 private:
  Result<sql::RowShape> shape_;
  mutable std::unique_ptr<const sql::RootDocuments> documents_;
  mutable std::vector<bool> json_slots_;
};

// The shape read from the host's objects (read_shape_in_place), or the reading kept from an earlier
// call with the very same shape unchanged; nullopt (no exception set) where it cannot be read in place.
// Shapes are kept only on the main interpreter with the GIL, and forgotten, never freed, when it is
// finalized. A kept shape is held (at most four); a shape handed once is not.
std::optional<std::shared_ptr<const ShapeRead>> read_shape_kept(PyObject* shape);

}  // namespace quarnel::py
