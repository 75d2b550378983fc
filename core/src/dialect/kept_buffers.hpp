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
#include <memory>
#include <string>
#include <string_view>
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
// The buffers of its bound texts (kKeptTextUpTo bytes at most each) are kept too, for `kept_text`.
void keep_buffers(std::string&& text, std::vector<Json>&& values);

// The texts of a long list of values, converted from the host as the command is read and freed once the
// host has its statements, went through the C heap one by one: its small-block lists each time, and
// its merging of them into larger blocks whenever the host then asked for a large one, about a fifth
// of the translation of a list of strings. They are kept per thread from one translation to the next,
// each JSON string whole (its string and its buffer: at most kKeptTexts, each buffer of kKeptTextUpTo
// bytes at most), and hand a text its value. Texts that fit in a string's own room take none.
inline constexpr std::size_t kKeptTexts = std::size_t{1} << 16;
inline constexpr std::size_t kKeptTextUpTo = 256;

// This thread's kept texts, looked up once by a caller that makes many (`kept_text`).
std::vector<Json>& kept_texts();

// A JSON string holding `text`, one of the kept `texts` when there is one.
Json kept_text(std::vector<Json>& texts, std::string_view text);
inline Json kept_text(std::string_view text) { return kept_text(kept_texts(), text); }

// Whether a text's buffer is one `kept_text` hands out: neither the string's room within itself nor
// beyond kKeptTextUpTo.
inline bool keeps_buffer(const std::string& text) {
  return text.capacity() > std::string().capacity() && text.capacity() <= kKeptTextUpTo;
}

// Frees the bound texts the host has read, each while it is still in the cache: one `kept_text` would
// hand out is kept (as keep_buffers keeps it), and the value is left null. A long list of texts freed
// only at the end was walked twice more (its texts kept, then its values freed), long after it had
// left the cache. Other values are left for the list's own end, which frees them at no more cost.
class BoundRelease {
 public:
  BoundRelease();

  void operator()(Json& value) {
    if (!value.is_string()) return;
    auto& text = value.get_ref<Json::string_t&>();
    if (keeps_buffer(text) && texts_.size() < kKeptTexts) {
      text.clear();
      texts_.push_back(std::move(value));  // leaves a null
      return;
    }
    std::destroy_at(&value);
    std::construct_at(&value);
  }

 private:
  std::vector<Json>& texts_;
};

}  // namespace quarnel::sql
