// Until the desktop start-up is built in, the desktop mode can only report that.
#include <cstdio>

#include "app/entry.h"

namespace quorvel {

int run() {
  std::fputs("quorvel: the desktop application is not available in this build\n", stderr);
  return 1;
}

}  // namespace quorvel
