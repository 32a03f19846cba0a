#pragma once
// One step of a Wi-Fi search: try a list of addresses a few at a time, each within a time limit; the first
// that opens wins, every other opening is cancelled, and whatever opened besides the winner is closed.
// Both phone searches (iOS 16 and older by lockdown, 17.4 and later by tunnel) run their steps on it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ios/io/io.h"
#include "platform/error.h"

namespace zelvor::wifi {

// Thrown by an opener for a failure that ends the whole search instead of counting against one address.
struct SearchAbort {
  std::exception_ptr failure;
};

template <class T>
struct Opened {
  T handle;
  std::string host;
};

template <class T>
struct AttemptSpec {
  // Opens one address. `cancel` fires when the attempt gives the address up (another won, the search was
  // cancelled) or its time limit passes. Throws on failure; an opener releases what it made itself.
  std::function<T(const std::string& host, ios::io::Deadline deadline, const ios::io::CancelPtr& cancel)>
      open;
  // One failed address, in the order of failing; a time limit that ran out comes as TimeoutError with an
  // empty text. Cancelled openings are not reported.
  std::function<void(const std::string& host, std::exception_ptr failure)> failed;
  // Closes a handle that opened but did not win; must not throw.
  std::function<void(T& handle)> close;
  std::chrono::milliseconds limit{8000};
  std::size_t parallel = 6;
};

// Tries `hosts` in order: `take(host)` says whether the address is new to the search (and marks it tried);
// only new addresses are opened, each once. The first `parallel` start at once; a waiting address starts
// when a slot frees, its time limit counted from then. Returns the first to open, or none (at once when no
// address is new). A SearchAbort of any opener ends the attempt with its failure; `cancel` ends it with
// CancelledError. Either way every other opening is cancelled and waited for, and every surplus handle is
// closed before the call returns.
template <class T>
std::optional<Opened<T>> attempt(const std::vector<std::string>& hosts,
                                 const std::function<bool(const std::string&)>& take,
                                 const AttemptSpec<T>& spec, const ios::io::CancelPtr& cancel = nullptr) {
  struct Task {
    std::string host;
    ios::io::CancelPtr cancel = std::make_shared<ios::io::Cancel>();
    ios::io::Deadline deadline = ios::io::NO_DEADLINE;
    bool started = false, ended = false, timed_out = false;
    std::optional<T> handle;
    std::exception_ptr failure;
  };
  std::vector<Task> tasks;
  for (const auto& h : hosts)
    if (take(h)) tasks.push_back(Task{h});
  if (tasks.empty()) return std::nullopt;

  std::mutex m;
  std::condition_variable cv;
  std::size_t next = 0, workers_left = 0;
  bool stop = false;
  std::deque<std::size_t> finished;

  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(m);
        if (stop || next >= tasks.size()) break;
        i = next++;
        tasks[i].started = true;
        tasks[i].deadline = ios::io::after(spec.limit);
      }
      cv.notify_all();
      std::optional<T> handle;
      std::exception_ptr failure;
      try {
        handle.emplace(spec.open(tasks[i].host, tasks[i].deadline, tasks[i].cancel));
      } catch (...) {
        failure = std::current_exception();
      }
      {
        // Failures are recorded when they happen, also after a winner was found, unless the attempt itself
        // cancelled the opening.
        std::lock_guard lock(m);
        Task& t = tasks[i];
        t.handle = std::move(handle);
        t.ended = true;
        bool aborts = false;
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const SearchAbort&) {
            aborts = true;
          } catch (...) {
          }
        }
        if (aborts) {
          t.failure = failure;
        } else if (t.timed_out) {
          if (spec.failed) spec.failed(t.host, std::make_exception_ptr(timeout_error()));
        } else if (failure && !t.cancel->cancelled()) {
          if (spec.failed) spec.failed(t.host, failure);
        }
        finished.push_back(i);
      }
      cv.notify_all();
    }
    std::lock_guard lock(m);
    --workers_left;
    cv.notify_all();
  };
  // The time limits: an opening past its deadline is cancelled and counts as timed out.
  auto watch = [&] {
    std::unique_lock lock(m);
    while (workers_left > 0) {
      auto now = ios::io::Clock::now();
      auto wake = now + std::chrono::seconds(1);
      for (auto& t : tasks) {
        if (!t.started || t.ended || t.timed_out) continue;
        if (now >= t.deadline) {
          t.timed_out = true;
          t.cancel->cancel();
        } else if (t.deadline < wake) {
          wake = t.deadline;
        }
      }
      cv.wait_until(lock, wake);
    }
  };

  std::size_t slots = std::min(spec.parallel == 0 ? 1 : spec.parallel, tasks.size());
  workers_left = slots;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < slots; ++i) threads.emplace_back(work);
  std::thread watcher(watch);

  std::optional<std::size_t> winner;
  std::exception_ptr abort;
  bool cancelled = false;
  std::size_t seen = 0;
  std::unique_lock lock(m);
  while (!winner && !abort && seen < tasks.size()) {
    if (finished.empty()) {
      if (cancel && cancel->cancelled()) {
        cancelled = true;
        break;
      }
      cv.wait_for(lock, std::chrono::milliseconds(cancel ? 50 : 1000));
      continue;
    }
    std::size_t i = finished.front();
    finished.pop_front();
    ++seen;
    const Task& t = tasks[i];
    if (t.handle && !t.timed_out) {
      winner = i;
    } else if (t.failure) {
      try {
        std::rethrow_exception(t.failure);
      } catch (const SearchAbort& a) {
        abort = a.failure;
      } catch (...) {
      }
    }
  }
  stop = true;
  for (auto& t : tasks)
    if (t.started && !t.ended) t.cancel->cancel();
  lock.unlock();
  cv.notify_all();
  for (auto& t : threads) t.join();
  watcher.join();
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (tasks[i].handle && (!winner || i != *winner) && spec.close) spec.close(*tasks[i].handle);
  if (abort) std::rethrow_exception(abort);
  if (cancelled) throw ios::io::cancelled_error();
  if (!winner) return std::nullopt;
  return Opened<T>{std::move(*tasks[*winner].handle), tasks[*winner].host};
}

}  // namespace zelvor::wifi
