// fmod() for the tool itself, so that it loads no maths library: of libm
// only fmod is left to link, and only pugixml's XPath functions call it
// (the tool evaluates no XPath). Each exec of the tool, twice for every job
// start, would otherwise map and relocate libm.so for nothing.
//
// Exact, as the C library's: the x87 partial remainder, repeated until it
// is complete, gives fmod's result for every finite operand, and NaN (the
// invalid-operation result) for an infinite x, a zero y or a NaN. Unlike
// the C library's it leaves errno alone.
extern "C" double fmod(double x, double y) {
  long double result;
  asm("1:\n\t"
      "fprem\n\t"
      "fnstsw %%ax\n\t"
      "testb $4, %%ah\n\t"
      "jnz 1b"
      : "=t"(result)
      : "0"(static_cast<long double>(x)), "u"(static_cast<long double>(y))
      : "ax", "cc");
  return static_cast<double>(result);
}
