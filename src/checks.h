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

// A hook that the long loops of the core call now and then, so that a caller
// can stop them by throwing from it (the R glue checks for a user interrupt
// there). The default does nothing.
struct InterruptCheck {
  void (*check)(void*) = nullptr;
  void* data = nullptr;
  void operator()() const {
    if (check) check(data);
  }
};

// Calls the hook once per `every` units of work, so that the cost of asking
// stays small against the work between two questions.
class InterruptPoller {
 public:
  InterruptPoller(const InterruptCheck& check, std::size_t every)
      : check_(check), every_(every) {}
  void tick(std::size_t work) {
    done_ += work;
    if (done_ >= every_) {
      done_ = 0;
      check_();
    }
  }

 private:
  InterruptCheck check_;
  std::size_t every_;
  std::size_t done_ = 0;
};

}  // namespace tarnvole

#endif
