/*
 * Maps any exception to a Kind, its printed name and its message. The exception_ptr forms rethrow
 * to see what is held, then use the std::exception form.
 */
#include "platform/error.h"

#include <filesystem>
#include <future>
#include <new>
#include <ostream>
#include <system_error>
#include <typeinfo>

namespace zelvor {

const char* kind_text(Kind kind) noexcept {
  switch (kind) {
// Makes one case per entry of the kind list, so a new kind gets its name without a change here.
#define ZELVOR_KIND_CASE(name) \
  case Kind::name:             \
    return #name;
    ZELVOR_ERROR_KINDS(ZELVOR_KIND_CASE)
#undef ZELVOR_KIND_CASE
  }
  // Reached only by a value outside the enum.
  return "RuntimeError";
}

std::ostream& operator<<(std::ostream& out, Kind kind) { return out << kind_text(kind); }

Kind kind_of(const std::exception& e) {
  // dynamic_cast matches derived classes too. Types not listed, such as std::length_error, end as
  // RuntimeError.
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return Kind::MemoryError;
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return Kind::OSError;
  if (dynamic_cast<const std::system_error*>(&e)) return Kind::OSError;
  if (dynamic_cast<const std::invalid_argument*>(&e)) return Kind::ValueError;
  if (dynamic_cast<const std::out_of_range*>(&e)) return Kind::IndexError;
  return Kind::RuntimeError;
}

Kind kind_of(std::exception_ptr e) {
  try {
    // A null pointer, or an exception not derived from std::exception, falls through to
    // RuntimeError.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return kind_of(x);
  } catch (...) {
  }
  return Kind::RuntimeError;
}

std::string kind_name(const std::exception& e) { return kind_text(kind_of(e)); }
std::string kind_name(std::exception_ptr e) { return kind_text(kind_of(e)); }

std::string message_of(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  // Null and foreign exceptions have no text to give.
  return "";
}

}  // namespace zelvor
