#pragma once
// Worker events: one line each on standard output, "@@" followed by {"event": ..., "message": ...}.
#include <functional>
#include <string>
#include <string_view>

namespace zelvor::worker {

// Writes one event line and flushes it. Safe to call from any thread; lines never interleave.
void emit(const std::string& event, const std::string& message = "");

// Writes a plain line (not an event) the same way: one flushed line, or to the sink when one is set.
void print_plain(const std::string& text);

// The event line without its line end, e.g. @@{"event": "ready", "message": ""}.
std::string event_line(const std::string& event, const std::string& message);

// Where event lines and plain lines go (each without its line end); standard output when none is set.
// For tests.
using EmitSink = std::function<void(const std::string& line)>;
void set_emit_sink(EmitSink sink);

}  // namespace zelvor::worker
