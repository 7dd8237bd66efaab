# The host tool's image reader (rawdump/image: locating the dump, the
# image's rules, physical memory, CPU records) over fuzzed partitions and
# disks. The reader's sources are compiled into the fuzzer, so that
# libFuzzer sees their coverage; nothing above the reader is linked.
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
set(RAWDUMP_READER_SOURCES)
foreach(library rawdump_common rawdump_image)
  get_target_property(sources ${library} SOURCES)
  get_target_property(folder ${library} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${folder}/)
  list(APPEND RAWDUMP_READER_SOURCES ${sources})
endforeach()
add_bounded_fuzzer(raw_dump_reader_fuzzer
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/raw_dump_reader_fuzzer.cpp
    ${RAWDUMP_READER_SOURCES}
  LIBRARIES fmt::fmt ZLIB::ZLIB
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/raw_dump_reader
  SECONDS 60)
target_include_directories(raw_dump_reader_fuzzer PRIVATE ${PROJECT_SOURCE_DIR})
