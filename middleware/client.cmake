# The daemon client and the TCP dialer of TLS remotes.
add_library(tavo_client STATIC
  client.cc
  line_splitter.cc
  shared/dialer.cc
)
target_include_directories(tavo_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavo_client PUBLIC tavo_middleware tavo_kit Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)

tavo_unit_test(client_test client_test.cc line_splitter_test.cc shared/dialer_test.cc LABELS concurrent)
target_link_libraries(client_test PRIVATE tavo_client)

# GCC 12 at -O2 reports "potential null pointer dereference" inside Asio's own
# scheduler (io_context.hpp, scheduler.ipp) for every user of io_context; the
# warning is about library internals, not our code.
target_compile_options(tavo_client PRIVATE -Wno-null-dereference)
target_compile_options(client_test PRIVATE -Wno-null-dereference)
