// The buffers of a long statement's text and bound values, kept by each thread from one translation
// to the next. A long "$or" writes a text and a list of values of hundreds of kilobytes. Freed at the
// end of every call, they left so much free at the top of the C heap that the heap gave the pages back
// to the system, and took fresh ones (zeroed, a fault each) on the next call: at 10,000 branches that
// was a quarter of the call, and the only reason the cost per branch grew with the length. A buffer
// handed back is handed out again, emptied, to the next statement of this thread that needs no more
// room than it has. One buffer of each kind is kept, the largest handed back, and only from kKeptFrom
// bytes (smaller ones the heap serves from its free lists anyway) up to kKeptUpTo (the most a thread
// holds on to for each kind).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "types.hpp"

namespace quarnel::sql {

inline constexpr std::size_t kKeptFrom = std::size_t{64} << 10;
inline constexpr std::size_t kKeptUpTo = std::size_t{16} << 20;

// Room in `text` for `capacity` bytes; its text is moved into the kept buffer when that one has the room.
void reserve_text(std::string& text, std::size_t capacity);

// Room in `values` for `count` values; an empty list takes the kept buffer when that one has the room.
void reserve_values(std::vector<Json>& values, std::size_t count);

// Hands a statement's buffers back for the next translation on this thread; what they hold is dropped.
void keep_buffers(std::string&& text, std::vector<Json>&& values);

}  // namespace quarnel::sql
