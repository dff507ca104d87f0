# Warnings for our own code (libraries, the program, tools, tests and benchmarks); targets opt in with
# norvane_warnings(<target>). The CI build (test.sh) turns them into errors with NORVANE_WERROR.
option(NORVANE_WERROR "Treat warnings in our own code as errors" OFF)
function(norvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
  if(NORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "Release|RelWithDebInfo")
      # GCC 12's flow analysis at -O3 reports impossible paths through the standard library (an optional
      # in a tuple, a range insert into an empty vector); they stay warnings in optimised builds.
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized -Wno-error=null-dereference
        -Wno-error=stringop-overflow -Wno-error=restrict)
    endif()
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

# Where a library's headers are found. Other targets see the headers of every library through one
# tree, ${CMAKE_BINARY_DIR}/include/public, which links each header except those a library keeps to
# itself (PRIVATE_HEADERS, relative to its folder); the library's own sources see its whole folder
# through ${CMAKE_BINARY_DIR}/include/<name>. Both keep the source tree's paths ("app/api/http.h").
# Tests and benchmarks that check internals reach every header through norvane_internals
# (tests/support). EXCLUDE names subfolders that are libraries of their own.
function(norvane_headers name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE;PRIVATE_HEADERS")
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
  foreach(sub ${arg_EXCLUDE})
    list(FILTER headers EXCLUDE REGEX "^${sub}/")
  endforeach()
  foreach(h ${arg_PRIVATE_HEADERS})
    if(NOT h IN_LIST headers)
      message(FATAL_ERROR "${name}: no private header ${rel}/${h}")
    endif()
  endforeach()
  foreach(h ${headers})
    set(trees ${CMAKE_BINARY_DIR}/include/${name})
    if(NOT h IN_LIST arg_PRIVATE_HEADERS)
      list(APPEND trees ${CMAKE_BINARY_DIR}/include/public)
    endif()
    foreach(tree ${trees})
      get_filename_component(dir ${tree}/${rel}/${h} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${folder}/${h} ${tree}/${rel}/${h} SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/include/${name}
    PUBLIC ${CMAKE_BINARY_DIR}/include/public)
endfunction()

# A library made of every source file below a folder (new files join without editing this list), with
# its headers placed as norvane_headers says.
function(norvane_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE;PRIVATE_HEADERS")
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
  norvane_headers(${name} ${folder} EXCLUDE ${arg_EXCLUDE} PRIVATE_HEADERS ${arg_PRIVATE_HEADERS})
  norvane_warnings(${name})
endfunction()
