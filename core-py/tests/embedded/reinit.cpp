// An embedding host that runs the interpreter three times over in one process, importing the module
// each time. The module keeps state for the process (the Registry type, the keys of the forms it
// builds straight as host objects, the row shapes handed again); what it keeps must suit each
// interpreter, not only the first: a key str kept from an interpreter already finalized is no longer
// the interned str of its text (and, where finalizing frees interned strs, freed memory).
#include <Python.h>

#include <cstdio>

namespace {

constexpr const char* kRound = R"(
import sys
import quarnel_py
reg = quarnel_py.Registry()
reg.register({"name": "Author", "collection": "authors", "timestamps": False, "fields": {"name": "string"}})
translated = reg.dialect_translate("sqlite", {"kind": "find", "collection": "authors", "source": "default",
                                              "namespace": None})
plan = reg.plan_query("Author { name }")
keys = [*translated, *translated["stmts"][0], *plan, *plan["postprocess"]]
# Names in the code are interned as it is compiled, so the interned str of each text is already there.
assert keys == ["backend", "stmts", "unsupported", "warnings", "isWrite", "params", "returning", "rowShape", "text",
                "collection", "commands", "mode", "postprocess", "sort", "ast", "inject"], keys
stale = [key for key in keys if key is not sys.intern(key)]
assert not stale, f"keys made by an earlier interpreter: {stale}"
# Names the results share are made again by each interpreter.
names = [plan["collection"], *plan["postprocess"]["ast"]["fields"], plan["commands"][0]["collection"],
         *translated["stmts"][0]["rowShape"]["columns"][1]["path"]]
assert names == ["authors", "name", "authors", "name"], names
# A row shape handed again is kept between calls: each interpreter keeps its own.
shape = translated["stmts"][0]["rowShape"]
for _ in range(3):
    docs = reg.restore_rows(shape, [{"_id": "a1", "name": "A"}])
assert docs == [{"_id": "a1", "name": "A"}], docs
)";

}  // namespace

int main() {
  for (int round = 1; round <= 3; ++round) {
    Py_Initialize();
    const int ran = PyRun_SimpleString(kRound);
    if (Py_FinalizeEx() < 0 || ran != 0) {
      std::fprintf(stderr, "interpreter %d of 3 failed\n", round);
      return 1;
    }
  }
  std::puts("3 interpreters, one after another: passed");
  return 0;
}
