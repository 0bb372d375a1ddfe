# Tests of the daemon's core, beside it.

# The readiness notice stands alone: its test compiles it without the core.
tavo_unit_test(tavod_sd_notify_test ${CMAKE_CURRENT_LIST_DIR}/sd_notify_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/sd_notify.cc)
target_include_directories(tavod_sd_notify_test PRIVATE ${PROJECT_SOURCE_DIR})

# The service runtime, the relay and the service table with real child
# processes. Their service is tests/' tavo-testsvc, so a tree without tests/
# cannot run them and says so.
if("tests" IN_LIST TAVO_DIRS)
  tavo_unit_test(tavod_service_test
    ${CMAKE_CURRENT_LIST_DIR}/service_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/service_manager_test.cc
    LABELS concurrent
  )
  target_link_libraries(tavod_service_test PRIVATE tavod_core tavod_test_support)
  target_compile_definitions(tavod_service_test PRIVATE TESTSVC_BIN="$<TARGET_FILE:tavo-testsvc>")
  add_dependencies(tavod_service_test tavo-testsvc)
else()
  message(STATUS "tavod_service_test left out: it runs tests/' tavo-testsvc and tests/ is not built")
endif()
