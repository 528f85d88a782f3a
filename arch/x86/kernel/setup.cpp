// Architecture set-up: the first machine-dependent step of the start-up
// sequence. Reads the boot block, builds the memory map, reserves what must
// not be handed out and returns the command line for the main pass.
#include "setup_interim.h"
#include <asm/pat.h>
#include <asm/pci.h>
#include <asm/mtrr.h>
#include <asm/vsmp.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/io.h>
#include <asm/mce.h>
#include <asm/processor.h>
#include <asm/pti.h>
#include <asm/setup.h>
#include <asm/vsyscall.h>
#include <asm/x86_init.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <korva/acpi.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/ioport.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/kstrtox.h>
#include <korva/mm_types.h>
#include <korva/printk.h>
#include <korva/sections.h>
#include <korva/string.h>

static char command_line[COMMAND_LINE_SIZE] __initdata;

constexpr u64 PAGE_ALIGN(u64 x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }
constexpr u64 PFN_UP(u64 x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }

unsigned long max_pfn, max_possible_pfn, max_low_pfn;
void *high_memory;
unsigned long mmu_cr4_features;
unsigned long initrd_start, initrd_end;
bool initrd_below_start_ok;

int bootloader_type, bootloader_version;
u32 ROOT_DEV;
u16 saved_video_mode;
int rd_image_start, rd_prompt, rd_doload;
screen_info screen_info;
edid_info edid_info;

static u32 reserve_low = 64 * 1024;

resource code_resource = {0, 0, "Kernel code", 0x81000200, 0, nullptr, nullptr, nullptr};
resource data_resource = {0, 0, "Kernel data", 0x81000200, 0, nullptr, nullptr, nullptr};
resource bss_resource = {0, 0, "Kernel bss", 0x81000200, 0, nullptr, nullptr, nullptr};

// The kernel page tables for all memory (mm/), the option-ROM scan, the
// real-mode trampoline reservation and the per-CPU GDT live beside this file.
void init_mem_mapping(void);
void early_ioremap_init(void);
void cleanup_highmap(void);
void early_alloc_pgt_buf(void);
void reserve_real_mode(void);
void setup_bios_corruption_check(void);
extern unsigned long max_pfn_mapped;

unsigned long _brk_start = reinterpret_cast<unsigned long>(__brk_base);
unsigned long _brk_end = reinterpret_cast<unsigned long>(__brk_base);

void *__init extend_brk(size_t size, size_t align)
{
	BUG_ON(_brk_start == 0);
	BUG_ON(align & (align - 1));
	unsigned long ret = (_brk_end + align - 1) & ~(align - 1);
	BUG_ON(ret + size > reinterpret_cast<unsigned long>(__brk_limit));
	_brk_end = ret + size;
	memset(reinterpret_cast<void *>(ret), 0, size);
	return reinterpret_cast<void *>(ret);
}

static void __init reserve_brk(void)
{
	if (_brk_end > _brk_start)
		memblock_reserve(__pa_symbol(reinterpret_cast<void *>(_brk_start)),
				 _brk_end - _brk_start);
	// Closed: later extensions are mistakes.
	_brk_start = 0;
}

static u64 __init get_ramdisk_image(void)
{
	return boot_params.hdr.ramdisk_image | static_cast<u64>(boot_params.ext_ramdisk_image) << 32;
}

static u64 __init get_ramdisk_size(void)
{
	return boot_params.hdr.ramdisk_size | static_cast<u64>(boot_params.ext_ramdisk_size) << 32;
}

static bool __init ramdisk_given(void)
{
	return boot_params.hdr.type_of_loader && get_ramdisk_image() && get_ramdisk_size();
}

static void __init early_reserve_initrd(void)
{
	if (!ramdisk_given())
		return;
	u64 start = get_ramdisk_image();
	u64 end = PAGE_ALIGN(start + get_ramdisk_size());
	memblock_reserve(start, end - start);
}

// The initial RAM disk stays where the loader put it when the direct map
// reaches all of it; it is moved otherwise.
static void __init reserve_initrd(void)
{
	if (!ramdisk_given())
		return;
	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_size = get_ramdisk_size();
	u64 ramdisk_end = PAGE_ALIGN(ramdisk_image + ramdisk_size);
	u64 mapped_size = static_cast<u64>(max_pfn_mapped) << PAGE_SHIFT;

	initrd_start = 0;
	if (ramdisk_size >= (mapped_size >> 1))
		panic("initrd too large to handle, disabling initrd (%lld needed, %lld available)\n",
		      static_cast<long long>(ramdisk_size), static_cast<long long>(mapped_size >> 1));

	printk(KERN_INFO "RAMDISK: [mem %#010llx-%#010llx]\n",
	       static_cast<unsigned long long>(ramdisk_image),
	       static_cast<unsigned long long>(ramdisk_end - 1));

	if (ramdisk_end <= mapped_size) {
		initrd_start = reinterpret_cast<unsigned long>(__va(ramdisk_image));
		initrd_end = initrd_start + ramdisk_size;
		return;
	}
	u64 area_size = PAGE_ALIGN(ramdisk_size);
	u64 relocated = memblock_find_in_range(0, mapped_size, area_size, PAGE_SIZE);
	if (!relocated)
		panic("Cannot find place for new RAMDISK of size %lld\n",
		      static_cast<long long>(ramdisk_size));
	memblock_reserve(relocated, area_size);
	initrd_start = reinterpret_cast<unsigned long>(__va(relocated));
	initrd_end = initrd_start + ramdisk_size;
	printk(KERN_INFO "Allocated new RAMDISK: [mem %#010llx-%#010llx]\n",
	       static_cast<unsigned long long>(relocated),
	       static_cast<unsigned long long>(relocated + ramdisk_size - 1));
	memcpy(__va(relocated), __va(ramdisk_image), ramdisk_size);
	printk(KERN_INFO "Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
	       static_cast<unsigned long long>(ramdisk_image),
	       static_cast<unsigned long long>(ramdisk_image + ramdisk_size - 1),
	       static_cast<unsigned long long>(relocated),
	       static_cast<unsigned long long>(relocated + ramdisk_size - 1));
	memblock_free(ramdisk_image, ramdisk_end - ramdisk_image);
}

// The start of usable memory, below which a RAM disk was overwritten.
void __init initrd_check_overwritten(void)
{
	if (!initrd_start || initrd_below_start_ok)
		return;
	unsigned long min_low_pfn = PFN_UP(__pa_symbol(_end));
	unsigned long pfn = (initrd_start - page_offset_base) >> PAGE_SHIFT;
	if (pfn < min_low_pfn) {
		printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn,
		       min_low_pfn);
		initrd_start = 0;
	}
}

struct setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
};
constexpr u32 SETUP_E820_EXT = 1;
constexpr u32 SETUP_EFI = 4;

static void __init parse_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	while (pa_data) {
		const auto *data = static_cast<const setup_data *>(__va(pa_data));
		if (data->type == SETUP_E820_EXT)
			e820__memory_setup_extended(pa_data, data->len + sizeof(setup_data));
		// No EFI set-up in this image.
		pa_data = data->next;
	}
}

static void __init memblock_x86_reserve_range_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	while (pa_data) {
		const auto *data = static_cast<const setup_data *>(__va(pa_data));
		memblock_reserve(pa_data, sizeof(*data) + data->len);
		pa_data = data->next;
	}
}

void __init e820__reserve_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	if (!pa_data)
		return;
	while (pa_data) {
		const auto *data = static_cast<const setup_data *>(__va(pa_data));
		e820__range_update(pa_data, sizeof(*data) + data->len, E820_TYPE_RAM,
				   E820_TYPE_RESERVED_KERN);
		__e820__range_update(e820_table_kexec, pa_data, sizeof(*data) + data->len,
				     E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
		pa_data = data->next;
	}
	e820__update_table(e820_table);
	e820__update_table(e820_table_kexec);
	pr_info("extended physical RAM map:\n");
	e820__print_table("reserve setup_data");
}

void __init e820__memory_setup_extended(u64 phys_addr, u32 data_len)
{
	const auto *sdata = static_cast<const setup_data *>(__va(phys_addr));
	u32 entries = (data_len - sizeof(*sdata)) / sizeof(e820_entry);
	const auto *extmap = reinterpret_cast<const e820_entry *>(sdata->data);
	for (u32 i = 0; i < entries; i++)
		e820__range_add(extmap[i].addr, extmap[i].size, extmap[i].type);
	e820__update_table(e820_table);
	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));
	pr_info("extended physical RAM map:\n");
	e820__print_table("extended");
}

void __init e820__memblock_setup(void)
{
	memblock_allow_resize();
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM && e.type != E820_TYPE_RESERVED_KERN)
			continue;
		memblock_add(e.addr, e.size);
	}
	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}

void __init e820__register_nosave_regions(unsigned long) {}

// Early allocator's view of the kernel image and the boot-time areas that
// hold the kernel, the first page and the loader's data.
static void __init early_reserve_memory(void)
{
	memblock_reserve(__pa_symbol(_text), __pa_symbol(__bss_stop) - __pa_symbol(_text));
	memblock_reserve(0, PAGE_SIZE);
	early_reserve_initrd();
}

static int __init parse_reservelow(char *p)
{
	if (!p)
		return -EINVAL;
	unsigned long long size = memparse(p, &p);
	reserve_low = static_cast<u32>(kstd::clamp(size, 4096ull, 640ull * 1024));
	return 0;
}
early_param("reservelow", parse_reservelow);

// Sandy Bridge graphics cannot reach these pages (and the first MiB), and
// their firmware does not say so: keep them out of use.
static void __init trim_snb_memory(void)
{
	static const u16 snb_ids[] = {0x0102, 0x0112, 0x0122, 0x0106, 0x0116, 0x0126, 0x010a};
	static const unsigned long bad_pages[] = {0x20050000, 0x20110000, 0x20130000, 0x20138000,
						  0x40004000};
	if (!early_pci_allowed() || read_pci_config_16(0, 2, 0, 0x00) != 0x8086)
		return;
	u16 devid = read_pci_config_16(0, 2, 0, 0x02);
	bool snb = false;
	for (u16 id : snb_ids)
		snb |= devid == id;
	if (!snb)
		return;
	printk(KERN_DEBUG "reserving inaccessible SNB gfx pages\n");
	memblock_reserve(0, 1ull << 20);
	for (unsigned long page : bad_pages)
		if (memblock_reserve(page, PAGE_SIZE))
			printk(KERN_WARNING "failed to reserve 0x%08lx\n", page);
}

static void __init trim_low_memory_range(void)
{
	memblock_reserve(0, PAGE_ALIGN(reserve_low));
}

// Everything from the EBDA or the BIOS's reported memory size up to 1 MiB.
void __init reserve_bios_regions(void)
{
	extern int x86_legacy_reserve_bios_regions(void);
	if (!x86_legacy_reserve_bios_regions())
		return;
	unsigned int bios_start = *static_cast<u16 *>(__va(0x413)) << 10;
	if (bios_start < 0x20000 || bios_start > 0x9f000)
		bios_start = 0x9f000;
	unsigned int ebda_start = *static_cast<u16 *>(__va(0x40e)) << 4;
	if (ebda_start >= 0x20000 && ebda_start < bios_start)
		bios_start = ebda_start;
	memblock_reserve(bios_start, 0x100000 - bios_start);
}

// The loader's type: an extended type sits in ext_loader_type when the
// high nibble is 0xe.
void __init decode_bootloader_type(const setup_header &hdr)
{
	bootloader_type = hdr.type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (hdr.ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= hdr.ext_loader_ver << 4;
}

static void __init e820_add_kernel_range(void)
{
	u64 start = __pa_symbol(_text);
	u64 size = __pa_symbol(_end) - start;
	if (e820__mapped_all(start, start + size, E820_TYPE_RAM))
		return;
	pr_warn(".text .data .bss are not marked as E820_TYPE_RAM!\n");
	e820__range_remove(start, size, E820_TYPE_RAM, false);
	e820__range_add(start, size, E820_TYPE_RAM);
}

void __init setup_arch(char **cmdline_p)
{
	early_reserve_memory();

	printk(KERN_INFO "Command line: %s\n", boot_command_line);
	// The physical address width stays 46 bits until the processor
	// identification reports another.

	idt_setup_early_traps();
	early_cpu_init();
	arch_init_ideal_nops();
	void jump_label_init(void);
	jump_label_init();
	early_ioremap_init();

	const setup_header &hdr = boot_params.hdr;
	ROOT_DEV = static_cast<u32>(hdr.root_dev >> 8) << 20 | (hdr.root_dev & 0xff);
	screen_info = boot_params.screen_info;
	edid_info = boot_params.edid_info;
	saved_video_mode = hdr.vid_mode;
	decode_bootloader_type(hdr);
	rd_image_start = hdr.ram_size & 0x7ff;
	rd_prompt = (hdr.ram_size & 0x8000) != 0;
	rd_doload = (hdr.ram_size & 0x4000) != 0;
	// No EFI boot in this image: the loader signature is not looked at.

	x86_init.oem.arch_setup();
	iomem_resource.end = (1ull << 46) - 1;

	e820__memory_setup();
	parse_setup_data();

	// The root mount flags arrive with the root file-system code.

	code_resource.start = __pa_symbol(_text);
	code_resource.end = __pa_symbol(_etext) - 1;
	data_resource.start = __pa_symbol(_etext);
	data_resource.end = __pa_symbol(_edata) - 1;
	bss_resource.start = __pa_symbol(__bss_start);
	bss_resource.end = __pa_symbol(__bss_stop) - 1;

	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	// No-execute is configured by the entry code from CPUID.
	parse_early_param();

	memblock_x86_reserve_range_setup_data();
	// Without ACPI's interrupt routing nothing describes the APIC set-up.
	if (acpi_mps_check()) {
		disable_apic = 1;
		setup_clear_cpu_cap(X86_FEATURE_APIC);
	}

	e820__reserve_setup_data();
	e820__finish_early_params();

	dmi_setup();
	void io_delay_init(void);
	io_delay_init();
	init_hypervisor_platform();
	// Before the kernel's page tables: with isolation the direct map is
	// not global.
	pti_check_boottime_disable();
	tsc_early_init();

	x86_init.resources.probe_roms();
	insert_resource(&iomem_resource, &code_resource);
	insert_resource(&iomem_resource, &data_resource);
	insert_resource(&iomem_resource, &bss_resource);

	e820_add_kernel_range();

	// The first page holds the BIOS data area; the legacy window is never
	// RAM.
	e820__range_update(0, PAGE_SIZE, E820_TYPE_RAM, E820_TYPE_RESERVED);
	e820__range_remove(0xa0000, 0x100000 - 0xa0000, E820_TYPE_RAM, true);
	e820__update_table(e820_table);

	max_pfn = e820__end_of_ram_pfn();
	mtrr_bp_init();
	if (mtrr_trim_uncached_memory(max_pfn))
		max_pfn = e820__end_of_ram_pfn();
	max_possible_pfn = max_pfn;

	init_cache_modes();
	check_x2apic();

	if (max_pfn > (1ul << (32 - PAGE_SHIFT)))
		max_low_pfn = e820__end_of_low_ram_pfn();
	else
		max_low_pfn = max_pfn;
	high_memory = __va(max_pfn << PAGE_SHIFT);

	x86_init.mpparse.find_smp_config();

	early_alloc_pgt_buf();
	reserve_brk();
	cleanup_highmap();

	memblock_set_current_limit(1ull << 20);
	e820__memblock_setup();
	reserve_bios_regions();

	setup_bios_corruption_check();
	reserve_real_mode();

	trim_snb_memory();
	trim_low_memory_range();

	init_mem_mapping();
	idt_setup_early_pf();
	mmu_cr4_features = __read_cr4() & ~(1ul << 17);
	memblock_set_current_limit(static_cast<u64>(max_pfn_mapped) << PAGE_SHIFT);
	setup_log_buf(1);

	reserve_initrd();

	acpi_boot_table_init();
	early_acpi_boot_init();
	initmem_init();
	vsmp_init();

	reserve_crashkernel();

	x86_init.paging.pagetable_init();
	map_vsyscall();
	acpi_boot_init();
	x86_init.mpparse.get_smp_config(0);

	init_apic_mappings();
	prefill_possible_map();
	init_cpu_to_node();
	io_apic_init_mappings();
	x86_init.hyper.guest_late_init();

	e820__reserve_resources();
	e820__register_nosave_regions(max_pfn);
	x86_init.resources.reserve_resources();
	e820__setup_pci_gap();

	x86_init.oem.banner();
	x86_init.timers.wallclock_init();
	mcheck_init();
	register_refined_jiffies(1193182);
}

static resource standard_io_resources[] = {
	{0x00, 0x1f, "dma1", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0x20, 0x21, "pic1", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0x40, 0x43, "timer0", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0x50, 0x53, "timer1", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0x60, 0x60, "keyboard", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0x64, 0x64, "keyboard", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0x80, 0x8f, "dma page reg", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0xa0, 0xa1, "pic2", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0xc0, 0xdf, "dma2", 0x80000100, 0, nullptr, nullptr, nullptr},
	{0xf0, 0xff, "fpu", 0x80000100, 0, nullptr, nullptr, nullptr},
};

void __init reserve_standard_io_resources(void)
{
	for (resource &r : standard_io_resources)
		request_resource(&ioport_resource, &r);
}
