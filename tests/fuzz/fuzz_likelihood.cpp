// libFuzzer entry point of the likelihood harness.
#include "harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::fuzz_likelihood(data, size);
}
