// SRP-6a on OpenSSL's BIGNUM: OpenSSL's own SRP module is tied to SHA-1 and deprecated, so the few
// formulas are written here.
#include "ios/rpair/srp.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include "ios/rpair/crypto.h"
#include "platform/error.h"

namespace zelvor::ios::rpair {

namespace {

// Width of N, and the width to which padded brings numbers for k and u: 3072 bits / 8 = 384.
constexpr std::size_t N_BYTES = 384;
constexpr const char* N_HEX =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";
constexpr unsigned G = 5;

// Clears the number's memory before releasing it, since private values, x and S pass through these
// handles.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Empties OpenSSL's per-thread error queue first, so that a later, unrelated OpenSSL call on this
// thread does not report this failure as its own.
[[noreturn]] void fail() {
  ERR_clear_error();
  throw runtime_error("Cryptography failed: SRP arithmetic.");
}

Bn bn() {
  Bn b(BN_new());
  if (!b) fail();
  return b;
}
Bn bn(const Bytes& bytes) {
  Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) fail();
  return b;
}
Bn bn_word(unsigned w) {
  Bn b = bn();
  if (BN_set_word(b.get(), w) != 1) fail();
  return b;
}
// Shortest big-endian form, without leading zeros: 5 becomes the single byte 05, and zero becomes
// an empty array.
Bytes plain(const BIGNUM* b) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}
// Fixed-width form with zeros in front: 5 becomes 383 zero bytes and then 05. A number that needs
// more than 384 bytes ends in fail.
Bytes padded(const BIGNUM* b) {
  Bytes out(N_BYTES);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(out.size())) < 0) fail();
  return out;
}
// Brings received bytes to the form plain would give: 00 00 05 becomes 05, and all zeros become
// empty.
Bytes strip(const Bytes& b) {
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return Bytes(b.begin() + static_cast<long>(i), b.end());
}

// The group and the values every exchange shares.
struct Group {
  // n must be set before k and before any method call, because the methods reduce modulo n. ctx is
  // OpenSSL scratch space that must not be used by two threads at once; each exchange builds its
  // own Group.
  Bn n, g, k;
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
  Group() {
    BIGNUM* raw = nullptr;
    if (!ctx || BN_hex2bn(&raw, N_HEX) == 0) fail();
    // BN_hex2bn allocated the number, and n takes ownership of it here.
    n.reset(raw);
    g = bn_word(G);
    k = bn(sha512(concat(padded(n.get()), padded(g.get()))));
  }
  Bn mod_exp(const BIGNUM* base, const BIGNUM* e) {
    Bn r = bn();
    if (BN_mod_exp(r.get(), base, e, n.get(), ctx.get()) != 1) fail();
    return r;
  }
  Bn mod_mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    if (BN_mod_mul(r.get(), a, b, n.get(), ctx.get()) != 1) fail();
    return r;
  }
  // True for 0, N and any other multiple of N. With such an A the server's S would be 0 whatever
  // the password.
  bool zero_mod_n(const BIGNUM* v) {
    Bn r = bn();
    if (BN_nnmod(r.get(), v, n.get(), ctx.get()) != 1) fail();
    return BN_is_zero(r.get());
  }
  Bytes x(const std::string& user, const std::string& password, const Bytes& salt) {
    return sha512(concat(salt, sha512({user, ":", password})));
  }
  Bytes u(const BIGNUM* a_pub, const BIGNUM* b_pub) { return sha512(concat(padded(a_pub), padded(b_pub))); }
  // A and B may come in padded or plain; stripping makes both hash alike. The salt is not a number
  // here, so its leading zeros stay.
  Bytes m1(const std::string& user, const Bytes& salt, const Bytes& a_pub, const Bytes& b_pub,
           const Bytes& key) {
    Bytes hn = sha512(plain(n.get())), hg = sha512(plain(g.get()));
    for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
    return sha512(concat(hn, sha512(to_bytes(user)), salt, strip(a_pub), strip(b_pub), key));
  }
};

}  // namespace

const Bytes& srp_prime() {
  static const Bytes n = [] {
    Group grp;
    return padded(grp.n.get());
  }();
  return n;
}

// Runs the client's whole calculation at once: afterwards A and M1 are ready to send and the M2 to
// expect is stored. Both sides reach the same S because B - k * g^x equals g^b, which gives g^(b *
// (a + u * x)).
SrpClient::SrpClient(const std::string& user, const std::string& password, const Bytes& salt,
                     const Bytes& server_public, const Bytes& a) {
  Group grp;
  Bn b_pub = bn(server_public);
  if (grp.zero_mod_n(b_pub.get()) || BN_cmp(b_pub.get(), grp.n.get()) >= 0)
    throw pairing_error("The phone's pair-setup value B is invalid.");
  Bn a_priv, a_pub;
  // A random a whose A needs all 384 bytes: then no convention on leading zeros can make us differ.
  for (int tries = 0;; ++tries) {
    a_priv = bn(a.empty() ? random_bytes(32) : a);
    a_pub = grp.mod_exp(grp.g.get(), a_priv.get());
    // About one random A in 256 starts with a zero byte and is drawn again. A given `a` is taken
    // as it is, since repeating it would change nothing.
    if (!a.empty() || BN_num_bytes(a_pub.get()) == static_cast<int>(N_BYTES)) break;
    if (tries > 1000) fail();
  }
  Bytes u_hash = grp.u(a_pub.get(), b_pub.get());
  Bn u = bn(u_hash);
  if (BN_is_zero(u.get())) throw pairing_error("The phone's pair-setup value B is invalid.");
  Bn x = bn(grp.x(user, password, salt));
  // S = (B - k * g^x) ^ (a + u * x) mod N
  Bn v = grp.mod_exp(grp.g.get(), x.get());
  Bn kv = grp.mod_mul(grp.k.get(), v.get());
  Bn base = bn();
  // k * v can be larger than B; BN_mod_sub still gives a result from 0 to N - 1. With small
  // numbers: (4 - 9) mod 23 = 18.
  if (BN_mod_sub(base.get(), b_pub.get(), kv.get(), grp.n.get(), grp.ctx.get()) != 1) fail();
  Bn ux = bn(), e = bn();
  // The exponent stays a full integer. Reducing it modulo N would change S, because exponents
  // repeat with the order of the group, not with N.
  if (BN_mul(ux.get(), u.get(), x.get(), grp.ctx.get()) != 1 || BN_add(e.get(), a_priv.get(), ux.get()) != 1)
    fail();
  Bn s = grp.mod_exp(base.get(), e.get());
  a_public_ = plain(a_pub.get());
  key_ = sha512(plain(s.get()));
  proof_ = grp.m1(user, salt, a_public_, server_public, key_);
  expected_m2_ = sha512(concat(a_public_, proof_, key_));
}

// A match shows that the phone derived the same K, hence knows a verifier for the same code.
bool SrpClient::verify_server_proof(const Bytes& m2) const { return same_bytes(m2, expected_m2_); }

// b_ is kept because verify_client needs the same private value that went into B.
SrpServer::SrpServer(const std::string& user, const std::string& password, const Bytes& salt, const Bytes& b)
    : user_(user), salt_(salt), b_(b.empty() ? random_bytes(32) : b) {
  Group grp;
  Bn x = bn(grp.x(user, password, salt));
  Bn v = grp.mod_exp(grp.g.get(), x.get());
  verifier_ = plain(v.get());
  // B = (k * v + g^b) mod N
  Bn kv = grp.mod_mul(grp.k.get(), v.get());
  Bn gb = grp.mod_exp(grp.g.get(), bn(b_).get());
  Bn b_pub = bn();
  if (BN_mod_add(b_pub.get(), kv.get(), gb.get(), grp.n.get(), grp.ctx.get()) != 1) fail();
  // B can come out shorter than 384 bytes. The hashes still agree, as u pads it and m1 strips it.
  b_public_ = plain(b_pub.get());
}

// key_ is set only after M1 matches, so a failed attempt returns empty and leaves any earlier
// session key in place.
Bytes SrpServer::verify_client(const Bytes& client_public, const Bytes& m1) {
  Group grp;
  Bn a_pub = bn(client_public);
  if (grp.zero_mod_n(a_pub.get()) || BN_cmp(a_pub.get(), grp.n.get()) >= 0) return {};
  Bn b_pub = bn(b_public_);
  Bn u = bn(grp.u(a_pub.get(), b_pub.get()));
  if (BN_is_zero(u.get())) return {};
  // S = (A * v^u) ^ b mod N
  Bn v = bn(verifier_);
  Bn vu = grp.mod_exp(v.get(), u.get());
  Bn base = grp.mod_mul(a_pub.get(), vu.get());
  Bn s = grp.mod_exp(base.get(), bn(b_).get());
  Bytes key = sha512(plain(s.get()));
  Bytes want = grp.m1(user_, salt_, client_public, b_public_, key);
  if (!same_bytes(want, m1)) return {};
  key_ = key;
  return sha512(concat(strip(client_public), want, key));
}

}  // namespace zelvor::ios::rpair
