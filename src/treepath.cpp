/*
 * Climbs a parent vector from a node to its root, checking the start before it writes and each
 * later link just before following it, so a throw during the climb leaves the nodes already
 * appended in the caller's vector.
 */
#include "treepath.h"

#include <stdexcept>
#include <string>

namespace tarnvole {

void append_path_to_root(std::vector<int>& path, const int* parents,
                         std::size_t len, int start, bool include_start,
                         const char* what, const char* start_what) {
  if (start < 1 || static_cast<std::size_t>(start) > len) {
    throw std::out_of_range(std::string(start_what) + " " +
                            std::to_string(start) + " is outside 1.." +
                            std::to_string(len) + " (the length of " + what +
                            ")");
  }
  if (include_start) path.push_back(start);
  // A path visits each node at most once, so more than `len` steps means
  // that the parent links loop.
  std::size_t steps = 0;
  int v = parents[start - 1];
  while (v >= 1) {
    if (static_cast<std::size_t>(v) > len) {
      throw std::out_of_range(std::string(what) + ": a parent entry is " +
                              std::to_string(v) + ", above the length " +
                              std::to_string(len));
    }
    // With parents {2, 1} and start 1 the climb appends 2 and then 1, and the third step exceeds
    // len = 2 and throws.
    if (++steps > len) {
      throw std::invalid_argument(
          std::string(what) + ": the path from " + start_what + " " +
          std::to_string(start) + " never reaches a root (a cycle)");
    }
    path.push_back(v);
    v = parents[v - 1];
  }
}

}  // namespace tarnvole
