#pragma once
// A set of phone serials shared between threads, and the process's set of phones set up automatically.
#include <mutex>
#include <set>
#include <string>

namespace zelvor::discovery {

// Each test, insertion and difference is one indivisible step; no lock is held between steps.
class SerialSet {
 public:
  bool contains(const std::string& serial) const;
  void insert(const std::string& serial);
  // The serials of `serials` that are not in the set.
  std::set<std::string> missing(const std::set<std::string>& serials) const;
  std::set<std::string> copy() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> serials_;
};

// `auto_done`: the serials set up automatically during this run (iPhone UDIDs from the trust watcher,
// Android serials from the Android Wi-Fi set-up). Only ever added to; never saved.
SerialSet& auto_done();

}  // namespace zelvor::discovery
