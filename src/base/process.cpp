/*
 * Flushes all C output streams first, since std::_Exit may drop buffered text.
 */
#include "base/process.h"

#include <cstdio>
#include <cstdlib>

namespace quarno {

void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quarno
