# Warnings for our own code; targets opt in with norvane_warnings(<target>).
function(norvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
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
