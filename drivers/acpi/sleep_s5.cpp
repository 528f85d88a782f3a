// The sleep type of the soft-off state: the two values of the \_S5 package
// in the DSDT. There is no AML interpreter, so the package is found by its
// name and read as the plain byte data firmware writes it as: a package of
// integers, each Zero, One or a byte constant.
#include <korva/acpi_sleep.h>

namespace {
constexpr u8 AML_PACKAGE_OP = 0x12;
constexpr u8 AML_ZERO_OP = 0x00;
constexpr u8 AML_ONE_OP = 0x01;
constexpr u8 AML_BYTE_PREFIX = 0x0a;

// One integer element; false when it is not one of the simple forms.
bool read_small_int(const u8 *&p, const u8 *end, u8 *out)
{
	if (p >= end)
		return false;
	switch (*p) {
	case AML_ZERO_OP:
		*out = 0;
		p++;
		return true;
	case AML_ONE_OP:
		*out = 1;
		p++;
		return true;
	case AML_BYTE_PREFIX:
		if (p + 1 >= end)
			return false;
		*out = p[1];
		p += 2;
		return true;
	default:
		return false;
	}
}
} // namespace

int acpi_find_s5_sleep_type(const u8 *aml, u32 len, u8 *typa, u8 *typb)
{
	const u8 *end = aml + len;
	for (const u8 *p = aml; p + 5 <= end; p++) {
		// "_S5_" as a name: preceded by the name op (0x08), or by a root
		// prefix before it.
		if (p[0] != '_' || p[1] != 'S' || p[2] != '5' || p[3] != '_')
			continue;
		if (p == aml || (p[-1] != 0x08 && !(p[-1] == '\\' && p - 1 > aml && p[-2] == 0x08)))
			continue;
		const u8 *q = p + 4;
		if (q >= end || *q++ != AML_PACKAGE_OP || q >= end)
			continue;
		// Package length: the top two bits of the first byte count the
		// bytes that follow it.
		unsigned int extra = *q >> 6;
		q += 1 + extra;
		if (q >= end)
			return -1;
		unsigned int count = *q++;
		if (count < 1)
			return -1;
		u8 a, b = 0;
		if (!read_small_int(q, end, &a))
			return -1;
		if (count >= 2 && !read_small_int(q, end, &b))
			return -1;
		*typa = a;
		*typb = b;
		return 0;
	}
	return -1;
}
