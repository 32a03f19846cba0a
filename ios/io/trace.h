#pragma once
// The trace of what this process says to phones, for the first report from a real phone: with the
// environment entry ZELVOR_IOS_TRACE=1 every message sent and received (usbmux, lockdown and service
// property lists, XPC, DTX, RemotePairing after decryption, mDNS) is written decoded, one line each, to
// ios-trace-<device>.log in the data folder. Keys, tickets, signatures, certificates and pairing secrets
// are masked before a line is formed; the file stops growing at TRACE_CAP.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvor::ios::io {

inline constexpr std::size_t TRACE_CAP = 4u << 20;

// Starts the trace when ZELVOR_IOS_TRACE is "1"; `device` names the file (the phone's identifier, or
// "scan" for the device listing).
void start_trace_from_environment(const std::string& device);
// Starts (or moves) the trace to `folder`/ios-trace-<device>.log, appending.
void start_trace(const std::filesystem::path& folder, const std::string& device, std::size_t cap = TRACE_CAP);
void stop_trace();
bool tracing() noexcept;
// One line: time since the start, channel ("usbmux", "lockdown", ...), direction ("->" sent, "<-"
// received) and the already masked text; line ends inside `text` become spaces.
void trace(std::string_view channel, std::string_view direction, const std::string& text);

// Whether a value under this key name is secret (keys, certificates, tickets, signatures, pairing data,
// host identifiers). Lockdown's "Key" (the name of a value) is not.
bool is_secret_name(std::string_view key);
// What stands for a hidden value.
std::string masked(std::size_t size);
// Data as the trace shows it: short data in hex, longer data only by its size (it may hold keys
// under names nobody listed).
std::string data_text(const unsigned char* data, std::size_t n);
// JSON on one line with secret members masked.
std::string masked_json(const nlohmann::json& value);

}  // namespace zelvor::ios::io
