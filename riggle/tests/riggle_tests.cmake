# riggle's tests: unit tests beside the code, the end-to-end script and the
# fuzz target. Store files come from the fixtures in tests/fixtures/ (written
# by the real library) and from the test writer in tests/store_writer.*.
add_library(riggle_test_support STATIC tests/store_writer.cc tests/store_cases.cc)
target_include_directories(riggle_test_support PUBLIC ${CMAKE_SOURCE_DIR})

function(riggle_test name)
  tavo_unit_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE riggle_app riggle_test_support)
  target_compile_definitions(${name} PRIVATE RIGGLE_FIXTURES="${RIGGLE_FIXTURES}")
endfunction()

riggle_test(riggle_db_test db/bolt_reader_test.cc db/bridge_names_test.cc db/store_test.cc)
riggle_test(riggle_cmd_test cmd/bridge_list_test.cc)
riggle_test(riggle_cli_test cli/app_test.cc install_dir_test.cc)
riggle_test(riggle_store_writer_test tests/store_writer_test.cc)

# Writes the generated cases for the end-to-end script.
add_executable(riggle_store_gen tests/store_gen.cc)
target_link_libraries(riggle_store_gen PRIVATE riggle_test_support)

# End to end: the built program, copied into a private installation tree.
foreach(case listing lock-held lock-released)
  add_test(NAME riggle_e2e_${case}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e_test.sh
                   $<TARGET_FILE:riggle> ${RIGGLE_FIXTURES} ${case} $<TARGET_FILE:riggle_store_gen>)
  set_tests_properties(riggle_e2e_${case} PROPERTIES TIMEOUT 60)
endforeach()

include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz.cmake)
