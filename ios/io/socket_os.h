#pragma once
// The system's socket headers, for the few .cpp files that fill in addresses themselves (connecting,
// listening). Never include it beside lwIP's socket header.
#ifdef _WIN32
// Lean: wincrypt.h's X509_NAME and friends would clash with OpenSSL's names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <string>

#include "ios/io/socket.h"

namespace zelvor::ios::io {

// Why getaddrinfo failed (Windows answers with socket error codes, POSIX with its own).
inline std::string address_failure(int code) {
#ifdef _WIN32
  return socket_failure(code).text;
#else
  return ::gai_strerror(code);
#endif
}

}  // namespace zelvor::ios::io
