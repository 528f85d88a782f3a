// ISO 8859-1 classification table.
#include <korva/ctype.h>

namespace {
constexpr u8 classify(unsigned c)
{
	if (c < 32)
		return (c >= 9 && c <= 13) ? (_C | _S) : _C;
	if (c == 32)
		return _S | _SP;
	if (c >= '0' && c <= '9')
		return _D;
	if (c >= 'A' && c <= 'F')
		return _U | _X;
	if (c >= 'a' && c <= 'f')
		return _L | _X;
	if (c >= 'A' && c <= 'Z')
		return _U;
	if (c >= 'a' && c <= 'z')
		return _L;
	if (c < 127)
		return _P;
	if (c < 160)
		return _C;
	if (c == 160)
		return _S | _SP;
	if (c < 192)
		return _P;
	if (c == 215)
		return _P;
	if (c < 223)
		return _U;
	if (c == 247)
		return _P;
	return _L;
}

struct ctype_table {
	u8 v[256];
	constexpr ctype_table() : v()
	{
		for (unsigned c = 0; c < 256; c++)
			v[c] = classify(c);
	}
};
constexpr ctype_table table;
} // namespace

const u8 _ctype[256] = {
#define R(i) table.v[i], table.v[i + 1], table.v[i + 2], table.v[i + 3], table.v[i + 4], table.v[i + 5], table.v[i + 6], table.v[i + 7]
#define R64(i) R(i), R(i + 8), R(i + 16), R(i + 24), R(i + 32), R(i + 40), R(i + 48), R(i + 56)
	R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R
};
