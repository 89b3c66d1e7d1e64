// Included last by the sources whose arithmetic is written in the order that
// fixes its bits: from here to the end of the file a compiler must not fuse
// a product and a sum into one multiply-add (as GCC and clang do by default
// when the target has FMA, e.g. under -march=haswell). It comes after every
// other include so that the functions of those headers keep their options
// and stay inlinable.
#ifndef TARNVOLE_NO_CONTRACTION_H
#define TARNVOLE_NO_CONTRACTION_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
