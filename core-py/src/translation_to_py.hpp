// A translation handed to the host: the objects converting its JSON form would give (json_to_py of
// sql::translate), built straight from the statements. Building the Json form and converting it cost
// about twice the translation itself, most of it the row shapes' column objects.
#pragma once

#include <Python.h>

#include "convert.hpp"
#include "dialect/translate.hpp"

namespace quarnel::py {

// A new dict, or NULL when the interpreter cannot allocate. The bound and unsupported values are
// consumed; a text read from a host str noted in `origins` is handed back as that str.
PyObject* translation_to_py(sql::Translation&& translation, StrOrigins* origins = nullptr);

}  // namespace quarnel::py
