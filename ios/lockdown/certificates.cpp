/*
 * Builds the RSA keys and X.509 certificates of one pairing with OpenSSL and passes them in and
 * out as PEM text. A root certificate signs itself, then its key signs a certificate for this PC
 * and one for the phone's own public key. Each certificate is filled in completely, extensions
 * included, before it is signed, because the signature covers all of it. OpenSSL objects sit in
 * owning pointers, so a throw halfway frees what was made. The remaining functions read such PEM
 * text back to derive a public key or to check a signature.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // PKCS#1 public keys have no non-deprecated PEM reader in OpenSSL 3.0
#include "ios/lockdown/certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/error.h"

namespace zelvor::ios::lockdown {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Mem = std::unique_ptr<BIO, decltype(&BIO_free)>;

// 315,360,000 seconds, which still fits a 32-bit long. Leap days are not counted, so the end falls
// two or three days short of ten calendar years.
constexpr long TEN_YEARS = 10L * 365 * 24 * 3600;

// The pointer leads into the BIO's own memory, so the text is copied out while the caller still
// holds the BIO.
std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

std::string pem_of(X509* x) {
  Mem b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), x);
  return bio_text(b.get());
}

// No cipher or passphrase is passed, so read_private() can load the text without one.
std::string pem_of_private(EVP_PKEY* k) {
  Mem b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b.get());
}

Key new_key() {
  Key k(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!k) throw runtime_error("Cannot make an RSA key.");
  return k;
}

// The memory BIO reads straight from `pem` without copying it, so the string has to outlive the
// BIO.
Key read_private(const std::string& pem) {
  Mem b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!k) throw value_error("Not a private key.");
  return k;
}

Cert read_cert(const std::string& pem) {
  Mem b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
  if (!c) throw value_error("Not a certificate.");
  return c;
}

// `x` needs its public key before this call, since the "hash" value of the subject key identifier
// is computed from it. X509_add_ext stores a copy, which is why `ext` is freed here; -1 appends it
// after the extensions already there.
void add_ext(X509* issuer, X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw runtime_error("Cannot build a certificate extension.");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* subject_key, long serial) {
  Cert x(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, the first version that may carry extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), TEN_YEARS);
  X509_set_pubkey(x.get(), subject_key);
  return x;
}

}  // namespace

std::string new_rsa_private_key_pem() { return pem_of_private(new_key().get()); }

std::string rsa_public_key_pkcs1_pem(const std::string& private_key_pem) {
  Key k = read_private(private_key_pem);
  // get1 hands out a reference of our own, to be given back with RSA_free; the key stays with `k`.
  RSA* rsa = EVP_PKEY_get1_RSA(k.get());
  Mem b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_RSAPublicKey(b.get(), rsa);
  RSA_free(rsa);
  return bio_text(b.get());
}

PairingCertificates make_pairing_certificates(const std::string& device_public_key_pem) {
  Key device(nullptr, EVP_PKEY_free);
  {
    Mem b(BIO_new_mem_buf(device_public_key_pem.data(), static_cast<int>(device_public_key_pem.size())),
          BIO_free);
    if (RSA* rsa = PEM_read_bio_RSAPublicKey(b.get(), nullptr, nullptr, nullptr)) {
      device.reset(EVP_PKEY_new());
      // The key object takes ownership of `rsa` here, so it must not be freed separately.
      EVP_PKEY_assign_RSA(device.get(), rsa);
    }
  }
  // Not PKCS#1, so the text is tried as SubjectPublicKeyInfo. A new BIO is needed because the
  // first attempt has already consumed its input.
  if (!device) {
    Mem b(BIO_new_mem_buf(device_public_key_pem.data(), static_cast<int>(device_public_key_pem.size())),
          BIO_free);
    device.reset(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
  }
  if (!device) throw value_error("The phone's public key cannot be read.");

  Key root_key = new_key();
  Key host_key = new_key();

  Cert root = make_cert(root_key.get(), 0);
  // No subject name is ever set, so the issuer copied here, and into the two certificates below,
  // is an empty name. What ties the chain together is the root key's signature.
  X509_set_issuer_name(root.get(), X509_get_subject_name(root.get()));
  add_ext(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(root.get(), root.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, and 0 means failure.
  if (!X509_sign(root.get(), root_key.get(), EVP_sha256()))
    throw runtime_error("Cannot sign the root certificate.");

  Cert host = make_cert(host_key.get(), 0);
  X509_set_issuer_name(host.get(), X509_get_subject_name(root.get()));
  add_ext(root.get(), host.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(root.get(), host.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(root.get(), host.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(host.get(), root_key.get(), EVP_sha256()))
    throw runtime_error("Cannot sign the host certificate.");

  // Only the phone's public key is known, so this certificate comes without a private key in the
  // result.
  Cert dev = make_cert(device.get(), 0);
  X509_set_issuer_name(dev.get(), X509_get_subject_name(root.get()));
  add_ext(root.get(), dev.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(root.get(), dev.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(root.get(), dev.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(dev.get(), root_key.get(), EVP_sha256()))
    throw runtime_error("Cannot sign the device certificate.");

  return {pem_of(root.get()), pem_of_private(root_key.get()), pem_of(host.get()),
          pem_of_private(host_key.get()), pem_of(dev.get())};
}

std::string certificate_signature_algorithm(const std::string& certificate_pem) {
  Cert c = read_cert(certificate_pem);
  // This is OpenSSL's long name, "sha256WithRSAEncryption"; its short name for the same algorithm
  // would be "RSA-SHA256".
  return OBJ_nid2ln(X509_get_signature_nid(c.get()));
}

bool certificate_signed_by(const std::string& certificate_pem, const std::string& issuer_pem) {
  Cert c = read_cert(certificate_pem);
  Cert i = read_cert(issuer_pem);
  // The key is borrowed from `i` and must not be freed. Only the signature is checked, not dates
  // or names, and an error from X509_verify counts as not signed.
  EVP_PKEY* k = X509_get0_pubkey(i.get());
  return k && X509_verify(c.get(), k) == 1;
}

}  // namespace zelvor::ios::lockdown
