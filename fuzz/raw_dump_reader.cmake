# The host tool's image reader (rawdump info and verify) over fuzzed
# partitions and disks. The tool's library sources are compiled into the
# fuzzer, so that libFuzzer sees their coverage.
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(EFIVAR REQUIRED IMPORTED_TARGET efivar)
get_target_property(RAWDUMP_READER_SOURCES rawdump_lib SOURCES)
list(TRANSFORM RAWDUMP_READER_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/tools/rawdump/)
add_bounded_fuzzer(raw_dump_reader_fuzzer
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/raw_dump_reader_fuzzer.cpp
    ${RAWDUMP_READER_SOURCES}
  LIBRARIES fmt::fmt nlohmann_json::nlohmann_json CLI11::CLI11 ZLIB::ZLIB PkgConfig::EFIVAR
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/raw_dump_reader
  SECONDS 60)
target_include_directories(raw_dump_reader_fuzzer PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(raw_dump_reader_fuzzer
                           PRIVATE $<TARGET_PROPERTY:rawdump_lib,COMPILE_DEFINITIONS>)
