// Transmission clades: every host is a slot, its clade the host with every
// host below it.
#include "tarnvole.h"

#include "clade_exports.h"
#include "treepath.h"

using tarnvole::CladeKind;

// Takes parents by value, so the caller's vector cannot change, and passes true where ptrootphylo
// passes false to the same helper.
std::vector<int> ptroottrans(std::vector<int> parents, int host) {
  std::vector<int> path;
  tarnvole::append_path_to_root(path, parents.data(), parents.size(), host,
                                true, "parents", "host");
  return path;
}

// Every host has a slot, so a tree takes n * n bits: with n = 4, tree t = 1 starts at bit 16, not
// 12 as in the phylogenetic layout.
void makecladearray(std::vector<bool>& slots, const std::vector<int>& parents,
                         int n, int m) {
  tarnvole::make_clade_array(CladeKind::trans, slots, parents, n, m);
}

// Needs index to hold n * m entries, one per host and tree, and both first and counts to be empty.
void tallyclades(std::vector<int>& first, std::vector<int>& counts,
                      std::vector<int>& index, const std::vector<bool>& slots,
                      int n, int m) {
  tarnvole::tally_clade_array(CladeKind::trans, first, counts, index, slots, n, m);
}

// Works from the parents directly, so neither makecladearray nor tallyclades has to run first.
void buildclades(std::vector<bool>& cladetable, std::vector<int>& counts,
                      std::vector<int>& index, int& nclades,
                      const std::vector<int>& parents, int n, int m) {
  tarnvole::build_clade_table(CladeKind::trans, cladetable, counts, index,
                              nclades, parents, n, m);
}

// Needs times and index in the same slot order, n entries per tree, because entry q of one is
// matched with entry q of the other.
void cladetimestats(std::vector<double>& sums, std::vector<double>& sqs,
                         const std::vector<double>& times,
                         const std::vector<int>& chosen,
                         const std::vector<int>& index,
                         const std::vector<bool>& /* cladetable: not read */,
                         int n, int m) {
  tarnvole::clade_time_stats(CladeKind::trans, sums, sqs, times, chosen, index,
                             n, m);
}

// Takes its sizes from dims rather than from separate n and m arguments.
std::vector<double> CCtranstree(const std::vector<int>& parents,
                                const std::vector<double>& times,
                                std::vector<int> dims) {
  return tarnvole::consensus(CladeKind::trans, parents, times, dims);
}
