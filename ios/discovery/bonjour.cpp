/*
 * Browses for Bonjour services over a given transport and reports each instance once its SRV and
 * TXT records are known, then again when something about it changes. Incoming packets only update
 * tables of instances, SRV, TXT and address records; after each wait a settling step joins these
 * tables, reports the results and asks for what is missing. Records may therefore arrive in any
 * order and in separate packets. The tables live as long as one browse call and are used without
 * locks, so the callback runs inside the browsing loop.
 */
#include "ios/discovery/bonjour.h"

#include <algorithm>
#include <map>

#include "ios/io/trace.h"

namespace zelvor::ios::discovery {

namespace {

// One packet on one trace line: questions, or the records of an answer (TXT values with secret names
// masked).
std::string packet_text(const dns::Message& m, const std::string& iface) {
  std::string out = iface.empty() ? "" : "[" + iface + "] ";
  for (const auto& q : m.questions)
    out += "? " + dns::name_text(q.name) + " " + std::to_string(q.type) + "; ";
  for (const auto* list : {&m.answers, &m.additionals})
    for (const auto& r : *list) {
      out += dns::name_text(r.name) + " ttl " + std::to_string(r.ttl) + " ";
      switch (r.type) {
        case dns::PTR:
          out += "PTR " + dns::name_text(r.ptr);
          break;
        case dns::SRV:
          out += "SRV " + dns::name_text(r.srv.target) + ":" + std::to_string(r.srv.port);
          break;
        case dns::TXT:
          out += "TXT";
          for (const auto& [k, v] : dns::txt_pairs(r.txt))
            out += " " + k + "=" + (io::is_secret_name(k) ? io::masked(v.size()) : v);
          break;
        case dns::A:
        case dns::AAAA:
          out += r.address_text();
          break;
        default:
          out += "type " + std::to_string(r.type);
      }
      out += "; ";
    }
  return out;
}

// Decodes our own packet again just for the trace. A decoding error is swallowed so that tracing
// cannot stop the query from being sent.
void trace_sent(const io::Bytes& packet) {
  if (!io::tracing()) return;
  try {
    io::trace("mdns", "->", packet_text(dns::decode(packet), ""));
  } catch (const Error&) {
  }
}

// Map key for a DNS name, which compares without regard to ASCII case. The zero byte after each
// label keeps the borders apart: "ab","c" and "a","bc" would otherwise both become "abc".
std::string key_of(const dns::Name& name) {
  std::string key;
  for (const auto& label : name) {
    for (char c : label) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    key += '\0';
  }
  return key;
}

bool ascii_iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Instance {
  dns::Name name;
  // Index into both `services_` and `service_texts_`.
  std::size_t service = 0;
  bool emitted = false;
  Announcement last;
  // Starts at the clock's epoch, so a new instance can normally be asked about at once.
  io::Clock::time_point asked{};
};

class Browser {
 public:
  Browser(Transport& t, const std::vector<std::string>& services, const io::CancelPtr& cancel,
          BrowseTiming timing)
      : transport_(t), cancel_(cancel), timing_(timing) {
    for (const auto& s : services) {
      services_.push_back(dns::name_from(s));
      service_texts_.push_back(s);
    }
  }

  // Runs until the deadline or until `on` says stop.
  void run(io::Deadline deadline, const OnAnnouncement& on) {
    // The first query is due immediately.
    auto next_ptr = io::Clock::now();
    auto gap = timing_.first_gap;
    for (;;) {
      auto now = io::Clock::now();
      if (now >= deadline) return;
      if (now >= next_ptr) {
        io::Bytes query = ptr_query(service_texts_);
        trace_sent(query);
        transport_.send(query);
        next_ptr = now + gap;
        // The pause doubles up to the limit: with a first gap of 1 s and a maximum of 5 s the
        // pauses are 1, 2, 4, 5, 5 s.
        gap = std::min(gap * 2, timing_.max_gap);
      }
      // Sleeps no longer than to the nearest of the deadline, the next query and, when an instance
      // waits for its next question, one resolve gap.
      auto wake = std::min(deadline, next_ptr);
      if (pending_) wake = std::min(wake, now + timing_.resolve_gap);
      if (auto d = transport_.receive(wake, cancel_)) take(*d);
      // Runs even when no packet came, because missing records may be due for another question.
      if (!settle(on)) return;
    }
  }

  // Gives the last reported state of each instance still listed. One that said goodbye is gone,
  // while one that merely lost its SRV or TXT record stays with its old data.
  std::vector<Announcement> complete() const {
    std::vector<Announcement> out;
    for (const auto& i : instances_)
      if (i.emitted) out.push_back(i.last);
    return out;
  }

 private:
  void take(const Datagram& d) {
    dns::Message m;
    try {
      m = dns::decode(d.data);
    } catch (const Error&) {
      return;  // someone else's broken packet
    }
    // Queries, including those of other hosts, arrive on the same multicast group and carry
    // nothing to learn here.
    if (!m.is_response()) return;
    if (io::tracing()) io::trace("mdns", "<-", packet_text(m, d.iface));
    for (const auto* list : {&m.answers, &m.additionals})
      for (const auto& r : *list) record(r, d.iface);
  }

  // Stores one record in its table. A TTL of 0 is a goodbye and removes the entry. SRV, TXT and
  // address records are kept for names not known yet, since the PTR that makes them useful may
  // come later.
  void record(const dns::Record& r, const std::string& iface) {
    if (r.rclass != dns::CLASS_IN) return;
    switch (r.type) {
      case dns::PTR:
        for (std::size_t s = 0; s < services_.size(); ++s) {
          if (!dns::same_name(r.name, services_[s])) continue;
          // An instance name is one label in front of the service name, so a service of three
          // labels needs a target of four. Checking the size first also makes `begin() + 1` valid.
          if (r.ptr.size() != services_[s].size() + 1 ||
              !dns::same_name(dns::Name(r.ptr.begin() + 1, r.ptr.end()), services_[s]))
            continue;  // an instance of another service
          auto it = find_instance(r.ptr);
          if (r.ttl == 0) {
            if (it != instances_.end()) instances_.erase(it);
          } else if (it == instances_.end()) {
            // Reached only for a new name, so repeated answers to our queries add no duplicates.
            instances_.push_back({r.ptr, s});
          }
        }
        break;
      case dns::SRV:
        if (r.ttl == 0)
          srv_.erase(key_of(r.name));
        else
          srv_[key_of(r.name)] = r.srv;
        break;
      case dns::TXT:
        if (r.ttl == 0)
          txt_.erase(key_of(r.name));
        else
          txt_[key_of(r.name)] = r.txt;
        break;
      case dns::A:
      case dns::AAAA: {
        auto& list = addresses_[key_of(r.name)];
        // The interface is kept because a link-local address cannot be used without it; see
        // full_ip.
        Address a{r.address_text(), iface};
        auto it = std::find(list.begin(), list.end(), a);
        if (r.ttl == 0) {
          if (it != list.end()) list.erase(it);
        } else if (it == list.end()) {
          list.push_back(a);
        }
        break;
      }
      default:
        break;
    }
  }

  std::vector<Instance>::iterator find_instance(const dns::Name& name) {
    return std::find_if(instances_.begin(), instances_.end(),
                        [&](const Instance& i) { return dns::same_name(i.name, name); });
  }

  // Announces what became complete or changed, and asks for what is missing. False: stop.
  bool settle(const OnAnnouncement& on) {
    pending_ = false;
    dns::Message ask;
    auto now = io::Clock::now();
    for (std::size_t n = 0; n < instances_.size(); ++n) {
      Instance& i = instances_[n];
      auto srv = srv_.find(key_of(i.name));
      auto txt = txt_.find(key_of(i.name));
      // The lookup creates an empty list for an unknown host, which then counts as "no address
      // yet".
      bool need_addresses = srv != srv_.end() && addresses_[key_of(srv->second.target)].empty();
      if (srv == srv_.end() || txt == txt_.end() || need_addresses) {
        // Limits questions to one round per instance in each resolve gap, however many packets
        // arrive meanwhile. Questions for all instances are gathered into one packet.
        if (now - i.asked >= timing_.resolve_gap) {
          i.asked = now;
          if (srv == srv_.end()) ask.questions.push_back({i.name, dns::SRV});
          if (txt == txt_.end()) ask.questions.push_back({i.name, dns::TXT});
          if (need_addresses) {
            ask.questions.push_back({srv->second.target, dns::A});
            ask.questions.push_back({srv->second.target, dns::AAAA});
          }
        } else {
          // Too early to ask again: this makes `run` shorten its next wait.
          pending_ = true;
        }
      }
      // Missing addresses do not hold an instance back. It is reported with an empty list, and
      // again when the addresses arrive.
      if (srv == srv_.end() || txt == txt_.end()) continue;
      Announcement a;
      a.service = service_texts_[i.service];
      // `front()` is valid because only names with one label more than their service are stored.
      a.instance = i.name.front();
      a.host = dns::name_text(srv->second.target);
      a.port = srv->second.port;
      a.addresses = addresses_[key_of(srv->second.target)];
      a.properties = dns::txt_pairs(txt->second);
      if (i.emitted && a == i.last) continue;
      i.emitted = true;
      // Stored before the callback runs, so an instance on which the callback stops still counts
      // as reported.
      i.last = a;
      // Stopping here also drops the questions gathered so far.
      if (on && !on(a)) return false;
    }
    if (!ask.questions.empty()) {
      io::Bytes packet = dns::encode(ask);
      trace_sent(packet);
      transport_.send(packet);
    }
    return true;
  }

  // Held by reference, so the transport must outlive the browser.
  Transport& transport_;
  io::CancelPtr cancel_;
  BrowseTiming timing_;
  // Filled together with `service_texts_`: the same index means the same service, once as labels
  // for comparing and once as the caller's text.
  std::vector<dns::Name> services_;
  std::vector<std::string> service_texts_;
  std::vector<Instance> instances_;
  // This map and the two below are keyed by `key_of`: SRV and TXT by instance name, addresses by
  // host name.
  std::map<std::string, dns::Srv> srv_;
  std::map<std::string, std::vector<std::string>> txt_;
  std::map<std::string, std::vector<Address>> addresses_;
  bool pending_ = false;
};

}  // namespace

// Appends the interface as a zone, as in ip%en0, to link-local IPv6 addresses only. Other
// addresses, or one with no known interface, come back unchanged.
std::string Address::full_ip() const {
  bool link_local = ip.size() >= 5 && ascii_iequal(ip.substr(0, 5), "fe80:");
  return link_local && !iface.empty() ? ip + "%" + iface : ip;
}

// TXT keys ignore ASCII case, and the first match wins when a key is repeated.
std::optional<std::string> Announcement::property(const std::string& key) const {
  for (const auto& [k, v] : properties)
    if (ascii_iequal(k, key)) return v;
  return std::nullopt;
}

// Puts one PTR question per service into a single packet.
io::Bytes ptr_query(const std::vector<std::string>& services) {
  dns::Message m;
  for (const auto& s : services) m.questions.push_back({dns::name_from(s), dns::PTR});
  return dns::encode(m);
}

void browse(Transport& transport, const std::vector<std::string>& services, io::Deadline deadline,
            const OnAnnouncement& on_announcement, const io::CancelPtr& cancel, BrowseTiming timing) {
  Browser(transport, services, cancel, timing).run(deadline, on_announcement);
}

std::vector<Announcement> browse_once(Transport& transport, const std::vector<std::string>& services,
                                      io::Deadline deadline, const io::CancelPtr& cancel,
                                      BrowseTiming timing) {
  Browser b(transport, services, cancel, timing);
  // Without a callback nothing can stop the run early, so it collects until the deadline.
  b.run(deadline, nullptr);
  return b.complete();
}

}  // namespace zelvor::ios::discovery
