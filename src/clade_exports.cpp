/*
 * Checks the sizes of the caller's vectors and then hands their buffers to the clade engine, so
 * that one body serves both tree kinds through the kind argument. Two routes lead from parent
 * vectors to clade ids and counts: make_clade_array spreads the clades out as bits, which
 * tally_clade_array then tallies, while build_clade_table tallies straight from the parents. The
 * index filled by either route is what clade_time_stats reads to match times to clades. Size
 * checks come before the writes, so a vector that is too short stops the call with the outputs
 * unchanged.
 */
#include "clade_exports.h"

#include <string>

namespace tarnvole {

namespace {

// A longer vector passes; only one that is too short is refused.
void require_size(std::size_t have, std::size_t need, const char* what,
                  const char* unit) {
  require(have >= need, std::string(what) + ": " + num(static_cast<long long>(have)) + " " +
                            unit + ", fewer than the " +
                            num(static_cast<long long>(need)) + " needed");
}

}  // namespace

void make_clade_array(CladeKind kind, std::vector<bool>& slots,
                      const std::vector<int>& parents, int n, int m) {
  const SampleSizes s = check_sample(kind, n, m, parents.data(), parents.size());
  const std::size_t bits = checked_mul(s.total_slots(), s.n, "slots");
  require_size(slots.size(), bits, "slots", "bits");
  // Holds one tree's rows and is reused for the next tree, so this storage does not grow with m.
  std::vector<Word> rows(s.slots * s.words);
  std::vector<int> pending, order;
  for (std::size_t t = 0; t < s.m; ++t) {
    tree_rows(s, parents.data() + t * s.nodes, rows.data(), pending, order);
    for (std::size_t k = 0; k < s.slots; ++k) {
      const Word* row = &rows[k * s.words];
      const std::size_t base = (t * s.slots + k) * s.n;
      for (std::size_t b = 0; b < s.n; ++b) {
        // Bits are set but never cleared, so one already true on entry stays true. Member b = 70
        // is read from bit 6 of word 1.
        if ((row[b >> 6] >> (b & 63)) & 1) slots[base + b] = true;
      }
    }
  }
}

void tally_clade_array(CladeKind kind, std::vector<int>& first,
                       std::vector<int>& counts, std::vector<int>& index,
                       const std::vector<bool>& slots, int n, int m) {
  const SampleSizes s = make_sizes(kind, n, m);
  const std::size_t Q = s.total_slots();
  require(first.empty(), "first: the first-occurrence list must be empty on entry");
  require(counts.empty(), "counts: the clade count table must be empty on entry");
  require_size(index.size(), Q, "index", "entries");
  require_size(slots.size(), checked_mul(Q, s.n, "slots"), "slots", "bits");
  CladeTables tab;
  CladeTally tally(tab, s.words);
  std::vector<Word> row(s.words);
  for (std::size_t q = 0; q < Q; ++q) {
    bits_to_words(slots, q * s.n, s.n, row.data());
    const int c = tally.add(row.data(), static_cast<int>(q));
    // Slot 0 opens clade 0, being the first row added, but its index entry keeps the caller's
    // value, as in tally_sample.
    if (q != 0) index[q] = c;
  }
  // Both vectors were checked to be empty, so swapping hands over the tables without a copy.
  first.swap(tab.first);
  counts.swap(tab.counts);
}

void build_clade_table(CladeKind kind, std::vector<bool>& cladetable,
                       std::vector<int>& counts, std::vector<int>& index,
                       int& nclades, const std::vector<int>& parents, int n,
                       int m) {
  const SampleSizes s = check_sample(kind, n, m, parents.data(), parents.size());
  require(counts.empty(), "counts: the clade count table must be empty on entry");
  require_size(index.size(), s.total_slots(), "index", "entries");
  CladeTables tab;
  tally_sample(s, parents.data(), tab, index.data());
  const std::size_t C = tab.size();
  cladetable.resize(checked_mul(C, s.n, "cladetable"));
  for (std::size_t c = 0; c < C; ++c) {
    // Clade c fills bits c*n to c*n+n-1, so with n = 5 clade 2 starts at bit 10.
    words_to_bits(&tab.rows[c * s.words], s.n, cladetable, c * s.n);
  }
  counts.swap(tab.counts);
  nclades = static_cast<int>(C);
}

void clade_time_stats(CladeKind kind, std::vector<double>& sums,
                      std::vector<double>& sqs, const std::vector<double>& times,
                      const std::vector<int>& chosen,
                      const std::vector<int>& index, int n, int m) {
  const SampleSizes s = make_sizes(kind, n, m);
  const std::size_t Q = s.total_slots();
  require_size(sums.size(), s.slots, "sums", "entries");
  require_size(sqs.size(), s.slots, "sqs", "entries");
  require_size(chosen.size(), s.slots, "chosen", "entries");
  require_size(index.size(), Q, "index", "entries");
  require_size(times.size(), Q, "times", "entries");
  // The engine adds to sums and sqs, so whatever they hold on entry is part of the result.
  clade_time_sums(sums.data(), sqs.data(), times.data(), chosen.data(), s.slots,
                  index.data(), Q);
}

}  // namespace tarnvole
