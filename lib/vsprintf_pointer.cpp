// The %p conversions: the dispatcher, the hashed identifier that plain %p
// prints instead of an address, and the renderings that need no other
// subsystem's records. Network addresses and kernel objects are in
// vsprintf_netaddr.cpp and vsprintf_object.cpp.
//
// Renderings with large local arrays are noinline so that the engine's main
// frame stays small.
#include "vsprintf_ptr.h"

#ifndef KORVA_HOST
#include <korva/cred.h>
#include <korva/sched.h>
#endif
#include <korva/bitmap.h>
#include <korva/bug.h>
#include <korva/clk.h>
#include <korva/ctype.h>
#include <korva/dcache.h>
#include <korva/errno.h>
#include <korva/flag_names.h>
#include <korva/init.h>
#include <korva/kallsyms.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/string_helpers.h>
#include <korva/uuid.h>

#include <korva/random.h>
#include <korva/siphash.h>

// INTERIM (docs/interim.md): the sysctl belongs to the log code; it lives
// here until the sysctl tables exist.
int kptr_restrict;
int debug_boot_weak_hash;

static siphash_key_t ptr_key;
// INTERIM (docs/interim.md): a plain flag until static keys exist. The key
// is always written before the flag is cleared.
static bool not_filled_random_ptr_key = true;

static void fill_ptr_key_and_enable()
{
	get_random_bytes(&ptr_key, sizeof(ptr_key));
	barrier();
	WRITE_ONCE(not_filled_random_ptr_key, false);
}

// INTERIM (docs/interim.md): the random pool has no ready notification yet;
// its stand-in is always ready (-EALREADY), so the key is filled at once.
static int add_random_ready_callback_interim() { return -EALREADY; }

int initialize_ptr_random(void)
{
	siphash_key_t key;
	if (get_random_bytes_arch(&key, sizeof(key)) == static_cast<int>(sizeof(key))) {
		ptr_key = key;
		barrier();
		WRITE_ONCE(not_filled_random_ptr_key, false);
		return 0;
	}
	int ret = add_random_ready_callback_interim();
	if (!ret)
		return 0;
	if (ret == -EALREADY) {
		fill_ptr_key_and_enable();
		return 0;
	}
	return ret;
}
early_initcall(initialize_ptr_random);

static int __init debug_boot_weak_hash_enable(char *)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

static char *pointer_string(char *buf, char *end, const void *ptr, printf_spec spec)
{
	spec.base = 16;
	spec.flags |= SMALL;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= ZEROPAD;
	}
	return number(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}

char *ptr_to_id(char *buf, char *end, const void *ptr, printf_spec spec)
{
	unsigned long hashval;

	if (unlikely(debug_boot_weak_hash)) {
		hashval = (reinterpret_cast<unsigned long>(ptr) * 0x61c8864680b583ebull) >> 32;
		return pointer_string(buf, end, reinterpret_cast<const void *>(hashval), spec);
	}
	if (unlikely(READ_ONCE(not_filled_random_ptr_key))) {
		spec.field_width = 2 * sizeof(ptr);
		return string(buf, end, "(____ptrval____)", spec);
	}
	hashval = siphash_1u64(reinterpret_cast<unsigned long>(ptr), &ptr_key) & 0xffffffff;
	return pointer_string(buf, end, reinterpret_cast<const void *>(hashval), spec);
}

// INTERIM (docs/interim.md): interrupt contexts are not told apart yet.
static bool kptr_in_atomic_context() { return false; }
#ifdef KORVA_HOST
// Host programs run as one privileged reader.
static bool kptr_reader_privileged() { return true; }
#else
// Only a reader holding CAP_SYSLOG and acting as itself (no set-ID
// program) sees the pointer.
static bool kptr_reader_privileged()
{
	const cred *c = current_cred();
	return has_capability_noaudit(current, CAP_SYSLOG) && uid_eq(c->euid, c->uid) && gid_eq(c->egid, c->gid);
}
#endif

static char *restricted_pointer(char *buf, char *end, const void *ptr, printf_spec spec)
{
	switch (kptr_restrict) {
	case 0:
		return ptr_to_id(buf, end, ptr, spec);
	case 1:
		if (kptr_in_atomic_context()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return string(buf, end, "pK-error", spec);
		}
		if (!kptr_reader_privileged())
			ptr = nullptr;
		break;
	default:
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, spec);
}

static noinline char *symbol_string(char *buf, char *end, void *ptr, printf_spec spec,
				    const char *fmt)
{
	unsigned long value = reinterpret_cast<unsigned long>(ptr);
	char sym[KSYM_SYMBOL_LEN];

	if (*fmt == 'B')
		sprint_backtrace(sym, value);
	else if (*fmt != 'f' && *fmt != 's')
		sprint_symbol(sym, value);
	else
		sprint_symbol_no_offset(sym, value);
	return string(buf, end, sym, spec);
}

static bool zero_or_null(const void *p) { return reinterpret_cast<unsigned long>(p) <= 16; }

static char *hex_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt)
{
	int i, len = 1;
	char separator;

	if (spec.field_width == 0)
		return buf;
	if (zero_or_null(addr))
		return string(buf, end, nullptr, spec);

	switch (fmt[1]) {
	case 'C': separator = ':'; break;
	case 'D': separator = '-'; break;
	case 'N': separator = 0; break;
	default: separator = ' '; break;
	}
	if (spec.field_width > 0)
		len = kstd::min(static_cast<int>(spec.field_width), 64);

	for (i = 0; i < len; ++i) {
		if (buf < end)
			*buf = hex_asc_hi(addr[i]);
		++buf;
		if (buf < end)
			*buf = hex_asc_lo(addr[i]);
		++buf;
		if (separator && i != len - 1) {
			if (buf < end)
				*buf = separator;
			++buf;
		}
	}
	return buf;
}

static char *escaped_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt)
{
	bool found = true;
	int count = 1;
	unsigned int flags = 0;

	if (spec.field_width == 0)
		return buf;
	if (zero_or_null(addr))
		return string(buf, end, nullptr, spec);

	do {
		switch (fmt[count++]) {
		case 'a': flags |= ESCAPE_ANY; break;
		case 'c': flags |= ESCAPE_SPECIAL; break;
		case 'h': flags |= ESCAPE_HEX; break;
		case 'n': flags |= ESCAPE_NULL; break;
		case 'o': flags |= ESCAPE_OCTAL; break;
		case 'p': flags |= ESCAPE_NP; break;
		case 's': flags |= ESCAPE_SPACE; break;
		default: found = false; break;
		}
	} while (found);
	if (!flags)
		flags = ESCAPE_ANY_NP;

	int len = spec.field_width < 0 ? 1 : spec.field_width;
	buf += string_escape_mem(reinterpret_cast<const char *>(addr), len, buf,
				 buf < end ? end - buf : 0, flags, nullptr);
	return buf;
}

static noinline char *uuid_string(char *buf, char *end, const u8 *addr, printf_spec spec,
				  const char *fmt)
{
	char uuid[UUID_STRING_LEN + 1];
	char *p = uuid;
	const u8 *index = uuid_index;
	bool uc = false;

	switch (*(++fmt)) {
	case 'L':
		uc = true;
		[[fallthrough]];
	case 'l':
		index = guid_index;
		break;
	case 'B':
		uc = true;
		break;
	}
	for (int i = 0; i < 16; i++) {
		p = hex_byte_pack(p, addr[index[i]]);
		if (uc) {
			p[-1] = static_cast<char>(toupper(p[-1]));
			p[-2] = static_cast<char>(toupper(p[-2]));
		}
		switch (i) {
		case 3:
		case 5:
		case 7:
		case 9:
			*p++ = '-';
			break;
		}
	}
	*p = 0;
	return string(buf, end, uuid, spec);
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	printf_spec spec = {};
	spec.type = FORMAT_TYPE_PTR;
	spec.field_width = 2 + 2 * size;
	spec.flags = SPECIAL | SMALL | ZEROPAD;
	spec.base = 16;
	spec.precision = -1;
	return number(buf, end, num, spec);
}

static char *address_val(char *buf, char *end, const void *addr, const char *fmt)
{
	// Physical and DMA addresses are both 64 bits wide here.
	return special_hex_number(buf, end, *static_cast<const u64 *>(addr), sizeof(u64));
}

static char *netdev_bits(char *buf, char *end, const void *addr, const char *fmt)
{
	if (fmt[1] == 'F')
		return special_hex_number(buf, end, *static_cast<const u64 *>(addr), sizeof(u64));
	return special_hex_number(buf, end, reinterpret_cast<unsigned long>(addr),
				  sizeof(unsigned long));
}

static char *format_flags(char *buf, char *end, unsigned long flags, const trace_print_flags *names)
{
	const printf_spec numspec = {FORMAT_TYPE_NONE, -1, SPECIAL | SMALL, 16, -1};

	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;
		if ((flags & mask) != mask)
			continue;
		buf = string(buf, end, names->name, default_str_spec);
		flags &= ~mask;
		if (flags) {
			if (buf < end)
				*buf = '|';
			buf++;
		}
	}
	if (flags)
		buf = number(buf, end, flags, numspec);
	return buf;
}

static char *flags_string(char *buf, char *end, const void *flags_ptr, const char *fmt)
{
	unsigned long flags;
	const trace_print_flags *names;

	switch (fmt[1]) {
	case 'p':
		flags = *static_cast<const unsigned long *>(flags_ptr);
		flags &= (1ul << NR_PAGEFLAGS) - 1;
		names = pageflag_names;
		break;
	case 'v':
		flags = *static_cast<const unsigned long *>(flags_ptr);
		names = vmaflag_names;
		break;
	case 'g':
		flags = *static_cast<const gfp_t *>(flags_ptr);
		names = gfpflag_names;
		break;
	default:
		WARN_ONCE(1, "Unsupported flags modifier: %c\n", fmt[1]);
		return buf;
	}
	return format_flags(buf, end, flags, names);
}

static char *va_format_string(char *buf, char *end, const va_format *vaf)
{
	va_list va;
	va_copy(va, *vaf->va);
	buf += vsnprintf(buf, end > buf ? end - buf : 0, vaf->fmt, va);
	va_end(va);
	return buf;
}

char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec spec)
{
	const int default_width = 2 * sizeof(void *);

	if (!ptr && *fmt != 'K' && *fmt != 'x') {
		// Right-aligned like a printed pointer.
		if (spec.field_width == -1)
			spec.field_width = default_width;
		return string(buf, end, "(null)", spec);
	}

	switch (*fmt) {
	case 'F':
	case 'f':
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, static_cast<const resource *>(ptr), spec, fmt);
	case 'h':
		return hex_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr),
						  spec.field_width);
		return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), spec.field_width);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'I':
	case 'i':
		if (fmt[1] == '4' || fmt[1] == '6' || fmt[1] == 'S')
			return ip_addr_string(buf, end, ptr, spec, fmt);
		break;
	case 'E':
		return escaped_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'U':
		return uuid_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'V':
		return va_format_string(buf, end, static_cast<const va_format *>(ptr));
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		return netdev_bits(buf, end, ptr, fmt);
	case 'a':
		return address_val(buf, end, ptr, fmt);
	case 'd':
		return dentry_name(buf, end, static_cast<const dentry *>(ptr), spec, fmt);
	case 'D':
		return dentry_name(buf, end, static_cast<const file *>(ptr)->f_path.dentry, spec, fmt);
	case 'g':
		return bdev_name(buf, end, static_cast<const block_device *>(ptr), spec, fmt);
	case 'C':
		return string(buf, end, __clk_get_name(static_cast<const clk *>(ptr)), spec);
	case 'G':
		return flags_string(buf, end, ptr, fmt);
	case 'O':
		// No device-tree support in this configuration.
		if (fmt[1] == 'F')
			return string(buf, end, "(!OF)", spec);
		break;
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	}
	return ptr_to_id(buf, end, ptr, spec);
}
