// Namespace-normalised XML element trees for the parts of a deck.
//
// Names carry a canonical prefix chosen by namespace URI ("p:sld", "a:t",
// "r:id"), Clark notation "{uri}local" for other namespaces, or the bare local
// name without one. mc:AlternateContent is resolved while parsing.
//
// A Tree owns all storage; Node is a cheap handle into it and must not outlive
// its Tree. Strings returned by queries are views into the Tree.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_pptx::xml {

inline constexpr std::size_t kMaxDepth = 256;

struct XmlError {
  std::string message;
  const std::string& display() const { return message; }
};

// Bytes of a part to text: UTF-8 with or without BOM, UTF-16 with a BOM.
// Never fails; invalid sequences become U+FFFD.
std::string decode_bytes(std::string_view bytes);

// The canonical prefix of a namespace URI, or none.
std::optional<std::string_view> canonical_prefix(std::string_view uri);

namespace detail {
struct Storage;
}

class Node;

// Iterates the direct children of a node in document order.
class ChildRange {
 public:
  class iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const detail::Storage* s, std::uint32_t i) : s_(s), i_(i) {}
    Node operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const detail::Storage* s_ = nullptr;
    std::uint32_t i_ = UINT32_MAX;
  };
  ChildRange(const detail::Storage* s, std::uint32_t first) : s_(s), first_(first) {}
  iterator begin() const { return {s_, first_}; }
  iterator end() const { return {s_, UINT32_MAX}; }

 private:
  const detail::Storage* s_;
  std::uint32_t first_;
};

struct Attr {
  std::string_view name;
  std::string_view value;
};

class Node {
 public:
  Node(const detail::Storage* s, std::uint32_t i) : s_(s), i_(i) {}

  std::string_view name() const;
  // All character data directly inside this element, untrimmed.
  std::string_view text() const;
  // Attributes in document order, namespace declarations left out.
  std::vector<Attr> attrs() const;
  ChildRange children() const;

  // The first attribute with that name.
  std::optional<std::string_view> attr(std::string_view name) const;
  // The first direct child with that name.
  std::optional<Node> child(std::string_view name) const;
  // Steps to the first child with each name in turn; no backtracking.
  std::optional<Node> path(std::initializer_list<std::string_view> names) const;
  // The first descendant with that name, depth first in document order.
  std::optional<Node> find(std::string_view name) const;
  // Appends every descendant with that name, depth first in document order.
  void find_all(std::string_view name, std::vector<Node>& out) const;
  std::vector<Node> children_named(std::string_view name) const;

  bool operator==(const Node& o) const { return s_ == o.s_ && i_ == o.i_; }

 private:
  const detail::Storage* s_;
  std::uint32_t i_;
};

// A parsed document; owns every node.
class Tree {
 public:
  explicit Tree(std::unique_ptr<detail::Storage> s);
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  Node root() const;

 private:
  std::unique_ptr<detail::Storage> s_;
};

tvrl_base::Result<Tree, XmlError> parse(std::string text);

}  // namespace tvrl_pptx::xml
