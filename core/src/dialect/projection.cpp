#include "dialect/projection.hpp"

#include <algorithm>
#include <optional>

#include "dialect/join.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

// One projection document, grouped by top-level name.
struct Read {
  bool include = false;
  bool exclude = false;
  std::optional<bool> id;
  std::vector<KeptName> names;  // keep (inclusion) or cut (exclusion) paths; none: the whole name
};

bool overlaps(std::string_view a, std::string_view b) {
  auto below = [](std::string_view deeper, std::string_view upper) {
    return deeper.size() > upper.size() && deeper.starts_with(upper) && deeper[upper.size()] == '.';
  };
  return a == b || below(a, b) || below(b, a);
}

Status add_path(Read& read, const std::string& key) {
  const std::string_view root = path_root(key);
  const std::string_view rest = key.size() > root.size() ? std::string_view(key).substr(root.size() + 1) : "";
  // A path below "_id" keeps or cuts nothing of the id text; it only says which kind the projection is.
  if (root == "_id") return {};
  // Keys come in key order, so a name's paths mostly follow one another.
  auto named = !read.names.empty() && read.names.back().name == root ? read.names.end() - 1
                                                                      : std::ranges::find(read.names, root, &KeptName::name);
  if (named == read.names.end()) {
    KeptName name{.name = std::string(root)};
    if (!rest.empty()) name.keep.emplace_back(rest);
    read.names.push_back(std::move(name));
    return {};
  }
  if (rest.empty() || named->keep.empty()) return fail(fill(msg::kProjectOverlap, {named->name, key}));
  for (const std::string& path : named->keep) {
    if (overlaps(path, rest)) return fail(fill(msg::kProjectOverlap, {named->name + "." + path, key}));
  }
  named->keep.emplace_back(rest);
  return {};
}

Status read_entries(const Json& projection, const std::string& prefix, Read& read) {
  std::string joined;
  for (const auto& [key, value] : projection.get_ref<const Json::object_t&>()) {
    const std::string& path = prefix.empty() ? key : (joined = prefix + key);
    if (value.is_object() && !value.empty() && !is_operator_object(value)) {
      if (auto ok = read_entries(value, path + ".", read); !ok) return ok;
      continue;
    }
    if (value.is_object() && value.empty()) return fail(fill(msg::kProjectEmptyObject, {path}));
    if (!value.is_boolean() && !value.is_number()) return fail(fill(msg::kProjectExpression, {path, compact(value)}));
    const bool included = value.is_boolean() ? value.get<bool>() : value.get<double>() != 0;
    if (path == "_id") {
      read.id = included;
      continue;
    }
    (included ? read.include : read.exclude) = true;
    if (read.include && read.exclude) return fail(fill(msg::kProjectMixed, {path}));
    if (auto ok = add_path(read, path); !ok) return ok;
  }
  return {};
}

Result<Read> read_projection(const Json& projection) {
  Read read;
  read.names.reserve(projection.size());
  if (auto ok = read_entries(projection, "", read); !ok) return failure_of(ok);
  // The document store takes "_id": 1 beside exclusions for a mixed projection.
  if (read.exclude && read.id.value_or(false)) return fail(fill(msg::kProjectMixed, {"_id"}));
  if (!std::ranges::is_sorted(read.names, std::less<>(), &KeptName::name)) {
    std::ranges::sort(read.names, std::less<>(), &KeptName::name);
  }
  return read;
}

std::vector<std::string> joined_cuts(std::vector<std::string> held, const std::vector<std::string>& more) {
  for (const std::string& path : more) {
    if (std::ranges::find(held, path) == held.end()) held.push_back(path);
  }
  return held;
}

}  // namespace

const KeptName* Kept::find(std::string_view name) const {
  auto it = std::ranges::lower_bound(listed_, name, std::less<>(), &KeptName::name);
  return it != listed_.end() && it->name == name ? &*it : nullptr;
}

KeptName Kept::of(std::string_view name) const {
  if (name == "_id") return KeptName{.name = "_id", .dropped = !id_};
  if (const KeptName* listed = find(name)) return *listed;
  return KeptName{.name = std::string(name), .dropped = !open_};
}

bool Kept::whole(std::string_view name) const {
  if (name == "_id") return id_;
  const KeptName* listed = find(name);
  return listed ? listed->whole() : open_;
}

bool Kept::dropped(std::string_view name) const {
  if (name == "_id") return !id_;
  const KeptName* listed = find(name);
  return listed ? listed->dropped : !open_;
}

Status Kept::project(const Json& value) {
  if (!value.is_object()) return fail(fill(msg::kProjectNotObject, {compact(value)}));
  if (value.empty()) return fail(std::string(msg::kProjectNothing));
  auto read = read_projection(value);
  if (!read) return failure_of(read);
  if (read->id) id_ = id_ && *read->id;
  if (!projected_) {
    // The first projection is what the documents hold.
    projected_ = true;
    if (read->exclude) {
      for (KeptName& name : read->names) {
        name.cut = std::move(name.keep);
        name.keep.clear();
        name.dropped = name.cut.empty();
      }
    } else if (read->include || read->id.value_or(false)) {
      open_ = false;
    }
    listed_ = std::move(read->names);
    return {};
  }
  if (read->exclude) {
    for (KeptName& cut : read->names) {
      KeptName held = of(cut.name);
      if (held.dropped) continue;
      if (cut.keep.empty()) {
        held.dropped = true;
        held.cut.clear();
        held.keep.clear();
      } else if (!held.keep.empty()) {
        return fail(fill(msg::kProjectTwice, {cut.name}));
      } else {
        held.cut = joined_cuts(std::move(held.cut), cut.keep);
      }
      auto at = std::ranges::lower_bound(listed_, held.name, std::less<>(), &KeptName::name);
      if (at != listed_.end() && at->name == held.name) {
        *at = std::move(held);
      } else {
        listed_.insert(at, std::move(held));
      }
    }
    return {};
  }
  if (!read->include) {
    // Only "_id": 1 keeps nothing else; "_id": 0 alone drops only the id.
    if (read->id.value_or(false)) {
      open_ = false;
      listed_.clear();
    }
    return {};
  }
  std::vector<KeptName> kept;
  kept.reserve(read->names.size());
  for (KeptName& wanted : read->names) {
    KeptName held = of(wanted.name);
    if (held.dropped) continue;
    if (!held.whole() && !wanted.keep.empty()) return fail(fill(msg::kProjectTwice, {wanted.name}));
    kept.push_back(held.whole() ? std::move(wanted) : std::move(held));
  }
  listed_ = std::move(kept);
  open_ = false;
  return {};
}

void Kept::write(std::string_view name) {
  if (!projected_) return;
  auto at = std::ranges::lower_bound(listed_, name, std::less<>(), &KeptName::name);
  const bool there = at != listed_.end() && at->name == name;
  if (open_) {
    if (there) listed_.erase(at);
  } else if (there) {
    *at = KeptName{.name = std::string(name)};
  } else {
    listed_.insert(at, KeptName{.name = std::string(name)});
  }
}

Status read_after_projection(const Kept& kept, const Schema& schema, std::string_view stage,
                             std::span<const std::string_view> roots) {
  for (std::string_view root : roots) {
    if (!kept.whole(root) && !absent_everywhere(schema, root)) return fail(fill(msg::kAfterProjection, {stage, root}));
  }
  return {};
}

void referenced_roots(const Json& value, std::vector<std::string_view>& out) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > 1 && text[0] == '$' && text[1] != '$') out.push_back(path_root(std::string_view(text).substr(1)));
    return;
  }
  if (value.is_structured()) {
    for (const Json& member : value) referenced_roots(member, out);
  }
}

void condition_roots(const Json& condition, std::vector<std::string_view>& out) {
  if (!condition.is_object()) return;
  for (const auto& [key, value] : condition.get_ref<const Json::object_t&>()) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (value.is_array()) {
        for (const Json& part : value) condition_roots(part, out);
      }
    } else if (key == "$expr") {
      referenced_roots(value, out);
    } else if (!key.starts_with('$')) {
      out.push_back(path_root(key));
    }
  }
}

}  // namespace quarnel::sql
