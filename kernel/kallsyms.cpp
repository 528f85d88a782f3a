// Symbol names for kernel addresses, from the table the build links into
// the image: text symbols sorted by address, as offsets from _text, with
// their sizes and names.
#include <korva/kallsyms.h>
#include <korva/sections.h>
#include <korva/sprintf.h>
#include <korva/string.h>

extern "C" {
extern const u64 kallsyms_num_syms;
extern const u32 kallsyms_offsets[];
extern const u32 kallsyms_sizes[];
extern const u32 kallsyms_name_offsets[];
extern const char kallsyms_names[];
}

static unsigned long kallsyms_base(void)
{
#ifdef KORVA_HOST
	return 0;
#else
	return reinterpret_cast<unsigned long>(_text);
#endif
}

// Index of the symbol containing addr, or -1.
static long find_symbol(unsigned long addr)
{
	u64 num = *static_cast<const volatile u64 *>(&kallsyms_num_syms);
	unsigned long base = kallsyms_base();
	if (!num || addr < base)
		return -1;
	unsigned long off = addr - base;
	if (off > 0xffffffffu)
		return -1;
	// The last symbol starting at or below the address.
	u64 lo = 0, hi = num;
	while (lo < hi) {
		u64 mid = lo + (hi - lo) / 2;
		if (kallsyms_offsets[mid] <= off)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo == 0)
		return -1;
	long i = static_cast<long>(lo - 1);
	if (off - kallsyms_offsets[i] >= kallsyms_sizes[i])
		return -1;
	return i;
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				 unsigned long *offset)
{
	long i = find_symbol(addr);
	if (i < 0)
		return false;
	if (symbolsize)
		*symbolsize = kallsyms_sizes[i];
	if (offset)
		*offset = addr - kallsyms_base() - kallsyms_offsets[i];
	return true;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf)
{
	long i = find_symbol(addr);
	if (i < 0)
		return nullptr;
	kallsyms_lookup_size_offset(addr, symbolsize, offset);
	if (modname)
		*modname = nullptr;
	strscpy(namebuf, kallsyms_names + kallsyms_name_offsets[i], KSYM_NAME_LEN);
	return namebuf;
}

// symbol_offset -1 turns a return address into one inside the call.
static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	char *modname = nullptr;
	unsigned long offset = 0, size = 0;

	address += symbol_offset;
	const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address - symbol_offset);
	if (name != buffer)
		strcpy(buffer, name);
	int len = static_cast<int>(strlen(buffer));
	offset -= symbol_offset;
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

int sprint_symbol(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1); }
int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 0);
}
int sprint_backtrace(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, 1); }
