#pragma once
// A certificate authority made at test time and a server certificate it signed for 127.0.0.1, for HTTPS
// fakes that our clients check like any real server.
#include <string>

#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

struct TestCa {
  std::string ca_certificate_pem;
  Identity server;  // CN 127.0.0.1, subjectAltName IP:127.0.0.1, signed by the CA
};

// A fresh CA and server certificate each call (RSA-2048, valid from an hour ago for a day).
TestCa make_test_ca(const std::string& name = "Zelvor Test CA");

}  // namespace zelvor::fakes
