/*
 * Places a vectorcall's arguments into the slots of Args by the parameter names of the parsed
 * Signature, and raises the TypeError a Python def would when they do not fit. Keywords are
 * matched before the positional count is checked, then the required parameters are checked; each
 * error's text starts with "Registry.<method>()".
 */
#include "binder.hpp"

#include <string>

namespace quarnel::py {
namespace {

// "Registry.has()", the prefix of every binding error.
std::string qualified(std::string_view method) {
  std::string out = "Registry.";
  out.append(method);
  out.append("()");
  return out;
}

void unexpected_keyword(std::string_view method, PyObject* keyword) {
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", qualified(method).c_str(), keyword);
}

void doubled(std::string_view method, std::string_view name) {
  std::string text = qualified(method) + " got multiple values for argument '" + std::string(name) + "'";
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

// Counts include self, as the interpreter counts them for a method written in Python.
void too_many(const Signature& sig, Py_ssize_t nargs) {
  std::string text = qualified(sig.method) + " takes ";
  if (sig.required == sig.count) {
    // Counts add one for self: with count 2 and required 2 the text reads "takes 3 positional
    // arguments but 4 were given" for nargs 3.
    text += std::to_string(sig.count + 1) + " positional arguments";
  } else {
    text += "from " + std::to_string(sig.required + 1) + " to " + std::to_string(sig.count + 1) +
            " positional arguments";
  }
  text += " but " + std::to_string(nargs + 1) + " were given";
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

// "missing 1 required positional argument: 'a'", "...: 'a' and 'b'", "...: 'a', 'b', and 'c'".
void missing(std::string_view method, const std::array<std::string_view, kMaxParams>& names, std::size_t n) {
  std::string text = qualified(method) + " missing " + std::to_string(n) + " required positional argument" +
                     (n == 1 ? ": " : "s: ");
  for (std::size_t i = 0; i < n; ++i) {
    // The separator between names: for n 2 it gives "'a' and 'b'", and for n 3 it gives "'a', 'b',
    // and 'c'".
    if (i > 0) text += n == 2 ? " and " : (i + 1 == n ? ", and " : ", ");
    text += "'" + std::string(names[i]) + "'";
  }
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

}  // namespace

bool Args::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& sig = *sig_;
  std::size_t positional = static_cast<std::size_t>(nargs);
  // Only as many positional arguments as there are parameters are placed, so items_ is never
  // overrun. A surplus is reported after the keywords, so a bad keyword is named first.
  for (std::size_t i = 0; i < positional && i < sig.count; ++i) items_[i] = args[i];

  // Keywords first, as the interpreter checks them before the positional count.
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    // A keyword whose UTF-8 cannot be had is reported as unexpected, and the encoding error is
    // cleared first.
    if (!utf8) {
      PyErr_Clear();
      unexpected_keyword(sig.method, keyword);
      return false;
    }
    std::string_view name(utf8, static_cast<std::size_t>(size));
    std::size_t at = 0;
    while (at < sig.count && sig.names[at] != name) ++at;
    if (at == sig.count) {
      unexpected_keyword(sig.method, keyword);
      return false;
    }
    // A slot already filled, by an earlier keyword or by a positional argument, makes this a
    // second value.
    if (items_[at] != nullptr || at < positional) {
      doubled(sig.method, name);
      return false;
    }
    // Keyword values follow the positional ones in args, at nargs + k.
    items_[at] = args[nargs + k];
  }

  if (positional > sig.count) {
    too_many(sig, nargs);
    return false;
  }

  std::array<std::string_view, kMaxParams> absent{};
  std::size_t n_absent = 0;
  // Only the leading required slots are checked; every missing name is collected in signature
  // order, so one error lists them all.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (items_[i] == nullptr) absent[n_absent++] = sig.names[i];
  }
  if (n_absent > 0) {
    missing(sig.method, absent, n_absent);
    return false;
  }
  return true;
}

}  // namespace quarnel::py
