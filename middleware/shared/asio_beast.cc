// Asio and Beast, compiled once.
//
// The tree builds both libraries in their separate-compilation mode (the
// top-level CMakeLists.txt defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION for every source): their non-template code
// is compiled here instead of in every source that includes them, which
// roughly halves the compile time of the network-heavy sources.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
