# The dump partition search over fuzzed disks: GPT headers, entry arrays and
# device paths. The search's own sources are compiled into the fuzzer, so that
# libFuzzer sees their coverage; the library's copies are then never linked.
add_bounded_fuzzer(dump_partition_search_fuzzer
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/dump_partition_search_fuzzer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dump_partition_search_oracle.cpp
    ${PROJECT_SOURCE_DIR}/crashdump/dump_partition_search.cpp
    ${PROJECT_SOURCE_DIR}/crashdump/gpt_entry_array.cpp
    ${PROJECT_SOURCE_DIR}/crashdump/partition_device_path.cpp
    ${PROJECT_SOURCE_DIR}/platform/firmware_services.cpp
  LIBRARIES crashdump fake_firmware
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/dump_partition_search
  SECONDS 60)
