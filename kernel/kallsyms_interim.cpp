// INTERIM (docs/interim.md): no symbol table is built into the image yet, so
// every lookup fails and addresses print as numbers; the kallsyms code
// replaces this file.
#include <korva/kallsyms.h>
#include <korva/sprintf.h>
#include <korva/string.h>

const char *kallsyms_lookup(unsigned long, unsigned long *, unsigned long *, char **, char *)
{
	return nullptr;
}

// symbol_offset -1 turns a return address into one inside the call.
static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	char *modname = nullptr;
	unsigned long offset, size;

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
