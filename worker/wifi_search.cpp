/*
 * Words the failures of the Wi-Fi search and bounds the time spent closing a tunnel. The search
 * template gathers the entries while it runs and joins them into one sentence only if no address
 * opened.
 */
#include "worker/wifi_search.h"

#include <future>

namespace zelvor::worker {

std::string opening_entry(const std::string& host, std::exception_ptr failure) {
  std::string text = host + ": " + kind_name(failure) + " " + message_of(failure);
  // Stripped before the cut, so an empty message leaves no trailing space after the kind.
  return cut_code_points(strip_space(text), 150);
}

std::string listening_entry(const std::string& what, std::exception_ptr failure) {
  return cut_code_points(what + ": " + kind_name(failure) + " " + message_of(failure), 120);
}

std::string no_pairing_sentence(bool old_record) {
  return std::string("No usable Wi-Fi pairing for this phone") +
         (old_record ? " (the saved one is old)" : "") + ". Plug it in and press Set up Wi-Fi (iPhone).";
}

std::string unreachable_sentence(int heard, std::size_t open, const std::vector<std::string>& subnets,
                                 const std::vector<std::string>& errors) {
  std::string where;
  for (std::size_t i = 0; i < subnets.size(); ++i) where += (i ? ", " : "") + subnets[i];
  // With no subnets the text still reads whole: "0 device(s) on no private network had...".
  if (where.empty()) where = "no private network";
  std::string sentence = "Could not reach the phone. Bonjour heard " + std::to_string(heard) +
                         " announcement(s); " + std::to_string(open) + " device(s) on " + where +
                         " had the Wi-Fi pairing port open and none accepted this pairing";
  if (!errors.empty()) {
    sentence += " (";
    for (std::size_t i = 0; i < errors.size(); ++i) sentence += (i ? " | " : "") + errors[i];
    sentence += ")";
  }
  return sentence +
         ". Unlock the phone, keep the screen on, same Wi-Fi as this PC; if it still fails, plug it in and "
         "press Set "
         "up Wi-Fi (iPhone) again.";
}

void close_within(std::function<void()> closing, std::chrono::milliseconds limit) {
  // Shared with the thread, which may still have to set the promise after a timeout has ended this
  // call.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    std::thread([closing = std::move(closing), done] {
      try {
        // An exception leaving the thread would terminate the process; swallowed here, it still
        // releases the waiter below.
        closing();
      } catch (...) {
      }
      done->set_value();
    }).detach();
  } catch (...) {
    return;  // no thread: the handle stays with the closure and goes when the closure does
  }
  // A promise's future, unlike one from std::async, does not block in its destructor, so the limit
  // holds.
  finished.wait_for(limit);
}

}  // namespace zelvor::worker
