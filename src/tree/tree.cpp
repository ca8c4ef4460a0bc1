// TreeNode construction and release, and the Newick writer with its label escaping.
// Neighbor-joining trees can be chains as deep as there are sequences, and replicate
// trees are released on pool workers with 2 MiB stacks, so release and writing walk the
// tree with heap or in-tree bookkeeping instead of the call stack.
#include "tree/tree.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>
#include <vector>

namespace kavo {

namespace {

void release_label(TreeNode& node) noexcept {
  node.label.emplace<label::Empty>();
}

// Releases every node below `block` in pre-order: a node's label, then its first
// subtree, then its second; the order in which the recursive definition releases them.
//
// No allocation and no recursion: the blocks whose second child is still pending form a
// stack linked through their first child's `children` slot, which is vacant once that
// child's own block has been taken out. A block is freed as soon as its second child's
// label is released and its block taken out, so at that point both of its nodes are
// empty leaves whose destructors do nothing.
void release_children(std::unique_ptr<TreeNode::Children> top) noexcept {
  using Children = TreeNode::Children;
  Children* pending = nullptr;
  Children* block = top.release();
  while (block != nullptr) {
    release_label(block->first);
    Children* below = block->first.children.release();
    block->first.children.reset(pending);  // a link, not ownership: taken back below
    pending = block;
    block = below;
    while (block == nullptr && pending != nullptr) {
      Children* done = pending;
      pending = done->first.children.release();
      release_label(done->second);
      block = done->second.children.release();
      delete done;
    }
  }
}

// Fixed-point with three decimals, correctly rounded from the exact double with ties to
// even (the digits of "%.3f"), independent of the C locale's decimal point.
void append_branch_length(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The largest double has 309 integer digits; sign, point and decimals add 5.
  char buffer[320];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  (void)ec;  // cannot fail: the buffer holds every finite double
  out.append(buffer, end);
}

void append_label(std::string& out, const NodeLabel& node_label) {
  if (const auto* support = std::get_if<label::Support>(&node_label)) {
    out += std::to_string(support->percent);
  } else if (const auto* name = std::get_if<label::Name>(&node_label)) {
    out += escape_newick_label(name->text);
  }
}

// Length of the Unicode White_Space character that starts at text[i] in UTF-8, or 0.
// Comparing bytes is exact here: every lead byte matched below is not a continuation
// byte, so a match is always a whole encoded character.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
  if (b0 == 0xE2) {
    const unsigned b1 = byte(1);
    const unsigned b2 = byte(2);
    if (b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    } else if (b1 == 0x81 && b2 == 0x9F) {
      return 3;  // U+205F
    }
  }
  return 0;
}

bool is_newick_special(char c) noexcept {
  switch (c) {
    case '\'':
    case '(':
    case ')':
    case ',':
    case ':':
    case ';':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

bool needs_quoting(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_newick_special(text[i]) || white_space_at(text, i) != 0) return true;
  }
  return false;
}

}  // namespace

TreeNode::TreeNode(std::optional<double> branch_length, NodeLabel label, std::uint64_t id,
                   std::unique_ptr<Children> children)
    : branch_length(branch_length),
      label(std::move(label)),
      id(id),
      children(std::move(children)) {}

TreeNode& TreeNode::operator=(TreeNode&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside this node's own subtree (node = std::move(node.children->first)),
  // so take everything out of it before the old subtree is released.
  NodeLabel new_label = std::move(other.label);
  std::unique_ptr<Children> new_children = std::move(other.children);
  branch_length = other.branch_length;
  id = other.id;
  NodeLabel old_label = std::exchange(label, std::move(new_label));
  std::unique_ptr<Children> old_children = std::exchange(children, std::move(new_children));
  old_label.emplace<label::Empty>();
  release_children(std::move(old_children));
  return *this;
}

TreeNode::~TreeNode() {
  release_label(*this);
  release_children(std::move(children));
}

std::string TreeNode::to_newick_recursion() const {
  // An internal node is visited three times: before its first child ("("), between its
  // children (",") and after its second (")" and its label). Each child's branch length
  // follows the child's text, written by the parent as it moves on.
  struct Frame {
    const TreeNode* node;
    int visits;
  };
  std::string out;
  std::vector<Frame> stack;
  const auto enter = [&](const TreeNode& node) {
    if (node.is_leaf()) {
      append_label(out, node.label);
    } else {
      out += '(';
      stack.push_back({&node, 0});
    }
  };
  const auto after_child = [&](const TreeNode& child) {
    if (child.branch_length) {
      out += ':';
      append_branch_length(out, *child.branch_length);
    }
  };

  enter(*this);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const TreeNode& node = *frame.node;
    switch (frame.visits++) {
      case 0:
        enter(node.children->first);
        break;
      case 1:
        after_child(node.children->first);
        out += ',';
        enter(node.children->second);
        break;
      default:
        after_child(node.children->second);
        out += ')';
        append_label(out, node.label);
        stack.pop_back();
        break;
    }
  }
  return out;
}

std::string escape_newick_label(std::string_view label) {
  if (!needs_quoting(label)) return std::string(label);
  std::string out;
  out.reserve(label.size() + 2);
  out += '\'';
  for (const char c : label) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace kavo
