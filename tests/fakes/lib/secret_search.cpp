#include "tests/fakes/lib/secret_search.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "ios/rpair/crypto.h"

namespace zelvor::fakes {

namespace {

constexpr std::size_t WINDOW = 12;

std::string hex(const std::vector<std::uint8_t>& b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool shows(const std::string& text, const std::string& piece) {
  return !piece.empty() && text.find(piece) != std::string::npos;
}

}  // namespace

std::string secret_shown(const std::string& text, const std::vector<std::uint8_t>& secret) {
  std::string as_text(secret.begin(), secret.end());
  // PEM: every body line is base64 of key or certificate bytes.
  if (as_text.find("-----BEGIN") != std::string::npos) {
    std::istringstream lines(as_text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= 16 && line.rfind("-----", 0) != 0 && shows(text, line)) return line;
    }
  }
  for (std::size_t at = 0; at + WINDOW <= secret.size(); at += WINDOW / 2) {
    std::vector<std::uint8_t> w(secret.begin() + static_cast<std::ptrdiff_t>(at),
                                secret.begin() + static_cast<std::ptrdiff_t>(at + WINDOW));
    std::string raw(w.begin(), w.end());
    bool printable = std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return std::isprint(c); });
    // Raw windows of binary data are not looked for: a text file cannot hold most of them anyway, and
    // printable ones are covered by the PEM lines or are the text itself.
    if (printable && shows(text, raw)) return raw;
    for (bool upper : {false, true})
      if (shows(text, hex(w, upper))) return hex(w, upper);
    // Base64 of a window starting at a multiple of three lines up with base64 of the whole.
    if (at % 3 == 0) {
      std::string b64 = ios::rpair::base64_encode(w);
      if (shows(text, b64)) return b64;
    }
  }
  if (secret.size() < WINDOW && secret.size() >= 6) {
    for (bool upper : {false, true})
      if (shows(text, hex(secret, upper))) return hex(secret, upper);
    std::string b64 = ios::rpair::base64_encode(secret);
    b64.erase(b64.find_last_not_of('=') + 1);
    if (shows(text, b64)) return b64;
  }
  return {};
}

}  // namespace zelvor::fakes
