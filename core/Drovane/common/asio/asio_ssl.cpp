// Asio's TLS stream is compiled here, once: the controller is its only user.
#include <boost/asio/ssl/impl/src.hpp>
