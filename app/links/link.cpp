#include "app/links/link.h"

#include <iostream>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/links/adb_path.h"
#include "platform/text.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace zelvor::links {

KeyParts split_key(const std::string& key) {
  auto a = key.find('|');
  auto b = a == std::string::npos ? a : key.find('|', a + 1);
  if (b == std::string::npos || key.find('|', b + 1) != std::string::npos)
    throw value_error("A link key needs three parts: " + key);
  return {key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
}

std::string utf8_replace(const std::string& s) {
  static const std::string REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      bool ok = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      len = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      bool ok =
          cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      len = ok ? 4 : 0;
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

const char* link_state_name(LinkState state) {
  switch (state) {
    case LinkState::connecting:
      return "connecting";
    case LinkState::connected:
      return "connected";
    case LinkState::reconnecting:
      return "reconnecting";
    case LinkState::failed:
      return "failed";
    case LinkState::reset:
      return "reset";
  }
  return "failed";
}

std::ostream& operator<<(std::ostream& out, LinkState state) { return out << link_state_name(state); }

Link::Link(std::string key_, OnReady on_ready, bool resume, int tries, const LinkLaunch& launch)
    : key(std::move(key_)),
      on_ready_(std::move(on_ready)),
      close_wait_(launch.close_wait),
      reader_wait_(launch.reader_wait),
      state_(resume ? LinkState::reconnecting : LinkState::connecting),
      message_(resume ? "Unlock the phone. Trying again..." : ""),
      was_connected_(resume),
      resume_(resume),
      tries_(tries) {}

std::shared_ptr<Link> Link::start(const std::string& key, const std::string& platform,
                                  const std::string& device, const std::string& link, OnReady on_ready,
                                  bool resume, int tries, const LinkLaunch& launch) {
  std::shared_ptr<Link> self(new Link(key, std::move(on_ready), resume, tries, launch));
  platform::ChildOptions o;
  auto program = launch.program.empty() ? platform::executable_path() : launch.program;
  o.argv = {platform::path_to_utf8(program), "--worker", platform, device, link};
  o.pipe_stdin = o.pipe_stdout = true;
  o.merge_stderr = true;
  o.env = launch.extra_env;
  auto adb = launch.adb ? launch.adb() : adb_path();
  o.env["ZELVOR_ADB"] = adb.value_or("");
  // The worker writes UTF-8 and flushes each line by itself; these say so to any runtime that asks.
  o.env["ZELVOR_UTF8"] = "1";
  o.env["ZELVOR_UNBUFFERED"] = "1";
  self->proc_ = platform::Child::start(o);  // a failure reaches the caller; no link exists then
  std::thread([self] { self->write_loop(); }).detach();
  std::thread([self] { self->read_loop(); }).detach();
  return self;
}

Link::~Link() {
  // Only reached once the reader is gone (it holds the link); the worker may still run if the reader
  // gave up early, so it must not outlive its link unnoticed.
  try {
    if (proc_ && proc_->running()) proc_->kill();
  } catch (...) {
  }
}

LinkState Link::state() const {
  std::lock_guard lock(fields_);
  return state_;
}

std::string Link::message() const {
  std::lock_guard lock(fields_);
  return message_;
}

std::pair<LinkState, std::string> Link::state_and_message() const {
  std::lock_guard lock(fields_);
  return {state_, message_};
}

bool Link::was_connected() const {
  std::lock_guard lock(fields_);
  return was_connected_;
}

bool Link::resume() const {
  std::lock_guard lock(fields_);
  return resume_;
}

bool Link::exited() const { return !proc_->running(); }

long Link::pid() const { return proc_->pid(); }

void Link::send(const nlohmann::json& data) {
  send_line(data.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

// Wakes the links' writers on its own thread: waking fifty threads costs a system call each, and the
// fan-out runs under the engine's lock, so it only queues the links and wakes this one thread.
class LinkWaker {
 public:
  static LinkWaker& instance() {
    static auto* waker = new LinkWaker;  // process-wide, never destroyed
    return *waker;
  }

  void post(std::shared_ptr<Link> link) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = queue_.empty();
      queue_.push_back(std::move(link));
    }
    if (first) cv_.notify_one();
  }

 private:
  LinkWaker() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<std::shared_ptr<Link>> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
      }
      for (auto& link : batch) link->wake_writer();
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Link>> queue_;
};

void Link::send_line(const std::string& line) { enqueue(line, false); }

void Link::send_position(const std::string& line) { enqueue(line, true); }

bool Link::has_pending() const { return !queue_.empty() || latest_position_; }

void Link::enqueue(const std::string& line, bool position) {
  // The reader records the end of the worker; a worker that ended since then only makes the write fail,
  // which is ignored. (No process-table query here: the fan-out runs under the engine's lock.)
  if (ended_.load() != 0.0) return;
  bool wake;
  {
    std::lock_guard lock(pending_mutex_);
    if (writer_done_) return;
    // Lines that find others waiting go with them: the writer has been woken for those already.
    wake = !has_pending();
    // A worker that stops reading must not make the queue grow for as long as the route runs: once it is
    // full, positions wait in the one slot (the worker acts only on the newest). A worker that reads gets
    // every line.
    if (position && queue_.size() >= QUEUE_LIMIT) {
      latest_position_ = line;
    } else {
      if (latest_position_) {
        queue_ += *latest_position_;
        queue_ += '\n';
        latest_position_.reset();
      }
      queue_ += line;
      queue_ += '\n';
    }
  }
  if (wake) LinkWaker::instance().post(shared_from_this());
}

void Link::wake_writer() { pending_cv_.notify_one(); }

// Each link writes on a thread of its own: a pipe write blocks while the worker does not read (a stopped
// or hung process), and that must hold up neither the engine nor any other phone.
void Link::write_loop() {
  for (;;) {
    std::string bytes;
    {
      std::unique_lock lock(pending_mutex_);
      pending_cv_.wait(lock, [&] { return has_pending() || ended_.load() != 0.0; });
      if (ended_.load() != 0.0) break;
      bytes.swap(queue_);
      if (latest_position_) {
        bytes += *latest_position_;
        bytes += '\n';
        latest_position_.reset();
      }
      writing_ = true;
    }
    try {
      proc_->write(bytes);  // a worker that ended meanwhile is no failure
    } catch (const std::exception& e) {
      std::cout << "Link " << key << " writer: " << kind_name(e) << " " << e.what() << std::endl;
    } catch (...) {
    }
    std::lock_guard lock(pending_mutex_);
    writing_ = false;
  }
  {
    std::lock_guard lock(pending_mutex_);
    queue_.clear();
    latest_position_.reset();
    writing_ = false;
    writer_done_ = true;
  }
  pending_cv_.notify_all();
}

bool Link::written() const {
  std::lock_guard lock(pending_mutex_);
  return !has_pending() && !writing_;
}

void Link::read_loop() {
  try {
    std::string tail;
    while (auto line = proc_->read_line()) {
      try {
        handle_line(utf8_replace(*line), tail);
      } catch (const std::exception& e) {
        std::cout << "Link " << key << ": " << kind_name(e) << " " << e.what() << std::endl;
      }
    }
    // Polled, so that a close on another thread can still kill a worker that shut its output but lingers.
    while (!proc_->wait_for(std::chrono::milliseconds(200))) {
    }
    end_writer();
    std::lock_guard lock(fields_);
    if (state_ == LinkState::connecting || state_ == LinkState::connected) {
      state_ = LinkState::failed;
      message_ = tail.empty() ? "The connection stopped." : tail;
    } else if (state_ == LinkState::reconnecting) {
      state_ = LinkState::failed;
    }
    if (state_ == LinkState::failed && resume_) state_ = LinkState::reconnecting;
  } catch (const std::exception& e) {
    std::cout << "Link " << key << " reader stopped: " << kind_name(e) << " " << e.what() << std::endl;
  } catch (...) {
    std::cout << "Link " << key << " reader stopped." << std::endl;
  }
  if (ended_.load() == 0.0) {
    // The reader gave up early: the worker is killed so that the writer, which holds the link, ends too.
    try {
      proc_->kill();
    } catch (...) {
    }
    end_writer();
  }
  {
    std::lock_guard lock(reader_mutex_);
    reader_done_ = true;
  }
  reader_cv_.notify_all();
}

void Link::handle_line(const std::string& line, std::string& tail) {
  if (line.rfind("@@", 0) != 0) {
    // Only the capitalised forms mark a failure line of the worker's runtime.
    if (line.find("ERROR") != std::string::npos || line.find("Error") != std::string::npos)
      tail = trim_ascii(line);
    return;
  }
  auto event = nlohmann::json::parse(line.begin() + 2, line.end(), nullptr, false);
  if (!event.is_object()) return;
  auto name = event.find("event");
  if (name == event.end() || !name->is_string()) return;
  const std::string& kind = name->get_ref<const std::string&>();
  auto text = [&]() -> std::optional<std::string> {
    auto m = event.find("message");
    if (m == event.end() || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
  };
  if (kind == "status") {
    auto m = text();
    if (!m) return;
    std::lock_guard lock(fields_);
    message_ = *m;
  } else if (kind == "ready") {
    {
      std::lock_guard lock(fields_);
      state_ = LinkState::connected;
      message_.clear();
      was_connected_ = true;
      resume_ = true;
      tries_.store(0);
    }
    if (on_ready_) on_ready_(*this);
  } else if (kind == "error") {
    auto m = text();
    if (!m) return;
    std::lock_guard lock(fields_);
    state_ = LinkState::failed;
    message_ = *m;
  } else if (kind == "cleared") {
    std::lock_guard lock(fields_);
    state_ = LinkState::reset;
  }
}

bool Link::wait_reader(std::chrono::milliseconds limit) const {
  std::unique_lock lock(reader_mutex_);
  return reader_cv_.wait_for(lock, limit, [&] { return reader_done_; });
}

void Link::kill() { proc_->kill(); }

void Link::end_writer() {
  {
    std::lock_guard lock(pending_mutex_);
    ended_.store(platform::wall_clock());
  }
  pending_cv_.notify_all();
}

void Link::stop_now() {
  if (!stop_sent_.exchange(true)) send(nlohmann::json{{"cmd", "stop"}});
}

bool Link::close() {
  stop_now();
  if (!proc_->wait_for(close_wait_)) {
    proc_->kill();
    proc_->wait_for(close_wait_);
    return false;
  }
  // The final state is read only once the reader has handled the worker's last lines, so a restore that
  // failed is never reported as confirmed; the writer is gone by then too.
  if (wait_reader(reader_wait_)) {
    std::unique_lock lock(pending_mutex_);
    pending_cv_.wait_for(lock, reader_wait_, [&] { return writer_done_; });
  }
  std::lock_guard lock(fields_);
  return !(was_connected_ && (state_ == LinkState::failed || state_ == LinkState::reconnecting));
}

}  // namespace zelvor::links
