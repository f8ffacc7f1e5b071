#include "lib/run.h"

#include <cstdio>

namespace vir {

int run(int, char**) {
  std::fputs("Vir-Evazove " VIR_VERSION ": the desktop shell is not built yet.\n", stderr);
  return 0;
}

}  // namespace vir
