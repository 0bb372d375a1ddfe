# The administration pieces of the daemon: the trusted-certificate table, the
# certificates, profile and debug APIs, and the thread dumper behind "debug".
add_library(tavod_admin STATIC
  ${CMAKE_CURRENT_LIST_DIR}/trust_store.cc
  ${CMAKE_CURRENT_LIST_DIR}/certificates.cc
  ${CMAKE_CURRENT_LIST_DIR}/profile.cc
  ${CMAKE_CURRENT_LIST_DIR}/debug.cc
  ${CMAKE_CURRENT_LIST_DIR}/thread_dump.cc
)
target_link_libraries(tavod_admin PUBLIC tavo_middleware tavo_kit OpenSSL::Crypto ${CMAKE_DL_LIBS})

# What the daemon's tests share: answers rendered into strings, file helpers,
# a private data folder and fast key pairs. Linked by tests only.
add_library(tavod_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/test_support.cc)
target_link_libraries(tavod_test_support PUBLIC tavo_middleware tavo_kit GTest::gtest)

# The handlers answer through the response kinds; the tests render them
# without the daemon's core.
set(TAVOD_ADMIN_TEST_RESPONSES
  ${CMAKE_CURRENT_LIST_DIR}/response.cc
  ${CMAKE_CURRENT_LIST_DIR}/request.cc
)

tavo_unit_test(tavod_admin_test
  ${CMAKE_CURRENT_LIST_DIR}/trust_store_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/certificates_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/profile_test.cc
  ${TAVOD_ADMIN_TEST_RESPONSES}
  LABELS concurrent
)
target_link_libraries(tavod_admin_test PRIVATE tavod_admin tavod_test_support)

# Signals every thread of the test process; kept apart from the other tests.
tavo_unit_test(tavod_debug_test
  ${CMAKE_CURRENT_LIST_DIR}/debug_test.cc
  ${TAVOD_ADMIN_TEST_RESPONSES}
)
target_link_libraries(tavod_debug_test PRIVATE tavod_admin tavod_test_support)
