#include "dialect/kept_buffers.hpp"

#include <algorithm>
#include <utility>

namespace quarnel::sql {
namespace {

struct Kept {
  std::string text;
  std::vector<Json> values;
  std::vector<Json> texts;  // empty strings, each with room of its own
};

Kept& kept() {
  thread_local Kept buffers;
  return buffers;
}

bool worth_keeping(std::size_t bytes, std::size_t kept_bytes) {
  return bytes >= kKeptFrom && bytes <= kKeptUpTo && bytes > kept_bytes;
}

// The bound texts among `values`, kept as far as there is room for them.
void keep_texts(std::vector<Json>& values, std::vector<Json>& texts) {
  std::size_t room = kKeptTexts - std::min(kKeptTexts, texts.size());
  for (Json& value : values) {
    if (!value.is_string()) continue;
    auto& text = value.get_ref<Json::string_t&>();
    if (!keeps_buffer(text)) continue;
    if (room-- == 0) return;
    text.clear();
    texts.push_back(std::move(value));
  }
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

std::vector<Json>& kept_texts() { return kept().texts; }

Json kept_text(std::vector<Json>& texts, std::string_view text) {
  // Room to spare, rounded up, so that a buffer kept serves the next texts of about its length.
  const std::size_t room = text.size() | 31;
  if (texts.empty()) {
    Json::string_t made;
    made.reserve(room);
    made.append(text);
    return Json(std::move(made));
  }
  Json out = std::move(texts.back());
  texts.pop_back();
  auto& kept_room = out.get_ref<Json::string_t&>();  // empty
  if (kept_room.capacity() < text.size()) kept_room.reserve(room);
  kept_room.append(text);
  return out;
}

BoundRelease::BoundRelease() : texts_(kept().texts) {}

void keep_buffers(std::string&& text, std::vector<Json>&& values) {
  Kept& buffers = kept();
  keep_texts(values, buffers.texts);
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
