#include "app/discovery/adb.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/http_client.h"
#include "app/links/adb_path.h"
#include "platform/text.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/environment.h"

namespace zelvor::discovery {

namespace {

platform::ChildResult run_tool(const std::optional<std::string>& tool, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, bool with_errors) {
  if (!tool) throw value_error(ADB_STILL_DOWNLOADING);
  platform::ChildOptions o;
  o.argv.push_back(*tool);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdout = true;
  // Both streams are kept, apart, and joined in order afterwards; else standard error is dropped.
  o.separate_stderr = with_errors;
  o.merge_stderr = false;
  o.creation_flags = platform::NO_WINDOW;
  auto result = platform::run(o, limit);
  if (result.timed_out || !result.exit_code)
    throw Error(Kind::TimeoutError,
                "adb did not answer within " + std::to_string(limit.count() / 1000) + " s.");
  if (result.abnormal)
    throw Error(Kind::OSError, "adb ended abnormally (" + platform::crash_text(*result.exit_code) + ").");
  return result;
}

// A member name that could land outside the target folder whatever the folder is.
bool unsafe_name(const std::string& name) {
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // drive letter (C:...)
  return name.find('\0') != std::string::npos;
}

// root joined with name, with "." and ".." steps resolved lexically; empty when it climbs out of root.
std::optional<std::filesystem::path> target_inside(const std::filesystem::path& root,
                                                   const std::string& name) {
  std::string n = name;
  for (char& ch : n)
    if (ch == '\\') ch = '/';
  std::filesystem::path rel = platform::path_from_utf8(n).lexically_normal();
  std::filesystem::path target = (root / rel).lexically_normal();
  // Links already on disk count too: a folder inside root that points elsewhere leads outside.
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(target, ec);
  if (!ec) target = resolved.lexically_normal();
  auto r = root.lexically_normal();
  // Inside root or root itself: the relative path from root may not begin with "..".
  auto back = target.lexically_relative(r);
  if (back.empty()) return std::nullopt;
  auto first = *back.begin();
  if (first == "..") return std::nullopt;
  return target;
}

bool is_symlink_entry(zip_t* z, zip_int64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) != 0)
    return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  unsigned mode = (attributes >> 16) & 0170000;
  return mode == 0120000;
}

}  // namespace

std::string adb_with(const std::optional<std::string>& tool, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  auto result = run_tool(tool, args, limit, true);
  return trim_ascii(result.output + result.error_output);
}

std::string adb(const std::vector<std::string>& args) { return adb_with(links::adb_path(), args); }

bool is_adb_failure(const std::exception& e) {
  auto* err = dynamic_cast<const Error*>(&e);
  if (!err) return false;
  Kind k = err->kind();
  return k == Kind::ValueError || k == Kind::TimeoutError || k == Kind::OSError ||
         k == Kind::FileNotFoundError || k == Kind::PermissionError;
}

std::string adb_stdout_with(const std::optional<std::string>& tool, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) {
  return run_tool(tool, args, limit, false).output;
}

void unpack_zip(const std::string& bytes, const std::filesystem::path& root, std::size_t max_unpacked) {
  const std::string TOO_LARGE =
      "The download unpacks to more than " + std::to_string(max_unpacked) + " bytes.";
  // libzip takes nothing at all for an empty archive; a download that small is no archive.
  if (bytes.size() < 22) throw Error(Kind::BadZipFile, "The download is not a zip archive.");
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) throw Error(Kind::BadZipFile, zip_error_strerror(&err));
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!raw) {
    std::string text = zip_error_strerror(&err);
    zip_source_free(src);
    zip_error_fini(&err);
    throw Error(Kind::BadZipFile, "The download is not a whole zip archive (" + text + ").");
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(raw, zip_discard);
  zip_int64_t count = zip_get_num_entries(raw, 0);

  struct Member {
    zip_int64_t index;
    std::filesystem::path target;
    bool folder;
  };
  std::vector<Member> members;
  // Every member is checked before anything is written, its announced size too (the real size is counted
  // again while unpacking: the announcement may lie).
  std::size_t announced = 0, unpacked = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(raw, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      announced += std::min<zip_uint64_t>(st.size, max_unpacked + 1);
      if (announced > max_unpacked) throw Error(Kind::BadZipFile, TOO_LARGE);
    }
    const char* name = zip_get_name(raw, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) throw Error(Kind::BadZipFile, "The download is not a whole zip archive.");
    std::string n = name;
    if (unsafe_name(n) || is_symlink_entry(raw, i)) throw runtime_error(UNSAFE_DOWNLOAD);
    auto target = target_inside(root, n);
    if (!target) throw runtime_error(UNSAFE_DOWNLOAD);
    bool folder = n.back() == '/' || n.back() == '\\';
    members.push_back({i, *target, folder});
  }
  for (const auto& m : members) {
    if (m.folder || m.target == root.lexically_normal()) {
      std::filesystem::create_directories(m.target);
      continue;
    }
    std::filesystem::create_directories(m.target.parent_path());
    zip_file_t* f = zip_fopen_index(raw, static_cast<zip_uint64_t>(m.index), 0);
    if (!f)
      throw Error(Kind::BadZipFile, std::string("Cannot read a file of the download: ") + zip_strerror(raw));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(f, zip_fclose);
    std::error_code ec;
    std::filesystem::remove(m.target, ec);  // replaces a file there (and a running adb's old image on POSIX)
    // Written as it is unpacked: a member is never held whole in memory, and the whole archive may unpack
    // to no more than max_unpacked bytes (a small download can claim to unpack to gigabytes).
    std::ofstream out(m.target, std::ios::binary | std::ios::trunc);
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0)
        throw Error(Kind::BadZipFile,
                    std::string("Cannot read a file of the download: ") + zip_file_strerror(f));
      if (n == 0) break;
      unpacked += static_cast<std::size_t>(n);
      if (unpacked > max_unpacked) throw Error(Kind::BadZipFile, TOO_LARGE);
      out.write(buf, static_cast<std::streamsize>(n));
    }
    out.close();
    if (!out) throw Error(Kind::OSError, "Cannot write " + platform::path_to_utf8(m.target) + ".");
#ifndef _WIN32
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(raw, static_cast<zip_uint64_t>(m.index), 0, &opsys, &attributes) ==
            0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111)) {
      std::filesystem::permissions(m.target,
                                   std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                       std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add, ec);
    }
#endif
  }
}

void fetch_adb(const FetchOptions& o, const platform::StopSignal* stop_signal) {
  static const platform::StopSignal never;
  const platform::StopSignal& stop = stop_signal ? *stop_signal : never;
  if (o.find_tool()) return;
  for (int attempt = 1; attempt <= o.attempts && !stop.stop_requested(); ++attempt) {
    try {
      platform::HttpRequest r;
      r.url = o.url;
      r.headers["User-Agent"] = "Zelvor";
      r.connect_limit = o.limit;
      r.stall_limit = o.limit;
      r.total_limit = o.total_limit;
      r.max_bytes = o.max_bytes;
      r.follow_redirects = true;
      r.ca_file = o.ca_file;
      r.stop = &stop;
      platform::HttpAnswer a = platform::http_request(r);
      if (a.status >= 400) throw Error(Kind::HTTPError, "HTTP Error " + std::to_string(a.status));
      if (a.cut)
        throw Error(Kind::BadZipFile,
                    "The download is larger than " + std::to_string(o.max_bytes) + " bytes.");
      std::filesystem::create_directories(o.data_dir);
      auto root = std::filesystem::weakly_canonical(std::filesystem::absolute(o.data_dir));
      unpack_zip(a.body, root);
      if (o.find_tool()) {
        o.note(ADB_READY);
        return;
      }
    } catch (const std::exception& e) {
      if (stop.stop_requested()) return;  // the stop ended the transfer: no failure of the download
      o.log(std::string("Android tool download failed: ") + kind_name(e) + " " + e.what());
    }
    if (attempt < o.attempts && platform::pause(o.wait, o.pause, stop)) return;
  }
}

void fetch_adb(const std::filesystem::path& data_dir, std::function<void(const std::string&)> note,
               const platform::StopSignal& stop) {
  FetchOptions o;
  // Test runs of the whole program point the download at a local fake; nothing else sets these.
  if (auto url = platform::environment_variable("ZELVOR_ADB_URL"); url && !url->empty()) o.url = *url;
  if (auto ca = platform::environment_variable("ZELVOR_ADB_CA"); ca && !ca->empty()) o.ca_file = *ca;
  o.data_dir = data_dir;
  o.find_tool = [] { return links::adb_path(); };
  o.note = std::move(note);
  o.log = [](const std::string& line) { platform::print_line(line); };
  fetch_adb(o, &stop);
}

}  // namespace zelvor::discovery
