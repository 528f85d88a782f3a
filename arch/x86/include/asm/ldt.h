#pragma once
// Segment descriptors of a program's own: the three thread-local GDT slots
// and the local descriptor table. The conversions and acceptance rules are
// plain functions so that they can be checked on the host.
#include <asm/desc_defs.h>
#include <korva/types.h>

// A program's segment request (user ABI, 16 bytes).
struct user_desc {
	u32 entry_number;
	u32 base_addr;
	u32 limit;
	u32 seg_32bit : 1;
	u32 contents : 2;
	u32 read_exec_only : 1;
	u32 limit_in_pages : 1;
	u32 seg_not_present : 1;
	u32 useable : 1;
	u32 lm : 1;
};
static_assert(sizeof(user_desc) == 16);

constexpr unsigned LDT_ENTRIES = 8192;
constexpr unsigned LDT_ENTRY_SIZE = 8;
constexpr unsigned GDT_ENTRY_TLS_ENTRIES = 3;
constexpr unsigned GDT_ENTRY_TLS_MIN = 12;
constexpr unsigned GDT_ENTRY_TLS_MAX = GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1;
constexpr unsigned GDT_ENTRY_LDT = 10; // a 16-byte system descriptor: 10 and 11

inline bool LDT_empty(const user_desc &i)
{
	return i.base_addr == 0 && i.limit == 0 && i.contents == 0 && i.read_exec_only == 1 &&
	       i.seg_32bit == 0 && i.limit_in_pages == 0 && i.seg_not_present == 1 && i.useable == 0;
}

inline bool LDT_zero(const user_desc &i)
{
	return i.base_addr == 0 && i.limit == 0 && i.contents == 0 && i.read_exec_only == 0 &&
	       i.seg_32bit == 0 && i.limit_in_pages == 0 && i.seg_not_present == 0 && i.useable == 0;
}

// The accessed bit is preset so that a table mapped read-only never needs
// the processor to write it; a 64-bit code segment cannot be asked for.
inline desc_struct fill_ldt(const user_desc &i)
{
	desc_struct d{};
	d.limit0 = static_cast<u16>(i.limit & 0xffff);
	d.base0 = static_cast<u16>(i.base_addr & 0xffff);
	d.base1 = static_cast<u16>((i.base_addr >> 16) & 0xff);
	d.type = static_cast<u16>(((i.read_exec_only ^ 1) << 1) | (i.contents << 2) | 1);
	d.s = 1;
	d.dpl = 3;
	d.p = static_cast<u16>(i.seg_not_present ^ 1);
	d.limit1 = static_cast<u16>((i.limit >> 16) & 0xf);
	d.avl = static_cast<u16>(i.useable);
	d.l = 0;
	d.d = static_cast<u16>(i.seg_32bit);
	d.g = static_cast<u16>(i.limit_in_pages);
	d.base2 = static_cast<u16>((i.base_addr >> 24) & 0xff);
	return d;
}

inline user_desc fill_user_desc(unsigned idx, const desc_struct &d)
{
	user_desc i{};
	i.entry_number = idx;
	i.base_addr = static_cast<u32>(get_desc_base(&d));
	i.limit = static_cast<u32>(get_desc_limit(&d));
	i.seg_32bit = d.d;
	i.contents = d.type >> 2;
	i.read_exec_only = !(d.type & 2);
	i.limit_in_pages = d.g;
	i.seg_not_present = !d.p;
	i.useable = d.avl;
	i.lm = d.l;
	return i;
}

inline bool desc_is_zero(const desc_struct &d)
{
	return __builtin_memcmp(&d, "\0\0\0\0\0\0\0\0", sizeof(d)) == 0;
}

// A thread-local descriptor: only present 32-bit data segments (16-bit
// ones would need the 16-bit stack fix-up, which exists only for the LDT),
// or no segment at all.
inline bool tls_desc_okay(const user_desc &i)
{
	if (LDT_empty(i) || LDT_zero(i))
		return true;
	if (!i.seg_32bit)
		return false;
	if (i.contents > 1)
		return false;
	if (i.seg_not_present)
		return false;
	return true;
}

// The descriptor modify_ldt installs for a request, or -22: entry number in
// range, a conforming code segment only in new mode and not present.
inline int ldt_desc_from_user(const user_desc &i, bool oldmode, desc_struct *out)
{
	if (i.entry_number >= LDT_ENTRIES)
		return -22;
	if (i.contents == 3) {
		if (oldmode)
			return -22;
		if (i.seg_not_present == 0)
			return -22;
	}
	if ((oldmode && !i.base_addr && !i.limit) || LDT_empty(i)) {
		*out = desc_struct{};
		return 0;
	}
	*out = fill_ldt(i);
	if (oldmode)
		out->avl = 0;
	return 0;
}

#ifndef KORVA_HOST
#include <korva/user_ptr.h>
struct task_struct;
struct pt_regs;

// A process's local descriptor table.
struct ldt_struct {
	desc_struct *entries;
	unsigned int nr_entries;
	int slot; // -1: not mapped in the isolation alias
};

int do_set_thread_area(task_struct *p, int idx, user_ptr<user_desc> u_info, int can_allocate);
int do_get_thread_area(task_struct *p, int idx, user_ptr<user_desc> u_info);
void set_tls_desc(task_struct *p, int idx, const user_desc *info, int n);
void load_TLS(const task_struct *t, unsigned int cpu);
int regset_tls_active(task_struct *target);
int regset_tls_get(task_struct *target, unsigned int pos, unsigned int count, void *kbuf);
int regset_tls_set(task_struct *target, unsigned int pos, unsigned int count, const void *kbuf);
long modify_ldt(int func, user_ptr<void> ptr, unsigned long bytecount);
// The GDT this processor loaded.
u64 *get_cpu_gdt_rw(unsigned int cpu);
void destroy_context_ldt_interim(void);
// Entry index of the current address space's LDT; false when it has none
// or a shorter one.
bool ldt_read_entry(unsigned int index, desc_struct *out);
#endif
