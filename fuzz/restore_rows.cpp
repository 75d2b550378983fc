// Rows the host read back rebuilt into documents by any row shape. Input: {"shape", "rows"}.
// A flat shape's document made member by member from its row must be the one restored from it; and a
// cell restoration places as it is (or parses, when it is text) must come back as that very cell
// when it holds a stand-in, as the host module relies on to place its own objects there.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dialect/restore.hpp"
#include "support.hpp"

using namespace quarnel;

namespace {

using CellUse = sql::RootDocuments::CellUse;

[[noreturn]] void fail(const char* what, const Json& row) {
  std::fprintf(stderr, "%s: %s\n", what, row.dump().c_str());
  std::abort();
}

// The cells the host module would hand over as stand-ins: non-null cells placed as they are and
// text cells of JSON columns. The same members must be placed, those from stand-ins as the very cell.
void check_stand_ins(const sql::RootDocuments& documents, const std::vector<const Json*>& cells, const Json& row) {
  std::vector<Json> stand_ins(cells.size(), Json(Json::value_t::discarded));
  std::vector<const Json*> given = cells;
  for (std::size_t slot = 0; slot < cells.size(); ++slot) {
    const CellUse use = documents.cell_use(slot);
    const bool stands_in = cells[slot] && ((use == CellUse::AsIs && !cells[slot]->is_null()) ||
                                           (use == CellUse::Parsed && cells[slot]->is_string()));
    if (stands_in) given[slot] = &stand_ins[slot];
  }
  std::vector<std::pair<std::size_t, Json>> expected;
  (void)documents.each_member(cells, [&](std::size_t place, const Json& value) { expected.emplace_back(place, value); });
  std::size_t at = 0;
  (void)documents.each_member(given, [&](std::size_t place, std::size_t slot, const Json& value) {
    if (at == expected.size() || expected[at].first != place) fail("a stand-in moved a member", row);
    if (given[slot] != cells[slot] ? &value != given[slot] : value != expected[at].second) {
      fail("a stand-in was not handed back as the cell itself", row);
    }
    ++at;
  });
  if (at != expected.size()) fail("a stand-in dropped a member", row);
}

void check_flat_documents(const sql::RowShape& shape, const Json& rows) {
  const sql::RootDocuments documents(shape);
  if (!documents.flat() || !rows.is_array()) return;
  std::vector<const Json*> cells;
  for (const Json& row : rows) {
    cells.clear();
    for (const std::string_view alias : documents.slots().aliases()) {
      auto it = row.is_object() ? row.find(alias) : row.end();
      cells.push_back(it == row.end() ? nullptr : &*it);
    }
    Json made = Json::object();
    const Status members = documents.each_member(cells, [&](std::size_t place, const Json& value) {
      made[std::string(documents.flat_keys()[place])] = value;
    });
    const Result<Json> restored = documents.restore(cells);
    if (members.has_value() != restored.has_value()) fail("a flat document refused by one road only", row);
    if (!restored) continue;  // the host module then restores the rows converted whole, and refuses
    if (made != *restored) {
      std::fprintf(stderr, "flat document %s, restored %s\n", made.dump().c_str(), restored->dump().c_str());
      std::abort();
    }
    check_stand_ins(documents, cells, row);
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
