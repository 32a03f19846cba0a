#include "platform/http_client.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "platform/error.h"

namespace zelvor::platform {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transfer that moves no byte for `limit` is stalled. libcurl's own low-speed check averages over the
// last few seconds, so it would let a link sit silent for several seconds past the limit.
struct StallWatch {
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool stalled = false;
};

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* watch = static_cast<StallWatch*>(user);
  auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != watch->moved) {
    watch->moved = dlnow + ulnow;
    watch->last = now;
    return 0;
  }
  if (now - watch->last < watch->limit) return 0;
  watch->stalled = true;
  return 1;  // ends the transfer
}

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool cut = false;
  const std::function<void(std::string_view)>* stream = nullptr;
  std::exception_ptr failure;
  StallWatch stall;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->stream) {
    // No exception may cross libcurl's C frames: keep it and stop the transfer.
    try {
      (*sink->stream)(std::string_view(data, len));
      return len;
    } catch (...) {
      sink->failure = std::current_exception();
      return 0;
    }
  }
  if (sink->max && sink->body.size() + len > sink->max) {
    sink->body.append(data, sink->max - sink->body.size());
    sink->cut = true;
    return 0;  // stops the transfer
  }
  sink->body.append(data, len);
  return len;
}

long ms(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

// Every option of every handle is set here.
void set_options(CURL* c, const HttpRequest& r, curl_slist* headers, Sink& sink, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The caller's CA file when it names one (tests pin their own authority), else the system's. On Windows
  // that is the Windows root store, which curl's OpenSSL backend reads only when asked (the Windows build
  // bakes in no CA bundle of its build machine).
  if (!r.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
  } else {
#ifdef _WIN32
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  if (r.direct) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (r.connect_limit.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms(r.connect_limit));
  if (r.total_limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms(r.total_limit));
  if (r.stall_limit.count() > 0) {
    sink.stall.limit = r.stall_limit;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink.stall);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, r.max_redirects);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (r.fail_on_error) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (r.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
}

// curl_easy_perform, but a stop request wakes the transfer's wait at once (through the multi interface,
// whose wait curl_multi_wakeup ends) and sets `stopped`.
CURLcode perform(CURL* easy, const StopSignal* stop_signal, bool& stopped) {
  if (!stop_signal) return curl_easy_perform(easy);
  const StopSignal& stop = *stop_signal;
  if (stop.stop_requested()) {
    stopped = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
    throw Error(Kind::ConnectionError, "The network library could not start.");
  CURLcode result = CURLE_OK;
  {
    // Gone before the multi handle is; after it, no wake-up reaches the handle.
    StopSignal::Wake wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc == CURLM_OK && !running) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        break;
      }
      if (mc == CURLM_OK && !stop.stop_requested())
        mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (stop.stop_requested()) {
        stopped = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

HttpAnswer http_request(const HttpRequest& r) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error(Kind::ConnectionError, "The network library could not start.");
  Sink sink;
  sink.max = r.max_bytes;
  if (r.on_body) sink.stream = &r.on_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // "Name:" with nothing after it is libcurl's way of removing a header it would add.
  for (const auto& [k, v] : r.headers)
    list = curl_slist_append(list, (k + ":" + (v.empty() ? "" : " " + v)).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  set_options(curl.get(), r, headers.get(), sink, errbuf);
  sink.stall.last = std::chrono::steady_clock::now();
  bool stopped = false;
  CURLcode rc = perform(curl.get(), r.stop, stopped);
  if (stopped) throw Error(Kind::CancelledError, "The transfer was stopped.");
  HttpAnswer answer;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (sink.stall.stalled)
    throw Error(Kind::TimeoutError, "Operation too slow. Nothing arrived for the last " +
                                        std::to_string((r.stall_limit.count() + 999) / 1000) + " seconds");
  if (rc == CURLE_WRITE_ERROR && sink.cut) {
    answer.body = std::move(sink.body);
    answer.cut = true;
    return answer;
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw Error(Kind::TimeoutError, text);
    if (rc == CURLE_HTTP_RETURNED_ERROR) throw Error(Kind::HTTPError, text);
    throw Error(Kind::ConnectionError, text);
  }
  answer.body = std::move(sink.body);
  return answer;
}

}  // namespace zelvor::platform
