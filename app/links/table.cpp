/*
 * Keeps the list of links as an immutable vector behind a shared pointer. A change is made under
 * links_lock: it copies the current vector, edits the copy and publishes it, while snapshot_mutex_
 * is held just long enough to copy or swap a pointer. Code holding an older snapshot can therefore
 * finish its walk over it undisturbed. Positions flow from the engine through broadcast() to the
 * connected links; a link that becomes ready later catches up through on_ready(), which also
 * settles a reset its phone never confirmed.
 */
#include "app/links/table.h"

#include <charconv>
#include <thread>

#include "platform/error.h"

namespace zelvor::links {

namespace {

void append_number(std::string& out, double v) {
  char buf[32];
  // to_chars ignores the locale, so the decimal sign is always a point, and 32 bytes hold the
  // shortest form of any double. It writes no terminating zero, hence the append up to r.ptr. 48.5
  // gives "48.5" and 10.0 gives "10".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Engine engine_of(Mover& mover) {
  // Both functions hold the mover by reference, so it must outlive every use of the returned
  // Engine.
  return {[&mover] { return mover.position(); }, [&mover] { mover.clear(); }};
}

std::string set_command(const Point& point) {
  std::string line = R"({"cmd": "set", "lat": )";
  append_number(line, point[0]);
  line += R"(, "lon": )";
  append_number(line, point[1]);
  line += "}";
  return line;
}

// What reader threads reach through on_ready. Held by every link's callback, so a link that outlives its
// table (a test's table going out of scope) never touches freed memory.
struct LinkTable::Shared {
  Engine engine;
  mutable std::mutex unconfirmed_mutex;
  std::set<std::string> unconfirmed;

  std::optional<Point> position() const { return engine.position ? engine.position() : std::nullopt; }

  void on_ready(Link& link) {
    std::string device;
    try {
      device = split_key(link.key).device;
    } catch (...) {
      // reset_all() notes a key it cannot split under the whole key, so the same fallback here
      // finds that entry again.
      device = link.key;
    }
    bool was_unconfirmed;
    {
      std::lock_guard lock(unconfirmed_mutex);
      // Erasing and testing in one step under the lock lets one ready link per noted reset see
      // true, even if two report at once.
      was_unconfirmed = unconfirmed.erase(device) > 0;
    }
    // Each test reads the engine afresh; sends happen after its lock is released.
    if (was_unconfirmed && !position()) link.send_line(R"({"cmd": "clear"})");
    if (auto p = position()) link.send_position(set_command(*p));
  }
};

LinkTable::LinkTable(LinkLaunch launch)
    : shared_(std::make_shared<Shared>()),
      launch_(std::move(launch)),
      entries_(std::make_shared<const Entries>()),
      found_(std::make_shared<const Records>()) {}

LinkTable::~LinkTable() {
  auto entries = links();
  // All workers are killed before the first wait, so the waits overlap instead of adding up one
  // worker after another.
  for (const auto& [key, link] : *entries) link->kill();
  for (const auto& [key, link] : *entries) link->wait_reader(std::chrono::seconds(5));
}

void LinkTable::set_engine(Engine engine) { shared_->engine = std::move(engine); }

std::optional<Point> LinkTable::engine_position() const { return shared_->position(); }

std::shared_ptr<const LinkTable::Entries> LinkTable::links() const {
  std::lock_guard lock(snapshot_mutex_);
  return entries_;
}

void LinkTable::publish(std::shared_ptr<const Entries> entries) {
  std::lock_guard lock(snapshot_mutex_);
  entries_ = std::move(entries);
}

void LinkTable::set_found(Records records) {
  auto next = std::make_shared<const Records>(std::move(records));
  std::lock_guard lock(snapshot_mutex_);
  found_ = std::move(next);
}

std::shared_ptr<const LinkTable::Records> LinkTable::found() const {
  std::lock_guard lock(snapshot_mutex_);
  return found_;
}

std::set<std::string> LinkTable::unconfirmed() const {
  std::lock_guard lock(shared_->unconfirmed_mutex);
  return shared_->unconfirmed;
}

std::shared_ptr<Link> LinkTable::make(const std::string& key, bool resume, int tries) {
  auto parts = split_key(key);
  // A weak pointer keeps the callback from prolonging the life of Shared; once the table is gone,
  // lock() yields null and the call does nothing.
  std::weak_ptr<Shared> weak = shared_;
  auto ready = [weak](Link& link) {
    if (auto shared = weak.lock()) shared->on_ready(link);
  };
  return Link::start(key, parts.platform, parts.device, parts.link, ready, resume, tries, launch_);
}

void LinkTable::on_ready(Link& link) { shared_->on_ready(link); }

void LinkTable::connect(const std::vector<std::string>& keys) {
  std::lock_guard lock(links_lock);
  auto records = found();
  std::set<std::string> known;
  for (const auto& record : *records)
    if (!record.key.empty()) known.insert(record.key);
  std::vector<std::pair<std::string, KeyParts>> wanted;
  for (const auto& key : keys)
    if (known.count(key)) wanted.emplace_back(key, split_key(key));
  if (wanted.empty()) throw runtime_error(TICK_A_PHONE);
  std::set<std::string> devices;
  // The device is what must be unique, so the same key listed twice is refused just like two
  // different links of one phone.
  for (const auto& [key, parts] : wanted)
    if (!devices.insert(parts.device).second) throw runtime_error(ONE_LINK_PER_PHONE);

  for (const auto& [key, parts] : wanted) {
    std::vector<Entry> same_phone;
    for (const auto& entry : *links()) {
      try {
        if (split_key(entry.first).device == parts.device) same_phone.push_back(entry);
      } catch (const Error&) {
      }
    }
    for (const auto& [other, link] : same_phone) {
      if (other == key && link->state() == LinkState::connected) continue;
      auto next = std::make_shared<Entries>();
      for (const auto& e : *links())
        if (e.first != other) next->push_back(e);
      // The link leaves the table before close(), which may wait, so snapshots taken from now on
      // no longer offer it to broadcast().
      publish(std::move(next));
      link->close();
    }
    auto current = links();
    bool present = false;
    for (const auto& e : *current) present = present || e.first == key;
    if (!present) {
      // The link is started before the table is copied: if the start throws, this key is not
      // entered, and keys handled earlier stay linked.
      auto link = make(key, false, 0);
      auto next = std::make_shared<Entries>(*links());
      next->emplace_back(key, std::move(link));
      publish(std::move(next));
    }
  }
}

// Works on a snapshot and must not take links_lock: the caller already holds the engine's lock,
// which comes after links_lock in the lock order, so taking it here could deadlock with
// reset_all().
void LinkTable::broadcast(const Point& point) {
  auto entries = links();
  if (entries->empty()) return;
  std::string line = set_command(point);
  for (const auto& [key, link] : *entries)
    if (link->state() == LinkState::connected) link->send_position(line);
}

std::string LinkTable::reset_all() {
  std::lock_guard lock(links_lock);
  // Cleared before the links are stopped, and even when there are none, so a link reporting ready
  // during the reset does not find the old position and send it again.
  if (shared_->engine.clear) shared_->engine.clear();
  auto entries = links();
  if (entries->empty()) return NOTHING_TO_RESTORE;
  std::vector<std::string> noted;
  // Every worker gets its stop before any close waits: a phone that does not answer delays no other.
  for (const auto& [key, link] : *entries) link->stop_now();
  // A false from close() means the reset was not confirmed. One such phone is enough for the
  // RESET_UNCONFIRMED sentence, though the table is emptied either way.
  for (const auto& [key, link] : *entries)
    if (!link->close()) noted.push_back(key);
  {
    std::lock_guard u(shared_->unconfirmed_mutex);
    for (const auto& key : noted) {
      try {
        shared_->unconfirmed.insert(split_key(key).device);
      } catch (const Error&) {
        shared_->unconfirmed.insert(key);
      }
    }
  }
  publish(std::make_shared<const Entries>());
  return noted.empty() ? RESET_DONE : RESET_UNCONFIRMED;
}

std::string LinkTable::restore_keep_links() {
  std::vector<std::string> keys;
  for (const auto& e : *links()) keys.push_back(e.first);
  std::lock_guard lock(links_lock);
  // reset_all() locks links_lock a second time on this thread, which works because the mutex is
  // recursive. Holding it throughout keeps other changes out between the emptying and the new
  // links.
  std::string sentence = reset_all();
  for (const auto& key : keys) {
    auto link = make(key, false, 0);
    auto next = std::make_shared<Entries>(*links());
    next->emplace_back(key, std::move(link));
    publish(std::move(next));
  }
  return sentence;
}

void LinkTable::retry_dropped(double now) {
  std::lock_guard lock(links_lock);
  auto entries = links();
  for (const auto& [key, link] : *entries) {
    int tries = link->tries();
    // The wait is 1 s for tries 0, 2 s for tries 1 and 3 s from tries 2 on. With tries 1 and an
    // end at 100.0, a pass at 101.5 skips the link and one at 102.0 replaces it.
    double wait = std::min(1 + tries, 3);
    double ended = link->ended();
    if (link->state() != LinkState::reconnecting || !link->exited() || ended == 0.0 || now - ended < wait)
      continue;
    auto fresh = make(key, true, tries + 1);
    auto next = std::make_shared<Entries>(*links());
    // Replacing the pointer within the copied entry keeps the link's place in table order.
    for (auto& e : *next)
      if (e.first == key) e.second = fresh;
    publish(std::move(next));
  }
}

std::vector<LinkView> LinkTable::views() const {
  std::vector<LinkView> out;
  for (const auto& [key, link] : *links()) {
    auto [state, message] = link->state_and_message();
    out.push_back({key, state, message});
  }
  return out;
}

}  // namespace zelvor::links
