#pragma once
// A power assertion held through the tunnel's assertion agent; it lasts while this object lives (the
// agent drops it when the connection closes) or until its timeout passes.
#include <chrono>
#include <memory>
#include <string>

#include "ios/tunnel/netstack.h"

namespace zelvor::ios {

constexpr const char* ASSERTION_AGENT_SHIM = "com.apple.mobile.assertion_agent.shim.remote";

class PowerAssertion {
 public:
  // Checks in, asks for the assertion and reads the agent's answer within `limit`.
  PowerAssertion(std::unique_ptr<ByteStream> stream, const std::string& type, const std::string& name,
                 double timeout_seconds, const std::string& detail, std::chrono::milliseconds limit);
  ~PowerAssertion();

 private:
  std::unique_ptr<ByteStream> stream_;
};

}  // namespace zelvor::ios
