# tavo_base: the bottom layer of all four programs: the error value, Go-style
# formatting, quoting, whole writes, thread start, the option core and the
# JSON nesting bound. It links nothing but the
# thread library, so vexil and riggle take it without Boost, OpenSSL or JSON.
# Included from middleware/, vexil/ and riggle/ so each builds alone.
include_guard(GLOBAL)

add_library(tavo_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shared/error.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/strfmt.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/write_all.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/thread.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/options.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/json_depth.cc
)
target_include_directories(tavo_base PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavo_base PUBLIC Threads::Threads)

tavo_unit_test(base_test
  ${CMAKE_CURRENT_LIST_DIR}/shared/strfmt_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/quote_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/write_all_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/thread_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/options_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared/json_depth_test.cc
)
target_link_libraries(base_test PRIVATE tavo_base)
