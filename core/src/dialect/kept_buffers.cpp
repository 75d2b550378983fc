#include "dialect/kept_buffers.hpp"

#include <utility>

namespace quarnel::sql {
namespace {

struct Kept {
  std::string text;
  std::vector<Json> values;
};

Kept& kept() {
  thread_local Kept buffers;
  return buffers;
}

bool worth_keeping(std::size_t bytes, std::size_t kept_bytes) {
  return bytes >= kKeptFrom && bytes <= kKeptUpTo && bytes > kept_bytes;
}

}  // namespace

void reserve_text(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  std::string& spare = kept().text;
  if (capacity >= kKeptFrom && spare.capacity() >= capacity) {
    spare.assign(text);
    text.swap(spare);
    std::string().swap(spare);  // the text's former buffer is too small to keep
    return;
  }
  text.reserve(capacity);
}

void reserve_values(std::vector<Json>& values, std::size_t count) {
  if (count <= values.capacity()) return;
  std::vector<Json>& spare = kept().values;
  if (values.empty() && count * sizeof(Json) >= kKeptFrom && spare.capacity() >= count) {
    values.swap(spare);
    std::vector<Json>().swap(spare);
    return;
  }
  values.reserve(count);
}

void keep_buffers(std::string&& text, std::vector<Json>&& values) {
  Kept& buffers = kept();
  if (worth_keeping(text.capacity(), buffers.text.capacity())) {
    text.clear();
    buffers.text = std::move(text);
  }
  if (worth_keeping(values.capacity() * sizeof(Json), buffers.values.capacity() * sizeof(Json))) {
    values.clear();
    buffers.values = std::move(values);
  }
}

}  // namespace quarnel::sql
