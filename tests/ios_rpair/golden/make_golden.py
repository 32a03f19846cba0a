#!/usr/bin/env python3
"""Writes the known answers of the Wi-Fi pairing tests, using only the Python standard library.

Written apart from the C++ code so that a shared misreading shows up as a mismatch. Run from this
folder: python3 make_golden.py. It writes srp.txt and hkdf.txt (one "name value" per line, hex).

SRP-6a: RFC 5054's test inputs (user, password, salt, a, b) on RFC 5054's 3072-bit group with g = 5
and SHA-512, which is how the HomeKit pairing specification states its test vector; the published
values of that vector are checked here before anything is written.
"""
import hashlib
import hmac

N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF",
    16,
)
G = 5
NLEN = 384
SALT = bytes.fromhex("BEB25379D1A8581EB5A727673A2441EE")
A_PRIV = int("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393", 16)
B_PRIV = int("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20", 16)


def H(*parts):
    return hashlib.sha512(b"".join(parts)).digest()


def pad(n):
    return n.to_bytes(NLEN, "big")


def plain(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def srp(user, password):
    k = int.from_bytes(H(pad(N), pad(G)), "big")
    x = int.from_bytes(H(SALT, H(user.encode() + b":" + password.encode())), "big")
    v = pow(G, x, N)
    A = pow(G, A_PRIV, N)
    B = (k * v + pow(G, B_PRIV, N)) % N
    u = int.from_bytes(H(pad(A), pad(B)), "big")
    S_client = pow((B - k * pow(G, x, N)) % N, A_PRIV + u * x, N)
    S_server = pow(A * pow(v, u, N), B_PRIV, N)
    assert S_client == S_server
    K = H(plain(S_client))
    hng = bytes(a ^ b for a, b in zip(H(plain(N)), H(plain(G))))
    M1 = H(hng, H(user.encode()), SALT, plain(A), plain(B), K)
    M2 = H(plain(A), M1, K)
    return {"k": plain(k), "v": plain(v), "A": plain(A), "B": plain(B), "u": plain(u), "S": plain(S_client),
            "K": K, "M1": M1, "M2": M2}


# The published values of RFC 5054's test vector (user "alice", password "password123").
PUBLISHED = {
    "v": "9b5e061701ea7aeb39cf6e3519655a853cf94c75caf2555ef1faf759bb79cb477014e04a88d68ffc05323891d4c205b8de81c2"
         "f203d8fad1b24d2c109737f1bebbd71f912447c4a03c26b9fad8edb3e780778e302529ed1ee138ccfc36d4ba313cc48b14ea8c"
         "22a0186b222e655f2df5603fd75df76b3b08ff8950069add03a754ee4ae88587cce1bfde36794dbae4592b7b904f442b041cb1"
         "7aebad1e3aebe3cbe99de65f4bb1fa00b0e7af06863db53b02254ec66e781e3b62a8212c86beb0d50b5ba6d0b478d8c4e9bbce"
         "c21765326fbd14058d2bbde2c33045f03873e53948d78b794f0790e48c36aed6e880f557427b2fc06db5e1e2e1d7e661ac482d"
         "18e528d7295ef7437295ff1a72d402771713f16876dd050ae5b7ad53ccb90855c93956648358adfd966422f52498732d68d1d7"
         "fbef10d78034ab8dcb6f0fcf885cc2b2ea2c3e6ac86609ea058a9da8cc63531dc915414df568b09482ddac1954dec7eb714f6f"
         "f7d44cd5b86f6bd115810930637c01d0f6013bc9740fa2c633ba89",
    "K": "5cbc219db052138ee1148c71cd4498963d682549ce91ca24f098468f06015beb6af245c2093f98c3651bca83ab8cab2b580bbf"
         "02184fefdf26142f73df95ac50",
    "M1": "5f7c14ab57ed0e94fd1d78c6b4dd09ed7e340b7e05d419a9fd760f6b35e523d1310777a1ae1d2826f596f3a85116cc457c7c96"
          "4d4f44ded5559da818c88b617f",
    "M2": "2fa0e81f5cb73b88fa0964270f321dd641f2227a5d805c40f1bfe96aaf6a19ffce8e23287965a39eab9d5a02215f89e128177e"
          "d2c4f103e655a045531bcbf7ad",
}


def hkdf_sha512(ikm, salt, info, length=32):
    prk = hmac.new(salt if salt else b"\0" * 64, ikm, hashlib.sha512).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha512).digest()
        out += block
        i += 1
    return out[:length]


def main():
    alice = srp("alice", "password123")
    for name, want in PUBLISHED.items():
        assert alice[name].hex() == want, name
    pair_setup = srp("Pair-Setup", "000000")
    with open("srp.txt", "w") as f:
        f.write("salt %s\na %064x\nb %064x\n" % (SALT.hex(), A_PRIV, B_PRIV))
        for case, values in (("alice", alice), ("pair_setup", pair_setup)):
            for name, value in values.items():
                f.write("%s.%s %s\n" % (case, name, value.hex()))

    ikm = bytes(range(32))
    with open("hkdf.txt", "w") as f:
        for salt, info in ((b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info"),
                           (b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info"),
                           (b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info"),
                           (b"", b"ClientEncrypt-main"),
                           (b"", b"ServerEncrypt-main")):
            f.write("%s|%s %s\n" % (salt.decode(), info.decode(), hkdf_sha512(ikm, salt, info).hex()))
        # A length over one SHA-512 block.
        f.write("long %s\n" % hkdf_sha512(ikm, b"salt", b"info", 100).hex())


if __name__ == "__main__":
    main()
