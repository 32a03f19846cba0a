#pragma once
// Windows hides phones from a PC whose network connection has the category Public. This finds those
// connections and turns them Private behind one permission prompt (the elevated job "network-private").
#include <optional>
#include <string>
#include <vector>

#include "app/windows_setup/pc.h"

namespace zelvor::windows_setup {

inline constexpr const char* NETWORK_FINE = "Your network is already fine.";
inline constexpr const char* NETWORK_NOT_CHANGED =
    "The network was not changed. Choose Yes when Windows asks for permission.";
inline constexpr const char* NETWORK_DONE =
    "Done. Your network is now Private, so phones can be found on Wi-Fi.";
inline constexpr const char* NETWORK_UNCONFIRMED =
    "The change could not be confirmed: Windows did not list the network connections afterwards. Press Check "
    "network to see whether they are Private now.";
inline constexpr const char* NETWORK_FOR_WINDOWS =
    "Making the network Private is for Windows. Linux has no Public or Private network profile, so there is "
    "nothing to change here.";

// The connection profiles PowerShell listed: the names whose category is Public, in order, duplicates kept,
// and how many profile lines there were at all.
struct ProfileList {
  std::vector<std::string> public_names;
  std::size_t profiles = 0;
};
// Reads the lines "alias|category" (each split at its last "|").
ProfileList parse_profiles(const std::string& output);
// One query; none when PowerShell could not be run or ran over its limit.
std::optional<ProfileList> query_profiles(const Pc& pc);

// The names of the Public connections; empty when there are none or the query cannot be made (and on Linux,
// which has no such category).
std::vector<std::string> public_networks(const Pc& pc);

// One permission prompt, then the Public connections become Private. Success is judged only by asking again:
// one of the sentences above.
std::string make_networks_private(const Pc& pc);

}  // namespace zelvor::windows_setup
