// %pM, %pm, %pI4, %pi4, %pI6, %pi6, %pI6c, %pIS, %piS: hardware and network
// addresses.
#include "vsprintf_ptr.h"

#include <korva/ctype.h>
#include <korva/inet_addr.h>
#include <korva/kernel.h>
#include <korva/sprintf.h>
#include <korva/string.h>

char *mac_address_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	char separator;
	bool reversed = false;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		[[fallthrough]];
	default:
		separator = ':';
		break;
	}
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string(buf, end, mac_addr, spec);
}

// Dotted decimal; fmt[2] chooses the byte order ('h' and 'l' reversed on
// this little-endian machine), "i4" pads each octet to three digits.
static char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = (fmt[0] == 'i');
	int index, step;

	switch (fmt[2]) {
	case 'h':
	case 'l':
		index = 3;
		step = -1;
		break;
	default:
		index = 0;
		step = 1;
		break;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4] __aligned(2);
		int digits = static_cast<int>(put_dec_trunc8(temp, addr[index]) - temp);
		if (leading_zeros) {
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		while (digits--)
			*p++ = temp[digits];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

static u16 ip6_group(const u8 *addr, int i) { return static_cast<u16>((addr[2 * i] << 8) | addr[2 * i + 1]); }

static char *ip6_compressed_string(char *p, const u8 *addr)
{
	int i, j, range;
	unsigned char zerolength[8] = {};
	int longest = 1;
	int colonpos = -1;
	bool needcolon = false;

	static const u8 isatap_a[4] = {0x00, 0x00, 0x5e, 0xfe};
	static const u8 isatap_b[4] = {0x02, 0x00, 0x5e, 0xfe};
	static const u8 v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
	bool use_ipv4 = !memcmp(addr, v4mapped, 12) || !memcmp(addr + 8, isatap_a, 4) ||
			!memcmp(addr + 8, isatap_b, 4);

	range = use_ipv4 ? 6 : 8;

	for (i = 0; i < range; i++) {
		for (j = i; j < range; j++) {
			if (ip6_group(addr, j) != 0)
				break;
			zerolength[i]++;
		}
	}
	// The first longest run wins; a single zero group is not compressed.
	for (i = 0; i < range; i++) {
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}
	if (longest == 1)
		colonpos = -1;

	for (i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon) {
			*p++ = ':';
			needcolon = false;
		}
		u16 word = ip6_group(addr, i);
		u8 hi = word >> 8, lo = word & 0xff;
		if (hi) {
			if (hi > 0x0f)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc_lo(hi);
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0f) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc_lo(lo);
		}
		needcolon = true;
	}
	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

static char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, *addr++);
		p = hex_byte_pack(p, *addr++);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

static noinline char *ip6_addr_string(char *buf, char *end, const u8 *addr, printf_spec spec,
				      const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string(buf, end, ip6_addr, spec);
}

static noinline char *ip4_addr_string(char *buf, char *end, const u8 *addr, printf_spec spec,
				      const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];
	ip4_string(ip4_addr, addr, fmt);
	return string(buf, end, ip4_addr, spec);
}

namespace {
// Appends inside a fixed local array. The numbers use the caller's spec, so
// a large field width must not carry the text past the array.
struct sa_text {
	char *p;
	char *pend;
	void putc(char c)
	{
		if (p < pend)
			*p = c;
		p++;
	}
	void num(unsigned long long v, printf_spec spec) { p = number(p, pend, v, spec); }
	void finish(char *start)
	{
		if (p < pend)
			*p = '\0';
		else
			pend[-1] = '\0';
		(void)start;
	}
};
} // namespace

static noinline char *ip6_addr_string_sa(char *buf, char *end, const sockaddr_in6 *sa,
					 printf_spec spec, const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		      sizeof("/123456789") + sizeof("%1234567890")];
	const u8 *addr = sa->sin6_addr.s6_addr;
	char fmt6[2] = {fmt[0], '6'};
	int off = 0;

	fmt++;
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p': have_p = true; break;
		case 'f': have_f = true; break;
		case 's': have_s = true; break;
		case 'c': have_c = true; break;
		}
	}
	bool bracket = have_p || have_s || have_f;
	if (bracket) {
		ip6_addr[0] = '[';
		off = 1;
	}
	sa_text t;
	t.pend = ip6_addr + sizeof(ip6_addr);
	if (fmt6[0] == 'I' && have_c)
		t.p = ip6_compressed_string(ip6_addr + off, addr);
	else
		t.p = ip6_string(ip6_addr + off, addr, fmt6);
	if (bracket)
		t.putc(']');
	if (have_p) {
		t.putc(':');
		t.num(ntohs(sa->sin6_port), spec);
	}
	if (have_f) {
		t.putc('/');
		t.num(ntohl(sa->sin6_flowinfo) & IPV6_FLOWINFO_MASK_HOST, spec);
	}
	if (have_s) {
		t.putc('%');
		t.num(sa->sin6_scope_id, spec);
	}
	t.finish(ip6_addr);
	return string(buf, end, ip6_addr, spec);
}

static noinline char *ip4_addr_string_sa(char *buf, char *end, const sockaddr_in *sa,
					 printf_spec spec, const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
	const u8 *addr = reinterpret_cast<const u8 *>(&sa->sin_addr.s_addr);
	char fmt4[3] = {fmt[0], '4', 0};

	fmt++;
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;
			break;
		}
	}
	sa_text t;
	t.pend = ip4_addr + sizeof(ip4_addr);
	t.p = ip4_string(ip4_addr, addr, fmt4);
	if (have_p) {
		t.putc(':');
		t.num(ntohs(sa->sin_port), spec);
	}
	t.finish(ip4_addr);
	return string(buf, end, ip4_addr, spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, printf_spec spec, const char *fmt)
{
	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	default: {
		const sockaddr *sa = static_cast<const sockaddr *>(ptr);
		switch (sa->sa_family) {
		case AF_INET:
			return ip4_addr_string_sa(buf, end, static_cast<const sockaddr_in *>(ptr), spec, fmt);
		case AF_INET6:
			return ip6_addr_string_sa(buf, end, static_cast<const sockaddr_in6 *>(ptr), spec,
						  fmt);
		default:
			return string(buf, end, "(invalid address)", spec);
		}
	}
	}
}
