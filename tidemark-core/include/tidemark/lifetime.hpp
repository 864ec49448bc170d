// Compile-time guards for the zero-copy readers, whose results point into the bytes they read.
// TIDEMARK_LIFETIMEBOUND marks such a parameter, so a compiler that understands the marker warns
// when a result outlives a temporary argument; elsewhere it is empty. temporary_of selects the
// deleted overloads that refuse an owning buffer passed as a temporary.
#pragma once

#include <concepts>

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define TIDEMARK_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef TIDEMARK_LIFETIMEBOUND
#define TIDEMARK_LIFETIMEBOUND
#endif

namespace tidemark {

// Matches `T&&` only when the argument is an rvalue `Owner` (a forwarding reference deduces a
// plain type just for rvalues). A template, so a string literal or a braced list still picks
// the view overload instead of making the call ambiguous.
template <class T, class Owner>
concept temporary_of = std::same_as<T, Owner>;

}  // namespace tidemark
