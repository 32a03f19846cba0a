#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "worker/worker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    if (args.size() >= 2 && args[1] == "--worker") {
      std::vector<std::string> rest{args[0]};
      rest.insert(rest.end(), args.begin() + 2, args.end());
      return zelvor::worker::main(rest);
    }
    std::cerr << "The window application is not built yet.\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << zelvor::kind_name(e) << ": " << e.what() << "\n";
    return 1;
  }
}
