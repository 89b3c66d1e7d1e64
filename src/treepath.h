// Paths to the root of trees held as parent vectors (1-based parent numbers,
// any entry below 1 ends a path). Pure C++: no R header.
#ifndef TARNVOLE_TREEPATH_H
#define TARNVOLE_TREEPATH_H

#include <cstddef>
#include <vector>

namespace tarnvole {

// Appends to `path` the nodes met going up from `start` (itself first when
// `include_start`), up to and including the first node whose entry is below
// 1. `parents` has `len` entries. Throws std::out_of_range when `start` or a
// parent met on the way lies above `len`, and std::invalid_argument when the
// path is longer than `len` (the parent links form a cycle). `what` names the
// parent vector in messages, `start_what` the starting node.
void append_path_to_root(std::vector<int>& path, const int* parents,
                         std::size_t len, int start, bool include_start,
                         const char* what, const char* start_what);

}  // namespace tarnvole

#endif
