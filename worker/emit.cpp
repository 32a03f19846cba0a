/*
 * Builds event lines as pure ASCII and writes them out one at a time; the text is formatted before
 * the lock is taken, so the lock covers only the writing.
 */
#include "worker/emit.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace zelvor::worker {

namespace {

// Invalid UTF-8 is replaced instead of throwing, and line breaks are escaped, so a message cannot
// split its line.
std::string ascii_json(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string event_line(const std::string& event, const std::string& message) {
  return "@@{\"event\": " + ascii_json(event) + ", \"message\": " + ascii_json(message) + "}";
}

void Events::emit(const std::string& event, const std::string& message) {
  std::string line = event_line(event, message);
  std::lock_guard guard(lock_);
  write(line);
}

void Events::print_plain(const std::string& text) {
  std::lock_guard guard(lock_);
  write(text);
}

void StandardOutput::write(const std::string& line) {
  std::string out = line + '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zelvor::worker
