#pragma once
// The instruments service (DTX over a plain stream inside the tunnel): a connection with channels, and
// the location simulation channel. Both are contexts: open in the constructor, closed when destroyed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ios/dtx/dtx.h"
#include "ios/tunnel/netstack.h"

namespace zelvor::ios {

constexpr const char* DTSERVICEHUB = "com.apple.instruments.dtservicehub";
constexpr const char* LOCATION_SIMULATION_CHANNEL =
    "com.apple.instruments.server.services.LocationSimulation";

class DvtProvider {
 public:
  // Takes the connection to the instruments service and exchanges capabilities within `limit`
  // (also the limit of every later call).
  DvtProvider(std::unique_ptr<ByteStream> stream, std::chrono::milliseconds limit);
  ~DvtProvider();
  DvtProvider(const DvtProvider&) = delete;
  DvtProvider& operator=(const DvtProvider&) = delete;

  // Opens a channel to a named service; returns its code.
  std::int32_t make_channel(const std::string& identifier);
  // Sends a method call; with `expects_reply`, waits for and returns the answer (ERROR_REPLY answers raise a
  // RuntimeError with the phone's text).
  DtxMessage call(std::int32_t channel, const std::string& selector, std::vector<DtxAux> aux,
                  bool expects_reply);

 private:
  DtxMessage read_message();
  std::unique_ptr<ByteStream> stream_;
  std::chrono::milliseconds limit_;
  DtxReader reader_;
  std::uint32_t next_identifier_ = 1;
  std::int32_t next_channel_ = 1;
  std::mutex mutex_;
};

class LocationSimulation {
 public:
  explicit LocationSimulation(DvtProvider& provider);
  void set(double latitude, double longitude);
  void clear();

 private:
  DvtProvider& provider_;
  std::int32_t channel_;
};

}  // namespace zelvor::ios
