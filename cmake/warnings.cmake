# Warnings for our own code (libraries, the program, tools, tests and benchmarks); targets opt in with
# norvane_warnings(<target>). The CI build (test.sh) turns them into errors with NORVANE_WERROR.
option(NORVANE_WERROR "Treat warnings in our own code as errors" OFF)
function(norvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
  if(NORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(NORVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis misreads the sanitizers' instrumentation inside the standard library
    # (std::function in std::regex); the warning stays on in the other builds.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(NORVANE_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ThreadSanitizer's instrumentation makes GCC see null dereferences inside std::streambuf.
    target_compile_options(${target} PRIVATE -Wno-null-dereference)
  endif()
endfunction()

# A library made of every source file below a folder (new files join without editing this list).
# EXCLUDE names subfolders that are libraries of their own.
function(norvane_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  list(FILTER sources EXCLUDE REGEX ".*/tools/.*")
  foreach(sub ${arg_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${folder}/${sub}/")
  endforeach()
  if(NOT sources)
    # A folder whose code has not arrived yet still yields its library.
    set(sources ${CMAKE_BINARY_DIR}/generated/empty_${name}.cpp)
    file(WRITE ${sources} "// ${name} has no sources yet.\n")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  norvane_warnings(${name})
endfunction()
