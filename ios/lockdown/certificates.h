#pragma once
// The certificate chain of a new pairing, signed with SHA-256 and fresh keys every time.
#include <string>

namespace zelvor::ios::lockdown {

struct PairingCertificates {
  std::string root_certificate, root_private_key;
  std::string host_certificate, host_private_key;
  std::string device_certificate;
};

// `device_public_key_pem`: the phone's DevicePublicKey (PKCS#1 "RSA PUBLIC KEY" or SubjectPublicKeyInfo).
// ValueError when it cannot be read.
PairingCertificates make_pairing_certificates(const std::string& device_public_key_pem);

// Helpers shared with the fake phone in tests.
std::string new_rsa_private_key_pem();
std::string rsa_public_key_pkcs1_pem(const std::string& private_key_pem);
// "Signature algorithm" short name of a PEM certificate (for example "sha256WithRSAEncryption").
std::string certificate_signature_algorithm(const std::string& certificate_pem);
// True when `certificate_pem` is signed by the key of `issuer_pem`.
bool certificate_signed_by(const std::string& certificate_pem, const std::string& issuer_pem);

}  // namespace zelvor::ios::lockdown
