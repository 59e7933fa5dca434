/*
 * Puts candidate orders into filling sequence and returns only their numbers. Candidates are first
 * sorted by age through pointers, so the caller's span keeps its order. In product mode a greedy
 * walk then starts at the oldest order and keeps moving to the unchosen one that shares the most
 * products with the last pick. FillingSequence compares the mode text itself, so text that
 * ParseFillingMode refuses still yields the age order.
 */
#include <algorithm>

#include "server/internal/domain/orders/office.h"

namespace veltrano::orders {
namespace {

// Distinct products of both sorted, duplicate-free lists.
std::size_t SharedProducts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A single merge pass; unsorted input would step past matches, and a duplicate in both lists
  // would count twice.
  std::size_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n, ++i, ++j;
    }
  }
  return n;
}

}  // namespace

std::pair<std::string, bool> ParseFillingMode(std::string_view text) {
  if (text == kFillingProduct || text == kFillingOldest) return {std::string(text), true};
  return {"", false};
}

std::vector<std::string> FillingSequence(std::string_view mode, std::span<const FillingCandidate> candidates) {
  std::vector<const FillingCandidate*> sorted;
  sorted.reserve(candidates.size());
  for (const FillingCandidate& c : candidates) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](const FillingCandidate* a, const FillingCandidate* b) {
    // Two unknown times compare as equal, which keeps the ordering strict and leaves such
    // candidates in input order.
    if (a->CreatedAt.IsZero() || b->CreatedAt.IsZero()) return !a->CreatedAt.IsZero() && b->CreatedAt.IsZero();
    return a->CreatedAt.Before(b->CreatedAt);
  });

  // The oldest always comes first, so with two or fewer candidates there is nothing left to
  // choose.
  if (mode == kFillingProduct && sorted.size() > 2) {
    std::vector<std::vector<std::string>> products;
    products.reserve(sorted.size());
    // products[i] must belong to sorted[i], since the walk below uses one index for both.
    for (const FillingCandidate* c : sorted) {
      std::vector<std::string> p = c->Products;
      std::sort(p.begin(), p.end());
      p.erase(std::unique(p.begin(), p.end()), p.end());
      products.push_back(std::move(p));
    }
    std::vector<bool> chosen(sorted.size(), false);
    std::vector<const FillingCandidate*> order;
    order.reserve(sorted.size());
    std::size_t last = 0;
    chosen[0] = true;
    order.push_back(sorted[0]);
    while (order.size() < sorted.size()) {
      // The size serves as "none yet", so the first unchosen candidate is taken even when it
      // shares nothing.
      std::size_t best = sorted.size();
      std::size_t best_shared = 0;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (chosen[i]) continue;
        const std::size_t shared = SharedProducts(products[last], products[i]);
        // The earliest unchosen candidate stands until one shares strictly more.
        if (best == sorted.size() || shared > best_shared) {
          best = i;
          best_shared = shared;
        }
      }
      chosen[best] = true;
      order.push_back(sorted[best]);
      last = best;
    }
    sorted = std::move(order);
  }

  std::vector<std::string> numbers;
  numbers.reserve(sorted.size());
  for (const FillingCandidate* c : sorted) numbers.push_back(c->Number);
  return numbers;
}

}  // namespace veltrano::orders
