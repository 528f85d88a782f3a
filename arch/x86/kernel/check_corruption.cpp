// The low-memory corruption check, off unless "memory_corruption_check" asks
// for it: free pages of the first 64 KiB are kept zeroed and looked at
// periodically.
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/kstrtox.h>
#include <korva/memblock.h>
#include <korva/mm_types.h>
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <korva/string.h>
#include <korva/timer.h>
#include <korva/workqueue.h>

static int memory_corruption_check = -1;
static unsigned corruption_check_size = 64 * 1024;
static unsigned corruption_check_period = 60;

static int __init set_corruption_check(char *arg)
{
	if (!arg) {
		pr_err("memory_corruption_check config string not provided\n");
		return -EINVAL;
	}
	unsigned long val;
	int ret = kstrtoul(arg, 10, &val);
	if (ret)
		return ret;
	memory_corruption_check = static_cast<int>(val);
	return 0;
}
early_param("memory_corruption_check", set_corruption_check);

static int __init set_corruption_check_period(char *arg)
{
	if (!arg) {
		pr_err("memory_corruption_check_period config string not provided\n");
		return -EINVAL;
	}
	unsigned long val;
	int ret = kstrtoul(arg, 10, &val);
	if (ret)
		return ret;
	corruption_check_period = static_cast<unsigned>(val);
	return 0;
}
early_param("memory_corruption_check_period", set_corruption_check_period);

static int __init set_corruption_check_size(char *arg)
{
	if (!arg) {
		pr_err("memory_corruption_check_size config string not provided\n");
		return -EINVAL;
	}
	char *end;
	unsigned size = static_cast<unsigned>(memparse(arg, &end));
	if (*end == '\0')
		corruption_check_size = size;
	return (size == corruption_check_size) ? 0 : -EINVAL;
}
early_param("memory_corruption_check_size", set_corruption_check_size);

namespace {
constexpr int MAX_SCAN_AREAS = 8;
struct scan_area {
	u64 addr;
	u64 size;
};
scan_area scan_areas[MAX_SCAN_AREAS];
int num_scan_areas;
} // namespace

// Free low memory is kept from the allocator and zeroed, so that a write
// into it by firmware shows later.
void __init setup_bios_corruption_check(void)
{
	if (memory_corruption_check == -1)
		memory_corruption_check = 0;
	if (corruption_check_size == 0)
		memory_corruption_check = 0;
	if (!memory_corruption_check)
		return;
	corruption_check_size = static_cast<unsigned>(ALIGN_UP(corruption_check_size, 4096u));
	u64 i;
	phys_addr_t start, end;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		start = kstd::clamp<u64>(ALIGN_UP(start, 4096), 4096, corruption_check_size);
		end = kstd::clamp<u64>(ALIGN_DOWN(end, 4096), 4096, corruption_check_size);
		if (start >= end)
			continue;
		memblock_reserve(start, end - start);
		scan_areas[num_scan_areas] = {start, end - start};
		memset(__va(start), 0, end - start);
		if (++num_scan_areas >= MAX_SCAN_AREAS)
			break;
	}
	if (num_scan_areas)
		pr_info("Scanning %d areas for low memory corruption\n", num_scan_areas);
}

void check_for_bios_corruption(void)
{
	if (!memory_corruption_check)
		return;
	bool corruption = false;
	for (int n = 0; n < num_scan_areas; n++) {
		auto *addr = static_cast<unsigned long *>(__va(scan_areas[n].addr));
		for (u64 off = 0; off < scan_areas[n].size; off += sizeof(*addr), addr++) {
			unsigned long val = READ_ONCE(*addr);
			if (!val)
				continue;
			pr_err("Corrupted low memory at %p (%lx phys) = %08lx\n", addr,
			       static_cast<unsigned long>(__pa(addr)), val);
			WRITE_ONCE(*addr, 0ul);
			corruption = true;
		}
	}
	WARN_ONCE(corruption, KERN_ERR "Memory corruption detected in low memory\n");
}

static delayed_work bios_check_work;

static void check_corruption(work_struct *)
{
	check_for_bios_corruption();
	schedule_delayed_work(&bios_check_work,
			      round_jiffies_relative(static_cast<unsigned long>(corruption_check_period) * HZ));
}

static int __init start_periodic_check_for_corruption(void)
{
	if (!num_scan_areas || !memory_corruption_check || !corruption_check_period)
		return 0;
	pr_info("Scanning for low memory corruption every %d seconds\n", corruption_check_period);
	INIT_DELAYED_WORK(&bios_check_work, check_corruption);
	schedule_delayed_work(&bios_check_work, 0);
	return 0;
}
device_initcall(start_periodic_check_for_corruption);
