// The compiler's vector intrinsics, for every kernel of the library.
//
// GCC before 13 starts each AVX-512 intrinsic that has no source operand
// for its unused lanes from an "undefined" vector written as a variable
// initialised with itself (__m512i __Y = __Y; in avx512fintrin.h), and
// -Wuninitialized / -Wmaybe-uninitialized report that variable in every
// function the intrinsic is inlined into, though no lane of it is ever
// read (the instruction writes them all). The two warnings are turned off
// for the header's own lines alone, where that idiom is: our code keeps
// them.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
