// The zelvor executable: every process of the program starts here.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/roles.h"

#ifndef ZELVOR_COMPILED
#error "app/main.cpp is built only into the zelvor executable, which defines ZELVOR_COMPILED"
#endif

int main(int argc, char** argv) {
  int code = zelvor::process_main(argc, argv, {.compiled = true});
  // A few helpers live as long as the process (the links' writer waker, the watcher of a browser window), so
  // the process ends here, after its output is flushed, without running static destructors under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
