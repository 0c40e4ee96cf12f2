// Test program: prints what the executable path lookup reports, first with
// a 1024-byte buffer (status and reported size), then the grown copy.
#include <stdio.h>
#include <stdlib.h>

#include "platform/getpath.h"

int main() {
  char buffer[1024];
  uint32_t size = sizeof buffer;
  int first = tolvern::getExecutablePath(buffer, &size);
  char* copy = tolvern::copyExecutablePath();
  printf("%d %u\n%s\n", first, size, copy ? copy : "(null)");
  free(copy);
  return copy ? 0 : 1;
}
