// Dotted paths as a tree of their segments (the texts between dots, empty ones included), for
// questions over many paths at once: which paths lie at, above or below a given one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnel::sql {

// One path covers another (is it, or lies above it) exactly when its node is the other's or above
// it. A path's node is found with one hash lookup per segment, whatever the number of paths. The tree
// holds views of the paths it was given.
class PathTree {
 public:
  using Node = std::uint32_t;
  static constexpr Node kRoot = 0;  // no path's node

  explicit PathTree(std::size_t paths);

  // The node of `path`, added with the nodes above it when missing.
  Node add(std::string_view path);

  // The nodes of the paths covering `path` that the tree has, from the top down; valid until the
  // next call.
  std::span<const Node> covering(std::string_view path) const;

  Node parent(Node node) const { return parents_[node]; }
  // Nodes are numbered from 0 up, each after the one above it.
  std::size_t size() const { return parents_.size(); }

 private:
  struct Edge {
    Node parent;
    std::string_view segment;
    bool operator==(const Edge&) const = default;
  };
  struct EdgeHash {
    std::size_t operator()(const Edge& edge) const noexcept;
  };

  std::vector<Node> parents_;  // by node
  std::unordered_map<Edge, Node, EdgeHash> children_;
  mutable std::vector<Node> covering_;  // what covering() last found
};

}  // namespace quarnel::sql
