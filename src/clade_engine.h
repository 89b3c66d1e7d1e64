// The clade engine shared by phylogenetic and transmission trees: clade rows
// packed in 64-bit words, a hashed tally by first occurrence, the credibility
// choice and the clade time statistics. Pure C++: no R header.
//
// A sample of m trees is a concatenation of parent vectors (1-based parents,
// entries below 1 end a path). The two kinds differ only in what a slot is:
//  - phylogenetic: 2n-1 nodes per tree; tips 1..n, internal nodes n+1..2n-1;
//    each internal node is a slot whose clade is the set of tips below it;
//  - transmission: n hosts per tree; each host is a slot whose clade is the
//    host together with every host below it.
#ifndef TARNVOLE_CLADE_ENGINE_H
#define TARNVOLE_CLADE_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"

namespace tarnvole {

typedef std::uint64_t Word;

enum class CladeKind { phylo, trans };

// Sizes of a sample, checked against overflow.
struct SampleSizes {
  CladeKind kind;
  std::size_t n = 0, m = 0;
  std::size_t nodes = 0;  // nodes per tree
  std::size_t slots = 0;  // clade slots per tree
  std::size_t words = 0;  // words per clade row
  std::size_t total_slots() const { return slots * m; }
};

// Checks n and m and sizes them; `where` starts the messages (say "dims: ").
SampleSizes make_sizes(CladeKind kind, long long n, long long m,
                       const char* where = "");

// Checks n, m, the length of the parent vector and every sampled tree (parent
// entries above the node count, a tip used as a parent in a phylogenetic
// tree, cycles); throws std::invalid_argument otherwise.
SampleSizes check_sample(CladeKind kind, long long n, long long m,
                         const int* parents, std::size_t nparents,
                         const char* where = "",
                         const InterruptCheck& interrupt = InterruptCheck());

// Distinct clades in first-occurrence order with their counts, and the clade
// id carried by each slot.
struct CladeTables {
  std::size_t words = 0;
  std::vector<Word> rows;     // clade c: rows[c*words .. c*words+words-1]
  std::vector<int> counts;    // slots carrying each clade
  std::vector<int> first;     // first slot of each clade
  std::size_t size() const { return counts.size(); }
};

// Builds the rows of the slots of one checked tree into rows (slots * words
// words, cleared here); pending and order are working storage.
void tree_rows(const SampleSizes& sizes, const int* parents, Word* rows,
               std::vector<int>& pending, std::vector<int>& order);

// Distinct rows in the order they were added, found by their hash and an
// exact comparison. The rows themselves live in `rows` (words a row), which
// the caller owns and this table appends to.
class RowTable {
 public:
  RowTable(std::vector<Word>& rows, std::size_t words);
  // Number of the row equal to `row` whose hash is h, or -1.
  int find(const Word* row, std::uint64_t h) const;
  // Appends a row not in the table and returns its number.
  int insert(const Word* row, std::uint64_t h);
  std::uint64_t hash(int e) const { return hashes_[static_cast<std::size_t>(e)]; }
  std::size_t size() const { return hashes_.size(); }

 private:
  void grow();
  std::vector<Word>& rows_;
  std::size_t words_;
  std::vector<int> table_;  // open addressing: row number + 1, 0 empty
  std::vector<std::uint64_t> hashes_;
};

// Hashed tally: finds each row's clade among the clades seen so far by an
// exact comparison on a hash match, so that ids, counts and the index table
// are those of a linear search over first occurrences.
class CladeTally {
 public:
  CladeTally(CladeTables& tables, std::size_t words);
  // Clade id of the row at slot q; opens a new clade on first occurrence.
  int add(const Word* row, int q);

 private:
  CladeTables& t_;
  RowTable known_;
};

// Builds the tables of a checked sample, tree by tree, writing the clade id
// of slot q (q >= 1; entry 0 is left as it is) into index[q]. A node's clade
// is known from its parts (its children's clades and, in a transmission tree,
// the host itself) whenever that decomposition was seen before; only a new
// decomposition builds the node's row and compares it, so a sample of trees
// that share most of their clades costs O(1) per node.
void tally_sample(const SampleSizes& sizes, const int* parents,
                  CladeTables& tables, int* index,
                  const InterruptCheck& interrupt = InterruptCheck());

// Sums and sums of squares of the times of the slots that carry each chosen
// clade, in slot order, added to sums[i] and sqs[i]. A chosen node whose
// clade another chosen node carries too (chains of one child) takes a scan
// of its own, which calls `interrupt` now and then.
void clade_time_sums(double* sums, double* sqs, const double* times,
                     const int* chosen, std::size_t nchosen, const int* index,
                     std::size_t nslots,
                     const InterruptCheck& interrupt = InterruptCheck());

// The consensus vector of a sample (the tree of highest clade credibility
// with supports, mean times, time spreads, own times and its number). The
// checks and the tally call `interrupt` now and then.
std::vector<double> consensus(CladeKind kind, const std::vector<int>& parents,
                              const std::vector<double>& times,
                              const std::vector<int>& dims,
                              const InterruptCheck& interrupt = InterruptCheck());

// How two clade rows relate, from one pass over their words: some member in
// both, some only in a, some only in b.
struct RowRelation {
  bool shared = false, a_only = false, b_only = false;
};
RowRelation compare_rows(const Word* a, const Word* b, std::size_t words);

// Number of members of a row.
std::size_t row_size(const Word* row, std::size_t words);

// Bit rows of a std::vector<bool> (n bits a row) to and from words.
void bits_to_words(const std::vector<bool>& bits, std::size_t offset,
                   std::size_t n, Word* row);
void words_to_bits(const Word* row, std::size_t n, std::vector<bool>& bits,
                   std::size_t offset);


}  // namespace tarnvole

#endif
