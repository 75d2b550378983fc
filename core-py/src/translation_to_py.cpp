#include "translation_to_py.hpp"

#include <array>
#include <atomic>
#include <utility>

#include "convert.hpp"

namespace quarnel::py {
namespace {

using sql::FormKey;

// The key strs of the form, made once for the process, so no call makes, hashes or frees them again.
// They are forgotten when the interpreter is finalized, which frees them, and made again by the next.
std::array<std::atomic<PyObject*>, sql::kFormKeys> form_keys{};

void forget_form_keys() {
  for (auto& key : form_keys) key.store(nullptr, std::memory_order_relaxed);
}

// A borrowed reference, or NULL when the interpreter cannot allocate.
PyObject* key_object(FormKey key) {
  std::atomic<PyObject*>& slot = form_keys[static_cast<std::size_t>(key)];
  if (PyObject* made = slot.load(std::memory_order_acquire)) return made;
  static const bool forgotten_at_exit = Py_AtExit(forget_form_keys) == 0;
  (void)forgotten_at_exit;
  const std::string_view name = sql::name_of(key);
  PyObject* made = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!made) return nullptr;
  PyUnicode_InternInPlace(&made);
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);  // another thread made it first
  return expected;
}

PyObject* flag_to_py(bool flag) { return Py_NewRef(flag ? Py_True : Py_False); }

// One dict of the form, written member by member (statement_form.hpp). After a failure the members
// left are skipped and take() gives NULL, the exception set.
class HostForm {
 public:
  // Objects of the bound and unsupported values share `keys`.
  explicit HostForm(KeyMemo& keys) : keys_(keys), dict_(PyDict_New()) {}
  HostForm(const HostForm&) = delete;
  HostForm& operator=(const HostForm&) = delete;
  ~HostForm() { Py_XDECREF(dict_); }

  PyObject* take() { return std::exchange(dict_, nullptr); }

  void text(FormKey key, std::string_view value) { put(key, str_to_py(value)); }
  void flag(FormKey key, bool value) { put(key, flag_to_py(value)); }
  void null(FormKey key) { put(key, Py_NewRef(Py_None)); }
  void texts(FormKey key, const std::vector<std::string>& values) { put(key, str_list_to_py(values)); }
  void flags(FormKey key, const std::vector<bool>& values) { put(key, list_of(values, flag_to_py)); }

  void values(FormKey key, std::vector<Json>&& values) {
    put(key, list_of(values, [this](Json& value) { return json_to_py(std::move(value), keys_); }));
  }

  template <typename Fill>
  void object(FormKey key, Fill fill) {
    if (dict_) put(key, nested(fill));
  }

  template <typename Range, typename Fill>
  void objects(FormKey key, Range& items, Fill fill) {
    if (!dict_) return;
    put(key, list_of(items, [this, &fill](auto& item) {
      return nested([&fill, &item](HostForm& member) { fill(item, member); });
    }));
  }

 private:
  template <typename Fill>
  PyObject* nested(Fill&& fill) {
    HostForm member(keys_);
    fill(member);
    return member.take();
  }

  // Takes `value`'s reference.
  void put(FormKey key, PyObject* value) {
    PyObject* key_str = dict_ && value ? key_object(key) : nullptr;
    if (!key_str || PyDict_SetItem(dict_, key_str, value) < 0) Py_CLEAR(dict_);
    Py_XDECREF(value);
  }

  KeyMemo& keys_;
  PyObject* dict_;
};

}  // namespace

PyObject* translation_to_py(sql::Translation&& translation) {
  KeyMemo keys;
  HostForm out(keys);
  sql::write_translation(std::move(translation), out);
  return out.take();
}

}  // namespace quarnel::py
