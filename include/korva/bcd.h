#pragma once
// Binary-coded decimal, as real-time clocks store their fields.
unsigned _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned val);
constexpr unsigned bcd2bin(unsigned char val) { return (val & 0x0f) + (val >> 4) * 10; }
constexpr unsigned char bin2bcd(unsigned val)
{
	return static_cast<unsigned char>(((val / 10) << 4) + val % 10);
}
