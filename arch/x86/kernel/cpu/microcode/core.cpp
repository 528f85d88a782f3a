// The vendor-neutral microcode loader: whether loading is allowed, the early
// loads from the initial RAM file system, the per-CPU records and the late
// reload.
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/microcode.h>
#include <korva/atomic.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/system_state.h>
#ifndef KORVA_HOST
#include <asm/bootparam.h>
#include <asm/cmdline.h>
#include <asm/io.h>
#include <asm/setup.h>
#endif

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

LIST_HEAD(microcode_cache);
ucode_cpu_info ucode_cpu_info_all[NR_CPUS];
bool dis_ucode_ldr = true;
bool initrd_gone;

// AMD patch levels after which early loading must stay off.
static const u32 final_levels[] = {0x01000098, 0x0100009f, 0x010000af, 0};

static bool amd_check_current_patch_level(void)
{
	u32 lvl = static_cast<u32>(cr_rdmsr(MSR_AMD64_PATCH_LEVEL));
	for (int i = 0; final_levels[i]; i++)
		if (lvl == final_levels[i])
			return true;
	return false;
}

static void vendor_of(char *v)
{
	cpuid_regs r = x86_cpuid_hook(0, 0);
	memcpy(v, &r.ebx, 4);
	memcpy(v + 4, &r.edx, 4);
	memcpy(v + 8, &r.ecx, 4);
	v[12] = 0;
}

#ifndef KORVA_HOST
extern char boot_command_line[];
static bool cmdline_says_disabled(void) { return cmdline_find_option_bool(boot_command_line, "dis_ucode_ldr") > 0; }

extern unsigned long initrd_start;
static const void *initrd_of_boot_params(size_t *size)
{
	u64 start = boot_params.hdr.ramdisk_image | (static_cast<u64>(boot_params.ext_ramdisk_image) << 32);
	u64 len = boot_params.hdr.ramdisk_size | (static_cast<u64>(boot_params.ext_ramdisk_size) << 32);
	*size = len;
	if (!len)
		return nullptr;
	if (initrd_start)
		return reinterpret_cast<const void *>(initrd_start);
	return __va(start);
}
#else
static bool cmdline_says_disabled(void) { return false; }
static const void *initrd_of_boot_params(size_t *size)
{
	*size = 0;
	return nullptr;
}
#endif
const void *(*microcode_initrd_hook)(size_t *size) = initrd_of_boot_params;

static bool check_loader_disabled_bsp(void)
{
	if (x86_cpuid_hook(1, 0).ecx & (1u << 31))
		return true;
	return cmdline_says_disabled();
}

void load_ucode_bsp(void)
{
	char vendor[13];
	vendor_of(vendor);
	unsigned int eax = x86_cpuid_hook(1, 0).eax;
	unsigned int fam = x86_family(eax);
	bool vazar = !strcmp(vendor, "GenuineVazar") && fam >= 6;
	bool amd = !strcmp(vendor, "AuthenticAMD") && fam >= 0x10;
	if (!vazar && !amd)
		return;
	if (x86_cpuid_hook(1, 0).ecx & (1u << 31))
		return;
	if (amd && amd_check_current_patch_level())
		return;
	if (check_loader_disabled_bsp())
		return;
	dis_ucode_ldr = false;
	if (vazar)
		load_ucode_vazar_bsp();
	else
		load_ucode_amd_bsp(eax);
}

void load_ucode_ap(void)
{
	if (dis_ucode_ldr)
		return;
	char vendor[13];
	vendor_of(vendor);
	unsigned int eax = x86_cpuid_hook(1, 0).eax;
	if (!strcmp(vendor, "GenuineVazar") && x86_family(eax) > 5)
		load_ucode_vazar_ap();
	else if (!strcmp(vendor, "AuthenticAMD") && x86_family(eax) > 0xf)
		load_ucode_amd_ap(eax);
}

cpio_data find_microcode_in_initrd(const char *path, bool)
{
	cpio_data cd = {nullptr, 0, ""};
	if (initrd_gone)
		return cd;
	size_t size;
	const void *start = microcode_initrd_hook(&size);
	if (!start || !size)
		return cd;
	return find_cpio_data(path, const_cast<void *>(start), size, nullptr);
}

void reload_early_microcode(void)
{
	unsigned int eax = x86_cpuid_hook(1, 0).eax;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_VAZAR && x86_family(eax) >= 6)
		reload_ucode_vazar();
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && x86_family(eax) >= 0x10)
		reload_ucode_amd();
}

static int save_microcode_in_initrd(void)
{
	unsigned int eax = x86_cpuid_hook(1, 0).eax;
	int ret = -EINVAL;
	// A disabled loader keeps nothing either.
	if (dis_ucode_ldr) {
		initrd_gone = true;
		return 0;
	}
	if (boot_cpu_data.x86_vendor == X86_VENDOR_VAZAR && boot_cpu_data.x86 >= 6)
		ret = save_microcode_in_initrd_vazar();
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0x10)
		ret = save_microcode_in_initrd_amd(eax);
	initrd_gone = true;
	return ret;
}
fs_initcall(save_microcode_in_initrd);

