#include "translation_to_py.hpp"

#include <utility>

#include "host_form.hpp"

namespace quarnel::py {

PyObject* translation_to_py(sql::Translation&& translation) {
  KeyMemo keys;
  HostForm out(keys);
  sql::write_translation(std::move(translation), out);
  return out.take();
}

}  // namespace quarnel::py
