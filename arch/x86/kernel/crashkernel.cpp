// Memory set aside at start-up for a crash kernel, as "crashkernel=" asks:
// below 896 MiB by default, anywhere with ",high" (then with a second
// region below 4 GiB for the crash kernel's DMA), or at a fixed base.
#include <korva/crash_core.h>
#include <korva/init.h>
#include <korva/ioport.h>
#include <korva/kstd.h>
#include <korva/memblock.h>
#include <korva/printk.h>
#include <asm/setup.h>
#include <korva/errno.h>

constexpr unsigned long long CRASH_ALIGN = 16ull << 20;
constexpr unsigned long long CRASH_ADDR_LOW_MAX = 896ull << 20;
constexpr unsigned long long CRASH_ADDR_HIGH_MAX = 64ull << 40;
constexpr unsigned long long FOUR_GIB = 1ull << 32;
// The software I/O TLB's default size: the crash kernel bounces its DMA
// through one in low memory.
constexpr unsigned long long IO_TLB_DEFAULT_SIZE = 64ull << 20;

static int __init reserve_crashkernel_low(void)
{
	unsigned long long total_low_mem = memblock_mem_size(FOUR_GIB >> 12);
	unsigned long long low_size, low_base;
	if (parse_crashkernel_low(boot_command_line, total_low_mem, &low_size, &low_base))
		low_size = kstd::max(IO_TLB_DEFAULT_SIZE + (8ull << 20), 256ull << 20);
	else if (!low_size)
		return 0;

	low_base = memblock_find_in_range(0, FOUR_GIB, low_size, CRASH_ALIGN);
	if (!low_base) {
		pr_err("Cannot reserve %ldMB crashkernel low memory, please try smaller size.\n",
		       static_cast<long>(low_size >> 20));
		return -ENOMEM;
	}
	if (memblock_reserve(low_base, low_size)) {
		pr_err("%s: Error reserving crashkernel low memblock.\n", "reserve_crashkernel_low");
		return -ENOMEM;
	}
	pr_info("Reserving %ldMB of low memory at %ldMB for crashkernel (System low RAM: %ldMB)\n",
		static_cast<long>(low_size >> 20), static_cast<long>(low_base >> 20),
		static_cast<long>(total_low_mem >> 20));
	crashk_low_res.start = low_base;
	crashk_low_res.end = low_base + low_size - 1;
	insert_resource(&iomem_resource, &crashk_low_res);
	return 0;
}

void __init reserve_crashkernel(void)
{
	unsigned long long total_mem = memblock_phys_mem_size();
	unsigned long long crash_size, crash_base;
	bool high = false;
	int ret = parse_crashkernel(boot_command_line, total_mem, &crash_size, &crash_base);
	if (ret || !crash_size) {
		ret = parse_crashkernel_high(boot_command_line, total_mem, &crash_size, &crash_base);
		if (ret || !crash_size)
			return;
		high = true;
	}

	if (!crash_base) {
		crash_base = memblock_find_in_range(CRASH_ALIGN, high ? CRASH_ADDR_HIGH_MAX : CRASH_ADDR_LOW_MAX,
						    crash_size, CRASH_ALIGN);
		if (!crash_base) {
			pr_info("crashkernel reservation failed - No suitable area found.\n");
			return;
		}
	} else {
		unsigned long long start = memblock_find_in_range(crash_base, crash_base + crash_size, crash_size,
								  1ull << 20);
		if (start != crash_base) {
			pr_info("crashkernel reservation failed - memory is in use.\n");
			return;
		}
	}
	if (memblock_reserve(crash_base, crash_size)) {
		pr_err("%s: Error reserving crashkernel memblock.\n", "reserve_crashkernel");
		return;
	}
	if (crash_base >= FOUR_GIB && reserve_crashkernel_low()) {
		memblock_free(crash_base, crash_size);
		return;
	}

	pr_info("Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
		static_cast<long>(crash_size >> 20), static_cast<long>(crash_base >> 20),
		static_cast<long>(total_mem >> 20));
	crashk_res.start = crash_base;
	crashk_res.end = crash_base + crash_size - 1;
	insert_resource(&iomem_resource, &crashk_res);
}
