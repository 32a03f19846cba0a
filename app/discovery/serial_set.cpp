/*
 * Guards a set of serials with one mutex, taken and released inside each method, and provides the
 * process-wide instance.
 */
#include "app/discovery/serial_set.h"

namespace zelvor::discovery {

bool SerialSet::contains(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  return serials_.count(serial) > 0;
}

void SerialSet::insert(const std::string& serial) {
  std::lock_guard lock(mutex_);
  serials_.insert(serial);
}

// One lock spans the whole comparison, so the answer fits a single moment; another thread may
// insert right after.
std::set<std::string> SerialSet::missing(const std::set<std::string>& serials) const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& s : serials)
    if (!serials_.count(s)) out.insert(s);
  return out;
}

std::set<std::string> SerialSet::copy() const {
  std::lock_guard lock(mutex_);
  return serials_;
}

SerialSet& auto_done() {
  // Never destroyed: daemon threads use it until the process ends.
  static SerialSet* set = new SerialSet();
  return *set;
}

}  // namespace zelvor::discovery
