// Random trees for the C++ tests.
#ifndef TARNVOLE_TEST_TREES_H
#define TARNVOLE_TEST_TREES_H

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

// Rooted binary tree on n tips as a parent vector of 2n-1 entries, internal
// nodes n+1..2n-1 in a random order.
inline std::vector<int> random_phylo(int n, std::mt19937& rng) {
  std::vector<int> par(2 * n - 1, 0);
  std::vector<int> groups(n);
  std::iota(groups.begin(), groups.end(), 1);
  std::vector<int> labels(n - 1);
  std::iota(labels.begin(), labels.end(), n + 1);
  std::shuffle(labels.begin(), labels.end(), rng);
  for (int k = 0; k < n - 1; ++k) {
    std::shuffle(groups.begin(), groups.end(), rng);
    const int a = groups.back(); groups.pop_back();
    const int b = groups.back(); groups.pop_back();
    par[a - 1] = labels[k];
    par[b - 1] = labels[k];
    groups.push_back(labels[k]);
  }
  return par;
}

// Transmission tree on n hosts: each host after the first in a random order
// has a parent among the hosts before it.
inline std::vector<int> random_trans(int n, std::mt19937& rng) {
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<int> par(n, 0);
  for (int k = 1; k < n; ++k) {
    std::uniform_int_distribution<int> pick(0, k - 1);
    par[order[k] - 1] = order[pick(rng)];
  }
  return par;
}

#endif
