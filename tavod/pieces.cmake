# Self-contained pieces of the daemon: the rotating service log, the service
# file reader and the shell-word splitter.
add_library(tavod_pieces STATIC
  ${CMAKE_CURRENT_LIST_DIR}/logger_rotate.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/shell_words.cc
)
target_link_libraries(tavod_pieces PUBLIC tavo_kit)

tavo_unit_test(tavod_pieces_test
  ${CMAKE_CURRENT_LIST_DIR}/service_config_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/shell_words_test.cc
)
target_link_libraries(tavod_pieces_test PRIVATE tavod_pieces)

# Runs a copier task over real pipes.
tavo_unit_test(tavod_logger_rotate_test ${CMAKE_CURRENT_LIST_DIR}/logger_rotate_test.cc LABELS concurrent)
target_link_libraries(tavod_logger_rotate_test PRIVATE tavod_pieces)
