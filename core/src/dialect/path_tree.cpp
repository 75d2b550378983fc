/*
 * Walks each dotted path one segment at a time, with one hash lookup per (parent node, segment)
 * edge. add creates any missing nodes, numbering each new node by the current size of parents_.
 * covering follows only existing edges and stops at the first missing one. It refills one shared
 * buffer, so each call overwrites the previous result.
 */
#include "dialect/path_tree.hpp"

#include <functional>

namespace quarnel::sql {
namespace {

// Calls step(segment) for each segment of `path` in turn while it returns true.
template <typename Step>
void for_each_segment(std::string_view path, Step step) {
  // An empty path still yields one empty segment, and "a..b" yields "a", "", "b".
  for (std::size_t start = 0;;) {
    const std::size_t dot = path.find('.', start);
    if (!step(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return;
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

}  // namespace

std::size_t PathTree::EdgeHash::operator()(const Edge& edge) const noexcept {
  // Mixing in the parent keeps the same segment under different parents in different buckets.
  return std::hash<std::string_view>{}(edge.segment) ^ (std::size_t{edge.parent} * 0x9E3779B97F4A7C15ULL);
}

PathTree::PathTree(std::size_t paths) {
  parents_.reserve(paths + 1);
  parents_.push_back(kRoot);
  children_.reserve(paths);
}

PathTree::Node PathTree::add(std::string_view path) {
  Node node = kRoot;
  for_each_segment(path, [&](std::string_view segment) {
    // The edge gets the next free number only when it is new, and the push_back that follows keeps
    // parents_ indexed by node.
    auto [child, added] = children_.try_emplace(Edge{node, segment}, static_cast<Node>(parents_.size()));
    if (added) parents_.push_back(node);
    node = child->second;
    return true;
  });
  return node;
}

std::span<const PathTree::Node> PathTree::covering(std::string_view path) const {
  covering_.clear();
  Node node = kRoot;
  for_each_segment(path, [&](std::string_view segment) {
    auto child = children_.find(Edge{node, segment});
    if (child == children_.end()) return false;
    node = child->second;
    covering_.push_back(node);
    return true;
  });
  return covering_;
}

}  // namespace quarnel::sql
