// libFuzzer target for the XML property-list reader (build with
// -DTOLVERN_FUZZ=ON and clang). Run for example:
//   plist_reader_fuzz -dict=fuzz/plist_reader.dict fuzz/corpus/plist_reader
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/plist_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!tolvern::fuzzing::checkPlistReaderInput(
          std::string_view(reinterpret_cast<const char*>(data), size), &why)) {
    std::fprintf(stderr, "plist_reader_fuzz: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
