// Address-space randomisation at start-up: its random source, and the
// panic report line that says where the kernel image lies when it was placed at a
// randomised address, so that addresses in the report can be matched with
// the image's symbols.
#include <asm/boot_layout.h>
#include <asm/bootparam.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/notifier.h>
#include <korva/printk.h>
#include <korva/sections.h>

namespace {
constexpr u8 KASLR_FLAG = 1u << 1;
constexpr unsigned long LINKED_TEXT = 0xffffffff81000000ul;
} // namespace

int dump_kernel_offset(notifier_block *, unsigned long, void *)
{
	if (boot_params.hdr.loadflags & KASLR_FLAG)
		pr_emerg("Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n",
			 reinterpret_cast<unsigned long>(_text) - LINKED_TEXT, LINKED_TEXT,
			 static_cast<unsigned long>(__START_KERNEL_map), 0xffffffffbffffffful);
	else
		pr_emerg("Kernel Offset: disabled\n");
	return 0;
}

notifier_block kernel_offset_notifier = {.notifier_call = dump_kernel_offset};

static int __init register_kernel_offset_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
	return 0;
}
device_initcall(register_kernel_offset_dumper);

// A random value for laying out the address space, from the best source
// start-up has: RDRAND, the time-stamp counter, or the 8254's counter.
unsigned long kaslr_get_random_long(const char *purpose)
{
	unsigned long raw = 0, random = 0;
	bool use_i8254 = true;
	early_printk("%s KASLR using", purpose);
	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		early_printk(" RDRAND");
		for (int i = 0; i < 10; i++) {
			bool ok;
			asm volatile("rdrand %0" : "=r"(raw), "=@ccc"(ok));
			if (ok) {
				random ^= raw;
				use_i8254 = false;
				break;
			}
		}
	}
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		early_printk(" RDTSC");
		random ^= rdtsc();
		use_i8254 = false;
	}
	if (use_i8254) {
		early_printk(" i8254");
		u8 status;
		u16 count;
		do {
			outb(0xc2, 0x43); // read back counter 0 with its status
			status = inb(0x40);
			count = inb(0x40);
			count |= static_cast<u16>(inb(0x40) << 8);
		} while (status & 0x40); // null count: not loaded yet
		random ^= count;
	}
	// Spread the entropy over all bits.
	unsigned __int128 product = static_cast<unsigned __int128>(random) * 0x5d6008cbf3848dd3ull;
	random = static_cast<unsigned long>(product) + static_cast<unsigned long>(product >> 64);
	early_printk("...\n");
	return random;
}
