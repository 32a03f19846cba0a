#include "worker/emit.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zelvor::worker {

namespace {

std::mutex& emit_mutex() {
  static auto* m = new std::mutex;  // never destroyed: a late event at exit must still find it
  return *m;
}

EmitSink& sink() {
  static auto* s = new EmitSink;
  return *s;
}

std::string ascii_json(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string event_line(const std::string& event, const std::string& message) {
  return "@@{\"event\": " + ascii_json(event) + ", \"message\": " + ascii_json(message) + "}";
}

void emit(const std::string& event, const std::string& message) {
  std::string line = event_line(event, message);
  std::lock_guard lock(emit_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_plain(const std::string& text) {
  std::lock_guard lock(emit_mutex());
  if (sink()) {
    sink()(text);
    return;
  }
  std::string line = text + '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void set_emit_sink(EmitSink s) {
  std::lock_guard lock(emit_mutex());
  sink() = std::move(s);
}

}  // namespace zelvor::worker
