// A stand-in for a browser or opener: appends its command line as one JSON array line to the file
// named by ZELVOR_RECORD_FILE, then ends.
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const char* file = std::getenv("ZELVOR_RECORD_FILE");
  if (!file) return 2;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::ofstream(file, std::ios::app) << args.dump() << "\n";
  return 0;
}
