// The compiled part of Boost.URL, which the build uses header-only: its
// definitions live in this one file, built into the small library that every
// executable parsing URLs links once.
#include <boost/url/src.hpp>
