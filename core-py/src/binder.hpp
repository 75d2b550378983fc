// Argument binding of the Registry methods: positional and keyword arguments matched to the parameter
// names of the method's text signature, with the TypeErrors a Python `def` raises. Binding only places
// the arguments; no value is looked at until the method holds its claim.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "docs.hpp"

namespace quarnel::py {

inline constexpr std::size_t kMaxParams = 10;

// The parameter list read from a text signature such as
// "plan_query($self, gql, params=None, ctx=None, route_override=None)\n--\n\n...".
struct Signature {
  std::string_view method;
  std::array<std::string_view, kMaxParams> names{};
  std::size_t count = 0;     // parameters after $self
  std::size_t required = 0;  // the leading ones without a default
};

// Evaluated at compile time for every method; a malformed text does not compile.
consteval Signature parse_signature(std::string_view doc) {
  Signature sig;
  std::size_t open = doc.find('(');
  std::size_t close = doc.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    throw "signature needs parentheses";
  }
  sig.method = doc.substr(0, open);
  std::string_view params = doc.substr(open + 1, close - open - 1);
  constexpr std::string_view self = "$self";
  if (!params.starts_with(self)) throw "signature must start with $self";
  params.remove_prefix(self.size());
  bool seen_default = false;
  while (!params.empty()) {
    if (!params.starts_with(", ")) throw "parameters are separated by \", \"";
    params.remove_prefix(2);
    std::size_t end = params.find(", ");
    std::string_view item = params.substr(0, end);
    params.remove_prefix(end == std::string_view::npos ? params.size() : end);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (seen_default) throw "a required parameter follows a default";
      ++sig.required;
    } else {
      seen_default = true;
    }
    if (sig.count == kMaxParams) throw "too many parameters";
    sig.names[sig.count++] = item.substr(0, eq);
  }
  return sig;
}

// The bound arguments of one call: borrowed references owned by the caller, nullptr where omitted.
class Args {
 public:
  explicit Args(const Signature& sig) : sig_(&sig) {}

  PyObject* operator[](std::size_t i) const { return items_[i]; }
  // Passed and not None: a None argument counts as omitted wherever the default is None.
  bool given(std::size_t i) const { return items_[i] != nullptr && items_[i] != Py_None; }
  std::string_view name(std::size_t i) const { return sig_->names[i]; }
  std::string_view method() const { return sig_->method; }

  // Places the arguments of a vectorcall; false with a TypeError set when they do not fit.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

 private:
  const Signature* sig_;
  std::array<PyObject*, kMaxParams> items_{};
};

template <const MethodText& T>
inline constexpr Signature kSignature = parse_signature(T.doc);

// A parameter of method T named as its text names it: `"probe_found"` becomes its position at compile
// time, and a name the signature does not have fails to build.
template <const MethodText& T>
struct Param {
  std::size_t index;

  consteval Param(const char* name) : index(position_of(name)) {}

 private:
  static consteval std::size_t position_of(std::string_view name) {
    for (std::size_t i = 0; i < kSignature<T>.count; ++i) {
      if (kSignature<T>.names[i] == name) return i;
    }
    throw "the method's signature has no parameter of this name";
  }
};

// The bound arguments of method T, read by parameter name only: a body receives this type, so every
// name it reads is checked against T's own signature.
template <const MethodText& T>
class ArgsOf : public Args {
 public:
  ArgsOf() : Args(kSignature<T>) {}

  PyObject* operator[](Param<T> p) const { return Args::operator[](p.index); }
  bool given(Param<T> p) const { return Args::given(p.index); }
};

}  // namespace quarnel::py
