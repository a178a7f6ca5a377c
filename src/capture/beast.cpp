// Beast's non-template code (the HTTP parser, the frame masking and deflate, SHA-1 for the
// handshake key) compiled once here instead of in every unit that includes Beast; the units see
// it as declarations only (BOOST_BEAST_SEPARATE_COMPILATION, set on this library's users).
#include <boost/beast/src.hpp>
