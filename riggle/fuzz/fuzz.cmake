# The reader's fuzz target needs clang's libFuzzer, while the project builds
# with g++: the target is compiled by clang++ directly from the reader's
# sources (which avoid <expected>, missing from clang 14 with libstdc++ 12)
# and is left out when no such compiler is found.
find_program(RIGGLE_CLANGXX NAMES clang++ clang++-14)
if(RIGGLE_CLANGXX AND NOT DEFINED RIGGLE_FUZZ_WORKS)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe)
  file(WRITE ${probe}/probe.cc
       "#include <cstddef>\n#include <cstdint>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${RIGGLE_CLANGXX} -std=c++2b -fsanitize=fuzzer,address probe.cc -o probe
                  WORKING_DIRECTORY ${probe} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(RIGGLE_FUZZ_WORKS TRUE CACHE INTERNAL "clang++ builds libFuzzer targets")
  else()
    set(RIGGLE_FUZZ_WORKS FALSE CACHE INTERNAL "clang++ builds libFuzzer targets")
  endif()
endif()

if(RIGGLE_FUZZ_WORKS)
  set(fuzz_sources
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/bolt_reader_fuzz.cc
      ${CMAKE_CURRENT_SOURCE_DIR}/db/bolt_format.cc
      ${CMAKE_CURRENT_SOURCE_DIR}/db/bolt_reader.cc)
  set(fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/riggle_reader_fuzz)
  add_custom_command(
    OUTPUT ${fuzz_bin}
    COMMAND ${RIGGLE_CLANGXX} -std=c++2b -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR} ${fuzz_sources} -o ${fuzz_bin}
    DEPENDS ${fuzz_sources}
            ${CMAKE_CURRENT_SOURCE_DIR}/db/bolt_format.h
            ${CMAKE_CURRENT_SOURCE_DIR}/db/bolt_reader.h
            ${CMAKE_CURRENT_SOURCE_DIR}/db/error.h
    COMMENT "Building the riggle reader fuzz target with clang++"
    VERBATIM)
  add_custom_target(riggle_reader_fuzz_target ALL DEPENDS ${fuzz_bin})
  add_test(NAME riggle_reader_fuzz
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzz.sh ${fuzz_bin} ${RIGGLE_FIXTURES}
                   ${CMAKE_CURRENT_BINARY_DIR}/fuzz-artifacts)
  set_tests_properties(riggle_reader_fuzz PROPERTIES TIMEOUT 90)
else()
  message(STATUS "riggle: no clang++ with libFuzzer; the reader fuzz test is left out")
endif()
