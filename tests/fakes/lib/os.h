#pragma once
// The few operating-system services tests use directly, the same on POSIX and Windows: the environment,
// temporary folders, and ignoring broken pipes. On Windows setenv/unsetenv are supplied here with POSIX
// meaning, including variables that are set but empty (which the C runtime cannot hold: those live in the
// system's environment only, where children and platform::environment_variable find them).
#include <filesystem>
#include <string>

namespace zelvor::testing {

#ifdef _WIN32
inline constexpr const char* EXE_SUFFIX = ".exe";
inline constexpr char PATH_SEPARATOR = ';';  // between the folders of PATH
#else
inline constexpr const char* EXE_SUFFIX = "";
inline constexpr char PATH_SEPARATOR = ':';
#endif

// The path of the fake program `name` built from tests/fakes/bin.
std::string fake_program(const std::string& name);

void set_env(const std::string& name, const std::string& value, bool overwrite = true);
void unset_env(const std::string& name);
// A new empty folder under the system's temporary folder, named `stem` and a random suffix.
std::filesystem::path make_temp_folder(const std::string& stem);
// Ends the process at once (SIGKILL, TerminateProcess); false when it could not be done.
bool kill_process(long pid);
// Whether a process with this id still exists (ended and reaped ones do not).
bool process_exists(long pid);
// `text` with each "\n" as a text-mode standard output writes it: "\r\n" on Windows.
std::string text_lines(const std::string& text);
// The reverse: "\r\n" back to "\n" on Windows, unchanged elsewhere.
std::string lf_lines(const std::string& text);
// Standard input, output and error pass bytes unchanged (Windows' C runtime would turn "\n" into "\r\n").
void binary_standard_streams();
// Writing to a pipe or socket whose reader is gone fails instead of ending the program.
void ignore_broken_pipes();

}  // namespace zelvor::testing

#ifdef _WIN32
inline int setenv(const char* name, const char* value, int overwrite) {
  zelvor::testing::set_env(name, value, overwrite != 0);
  return 0;
}
inline int unsetenv(const char* name) {
  zelvor::testing::unset_env(name);
  return 0;
}
#endif
