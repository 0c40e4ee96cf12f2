#include "testsupport/token_records.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace tolvern::testing {

int expireTokenRecords(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (!listing) return 0;
  int changed = 0;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = directory + "/" + entry->d_name;
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::string line, rewritten;
    bool expired = false;
    while (std::getline(text, line)) {
      // CLOCK_BOOTTIME's first nanosecond is long gone.
      if (line.rfind("expires ", 0) == 0) {
        line = "expires 1";
        expired = true;
      }
      rewritten += line + "\n";
    }
    if (!expired) continue;
    std::ofstream(path, std::ios::trunc) << rewritten;
    ++changed;
  }
  closedir(listing);
  return changed;
}

}  // namespace tolvern::testing
