#pragma once
// What `f` raises, or "no failure": lets a table of cases name the failure it expects.
#include <functional>
#include <string>

#include "platform/error.h"

namespace zelvor::fakes {

inline std::string kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return kind_text(e.kind());
  }
  return "no failure";
}

// The failure as "Kind: message", for cases that check the message too.
inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(kind_text(e.kind())) + ": " + e.what();
  }
  return "no failure";
}

}  // namespace zelvor::fakes
