/*
 * Applies a trusted caller's route override to a finished plan. apply_route_override reads
 * "source" and "namespace" from the override. override_walk then visits the command documents at
 * their known places in the plan and hands each to rewrite, which changes only documents that look
 * like commands. ensure_route_override_allowed is a separate check, and apply_route_override never
 * consults it, so the caller has to run it first.
 */
#include "command/route_override.hpp"

#include <array>
#include <string_view>

#include "error.hpp"

namespace quarnel {
namespace {

constexpr std::string_view kOverrideRefused = "text2query 档禁用 route_override（受信参数，禁 AI 侧指定）";

// Envelope and plan keys that hold one command document.
constexpr std::array<std::string_view, 5> kCommandKeys = {"command", "countCommand", "deleteCommand", "findCommand",
                                                         "needsProbe"};

// A value counts as a command only when it is an object with both "kind" and "collection". A slot
// holding anything else, such as null, a string, or an object lacking one key, is left untouched.
bool is_command_doc(const Json& value) {
  return value.is_object() && value.contains("kind") && value.contains("collection");
}

void rewrite(Json& doc, const std::optional<std::string>& source, bool set_namespace, const Json& ns) {
  if (!is_command_doc(doc)) return;
  if (source) doc["source"] = *source;
  if (set_namespace) doc["namespace"] = ns;
}

}  // namespace

Status ensure_route_override_allowed(const Registry& registry, bool given) {
  // An absent override passes under every profile, and a given one passes under every profile
  // except text2query.
  if (!given || !registry.profile.is_text2query()) return {};
  std::string message(kErrText2Query);
  message += kOverrideRefused;
  return fail(std::move(message));
}

void override_walk(Json& plan, const std::optional<std::string>& source, bool set_namespace, const Json& ns) {
  if (is_command_doc(plan)) {
    rewrite(plan, source, set_namespace, ns);
    return;
  }
  if (!plan.is_object()) return;
  if (auto commands = plan.find("commands"); commands != plan.end() && commands->is_array()) {
    for (auto& cmd : *commands) rewrite(cmd, source, set_namespace, ns);
  }
  for (std::string_view key : kCommandKeys) {
    if (auto cmd = plan.find(key); cmd != plan.end()) rewrite(*cmd, source, set_namespace, ns);
  }
  if (auto steps = plan.find("steps"); steps != plan.end() && steps->is_array()) {
    for (auto& step : *steps) {
      if (!step.is_object()) continue;
      if (auto cmd = step.find("command"); cmd != step.end()) rewrite(*cmd, source, set_namespace, ns);
    }
  }
}

void apply_route_override(Json& plan, const Json& route_override) {
  if (!route_override.is_object() || route_override.empty()) return;
  std::optional<std::string> source;
  // An empty or non-string "source" leaves each command's source as it was. "namespace" is applied
  // whenever the key exists, so an override of {"namespace": null} sets every command's namespace
  // to null.
  if (auto it = route_override.find("source"); it != route_override.end() && it->is_string() &&
                                              !it->get_ref<const std::string&>().empty()) {
    source = it->get<std::string>();
  }
  auto ns = route_override.find("namespace");
  const bool set_namespace = ns != route_override.end();
  override_walk(plan, source, set_namespace, set_namespace ? *ns : Json(nullptr));
}

}  // namespace quarnel
