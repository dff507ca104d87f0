# Every outside library, found once; targets link what they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(AVFORMAT REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(RTAUDIO REQUIRED IMPORTED_TARGET rtaudio)
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

# onnxruntime: fetched by tools/setup.sh into the cache folder (library from npm, headers from Debian).
set(NORVANE_CACHE "$ENV{HOME}/.cache/norvane" CACHE PATH "Folder of fetched dependencies")
if(DEFINED ENV{NORVANE_CACHE})
  set(NORVANE_CACHE "$ENV{NORVANE_CACHE}")
endif()
set(ORT_ROOT "${NORVANE_CACHE}/onnxruntime-1.30.0" CACHE PATH "onnxruntime folder with lib/ and include/")
if(NOT EXISTS "${ORT_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "onnxruntime not found in ${ORT_ROOT}: run tools/setup.sh")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_ROOT}/include")
# The library's folder is put into the RUNPATH of everything that links it.
set(CMAKE_BUILD_RPATH "${ORT_ROOT}/lib")
set(CMAKE_INSTALL_RPATH "${ORT_ROOT}/lib")

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Model generators need Debian's python3 with python3-onnx and python3-numpy, whatever python3 is first on PATH.
set(NORVANE_PYTHON /usr/bin/python3 CACHE FILEPATH "python3 with onnx and numpy")
