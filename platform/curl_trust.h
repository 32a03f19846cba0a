#pragma once
// Which certificate authorities one libcurl transfer trusts: the caller's CA file when it names one (tests
// pin their own test authority), else the system's. On Windows that is the Windows root store, which curl's
// OpenSSL backend reads only when asked (and the Windows build bakes in no CA bundle of its build machine).
#include <curl/curl.h>

#include <string>

namespace zelvor::platform {

inline void set_curl_trust(CURL* curl, const std::string& ca_file) {
  if (!ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    return;
  }
#ifdef _WIN32
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

}  // namespace zelvor::platform
