/*
 * Reads each fuzz input as JSON with a nesting cap, gives null-tolerant access to its members,
 * registers the shared test models once, and walks any plan value to translate each command it
 * holds for three SQL backends. Targets call json_input first, and models() keeps its registry in
 * a function-local static for the whole process.
 */
#include "support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "datasource.hpp"
#include "dialect/translate.hpp"
#include "models.hpp"

namespace quarnel::fuzz {

std::optional<Json> json_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The host module refuses values nested kMaxDepth containers deep; the core relies on that.
  int deepest = 0;
  // The parser calls this for each event with the current nesting depth; it only records the
  // deepest level and returns true so nothing is dropped.
  auto depth_of = [&](int depth, Json::parse_event_t, Json&) {
    deepest = std::max(deepest, depth);
    return true;
  };
  // With exceptions turned off, malformed text yields a discarded value instead of throwing.
  Json value = Json::parse(text.begin(), text.end(), depth_of, false);
  if (value.is_discarded() || deepest >= kMaxDepth) return std::nullopt;
  return value;
}

const Json& member(const Json& input, std::string_view key) {
  static const Json kNull;
  if (!input.is_object()) return kNull;
  auto it = input.find(key);
  return it == input.end() ? kNull : *it;
}

std::string_view text_member(const Json& input, std::string_view key) {
  const Json& value = member(input, key);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

MaybeContext context_member(const Json& input) { return context_from_value(member(input, "ctx")); }

const Registry& models() {
  static const Registry registry = [] {
    Registry r;
    for (const char* text : kModelDefinitions) {
      if (auto done = r.register_(Json::parse(text)); !done) {
        std::fprintf(stderr, "fuzz models: %s\n", done.error().c_str());
        std::abort();
      }
    }
    return r;
  }();
  return registry;
}

void translate_commands(const Json& plan, const Registry& registry) {
  if (plan.is_array()) {
    for (const Json& item : plan) translate_commands(item, registry);
    return;
  }
  if (!plan.is_object()) return;
  if (auto kind = plan.find("kind"); kind != plan.end() && kind->is_string()) {
    for (Backend backend : {Backend(Backend::Sqlite), Backend(Backend::Postgres), Backend(Backend::MySql)}) {
      (void)sql::translate(backend, plan, registry);
    }
  }
  // Recursion goes on into an object's members even after it was translated, so commands nested
  // inside it are translated too.
  for (const Json& item : plan) translate_commands(item, registry);
}

}  // namespace quarnel::fuzz
