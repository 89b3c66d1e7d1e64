// C++ interface of the tarnvole library: the clade functions behind the
// consensus routines and the greedy clade selection. Link against the
// installed tarnvole shared library; every function has external linkage at
// global scope.
//
// Conventions: n is the number of tips (phylogenetic) or hosts
// (transmission), m the number of sampled trees. A multi-sample parent vector
// holds m parent vectors of 2n-1 (phylogenetic) or n (transmission) 1-based
// entries, tree after tree; an entry below 1 ends a path to the root. A clade
// table holds one row of n bits per clade: bit c*n + t is set when tip or
// host t+1 belongs to clade c. Slots are the internal nodes n+1..2n-1
// (phylogenetic) or the hosts 1..n (transmission) of every tree, numbered
// tree after tree.
//
// Every function checks its sizes and inputs first and throws
// std::invalid_argument (or std::out_of_range for a node number outside the
// tree) with a message naming the argument, before writing anything.
#ifndef TARNVOLE_PUBLIC_H
#define TARNVOLE_PUBLIC_H

#include <utility>
#include <vector>

// ---- phylogenetic clades ----------------------------------------------------

// Path from `node` to the root, without the node itself.
std::vector<int> ptrootphylo(std::vector<int> parents, int node);

// Sets bit q*n + t of `slots` for tip t+1 below slot q. `slots` must hold at
// least m*n*(n-1) bits; bits are only set.
void makephylocladearray(std::vector<bool>& slots, const std::vector<int>& parents,
                         int n, int m);

// Tallies the rows of a slot membership array: `first` and `counts` must be
// empty and are filled (first slot and count of each clade); `index` must have
// m*(n-1) entries and receives the clade id of each slot (entry 0 is left).
void tallyphyloclades(std::vector<int>& first, std::vector<int>& counts,
                      std::vector<int>& index, const std::vector<bool>& slots,
                      int n, int m);

// Builds the clade table, counts (empty on entry), index (m*(n-1) entries)
// and number of clades of a sample of phylogenetic trees.
void buildphyloclades(std::vector<bool>& cladetable, std::vector<int>& counts,
                      std::vector<int>& index, int& nclades,
                      const std::vector<int>& parents, int n, int m);

// Adds to sums[i] and sqs[i] (n-1 entries) the times and squared times of the
// slots whose clade is chosen[i], in slot order. The clade table is not read.
void phylocladetimestats(std::vector<double>& sums, std::vector<double>& sqs,
                         const std::vector<double>& times,
                         const std::vector<int>& chosen,
                         const std::vector<int>& index,
                         const std::vector<bool>& cladetable, int n, int m);

// ---- transmission clades -----------------------------------------------------

// Path from `host` to the root, the host first.
std::vector<int> ptroottrans(std::vector<int> parents, int host);

// As makephylocladearray, with m*n*n bits: host t+1 in the clade of slot q.
void makecladearray(std::vector<bool>& slots, const std::vector<int>& parents,
                    int n, int m);

// As tallyphyloclades, with an index of m*n entries.
void tallyclades(std::vector<int>& first, std::vector<int>& counts,
                 std::vector<int>& index, const std::vector<bool>& slots, int n,
                 int m);

// As buildphyloclades, with an index of m*n entries.
void buildclades(std::vector<bool>& cladetable, std::vector<int>& counts,
                 std::vector<int>& index, int& nclades,
                 const std::vector<int>& parents, int n, int m);

// As phylocladetimestats, over n entries per tree.
void cladetimestats(std::vector<double>& sums, std::vector<double>& sqs,
                    const std::vector<double>& times,
                    const std::vector<int>& chosen,
                    const std::vector<int>& index,
                    const std::vector<bool>& cladetable, int n, int m);

// ---- consensus ----------------------------------------------------------------

// Consensus vector of the tree of highest clade credibility: blocks of 2n-1
// (phylogenetic) or n (transmission) entries holding parents, supports, mean
// times, time standard deviations and the chosen tree's times, then the
// chosen tree's 1-based number. dims holds n and m.
std::vector<double> CCphylotree(const std::vector<int>& parents,
                                const std::vector<double>& times,
                                std::vector<int> dims);
std::vector<double> CCtranstree(const std::vector<int>& parents,
                                const std::vector<double>& times,
                                std::vector<int> dims);

// ---- greedy clade selection -----------------------------------------------------
//
// A candidate list offers clade ids (the second member of each pair; the first
// is not read) in the caller's order of preference. Requirements, each checked
// with std::invalid_argument: at least two candidates; n >= 2 (phylogenetic)
// or n >= 1 (transmission); a clade table of a positive multiple of n bits;
// every clade id read within the table; output vectors of the sizes below.
// A candidate list that ends before the target count stops at its end; the
// entries not written keep the caller's values.

// Selects up to n-1 pairwise compatible (nested or disjoint) clades, the
// first two without a test, into sel (at least max(2, n-1) entries) in order
// of acceptance.
void selectphyloclades(std::vector<int>& sel, const std::vector<bool>& cladetable,
                       const std::vector<std::pair<int, int>>& candidates, int n);

// Parent vector (at least 2n-1 entries) of the tree whose internal node n+j+1
// carries the clade in sel[j]: each tip and clade gets the smallest larger
// selected clade that contains it. The root's entry is left unwritten.
void findnodeparents(std::vector<int>& parents, const std::vector<int>& sel,
                     const std::vector<bool>& cladetable, int n);

// Selects up to n clades that form a transmission tree (each keeps a host of
// its own to top it) into sel (at least max(2, n) entries), then orders them
// so that entry h-1 is the clade topped by host h.
void selectclades(std::vector<int>& sel, const std::vector<bool>& cladetable,
                  const std::vector<std::pair<int, int>>& candidates, int n);

// Parent vector (at least n entries): the host topping the smallest other
// selected clade that contains each host, 0 for none.
void findparents(std::vector<int>& parents, const std::vector<int>& sel,
                 const std::vector<bool>& cladetable, int n);

#endif
