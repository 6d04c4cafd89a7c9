#pragma once
// Frontiers of the tree builder: the nodes that wait to be split.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace discretizers::frontiers {

template <typename Candidate>
class IFrontier {
 public:
  virtual ~IFrontier() = default;
  /// The element that `pop` removes next.
  virtual const Candidate& peek() const = 0;
  virtual void pop() = 0;
  /// Removes the element `pop` would remove and returns it, moved rather than copied (a
  /// categorical node holds its sample lists).
  virtual Candidate take() = 0;
  virtual void push(const Candidate& candidate) = 0;
  virtual void push(Candidate&& candidate) = 0;
  virtual std::uint64_t size() const = 0;
  bool empty() const { return size() == 0; }
};

/// Last in, first out: with the univariate splitter's {right, left} children the tree grows
/// left to right.
template <typename Candidate>
class Stack final : public IFrontier<Candidate> {
 public:
  const Candidate& peek() const override { return items_.back(); }
  void pop() override { items_.pop_back(); }
  Candidate take() override {
    Candidate top = std::move(items_.back());
    items_.pop_back();
    return top;
  }
  void push(const Candidate& candidate) override { items_.push_back(candidate); }
  void push(Candidate&& candidate) override { items_.push_back(std::move(candidate)); }
  std::uint64_t size() const override { return items_.size(); }

 private:
  std::deque<Candidate> items_;
};

/// Binary max-heap by `operator<` of the candidate, kept with the standard heap algorithms that
/// std::priority_queue uses, so ties between equal gains resolve exactly as a priority queue
/// would resolve them (of two equal candidates pushed A then B, A is popped first).
template <typename Candidate>
class Heap final : public IFrontier<Candidate> {
 public:
  const Candidate& peek() const override { return items_.front(); }
  void pop() override {
    std::pop_heap(items_.begin(), items_.end(), std::less<Candidate>());
    items_.pop_back();
  }
  /// pop_heap moves the top to the back, where it is taken from.
  Candidate take() override {
    std::pop_heap(items_.begin(), items_.end(), std::less<Candidate>());
    Candidate top = std::move(items_.back());
    items_.pop_back();
    return top;
  }
  void push(const Candidate& candidate) override {
    items_.push_back(candidate);
    std::push_heap(items_.begin(), items_.end(), std::less<Candidate>());
  }
  void push(Candidate&& candidate) override {
    items_.push_back(std::move(candidate));
    std::push_heap(items_.begin(), items_.end(), std::less<Candidate>());
  }
  std::uint64_t size() const override { return items_.size(); }

 private:
  std::vector<Candidate> items_;
};

}  // namespace discretizers::frontiers
