/*
 * Sends commands to three phone services, each on a connection that start_service opens for that
 * one call. Location commands are assembled as raw bytes by static functions and written without
 * reading an answer. The other two services get a property list and must send one back, and an
 * "Error" text in it becomes an exception. Only the power assertion keeps its connection after the
 * call, in stream_.
 */
#include "ios/services/services.h"

#include <charconv>
#include <cmath>

#include "ios/io/bytes.h"

namespace zelvor::ios::services {

namespace {
// The length counts bytes and no terminator follows: "48.8566" becomes 00 00 00 07 and seven
// characters.
void put_text(io::Bytes& b, const std::string& s) {
  io::put_be(b, static_cast<std::uint32_t>(s.size()), 4);
  b.insert(b.end(), s.begin(), s.end());
}
}  // namespace

std::string DtSimulateLocation::coordinate_text(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) throw value_error("Cannot write the coordinate.");
  std::string s(buf, end);
  // Negative zero passes the range check, and to_chars keeps its sign.
  if (s == "-0") s = "0";
  return s;
}

io::Bytes DtSimulateLocation::set_command(double latitude, double longitude) {
  // Finiteness is tested separately because NaN compares false with any limit and would pass the
  // range tests; exactly 90 and 180 are accepted.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
      std::fabs(longitude) > 180)
    throw value_error("The position is outside the valid range.");
  io::Bytes b;
  io::put_be(b, 0, 4);
  put_text(b, coordinate_text(latitude));
  put_text(b, coordinate_text(longitude));
  return b;
}

io::Bytes DtSimulateLocation::clear_command() {
  io::Bytes b;
  io::put_be(b, 1, 4);
  return b;
}

void DtSimulateLocation::send(const io::Bytes& command) {
  io::StreamPtr s = lockdown_.start_service(SERVICE_NAME);
  s->write_all(command, lockdown_.deadline());
  s->close();
}

void DtSimulateLocation::set(double latitude, double longitude) { send(set_command(latitude, longitude)); }
void DtSimulateLocation::clear() { send(clear_command()); }

void Amfi::action(std::uint64_t n) {
  io::StreamPtr s = lockdown_.start_service(SERVICE_NAME);
  auto req = plist::Plist::dict();
  req.set("action", plist::Plist::integer(n));
  plist::send(*s, req, lockdown_.deadline());
  plist::Plist answer = plist::receive(*s, lockdown_.deadline(), 1u << 20);
  if (auto err = answer.get_string("Error"))
    throw Error(Kind::DeveloperModeError, "The iPhone refused to change Developer Mode: " + *err);
  // A missing "success" counts as false, so an answer with neither member is a failure too.
  if (!answer.get_bool("success").value_or(false))
    throw Error(Kind::DeveloperModeError, "The iPhone did not confirm the Developer Mode change.");
}

void Amfi::reveal_developer_mode_option_in_ui() { action(0); }
void Amfi::enable_developer_mode() { action(1); }

void PowerAssertion::create(const std::string& type, const std::string& name, std::chrono::seconds timeout,
                            const std::string& details) {
  io::StreamPtr s = lockdown_.start_service(SERVICE_NAME);
  auto req = plist::Plist::dict();
  req.set("CommandKey", "CommandCreateAssertion").set("AssertionTypeKey", type).set("AssertionNameKey", name);
  req.set("AssertionTimeoutKey", plist::Plist::integer(static_cast<std::uint64_t>(timeout.count())));
  if (!details.empty()) req.set("AssertionDetailKey", details);
  plist::send(*s, req, lockdown_.deadline());
  plist::Plist answer = plist::receive(*s, lockdown_.deadline(), 1u << 20);
  if (auto err = answer.get_string("Error"))
    throw Error(Kind::PowerAssertionError, "The iPhone refused to stay awake: " + *err);
  // Reached only once the answer held no error: a refusal throws earlier and leaves an assertion
  // already held in place.
  stream_ = std::move(s);  // the previous assertion's connection closes here
}

}  // namespace zelvor::ios::services
