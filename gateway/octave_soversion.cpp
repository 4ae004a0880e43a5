// Octave's MEX loader reads this symbol to learn which interface the module was built for.
extern "C" __attribute__((visibility("default"))) const int __octave_mex_soversion__ = 1;
