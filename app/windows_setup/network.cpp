/*
 * Finds the Public connections by parsing PowerShell's output, hands their names to an elevated
 * job, then queries again to choose the sentence for the page. Nothing is kept between calls, so
 * the state before and after the job comes from two separate queries.
 */
#include "app/windows_setup/network.h"

#include "app/windows_setup/admin_task.h"
#include "platform/text.h"

namespace zelvor::windows_setup {

namespace {

constexpr std::chrono::seconds QUERY_LIMIT{20};
constexpr std::chrono::seconds JOB_WAIT{120};

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

ProfileList parse_profiles(const std::string& output) {
  ProfileList list;
  size_t start = 0;
  // A CRLF yields an empty line between its two characters, which is skipped for having no bar.
  // After the last line start becomes size + 1, which ends the loop.
  while (start <= output.size()) {
    size_t end = output.find_first_of("\r\n", start);
    if (end == std::string::npos) end = output.size();
    std::string line(strip_space(std::string_view(output).substr(start, end - start)));
    start = end + 1;
    // The last bar is used because an alias may itself hold one: "Lab|2|Public" gives the name
    // "Lab|2" and the category "public".
    size_t bar = line.rfind('|');
    if (bar == std::string::npos) continue;  // no name
    ++list.profiles;
    std::string name = line.substr(0, bar);
    std::string category = lower_ascii(std::string(strip_space(line.substr(bar + 1))));
    // A line with an empty name still counts as a profile, but there is no name to pass on.
    if (!name.empty() && category == "public") list.public_names.push_back(name);
  }
  return list;
}

std::optional<ProfileList> query_profiles(const Pc& pc) {
  Command c;
  c.argv = {"powershell", "-NoProfile", "-Command",
            "Get-NetConnectionProfile | ForEach-Object { \"$($_.InterfaceAlias)|$($_.NetworkCategory)\" }"};
  c.limit = QUERY_LIMIT;
  // Error text mixed into the output could be taken for profile lines.
  c.with_errors = false;
  auto out = pc.run(c);
  if (!out) return std::nullopt;
  return parse_profiles(*out);
}

std::vector<std::string> public_networks(const Pc& pc) {
  if (!pc.windows) return {};
  auto list = query_profiles(pc);
  return list ? list->public_names : std::vector<std::string>{};
}

std::string make_networks_private(const Pc& pc) {
  if (!pc.windows) return NETWORK_FOR_WINDOWS;
  std::vector<std::string> names = public_networks(pc);
  if (names.empty()) return NETWORK_FINE;
  // The job's own result is not used. The names are encoded to travel as a single argument.
  run_admin_task(pc, "network-private", {encode_names(names)}, JOB_WAIT);
  // Only a second look tells whether it worked. A query that cannot be made, or that lists no connection at
  // all although one was Public a moment ago, proves nothing: that is not reported as success.
  auto after = query_profiles(pc);
  if (!after || after->profiles == 0) return NETWORK_UNCONFIRMED;
  return after->public_names.empty() ? NETWORK_DONE : NETWORK_NOT_CHANGED;
}

}  // namespace zelvor::windows_setup
