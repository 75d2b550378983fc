/*
 * Writes a translation as host objects through a fresh key memo, which reuses the strs noted in
 * origins when given.
 */
#include "translation_to_py.hpp"

#include <utility>

#include "host_form.hpp"

namespace quarnel::py {

PyObject* translation_to_py(sql::Translation&& translation, StrOrigins* origins) {
  KeyMemo keys;
  if (origins) keys.share_strs_of(*origins);
  HostForm out(keys);
  sql::write_translation(std::move(translation), out);
  return out.take();
}

}  // namespace quarnel::py
