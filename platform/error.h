#pragma once
// One failure type for the whole program: a kind name the user sees verbatim ("RuntimeError",
// "TimeoutError", "ValueError", "AlreadyMountedError", ...) and the final sentence.
#include <exception>
#include <stdexcept>
#include <string>

namespace zelvor {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }
  std::string message() const { return what(); }

 private:
  std::string kind_;
};

// Shorthands for the common kinds.
inline Error runtime_error(const std::string& message) { return Error("RuntimeError", message); }
inline Error value_error(const std::string& message) { return Error("ValueError", message); }
inline Error type_error(const std::string& message) { return Error("TypeError", message); }
// A missing required key: the message is the key in single quotes, as the page expects.
inline Error key_error(const std::string& key) { return Error("KeyError", "'" + key + "'"); }
inline Error timeout_error() { return Error("TimeoutError", ""); }

// The kind name of any exception: ours carry it; standard ones map to the nearest kind.
std::string kind_name(const std::exception& e);
std::string kind_name(std::exception_ptr e);
// The message of any exception (empty for a TimeoutError without text).
std::string message_of(std::exception_ptr e);

}  // namespace zelvor
