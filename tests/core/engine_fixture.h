/*
 * Cuts the engine off from real time, chance and output, so a test can run it without waiting. Its
 * sleep callback moves `now` forward instead of blocking, and what it sends, logs or sleeps is
 * collected for the test to compare. The engine is built from the store and the sink, so both
 * stand before it.
 */
#pragma once
// An engine with a hand-driven clock, a scripted random source and a record of every sent position.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/function_sink.h"

struct EngineFixture {
  zelvor::testing::TempFolder dir;
  zelvor::Store store{dir / "data.json", [this](const std::string& l) { lines.push_back(l); }};
  double now = 1000000.0;
  std::deque<double> randoms;  // scripted draws; 0.5 once they run out
  // Also counts draws made after the script has run out, so a test can show that nothing was
  // drawn.
  int draws = 0;
  std::vector<zelvor::Point> sent;
  std::vector<std::string> lines;
  std::vector<double> sleeps;
  zelvor::fakes::FunctionSink mover_sink{[this](const zelvor::Point& p) { sent.push_back(p); }};
  zelvor::Mover mover{mover_sink,
                      store,
                      [this] { return now; },
                      [this] {
                        ++draws;
                        if (randoms.empty()) return 0.5;
                        double r = randoms.front();
                        randoms.pop_front();
                        return r;
                      },
                      [this](double s) {
                        sleeps.push_back(s);
                        now += s;
                      },
                      [this](const std::string& l) { lines.push_back(l); }};
};
