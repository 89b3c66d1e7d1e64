// Phylogenetic clades: the slots are the internal nodes, a clade the set of
// tips below one.
#include "tarnvole.h"

#include "clade_exports.h"
#include "treepath.h"

using tarnvole::CladeKind;

// Works on its own copy of parents, and bounds the walk by that vector's length since no n is
// passed. The path starts empty and is filled by the helper.
std::vector<int> ptrootphylo(std::vector<int> parents, int node) {
  std::vector<int> path;
  tarnvole::append_path_to_root(path, parents.data(), parents.size(), node,
                                false, "parents", "node");
  return path;
}

// Each tree has n-1 slots of n bits: with n = 4, tree t = 1 starts at bit 12.
void makephylocladearray(std::vector<bool>& slots, const std::vector<int>& parents,
                         int n, int m) {
  tarnvole::make_clade_array(CladeKind::phylo, slots, parents, n, m);
}

// Reads the bits laid out by makephylocladearray, so the parents are not needed again.
void tallyphyloclades(std::vector<int>& first, std::vector<int>& counts,
                      std::vector<int>& index, const std::vector<bool>& slots,
                      int n, int m) {
  tarnvole::tally_clade_array(CladeKind::phylo, first, counts, index, slots, n, m);
}

// Gets ids and counts without the bit array of makephylocladearray, and nclades gives the number
// of n-bit rows in cladetable.
void buildphyloclades(std::vector<bool>& cladetable, std::vector<int>& counts,
                      std::vector<int>& index, int& nclades,
                      const std::vector<int>& parents, int n, int m) {
  tarnvole::build_clade_table(CladeKind::phylo, cladetable, counts, index,
                              nclades, parents, n, m);
}

// The clade ids in index are enough to match times to clades, which is why the table goes unread.
void phylocladetimestats(std::vector<double>& sums, std::vector<double>& sqs,
                         const std::vector<double>& times,
                         const std::vector<int>& chosen,
                         const std::vector<int>& index,
                         const std::vector<bool>& /* cladetable: not read */,
                         int n, int m) {
  tarnvole::clade_time_stats(CladeKind::phylo, sums, sqs, times, chosen, index,
                             n, m);
}

// Passes no interrupt callback, so consensus runs with its default one.
std::vector<double> CCphylotree(const std::vector<int>& parents,
                                const std::vector<double>& times,
                                std::vector<int> dims) {
  return tarnvole::consensus(CladeKind::phylo, parents, times, dims);
}
