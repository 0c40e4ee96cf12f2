// libFuzzer target for the binary property-list reader (build with
// -DTOLVERN_FUZZ=ON and clang). Run for example:
//   plist_binary_fuzz fuzz/corpus/plist_binary
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/plist_binary_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!tolvern::fuzzing::checkPlistBinaryInput(
          std::string_view(reinterpret_cast<const char*>(data), size), &why)) {
    std::fprintf(stderr, "plist_binary_fuzz: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
