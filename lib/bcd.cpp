// Out-of-line forms of the BCD conversions for callers with run-time values.
#include <korva/bcd.h>

unsigned _bcd2bin(unsigned char val) { return bcd2bin(val); }
unsigned char _bin2bcd(unsigned val) { return bin2bcd(val); }
