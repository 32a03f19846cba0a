#pragma once
// A small owning layer over libplist, and the 4-byte big-endian length framing that lockdown and its
// services use.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ios/io/io.h"

namespace zelvor::ios::plist {

using io::Bytes;

enum class Type { Boolean, Integer, Real, String, Data, Date, Array, Dict, Uid, Key, None };

// An owned property-list node (or none). Children reached through `at`/`get` are borrowed Views.
class View;

class Plist {
 public:
  Plist() = default;
  explicit Plist(void* node) noexcept : node_(node) {}  // takes ownership of a plist_t
  Plist(const Plist& other);
  Plist& operator=(const Plist& other);
  Plist(Plist&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Plist& operator=(Plist&& other) noexcept;
  ~Plist();

  static Plist dict();
  static Plist array();
  static Plist string(const std::string& s);
  static Plist integer(std::uint64_t v);
  static Plist boolean(bool v);
  static Plist real(double v);
  static Plist data(const Bytes& b);
  static Plist data(const std::string& b);
  static Plist uid(std::uint64_t v);

  // Dictionary building (chainable): the value is copied in.
  Plist& set(const std::string& key, Plist value);
  Plist& set(const std::string& key, const char* value) { return set(key, string(value)); }
  Plist& set(const std::string& key, const std::string& value) { return set(key, string(value)); }
  Plist& set(const std::string& key, bool value) { return set(key, boolean(value)); }
  Plist& set(const std::string& key, int value) {
    return set(key, integer(static_cast<std::uint64_t>(value)));
  }
  Plist& set(const std::string& key, std::uint64_t value) { return set(key, integer(value)); }
  Plist& set(const std::string& key, double value) { return set(key, real(value)); }
  Plist& append(Plist value);
  void remove(const std::string& key);

  View view() const;
  void* node() const noexcept { return node_; }
  void* release() noexcept { return std::exchange(node_, nullptr); }
  explicit operator bool() const noexcept { return node_ != nullptr; }

  std::string to_xml() const;
  Bytes to_binary() const;
  // XML or binary; ValueError when it is neither.
  static Plist parse(const std::uint8_t* data, std::size_t n);
  static Plist parse(const Bytes& b) { return parse(b.data(), b.size()); }
  static Plist parse(const std::string& s) {
    return parse(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  // Convenience passthroughs to view().
  std::optional<std::string> get_string(const std::string& key) const;
  std::optional<std::uint64_t> get_integer(const std::string& key) const;
  std::optional<bool> get_bool(const std::string& key) const;
  std::optional<Bytes> get_data(const std::string& key) const;
  bool has(const std::string& key) const;

 private:
  void* node_ = nullptr;
};

// A borrowed, possibly empty, reference into a Plist.
class View {
 public:
  View() = default;
  explicit View(void* node) : node_(node) {}
  Type type() const;
  explicit operator bool() const noexcept { return node_ != nullptr; }
  void* node() const noexcept { return node_; }

  View get(const std::string& key) const;  // empty when missing or not a dict
  View at(std::size_t index) const;        // empty when out of range or not an array
  std::size_t size() const;                // items of an array or dict
  // The items of an array in one pass (`at` walks from the start in arrays read from binary plists).
  std::vector<View> elements() const;
  std::vector<std::pair<std::string, View>> items() const;

  std::optional<std::string> as_string() const;
  std::optional<std::uint64_t> as_integer() const;
  std::optional<bool> as_bool() const;
  std::optional<double> as_real() const;
  std::optional<Bytes> as_data() const;
  std::optional<std::uint64_t> as_uid() const;
  Plist copy() const;

  // JSON image for logs and tests: data becomes base64 text, dates seconds, UIDs {"CF$UID": n}.
  nlohmann::ordered_json to_json() const;

 private:
  void* node_ = nullptr;
};

// One line for the trace (ios/io/trace.h): secret members masked, long data shown by its size.
std::string trace_text(const View& v);

// Frames: a 4-byte big-endian length, then the plist (we send XML, we accept XML or binary).
inline constexpr std::size_t MAX_FRAME = 64u << 20;
Bytes frame(const Plist& p);
void send(io::Stream& s, const Plist& p, io::Deadline deadline);
void send_binary(io::Stream& s, const Plist& p, io::Deadline deadline);
// ConnectionFailedError when the peer closes; ValueError when the frame is over `max_size` or not a plist.
Plist receive(io::Stream& s, io::Deadline deadline, std::size_t max_size = MAX_FRAME);

// PEM text and similar strings are carried as data in pair records.
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace zelvor::ios::plist
