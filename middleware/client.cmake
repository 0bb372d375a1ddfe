# The daemon client and the TCP dialer of TLS remotes.
add_library(tavo_client STATIC
  client.cc
  shared/dialer.cc
)
target_include_directories(tavo_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavo_client PUBLIC tavo_middleware tavo_kit Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)

tavo_unit_test(client_test client_test.cc shared/dialer_test.cc LABELS concurrent)
target_link_libraries(client_test PRIVATE tavo_client)
