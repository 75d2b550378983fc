// Reading bound arguments after the claim is taken: scalars of the right host type (a wrong type is a
// TypeError naming the parameter), document arguments in their shapes, and the request context.
// Each reader either gives the value or leaves a Python exception set (Raised); methods call them in
// their own order and stop at the first failure. Methods name the parameter (`arg::str(a, "model")`),
// checked against the method's signature at compile time; positions stay inside this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binder.hpp"
#include "errors.hpp"
#include "permission.hpp"
#include "types.hpp"

namespace quarnel::py::arg {

// The readers by position, behind the named ones below.
namespace by_index {

// Scalars.
Py<std::string_view> str(const Args& a, std::size_t i);           // a str (subclasses too); the text
                                                                   // lives as long as the argument
Py<std::string_view> str_or_empty(const Args& a, std::size_t i);  // omitted: ""; None refused
Py<bool> boolean(const Args& a, std::size_t i);                    // True/False or a numpy bool
Py<std::optional<bool>> optional_boolean(const Args& a, std::size_t i);  // omitted or None: none
Py<std::int64_t> int64(const Args& a, std::size_t i);              // omitted: 0; bool counts; None and
                                                                   // float refused
Py<double> real(const Args& a, std::size_t i);                     // omitted or None: 0; anything
                                                                   // float() accepts

// Document shapes.
Py<Json> object_or_empty(const Args& a, std::size_t i);         // omitted/None: {}; a non-dict refused;
                                                                 // query params (params_to_json)
Py<Json> array_or_empty(const Args& a, std::size_t i);          // omitted/None: []; a non-list refused
Py<std::optional<Json>> optional_value(const Args& a, std::size_t i);  // omitted/None: absent
Py<Json> null_default(const Args& a, std::size_t i);            // omitted/None: null
Py<Json> empty_array_default(const Args& a, std::size_t i);     // None: []; any other kind passed on
Py<Json> as_is(const Args& a, std::size_t i);                   // None: null
Py<Json> write_condition(const Args& a, std::size_t i);         // omitted/None: null; NaN and ±inf
                                                                // kept, for the core to refuse
Py<std::optional<Json>> route_override(const Args& a, std::size_t i);  // omitted/None, NaN, ±inf:
                                                                       // absent (not given)
Py<Json> merged_rows(const Args& a, std::size_t i);             // as array_or_empty; NaN and ±inf
                                                                // read as null
Py<std::vector<std::string>> string_list(const Args& a, std::size_t i);  // the str elements of a list;
                                                                         // anything else: none

// The request context: omitted or None is no context; anything else must convert to a JSON object
// (a malformed context must never read as the unrestricted "no context").
Py<MaybeContext> context(const Args& a, std::size_t i);

}  // namespace by_index

// The readers by parameter name, for the bound arguments of method T: `arg::str(a, "model")`.
template <const MethodText& T>
using Name = std::type_identity_t<Param<T>>;

#define QUARNEL_READ_BY_NAME(reader)                   \
  template <const MethodText& T>                       \
  auto reader(const ArgsOf<T>& a, Name<T> parameter) { \
    return by_index::reader(a, parameter.index);       \
  }
QUARNEL_READ_BY_NAME(str)
QUARNEL_READ_BY_NAME(str_or_empty)
QUARNEL_READ_BY_NAME(boolean)
QUARNEL_READ_BY_NAME(optional_boolean)
QUARNEL_READ_BY_NAME(int64)
QUARNEL_READ_BY_NAME(real)
QUARNEL_READ_BY_NAME(object_or_empty)
QUARNEL_READ_BY_NAME(array_or_empty)
QUARNEL_READ_BY_NAME(optional_value)
QUARNEL_READ_BY_NAME(null_default)
QUARNEL_READ_BY_NAME(empty_array_default)
QUARNEL_READ_BY_NAME(as_is)
QUARNEL_READ_BY_NAME(write_condition)
QUARNEL_READ_BY_NAME(route_override)
QUARNEL_READ_BY_NAME(merged_rows)
QUARNEL_READ_BY_NAME(string_list)
QUARNEL_READ_BY_NAME(context)
#undef QUARNEL_READ_BY_NAME

}  // namespace quarnel::py::arg
