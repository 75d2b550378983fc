// Rows the host read back rebuilt into documents by any row shape. Input: {"shape", "rows"}.
// A flat shape's document made member by member from its row must be the one restored from it.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dialect/restore.hpp"
#include "support.hpp"

using namespace quarnel;

namespace {

void check_flat_documents(const sql::RowShape& shape, const Json& rows) {
  const sql::RootDocuments documents(shape);
  if (!documents.flat() || !rows.is_array()) return;
  std::vector<const Json*> cells;
  for (const Json& row : rows) {
    cells.clear();
    for (const std::string& alias : documents.slots().aliases()) {
      auto it = row.is_object() ? row.find(alias) : row.end();
      cells.push_back(it == row.end() ? nullptr : &*it);
    }
    Json made = Json::object();
    documents.each_member(cells, [&](std::size_t place, const Json& value) {
      made[std::string(documents.flat_keys()[place])] = value;
    });
    const Json restored = documents.restore(cells);
    if (made != restored) {
      std::fprintf(stderr, "flat document %s, restored %s\n", made.dump().c_str(), restored.dump().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  const Json& shape = fuzz::member(*input, "shape");
  const Json& rows = fuzz::member(*input, "rows");
  (void)sql::restore_rows_json(shape, rows);
  if (auto read = sql::RowShape::from_value(shape)) check_flat_documents(*read, rows);
  return 0;
}
