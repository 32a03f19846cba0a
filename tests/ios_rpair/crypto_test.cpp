// Known answers for the pairing primitives: published vectors (RFC 7748, 8032, 8439), the SRP vector of
// RFC 5054's inputs on the 3072-bit group with SHA-512, and HKDF-SHA512 values from the stand-alone Python
// generator in golden/.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ios/rpair/crypto.h"
#include "ios/rpair/rppairing.h"
#include "ios/rpair/srp.h"
#include "tests/fakes/lib/failure_kind.h"

using namespace zelvor;
using namespace zelvor::ios::rpair;

namespace {

// Reads two digits per byte, so "4a0f" gives 0x4A, 0x0F. An odd last digit is dropped without a
// word, and std::stoi throws if a pair does not start with a hex digit.
Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lower case with two digits per byte, leading zero included, so the expected strings must
// be lower case too.
std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// "name value" lines of a golden file.
std::map<std::string, std::string> golden(const std::string& file) {
  std::ifstream in(std::string(ZELVOR_SOURCE_DIR) + "/tests/ios_rpair/golden/" + file);
  EXPECT_TRUE(in.good()) << file;
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the last space: a name may contain spaces, a value may not. Lines without a space
    // are skipped.
    auto sp = line.rfind(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

}  // namespace

TEST(PairingCrypto, SrpMatchesTheKnownAnswersOnBothSides) {
  auto g = golden("srp.txt");
  // Stops here when the file gave nothing; g[...] below would otherwise insert empty strings and
  // bury the cause under many mismatches.
  ASSERT_FALSE(g.empty());
  Bytes salt = hex(g["salt"]), a = hex(g["a"]), b = hex(g["b"]);
  for (auto [prefix, user, password] : {std::tuple{"alice.", "alice", "password123"},
                                        std::tuple{"pair_setup.", SRP_USER, SRP_DEFAULT_PASSWORD}}) {
    std::string p = prefix;
    // Both private values, a and b, are passed in, which makes every public key, session key and
    // proof repeatable. The next test leaves them out.
    SrpServer server(user, password, salt, b);
    EXPECT_EQ(to_hex(server.verifier()), g[p + "v"]) << p;
    EXPECT_EQ(to_hex(server.public_key()), g[p + "B"]) << p;
    SrpClient client(user, password, salt, server.public_key(), a);
    EXPECT_EQ(to_hex(client.public_key()), g[p + "A"]) << p;
    EXPECT_EQ(to_hex(client.session_key()), g[p + "K"]) << p;
    EXPECT_EQ(to_hex(client.proof()), g[p + "M1"]) << p;
    // The client's proof goes to the server first; what comes back is the server's own proof,
    // which the client checks in turn. Both sides must end with the same K.
    Bytes m2 = server.verify_client(client.public_key(), client.proof());
    EXPECT_EQ(to_hex(m2), g[p + "M2"]) << p;
    EXPECT_EQ(to_hex(server.session_key()), g[p + "K"]) << p;
    EXPECT_TRUE(client.verify_server_proof(m2)) << p;
    // One flipped bit is enough to make the proof wrong while its length stays right.
    m2[10] ^= 1;
    EXPECT_FALSE(client.verify_server_proof(m2)) << p;
  }
}

TEST(PairingCrypto, SrpRefusesWrongPasswordsAndDegenerateValues) {
  Bytes salt = random_bytes(16);
  SrpServer server(SRP_USER, "000000", salt);
  SrpClient good(SRP_USER, "000000", salt, server.public_key());
  EXPECT_EQ(good.public_key().size(), 384u);  // always the full width
  SrpClient wrong(SRP_USER, "000001", salt, server.public_key());
  // A wrong password shows as an empty result, not as an exception. The same server object must
  // still accept the right client afterwards.
  EXPECT_TRUE(server.verify_client(wrong.public_key(), wrong.proof()).empty());
  Bytes m2 = server.verify_client(good.public_key(), good.proof());
  ASSERT_FALSE(m2.empty());
  EXPECT_TRUE(good.verify_server_proof(m2));
  EXPECT_EQ(server.session_key(), good.session_key());

  // B of 0, N or 2N must not be accepted (they would fix the shared secret); the same for A.
  const Bytes& n = srp_prime();
  Bytes two_n = n;
  // The extra leading byte takes the carry out of the top byte, so 2N is one byte longer than N.
  two_n.insert(two_n.begin(), 0);  // (shifted below)
  // Doubles the big-endian number in place, from the last byte to the first. A byte 0xFF with
  // carry 1 gives 511 = 0x1FF: 0xFF is stored and 1 carried on.
  for (std::size_t i = 0, carry = 0; i < two_n.size(); ++i) {
    std::size_t at = two_n.size() - 1 - i;
    std::size_t v = std::size_t(two_n[at]) * 2 + carry;
    two_n[at] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // Zero comes both at full width and as a single byte, so the refusal has to depend on the value
  // and not on the length.
  for (const Bytes& bad : {Bytes(384, 0), Bytes{0}, n, two_n}) {
    EXPECT_EQ(fakes::kind_of([&] { SrpClient(SRP_USER, "000000", salt, bad); }), "PairingError");
    EXPECT_TRUE(server.verify_client(bad, good.proof()).empty());
  }
}

TEST(PairingCrypto, HkdfSha512MatchesTheGenerator) {
  auto g = golden("hkdf.txt");
  // The exact count makes a lost or unparsed golden line fail the test instead of shrinking the
  // loop.
  ASSERT_EQ(g.size(), 6u);
  Bytes ikm;
  for (int i = 0; i < 32; ++i) ikm.push_back(static_cast<std::uint8_t>(i));
  for (auto& [name, want] : g) {
    // This entry has no '|' in its name, so it must be handled before the split. Its 100 bytes
    // need two SHA-512 blocks: 64 from the first and 36 from the second.
    if (name == "long") {
      EXPECT_EQ(to_hex(hkdf_sha512(ikm, "salt", "info", 100)), want);
      continue;
    }
    // The name itself holds the inputs as "salt|info"; the first bar separates them, and either
    // part may be empty.
    auto bar = name.find('|');
    EXPECT_EQ(to_hex(hkdf_sha512(ikm, name.substr(0, bar), name.substr(bar + 1))), want) << name;
  }
}

TEST(PairingCrypto, ChaCha20Poly1305MatchesRfc8439AndRefusesTampering) {
  Bytes key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(0x80 + i));
  Bytes nonce = hex("070000004041424344454647"), aad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plain = to_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would "
      "be it.");
  Bytes sealed = aead_seal(key, nonce, plain, aad);
  EXPECT_EQ(to_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a"
            "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def0"
            "8e4b7a9de"
            "576d26586cec64b61161ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(aead_open(key, nonce, sealed, aad), plain);
  // Index 3 lies in the ciphertext and the last index in the 16-byte tag behind it; damage to
  // either must be refused.
  for (std::size_t at : {std::size_t{3}, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[at] ^= 0x80;
    EXPECT_EQ(fakes::kind_of([&] { aead_open(key, nonce, bad, aad); }), "PairingError") << at;
  }
  // 15 bytes cannot even hold the tag, so this input must be refused by its length.
  EXPECT_EQ(fakes::kind_of([&] { aead_open(key, nonce, Bytes(15, 0)); }), "PairingError");
  // Empty messages seal to the bare tag.
  EXPECT_EQ(aead_open(key, nonce, aead_seal(key, nonce, {})), Bytes{});
  // The two nonce layouts of the protocol.
  EXPECT_EQ(to_hex(label_nonce("PV-Msg03")), "00000000" + to_hex(to_bytes("PV-Msg03")));
  // The counter fills the first eight bytes with its lowest byte first, and four zero bytes
  // follow; a label instead stands after four zero bytes.
  EXPECT_EQ(to_hex(counter_nonce(0x0102030405060708ull)), "080706050403020100000000");
}

TEST(PairingCrypto, X25519AndEd25519MatchTheirRfcs) {
  auto alice =
      X25519Key::from_private(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519Key::from_private(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(to_hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(to_hex(alice.shared(bob.public_key)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(alice.shared(bob.public_key), bob.shared(alice.public_key));
  // A low-order point gives an all-zero secret, which must not be used; a short key is refused.
  EXPECT_EQ(fakes::kind_of([&] { alice.shared(Bytes(32, 0)); }), "PairingError");
  EXPECT_EQ(fakes::kind_of([&] { alice.shared(Bytes(31, 9)); }), "PairingError");

  auto ed = Ed25519Key::from_seed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(to_hex(ed.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes sig = ed.sign({});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0"
            "595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(ed.public_key, {}, sig));
  // This and the next two checks each spoil one input: the message, the key, then the signature's
  // length. A bad signature returns false and does not throw.
  EXPECT_FALSE(ed25519_verify(ed.public_key, Bytes{1}, sig));
  EXPECT_FALSE(ed25519_verify(Ed25519Key::generate().public_key, {}, sig));
  EXPECT_FALSE(ed25519_verify(ed.public_key, {}, Bytes(63, 0)));
  auto fresh = Ed25519Key::generate();
  // The seed alone must be enough to rebuild the key pair.
  EXPECT_EQ(Ed25519Key::from_seed(fresh.seed).public_key, fresh.public_key);
}

TEST(PairingCrypto, Base64IsStrict) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  // One, two and three bytes cover both paddings and none. FB FF 00 splits into the six-bit values
  // 62, 63, 60 and 0, which reaches '+' and '/' as well as a zero byte.
  for (const Case& c : {Case{"", {}}, Case{"Zg==", to_bytes("f")}, Case{"Zm8=", to_bytes("fo")},
                        Case{"Zm9v", to_bytes("foo")}, Case{"+/8A", Bytes{0xFB, 0xFF, 0x00}}}) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  // Covers missing, excess and misplaced padding, whitespace, data after the padding, and the
  // URL-safe '-' and '_'.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9", "=Zm9", "Zg==Zg==", "Zm-_"})
    EXPECT_EQ(fakes::kind_of([&] { base64_decode(bad); }), "ValueError") << bad;
}

TEST(PairingCrypto, HostIdentifiersAreUpperCaseUuids) {
  // The RFC 4122 version 3 UUID of "example-pc" in the DNS namespace.
  EXPECT_EQ(name_based_host_identifier("example-pc"), "D7649453-4B6E-3F76-87E8-CC9438FCBB55");
  std::string a = new_host_identifier(), b = new_host_identifier();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version, 4 for a random
  // UUID. Index 19 opens the fourth group, whose top two bits are 10, hence 8, 9, A or B.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << a;
}
