// The program's own allocation functions: each replaceable form goes through malloc and free, so that the
// forms stay paired whatever else (a sanitizer's runtime) provides them.
#include "tests/app/fail_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zelvor::testing {
namespace {
// Replaces the global new and delete operators so that a size limit, held in an atomic shared by
// all threads, can turn large requests into failures. Each new form ends in allocate(), directly
// or through allocate_or_throw(), and each delete form in release(). Both atomics are
// constant-initialized, so allocations made before main() already find the limit at 0.
std::atomic<std::size_t> fail_from{0};  // 0: never fail
std::atomic<std::size_t> failed{0};
}  // namespace

void fail_allocations_from(std::size_t bytes) { fail_from = bytes; }
void allow_allocations() { fail_from = 0; }
// Counts only refusals made by the limit, not a malloc that fails by itself. Nothing resets it, so
// compare readings from before and after.
std::size_t failed_allocations() { return failed; }

namespace {
void* allocate(std::size_t size, std::size_t align) {
  // Read once, so that both tests below use the same value even if another thread changes the
  // limit in between.
  std::size_t limit = fail_from.load();
  if (limit != 0 && size >= limit) {
    ++failed;
    return nullptr;
  }
  // malloc(0) may return null, which allocate_or_throw() would take for a failure.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
#ifdef _WIN32
  p = _aligned_malloc(size, align);
#else
  // The result is an error code, and p is not dependable after a failure, hence the reset to null.
  if (::posix_memalign(&p, align, size) != 0) p = nullptr;
#endif
  return p;
}

// align must be the value given to allocate(): on Windows it decides which of two incompatible
// heaps' functions frees the block.
void release(void* p, std::size_t align) {
#ifdef _WIN32
  if (align > alignof(std::max_align_t)) return _aligned_free(p);
#else
  (void)align;
#endif
  std::free(p);
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  if (void* p = allocate(size, align)) return p;
  throw std::bad_alloc();
}
}  // namespace

}  // namespace zelvor::testing

using zelvor::testing::allocate;
using zelvor::testing::allocate_or_throw;
using zelvor::testing::release;

// The alignment passed by forms without an align_val_t; it selects plain malloc and free.
constexpr std::size_t PLAIN = alignof(std::max_align_t);

void* operator new(std::size_t n) { return allocate_or_throw(n, PLAIN); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, PLAIN); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, PLAIN); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, PLAIN); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p, PLAIN); }
void operator delete[](void* p) noexcept { release(p, PLAIN); }
// The size is ignored, since free() needs only the pointer.
void operator delete(void* p, std::size_t) noexcept { release(p, PLAIN); }
void operator delete[](void* p, std::size_t) noexcept { release(p, PLAIN); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, PLAIN); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, PLAIN); }
void operator delete(void* p, std::align_val_t a) noexcept { release(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { release(p, static_cast<std::size_t>(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
// The nothrow deletes run when a constructor throws after the matching nothrow new.
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, static_cast<std::size_t>(a));
}
