// One implementation of the exported clade functions for both tree kinds.
#ifndef TARNVOLE_CLADE_EXPORTS_H
#define TARNVOLE_CLADE_EXPORTS_H

#include <vector>

#include "clade_engine.h"

namespace tarnvole {

// Sets bits in slots, which must already hold n bits per clade slot; true bits stay true.
void make_clade_array(CladeKind kind, std::vector<bool>& slots,
                      const std::vector<int>& parents, int n, int m);
// Needs first and counts empty and index already sized; leaves index[0] alone.
void tally_clade_array(CladeKind kind, std::vector<int>& first,
                       std::vector<int>& counts, std::vector<int>& index,
                       const std::vector<bool>& slots, int n, int m);
// Needs counts empty and index sized, but resizes cladetable itself to nclades * n bits.
void build_clade_table(CladeKind kind, std::vector<bool>& cladetable,
                       std::vector<int>& counts, std::vector<int>& index,
                       int& nclades, const std::vector<int>& parents, int n,
                       int m);
// Adds to sums and sqs, which need one entry per slot of a tree.
void clade_time_stats(CladeKind kind, std::vector<double>& sums,
                      std::vector<double>& sqs, const std::vector<double>& times,
                      const std::vector<int>& chosen,
                      const std::vector<int>& index, int n, int m);

}  // namespace tarnvole

#endif
