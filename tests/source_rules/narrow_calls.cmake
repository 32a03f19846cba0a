# On Windows the narrow C and C++ calls read and write the ANSI code page, which cannot hold every letter of a
# user's folder name ("C:\Users\José"): the program's folders use the platform layer instead
# (platform::environment_variable, platform::path_from_utf8 and path_to_utf8, the wide process calls).
# The POSIX-only folders may use the narrow calls, which are UTF-8 there.
set(folders app core worker ios wifi platform)
set(rules
  "std::getenv\\(|[^_a-z]getenv\\("  "reads the environment in the ANSI code page: platform::environment_variable"
  "[^_a-z]fopen\\("                  "opens a file by an ANSI name: std::ifstream/ofstream on a path"
  "[.]string\\(\\)"                  "turns a path into ANSI text: platform::path_to_utf8"
  "u8path\\("                        "deprecated: platform::path_from_utf8")
set(found "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h)
  foreach(file IN LISTS files)
    if(file MATCHES "/posix/")
      continue()
    endif()
    file(READ ${file} text)
    list(LENGTH rules count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET rules ${i} pattern)
      list(GET rules ${j} why)
      string(REGEX MATCH "[^\n]*(${pattern})[^\n]*" hit "${text}")
      if(hit)
        file(RELATIVE_PATH rel ${ROOT} ${file})
        string(STRIP "${hit}" hit)
        string(APPEND found "${rel}: \"${hit}\" ${why}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Narrow calls that lose letters on Windows:\n${found}")
endif()
message(STATUS "No narrow environment reads, file opens or path texts in ${folders}")
