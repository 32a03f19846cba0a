#pragma once
// The kind name of the failure `f` raises, or "no failure": lets a table of cases name the kind it expects.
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

}  // namespace zelvor::fakes
