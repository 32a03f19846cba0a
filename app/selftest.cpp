/*
 * Checks that an installed program is whole: the linked phone code starts, ui.html is readable
 * UTF-8 and the place list can be searched. A check is a function that throws on failure;
 * selftest_report() runs the checks in order and turns each exception into one line of text.
 * selftest() prints that text, copies it to the requested files and derives the exit code from it.
 * The checks arrive through SelftestSetup, so a caller can swap the paths, the components or the
 * place search, while default_selftest_setup() fills in the real ones.
 */
#include "app/selftest.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "app/service_client.h"
#include "core/places.h"
#include "ios/discovery/discovery.h"
#include "ios/plist/plist.h"
#include "ios/tunnel/netstack.h"
#include "ios/usbmux/usbmux.h"
#include "platform/error.h"
#include "wifi/wifi.h"
#include "worker/worker.h"
#include "platform/paths.h"

namespace zelvor {

namespace {

std::string read_utf8(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(Kind::FileNotFoundError, "No such file: " + platform::path_to_utf8(path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw Error(Kind::OSError, "Cannot read " + platform::path_to_utf8(path));
  std::string s = text.str();
  // Strict UTF-8: nlohmann's decoder refuses invalid sequences.
  try {
    (void)nlohmann::json(s).dump();
  } catch (const nlohmann::json::exception&) {
    throw Error(Kind::UnicodeDecodeError,
                "'utf-8' codec can't decode " + platform::path_to_utf8(path.filename()));
  }
  return s;
}

}  // namespace

std::vector<Component> phone_components() {
  return {
      {"crypto",
       [] {
         // The expected text is the standard SHA-256 test digest of "abc", so this covers both the
         // hash and sha()'s hex conversion.
         if (sha("abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
           throw Error(Kind::ImportError, "SHA-256 gives a wrong digest.");
         // Creating a client context is enough to show that the TLS library initialises; no
         // connection is made.
         SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
         if (!ctx) throw Error(Kind::ImportError, "TLS cannot start.");
         SSL_CTX_free(ctx);
       }},
      {"plist",
       [] {
         auto p = ios::plist::Plist::parse(
             std::string("<?xml version=\"1.0\"?><plist "
                         "version=\"1.0\"><dict><key>MessageType</key><string>ListDevices</string>"
                         "</dict></plist>"));
         if (p.get_string("MessageType") != std::optional<std::string>("ListDevices"))
           throw Error(Kind::ImportError, "The property-list reader gives a wrong value.");
       }},
      {"usbmux", [] { (void)ios::usbmux::USB; }},
      {"tunnel", [] { ios::Netstack::start_lwip(); }},
      {"wifi_ios",
       [] {
         // The Bonjour codec and the announcement match, offline: a query read back, and a known tag.
         auto query = ios::dns::decode(ios::discovery::ptr_query({ios::discovery::REMOTEPAIRING_SERVICE}));
         if (query.questions.size() != 1 || query.questions[0].type != ios::dns::PTR)
           throw Error(Kind::ImportError, "The Bonjour packet codec reads back a wrong query.");
         // The key is the fixed bytes 0 to 15, so that the tag for the identifier below can be
         // compared with a constant.
         ios::io::Bytes key(16);
         for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
         if (ios::discovery::remotepairing_auth_tag(key, "2BE6E510-0325-4365-923E-B14C6F57DB3A") !=
             "8vUlumdW")
           throw Error(Kind::ImportError, "The Wi-Fi announcement match gives a wrong tag.");
         // Empty input must give no networks, whatever network the PC is on.
         if (wifi::lan_addresses({}, 1100).networks.size() != 0)
           throw Error(Kind::ImportError, "The network scan is broken.");
       }},
      {"worker",
       [] {
         // Without its three arguments the worker refuses before starting anything.
         try {
           worker::main({"zelvor"});
         } catch (const Error&) {
           // The refusal is the pass. A normal return reaches the throw below, and an exception of
           // another type leaves the lambda and is reported as a failure.
           return;
         }
         throw Error(Kind::ImportError, "The phone worker does not check its arguments.");
       }},
  };
}

SelftestSetup default_selftest_setup(const ProcessSettings& settings) {
  SelftestSetup s;
  s.here = settings.here;
  s.places = settings.here / "places.json";
  s.components = phone_components();
  // The lambda keeps its own copy of the path, because `s` is gone when the search runs; s.places
  // must therefore be set before this line. The search result is dropped, so only an exception
  // fails the check.
  s.search = [places = s.places](const std::string& text) {
    ServiceClient service;
    PlaceSearch search(places, service);
    (void)search.search(text);
  };
  return s;
}

std::string selftest_report(const SelftestSetup& setup) {
  std::vector<std::string> failures;
  // Catching here lets the later checks run after a failure, so one report can name several
  // problems.
  auto check = [&](const std::string& name, const std::function<void()>& test) {
    try {
      test();
    } catch (const std::exception& e) {
      failures.push_back(name + ": " + kind_name(e) + ": " + e.what());
    }
  };
  check("imports", [&] {
    for (const auto& [name, load] : setup.components) {
      try {
        load();
      } catch (const std::exception& e) {
        // Keeps the error's kind and puts the component's name first, as in "imports: ImportError:
        // crypto: TLS cannot start." The throw also ends the loop: only the first failing
        // component is reported.
        throw Error(kind_of(e), name + ": " + e.what());
      }
    }
  });
  check("ui.html", [&] { (void)read_utf8(setup.here / "ui.html"); });
  check("city list", [&] {
    std::error_code ec;
    // With `ec` a path that cannot be examined gives false instead of throwing, so it is reported
    // like a missing file.
    if (!std::filesystem::is_regular_file(setup.places, ec))
      throw Error(Kind::FileNotFoundError, "No such file: " + platform::path_to_utf8(setup.places));
    setup.search("Paris, France");
  });
  // selftest() compares the report with this exact text to choose the exit code; change both
  // together.
  if (failures.empty()) return "SELFTEST OK";
  std::string report = "SELFTEST FAILED";
  for (const auto& f : failures) report += "\n" + f;
  return report;
}

int selftest(const SelftestSetup& setup, const std::vector<std::string>& args, std::ostream& out) {
  std::string report = selftest_report(setup);
  out << report << "\n";
  out.flush();
  const std::string flag = "--selftest-out=";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind(flag, 0) != 0) continue;
    std::string path = args[i].substr(flag.size());
    if (path.empty()) continue;
    try {
      // Text mode: the system's line ends.
      std::ofstream file(platform::path_from_utf8(path), std::ios::trunc);
      if (!file) continue;
      // The file gets the report without the final newline that `out` receives.
      file << report;
    } catch (...) {
    }
  }
  return report == "SELFTEST OK" ? 0 : 1;
}

int selftest(const ProcessSettings& settings, const std::vector<std::string>& args) {
  return selftest(default_selftest_setup(settings), args, std::cout);
}

}  // namespace zelvor
