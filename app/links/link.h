#pragma once
// One running worker process for one phone, seen from the application.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvor::platform {
class Child;
}

namespace zelvor::links {

// How links start their workers. Set once at start; tests point `program` at a fake worker and shorten
// the waits.
struct LinkLaunch {
  std::filesystem::path program;                 // empty: the running executable itself
  std::map<std::string, std::string> extra_env;  // further entries for the worker's environment
  std::chrono::milliseconds close_wait{15000};   // how long close waits for the worker to end after stop
  // After the worker ended, how long close waits for the reader to handle its last lines (a grandchild
  // that kept the output pipe open must not block a Restore).
  std::chrono::milliseconds reader_wait{5000};
  // The path of adb handed to the worker; none gives the empty text. Empty function: adb_path().
  std::function<std::optional<std::string>()> adb;
};

// Where a link stands. The text forms (link_state_name) are what the page, the log and files show.
enum class LinkState { connecting, connected, reconnecting, failed, reset };
const char* link_state_name(LinkState state);
std::ostream& operator<<(std::ostream& out, LinkState state);

// The three parts of a link key "platform|device|link"; ValueError unless there are exactly three.
struct KeyParts {
  std::string platform, device, link;
};
KeyParts split_key(const std::string& key);

// Makes `bytes` valid UTF-8: every byte that is not part of a well-formed sequence becomes U+FFFD.
std::string utf8_replace(const std::string& bytes);

class Link : public std::enable_shared_from_this<Link> {
 public:
  using OnReady = std::function<void(Link&)>;

  // Starts the worker ("--worker", platform, device, link) and the reader thread. A worker that cannot be
  // started fails here and no link exists.
  static std::shared_ptr<Link> start(const std::string& key, const std::string& platform,
                                     const std::string& device, const std::string& link, OnReady on_ready,
                                     bool resume = false, int tries = 0, const LinkLaunch& launch = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string key;

  // Snapshots; only the reader thread changes them after start.
  LinkState state() const;
  std::string message() const;
  std::pair<LinkState, std::string> state_and_message() const;
  bool was_connected() const;
  bool resume() const;
  int tries() const { return tries_.load(); }
  double ended() const { return ended_.load(); }
  bool exited() const;  // the worker process has ended
  long pid() const;

  // Writes one worker command as a JSON line; nothing when the worker has ended, never fails.
  // Lines are handed to this link's own writer thread, which writes them whole and in the order they were
  // sent, so a caller (the fan-out under the engine's lock) never waits on a pipe, and a worker that stops
  // reading holds up no other link.
  void send(const nlohmann::json& data);
  // Sends one prepared command line (without its line break); every one is written.
  void send_line(const std::string& line);
  // Sends one prepared position line (set_command's text). A worker that reads gets every one; for a worker
  // that does not, only the newest waits once the queue is full.
  void send_position(const std::string& line);
  // True once every line sent so far has been written (or dropped because the worker ended).
  bool written() const;

  // Sends stop once (a later close or stop_now sends none), so that a restore can ask every worker first
  // and then wait for each.
  void stop_now();
  // Sends stop (unless stop_now did), waits for the worker to end (killing it after the close wait) and for
  // the reader to handle its last lines. False when the worker had to be killed, or when the link had been
  // connected and ended failed or reconnecting.
  bool close();
  // Kills the worker without a stop (a table that goes away).
  void kill();

  // Waits until the reader thread has handled the end of the worker's output; false when `limit` passes.
  bool wait_reader(std::chrono::milliseconds limit) const;

 private:
  Link(std::string key, OnReady on_ready, bool resume, int tries, const LinkLaunch& launch);
  void read_loop();
  void end_writer();  // records the worker's end and lets the writer go
  void handle_line(const std::string& line, std::string& tail);
  void finish();

  OnReady on_ready_;
  std::chrono::milliseconds close_wait_, reader_wait_;
  std::unique_ptr<platform::Child> proc_;

  mutable std::mutex fields_;  // state, message, was_connected, resume: read whole by other threads
  LinkState state_;
  std::string message_;
  bool was_connected_, resume_;
  std::atomic<int> tries_;
  std::atomic<double> ended_{0.0};

  friend class LinkWaker;
  void write_loop();
  void wake_writer();
  void enqueue(const std::string& line, bool position);
  bool has_pending() const;           // under pending_mutex_
  mutable std::mutex pending_mutex_;  // innermost lock
  std::condition_variable pending_cv_;
  std::string queue_;  // lines waiting for the writer thread, in the order sent
  // The newest position, held back while queue_ is full: each later one replaces it, any other command
  // moves it into the queue first so that the order sent is kept.
  std::optional<std::string> latest_position_;
  // Positions stop joining the queue at this size (other commands always do).
  static constexpr std::size_t QUEUE_LIMIT = 1 << 20;
  bool writing_ = false;      // the writer is writing lines now
  bool writer_done_ = false;  // the worker ended: the writer has gone, lines are dropped
  std::atomic<bool> stop_sent_{false};

  mutable std::mutex reader_mutex_;
  mutable std::condition_variable reader_cv_;
  bool reader_done_ = false;
};

}  // namespace zelvor::links
