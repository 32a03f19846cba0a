#pragma once
// The address that last reached each phone (wifi_hosts.json in the data folder), so that a search can
// start there. A convenience only: a missing, broken or unwritable file never fails a call.
#include <filesystem>
#include <optional>
#include <string>

#include "wifi/network_scan.h"

namespace zelvor::wifi {

// ~/.brimsel/wifi_hosts.json, formed from the home folder once.
const std::filesystem::path& cache_path();

// The address stored under `udid` (a cache key), or none.
std::optional<std::string> remembered(const std::string& udid);
// The port on which `host`, the address remembered under `udid`, was reached: PORT unless another one
// was remembered with that very address.
std::uint16_t remembered_port(const std::string& udid, const std::string& host);
// Stores `host` under `udid`; a file that cannot be read is started afresh. A port other than PORT is
// kept beside it, under "<udid>:port" as {"host": ..., "port": ...}: older builds read the address alone
// and try it on PORT, and an address they store later no longer matches the port's.
void remember(const std::string& udid, const std::string& host, std::uint16_t port = PORT);
// Removes `udid` and its port; the file is written only when one of them held a value other than null.
void forget(const std::string& udid);

// The same on another file (tests).
std::optional<std::string> remembered(const std::filesystem::path& file, const std::string& udid);
std::uint16_t remembered_port(const std::filesystem::path& file, const std::string& udid,
                              const std::string& host);
void remember(const std::filesystem::path& file, const std::string& udid, const std::string& host,
              std::uint16_t port = PORT);
void forget(const std::filesystem::path& file, const std::string& udid);

}  // namespace zelvor::wifi
