#pragma once
// An engine sink that hands each position to a function (tests and benchmarks).
#include <functional>
#include <utility>

#include "core/mover.h"

namespace zelvor::fakes {

class FunctionSink : public PositionSink {
 public:
  explicit FunctionSink(std::function<void(const Point&)> f) : f_(std::move(f)) {}
  void send(const Point& point) override { f_(point); }

 private:
  std::function<void(const Point&)> f_;
};

}  // namespace zelvor::fakes
