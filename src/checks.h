// Argument checks shared by the pure C++ core: each failure is a
// std::invalid_argument whose message names the argument and the problem.
#ifndef TARNVOLE_CHECKS_H
#define TARNVOLE_CHECKS_H

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnvole {

[[noreturn]] inline void fail(const std::string& msg) {
  throw std::invalid_argument(msg);
}

inline void require(bool ok, const std::string& msg) {
  if (!ok) fail(msg);
}

inline std::string num(long long x) { return std::to_string(x); }

// a * b, or an error naming `what` when the product does not fit in size_t.
inline std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
    fail(std::string(what) + ": the size overflows");
  }
  return a * b;
}

}  // namespace tarnvole

#endif
