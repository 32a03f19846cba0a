#pragma once
// The table of links: at most one link per phone, the fan-out of every new position, restore.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/links/device_record.h"
#include "app/links/link.h"
#include "core/geo.h"
#include "core/mover.h"

namespace zelvor::links {

inline constexpr const char* NOTHING_TO_RESTORE =
    "No phone is connected, so nothing was changed. Connect the phone, then press Restore.";
inline constexpr const char* RESET_UNCONFIRMED =
    "Could not confirm the reset. Reconnect the phone to finish it, or restart the phone.";
inline constexpr const char* RESET_DONE = "Real location restored. Check Maps.";
inline constexpr const char* TICK_A_PHONE = "Tick at least one phone.";
inline constexpr const char* ONE_LINK_PER_PHONE = "Choose USB or Wi-Fi for each phone, not both.";

// What the links need of the movement engine. `position` returns a copy taken under the engine's lock
// (none when nothing is simulated); `clear` stops any movement and forgets the position.
struct Engine {
  std::function<std::optional<Point>()> position;
  std::function<void()> clear;
};

// The application's engine as the links see it.
Engine engine_of(Mover& mover);

// A link as the page shows it.
struct LinkView {
  std::string key;
  LinkState state;
  std::string message;
};

// What the page's actions use of the links (the link table; a fake in tests).
class PhoneLinks {
 public:
  // The links at one moment, in table order, without the table's lock.
  virtual std::vector<LinkView> views() const = 0;
  virtual void connect(const std::vector<std::string>& keys) = 0;
  virtual std::string reset_all() = 0;
  virtual std::string restore_keep_links() = 0;

 protected:
  ~PhoneLinks() = default;
};

// The worker command that sets a position: {"cmd": "set", "lat": ..., "lon": ...} with shortest
// round-trip numbers.
std::string set_command(const Point& point);

class LinkTable : public PositionSink, public PhoneLinks {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Link>>;
  using Entries = std::vector<Entry>;  // in table order
  using Record = DeviceRecord;         // only the key is read here
  using Records = std::vector<Record>;

  explicit LinkTable(LinkLaunch launch = {});
  // Kills the workers still in the table (tests; the application's table is never destroyed).
  ~LinkTable();
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // Set once at start, before any link exists.
  void set_engine(Engine engine);
  // The engine's position (a copy taken under its lock), none without an engine.
  std::optional<Point> engine_position() const;

  // Guards every change of the table. Held for up to the close wait per closing link, so readers never
  // take it: they use links(). Order: links_lock, then the engine's lock, then a link's write lock.
  std::recursive_mutex links_lock;

  // The table at one moment, without links_lock.
  std::shared_ptr<const Entries> links() const;
  std::vector<LinkView> views() const override;

  // The device records of the last scan, replaced whole in one step by the scan.
  void set_found(Records records);
  std::shared_ptr<const Records> found() const;

  // Phones whose last reset was not confirmed by their worker.
  std::set<std::string> unconfirmed() const;

  // Links the chosen phones: only keys of the last scan count; fails with TICK_A_PHONE or
  // ONE_LINK_PER_PHONE before touching any link. A connected link under a chosen key stays as it is;
  // every other link of a chosen phone is removed and closed first.
  void connect(const std::vector<std::string>& keys) override;

  // The engine's sink (called with the engine's lock held): "set" to every connected link.
  void broadcast(const Point& point);
  void send(const Point& point) override { broadcast(point); }

  // Brings a link that has just reported ready up to date (reader thread).
  void on_ready(Link& link);

  // Clears the engine, closes every link in table order and empties the table; one of three sentences.
  std::string reset_all() override;
  // The same reset, after which the same keys are linked again at once.
  std::string restore_keep_links() override;

  // Replaces every "reconnecting" link whose worker ended at least min(1 + tries, 3) s before `now`
  // with a resumed link under the same key and tries + 1. A start failure ends the pass and reaches the
  // caller; the links before it are already replaced.
  void retry_dropped(double now);

 private:
  struct Shared;
  std::shared_ptr<Link> make(const std::string& key, bool resume, int tries);
  void publish(std::shared_ptr<const Entries> entries);

  std::shared_ptr<Shared> shared_;
  LinkLaunch launch_;
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const Entries> entries_;
  std::shared_ptr<const Records> found_;
};

}  // namespace zelvor::links
