#pragma once
// One failure type for the whole program: a kind the user sees by its name ("RuntimeError",
// "TimeoutError", "ValueError", "AlreadyMountedError", ...) and the final sentence.
#include <exception>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace zelvor {

// Every failure kind with its printed name, the one list of them. The names reach the page, the log and the
// worker's error events, so they never change.
// clang-format off
#define ZELVOR_ERROR_KINDS(X)                                                                              \
  X(AlreadyMountedError) X(BadZipFile) X(CancelledError) X(ConnectionError) X(ConnectionFailedError)       \
  X(ConnectionRefusedError) X(DeveloperDiskImageError) X(DeveloperDiskImageNotFoundError)                  \
  X(DeveloperModeError) X(DeveloperModeIsNotEnabledError) X(DeviceNotFoundError) X(FileExistsError)        \
  X(FileNotFoundError) X(GetProhibitedError) X(HTTPError) X(ImportError) X(IncorrectModeError)             \
  X(IndexError) X(InvalidHostIDError) X(InvalidServiceError) X(KeyError) X(LockdownError)                  \
  X(MemoryError) X(MissingValueError) X(MountError) X(NoSuchBuildIdentityError) X(NotPairedError)          \
  X(OSError) X(PairingDialogResponsePendingError) X(PairingError) X(PasswordRequiredError)                 \
  X(PermissionError) X(PowerAssertionError) X(RemotePairingCompletedError) X(RemotePairingError)           \
  X(RuntimeError) X(SessionInactiveError) X(StartServiceError) X(TSSError) X(TimeoutError) X(TypeError)    \
  X(UnicodeDecodeError) X(UserDeniedPairingError) X(ValueError)
// clang-format on

enum class Kind {
#define ZELVOR_KIND_ENUM(name) name,
  ZELVOR_ERROR_KINDS(ZELVOR_KIND_ENUM)
#undef ZELVOR_KIND_ENUM
};

// The printed name of a kind.
const char* kind_text(Kind kind) noexcept;
std::ostream& operator<<(std::ostream& out, Kind kind);

class Error : public std::runtime_error {
 public:
  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string message() const { return what(); }

 private:
  Kind kind_;
};

// Shorthands for the common kinds.
inline Error runtime_error(const std::string& message) { return Error(Kind::RuntimeError, message); }
inline Error value_error(const std::string& message) { return Error(Kind::ValueError, message); }
inline Error type_error(const std::string& message) { return Error(Kind::TypeError, message); }
// A missing required key: the message is the key in single quotes, as the page expects.
inline Error key_error(const std::string& key) { return Error(Kind::KeyError, "'" + key + "'"); }
inline Error timeout_error() { return Error(Kind::TimeoutError, ""); }

// The kind of any exception: ours carry it; standard ones map to the nearest kind.
Kind kind_of(const std::exception& e);
Kind kind_of(std::exception_ptr e);
// The printed name of kind_of(e).
std::string kind_name(const std::exception& e);
std::string kind_name(std::exception_ptr e);
// The message of any exception (empty for a TimeoutError without text).
std::string message_of(std::exception_ptr e);

}  // namespace zelvor
