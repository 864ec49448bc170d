// Boost.JSON's compiled part, built once into the sessions library, which
// parses the subscribers' requests with it.
#include <boost/json/src.hpp>
