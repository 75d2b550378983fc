// Reading bound arguments after the claim is taken: scalars of the right host type (a wrong type is a
// TypeError naming the parameter), document arguments in their shapes, and the request context.
// Each reader either gives the value or leaves a Python exception set (Raised); methods call them in
// their own order and stop at the first failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binder.hpp"
#include "errors.hpp"
#include "permission.hpp"
#include "types.hpp"

namespace quarnel::py::arg {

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
Py<Json> object_or_empty(const Args& a, std::size_t i);         // omitted/None: {}; a non-dict refused
Py<Json> array_or_empty(const Args& a, std::size_t i);          // omitted/None: []; a non-list refused
Py<std::optional<Json>> optional_value(const Args& a, std::size_t i);  // omitted/None: absent
Py<Json> null_default(const Args& a, std::size_t i);            // omitted/None: null
Py<Json> empty_array_default(const Args& a, std::size_t i);     // None: []; any other kind passed on
Py<Json> as_is(const Args& a, std::size_t i);                   // None: null
Py<Json> write_condition(const Args& a, std::size_t i);         // omitted/None: null; NaN and ±inf
                                                                // kept, for the core to refuse
Py<std::vector<std::string>> string_list(const Args& a, std::size_t i);  // the str elements of a list;
                                                                         // anything else: none

// The request context: omitted or None is no context; anything else must convert to a JSON object
// (a malformed context must never read as the unrestricted "no context").
Py<MaybeContext> context(const Args& a, std::size_t i);

}  // namespace quarnel::py::arg
