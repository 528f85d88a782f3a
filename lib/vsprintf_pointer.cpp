// Pointer conversions of the printf engine.
//
// INTERIM (docs/interim.md): every %p form prints the raw address in
// hexadecimal until the pointer-conversion family is built.
#include "vsprintf.h"

char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec spec)
{
	(void)fmt;
	spec.flags |= SMALL | ZEROPAD;
	if (spec.field_width == -1)
		spec.field_width = 2 * sizeof(void *);
	spec.base = 16;
	return number(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}
