#pragma once
// Processor microcode loading: the vendor-neutral state and the two vendor
// drivers' entry points.
#include <korva/earlycpio.h>
#include <korva/list.h>
#include <korva/types.h>

enum ucode_state {
	UCODE_OK = 0,
	UCODE_NEW,
	UCODE_UPDATED,
	UCODE_NFOUND,
	UCODE_ERROR,
};

struct cpu_signature {
	unsigned int sig;
	unsigned int pf;
	unsigned int rev;
};

struct ucode_cpu_info {
	cpu_signature cpu_sig;
	int valid;
	void *mc;
};

struct device;
struct microcode_ops {
	ucode_state (*request_microcode_user)(int cpu, const void *buf, size_t size);
	ucode_state (*request_microcode_fw)(int cpu, device *dev, bool refresh);
	void (*microcode_fini_cpu)(int cpu);
	ucode_state (*apply_microcode)(int cpu);
	int (*collect_cpu_info)(int cpu, cpu_signature *csig);
};

struct ucode_patch {
	list_head plist;
	void *data;
	u32 patch_id;
	u16 equiv_cpu;
};

extern list_head microcode_cache;
extern ucode_cpu_info ucode_cpu_info_all[];
extern bool dis_ucode_ldr;
extern bool initrd_gone;

constexpr u32 MSR_IA32_UCODE_WRITE = 0x79;
constexpr u32 MSR_IA32_UCODE_REV = 0x8b;
constexpr u32 MSR_IA32_PLATFORM_ID = 0x17;
constexpr u32 MSR_AMD64_PATCH_LEVEL = 0x8b;
constexpr u32 MSR_AMD64_PATCH_LOADER = 0xc0010020;

// Family, model and stepping of a CPUID(1).EAX signature.
unsigned int x86_family(unsigned int sig);
unsigned int x86_model(unsigned int sig);
unsigned int x86_stepping(unsigned int sig);

cpio_data find_microcode_in_initrd(const char *path, bool use_pa);
// Where the archive is searched; tests point it at a fixture.
extern const void *(*microcode_initrd_hook)(size_t *size);
void load_ucode_bsp(void);
void load_ucode_ap(void);
void reload_early_microcode(void);
int microcode_init(void);
// The "reload" file's write handler: returns the size written or an error.
long microcode_reload_store(const char *buf, size_t size);

// Vazar.
const microcode_ops *init_vazar_microcode(void);
void load_ucode_vazar_bsp(void);
void load_ucode_vazar_ap(void);
void reload_ucode_vazar(void);
int save_microcode_in_initrd_vazar(void);
int microcode_sanity_check(const void *mc, bool print_err);
ucode_state vazar_load_image(int cpu, const void *data, size_t size);
// Scans an image for the best update for a signature; nullptr if none or the
// image is damaged.
const void *vazar_scan_microcode(const void *data, size_t size, ucode_cpu_info *uci, bool save);
void vazar_reset_state(void);
extern void *vazar_ucode_patch;

// AMD.
const microcode_ops *init_amd_microcode(void);
void load_ucode_amd_bsp(unsigned int cpuid_1_eax);
void load_ucode_amd_ap(unsigned int cpuid_1_eax);
void reload_ucode_amd(void);
int save_microcode_in_initrd_amd(unsigned int cpuid_1_eax);
ucode_state load_microcode_amd(bool save, u8 family, const u8 *data, size_t size);
struct amd_cont_desc {
	const void *mc;
	u32 cpuid_1_eax;
	u32 psize;
	const u8 *data;
	size_t size;
};
void amd_scan_containers(const u8 *ucode, size_t size, amd_cont_desc *desc);
void amd_reset_state(void);
extern u32 amd_ucode_new_rev;
