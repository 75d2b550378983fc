#include "dialect/projection.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dialect/join.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

bool paths_overlap(std::string_view a, std::string_view b) {
  auto below = [](std::string_view deeper, std::string_view upper) {
    return deeper.size() > upper.size() && deeper.starts_with(upper) && deeper[upper.size()] == '.';
  };
  return a == b || below(a, b) || below(b, a);
}

// A projection of a few keys is read by looking through what it read so far; one of many keys (a
// caller may send thousands) through hash indexes, so that reading it stays linear in its keys.
constexpr std::size_t kIndexedFrom = 16;

// The paths read below the names so far, each as the whole dotted key ("meta.pages"), and every
// dotted key above one of them ("meta" of "meta.pages.n" is the name's own and not kept): whether a
// new path overlaps one read before is then a few lookups.
class PathIndex {
 public:
  bool overlaps(std::string_view key) const {
    if (paths_.contains(std::string(key)) || above_.contains(std::string(key))) return true;
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
      if (paths_.contains(std::string(key.substr(0, dot)))) return true;
    }
    return false;
  }
  void add(std::string_view key) {
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
      above_.emplace(key.substr(0, dot));
    }
    paths_.emplace(key);
  }

 private:
  std::unordered_set<std::string> paths_;
  std::unordered_set<std::string> above_;
};

// One projection document, grouped by top-level name.
struct Read {
  bool include = false;
  bool exclude = false;
  std::optional<bool> id;
  std::vector<KeptName> names;  // keep (inclusion) or cut (exclusion) paths; none: the whole name
  std::unordered_map<std::string, std::size_t> places;  // each name's place in `names`, once they are many
  std::size_t paths = 0;                                 // the paths read below names
  std::optional<PathIndex> path_index;                   // every path read, once they are many

  std::vector<KeptName>::iterator named(std::string_view root) {
    // Keys come in key order, so a name's paths mostly follow one another.
    if (!names.empty() && names.back().name == root) return names.end() - 1;
    if (names.size() < kIndexedFrom) return std::ranges::find(names, root, &KeptName::name);
    if (places.empty()) {
      for (std::size_t i = 0; i < names.size(); ++i) places.emplace(names[i].name, i);
    }
    auto at = places.find(std::string(root));
    return at == places.end() ? names.end() : names.begin() + static_cast<std::ptrdiff_t>(at->second);
  }
  void add_name(KeptName name) {
    if (!places.empty()) places.emplace(name.name, names.size());
    names.push_back(std::move(name));
  }
  // Whether the path `rest` below `name` overlaps one read below it before; when it does, the first
  // such path in reading order.
  const std::string* overlapped(const KeptName& name, std::string_view key, std::string_view rest) const {
    if (path_index && !path_index->overlaps(key)) return nullptr;
    for (const std::string& path : name.keep) {
      if (paths_overlap(path, rest)) return &path;
    }
    return nullptr;
  }
  void add_path(KeptName& name, std::string_view key, std::string_view rest) {
    name.keep.emplace_back(rest);
    if (++paths == kIndexedFrom) {
      path_index.emplace();
      for (const KeptName& each : names) {
        for (const std::string& path : each.keep) path_index->add(each.name + "." + path);
      }
    } else if (path_index) {
      path_index->add(key);
    }
  }
};

Status add_path(Read& read, const std::string& key) {
  const std::string_view root = path_root(key);
  const std::string_view rest = key.size() > root.size() ? std::string_view(key).substr(root.size() + 1) : "";
  // A path below "_id" keeps or cuts nothing of the id text; it only says which kind the projection is.
  if (root == "_id") return {};
  auto named = read.named(root);
  if (named == read.names.end()) {
    KeptName name{.name = std::string(root)};
    read.add_name(std::move(name));
    if (!rest.empty()) read.add_path(read.names.back(), key, rest);
    return {};
  }
  if (rest.empty() || named->keep.empty()) return fail(fill(msg::kProjectOverlap, {named->name, key}));
  if (const std::string* path = read.overlapped(*named, key, rest)) {
    return fail(fill(msg::kProjectOverlap, {named->name + "." + *path, key}));
  }
  read.add_path(*named, key, rest);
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
  if (held.size() < kIndexedFrom && more.size() < kIndexedFrom) {
    for (const std::string& path : more) {
      if (std::ranges::find(held, path) == held.end()) held.push_back(path);
    }
    return held;
  }
  held.reserve(held.size() + more.size());  // the views into it stay where they are
  std::unordered_set<std::string_view> seen(held.begin(), held.end());
  for (const std::string& path : more) {
    if (seen.insert(path).second) held.push_back(path);
  }
  return held;
}

// Both lists sorted by name, no name in both: one list sorted by name.
void merge_listed(std::vector<KeptName>& listed, std::vector<KeptName>&& added) {
  if (added.empty()) return;
  std::vector<KeptName> merged;
  merged.reserve(listed.size() + added.size());
  std::ranges::merge(std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()),
                     std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
                     std::back_inserter(merged), std::less<>(), &KeptName::name, &KeptName::name);
  listed = std::move(merged);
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
    std::vector<KeptName> added;  // names no projection listed before, in name order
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
        added.push_back(std::move(held));
      }
    }
    merge_listed(listed_, std::move(added));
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
