#include "platform/error.h"

#include <filesystem>
#include <future>
#include <new>
#include <system_error>
#include <typeinfo>

namespace zelvor {

std::string kind_name(const std::exception& e) {
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  return "RuntimeError";
}

std::string kind_name(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return kind_name(x);
  } catch (...) {
  }
  return "RuntimeError";
}

std::string message_of(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "";
}

}  // namespace zelvor
