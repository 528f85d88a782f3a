// AMD microcode: the container format with its equivalence table, the
// per-family size limits, the patch cache, the early load and the vendor
// operations.
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/microcode.h>
#include <korva/errno.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

namespace {

constexpr u32 UCODE_MAGIC = 0x00414d44;
constexpr u32 UCODE_EQUIV_CPU_TABLE_TYPE = 0;
constexpr u32 UCODE_UCODE_TYPE = 1;
constexpr unsigned int CONTAINER_HDR_SZ = 12, SECTION_HDR_SIZE = 8;
constexpr unsigned int PATCH_MAX_SIZE = 3 * 4096;

struct equiv_cpu_entry {
	u32 installed_cpu, fixed_errata_mask, fixed_errata_compare;
	u16 equiv_cpu, res;
};
static_assert(sizeof(equiv_cpu_entry) == 16);

struct microcode_header_amd {
	u32 data_code, patch_id;
	u16 mc_patch_data_id;
	u8 mc_patch_data_len, init_flag;
	u32 mc_patch_data_checksum, nb_dev_id, sb_dev_id;
	u16 processor_rev_id;
	u8 nb_rev_id, sb_rev_id, bios_api_rev, reserved1[3];
	u32 match_reg[8];
};
static_assert(sizeof(microcode_header_amd) == 64);

u32 rd32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}
microcode_header_amd hdr_of(const void *p)
{
	microcode_header_amd h;
	memcpy(&h, p, sizeof(h));
	return h;
}

// Equivalence ID of a signature in a table of 'bytes' bytes; 0 when none.
u16 find_equiv_id(const u8 *table, size_t bytes, u32 sig)
{
	for (size_t off = 0; off + sizeof(equiv_cpu_entry) <= bytes; off += sizeof(equiv_cpu_entry)) {
		equiv_cpu_entry e;
		memcpy(&e, table + off, sizeof(e));
		if (!e.installed_cpu)
			break;
		if (e.installed_cpu == sig)
			return e.equiv_cpu;
	}
	return 0;
}

bool is_container_header(const u8 *p)
{
	return rd32(p) == UCODE_MAGIC && rd32(p + 4) == UCODE_EQUIV_CPU_TABLE_TYPE && rd32(p + 8);
}

u8 family_of_sig(u32 sig) { return static_cast<u8>(((sig >> 8) & 0xf) + ((sig >> 20) & 0xff)); }

} // namespace

u32 amd_ucode_new_rev;
static u8 amd_ucode_patch[PATCH_MAX_SIZE];
static u8 *equiv_cpu_table;
static size_t equiv_cpu_table_size;
static u32 bsp_sig;

// Walks one container; returns the bytes it spans (at least the header).
static size_t parse_container(const u8 *ucode, size_t size, amd_cont_desc *desc)
{
	const u8 *buf = ucode;
	u32 table_size = rd32(buf + 8);
	if (table_size > size - CONTAINER_HDR_SZ)
		return size;
	u16 eq_id = find_equiv_id(buf + CONTAINER_HDR_SZ, table_size, desc->cpuid_1_eax);
	buf += CONTAINER_HDR_SZ + table_size;
	size -= CONTAINER_HDR_SZ + table_size;
	while (size >= SECTION_HDR_SIZE) {
		if (rd32(buf) != UCODE_UCODE_TYPE)
			break;
		u32 patch_size = rd32(buf + 4);
		if (patch_size > PATCH_MAX_SIZE || patch_size > size - SECTION_HDR_SIZE)
			break;
		if (patch_size >= sizeof(microcode_header_amd) && eq_id &&
		    hdr_of(buf + SECTION_HDR_SIZE).processor_rev_id == eq_id) {
			desc->psize = patch_size;
			desc->mc = buf + SECTION_HDR_SIZE;
		}
		buf += patch_size + SECTION_HDR_SIZE;
		size -= patch_size + SECTION_HDR_SIZE;
	}
	if (desc->mc) {
		desc->data = ucode;
		desc->size = static_cast<size_t>(buf - ucode);
	}
	return static_cast<size_t>(buf - ucode);
}

void amd_scan_containers(const u8 *ucode, size_t size, amd_cont_desc *desc)
{
	while (size >= CONTAINER_HDR_SZ) {
		if (!is_container_header(ucode)) {
			ucode += CONTAINER_HDR_SZ;
			size -= CONTAINER_HDR_SZ;
			continue;
		}
		size_t s = parse_container(ucode, size, desc);
		if (desc->mc)
			return;
		ucode += s;
		size -= s;
	}
}

static bool __apply_microcode_amd(const void *mc)
{
	cpu_regs.wrmsr(MSR_AMD64_PATCH_LOADER, reinterpret_cast<unsigned long>(mc));
	u32 rev = static_cast<u32>(cpu_regs.rdmsr(MSR_AMD64_PATCH_LEVEL));
	return rev == hdr_of(mc).patch_id;
}

static bool apply_microcode_early_amd(u32 cpuid_1_eax, const void *ucode, size_t size, bool save)
{
	amd_cont_desc desc = {};
	desc.cpuid_1_eax = cpuid_1_eax;
	amd_scan_containers(static_cast<const u8 *>(ucode), size, &desc);
	if (!desc.mc)
		return false;
	u32 rev = static_cast<u32>(cpu_regs.rdmsr(MSR_AMD64_PATCH_LEVEL));
	microcode_header_amd h = hdr_of(desc.mc);
	if (rev >= h.patch_id)
		return false;
	if (!__apply_microcode_amd(desc.mc))
		return false;
	amd_ucode_new_rev = h.patch_id;
	if (save)
		memcpy(amd_ucode_patch, desc.mc, desc.psize < PATCH_MAX_SIZE ? desc.psize : PATCH_MAX_SIZE);
	return true;
}

static cpio_data __load_ucode_amd(u32 cpuid_1_eax)
{
	bsp_sig = cpuid_1_eax;
	return find_microcode_in_initrd("kernel/x86/microcode/AuthenticAMD.bin", false);
}

void load_ucode_amd_bsp(unsigned int cpuid_1_eax)
{
	cpio_data cp = __load_ucode_amd(cpuid_1_eax);
	ucode_cpu_info_all[0].cpu_sig.sig = cpuid_1_eax;
	if (!cp.data || !cp.size)
		return;
	apply_microcode_early_amd(cpuid_1_eax, cp.data, cp.size, true);
}

void load_ucode_amd_ap(unsigned int cpuid_1_eax)
{
	u32 rev = static_cast<u32>(cpu_regs.rdmsr(MSR_AMD64_PATCH_LEVEL));
	if (amd_ucode_new_rev && rev < hdr_of(amd_ucode_patch).patch_id) {
		if (__apply_microcode_amd(amd_ucode_patch)) {
			amd_ucode_new_rev = hdr_of(amd_ucode_patch).patch_id;
			return;
		}
	}
	cpio_data cp = find_microcode_in_initrd("kernel/x86/microcode/AuthenticAMD.bin", false);
	if (!cp.data || !cp.size)
		return;
	apply_microcode_early_amd(cpuid_1_eax, cp.data, cp.size, false);
}

void reload_ucode_amd(void)
{
	u32 rev = static_cast<u32>(cpu_regs.rdmsr(MSR_AMD64_PATCH_LEVEL));
	microcode_header_amd h = hdr_of(amd_ucode_patch);
	if (rev < h.patch_id && __apply_microcode_amd(amd_ucode_patch)) {
		amd_ucode_new_rev = h.patch_id;
		pr_info("reload patch_level=0x%08x\n", amd_ucode_new_rev);
	}
}

static void free_cache(void)
{
	ucode_patch *p, *tmp;
	list_for_each_entry_safe(p, tmp, &microcode_cache, &ucode_patch::plist) {
		list_del(&p->plist);
		kfree(p->data);
		kfree(p);
	}
}

static void free_equiv_cpu_table(void)
{
	kfree(equiv_cpu_table);
	equiv_cpu_table = nullptr;
	equiv_cpu_table_size = 0;
}

static u8 family_of_equiv(u16 equiv)
{
	for (size_t off = 0; off + sizeof(equiv_cpu_entry) <= equiv_cpu_table_size; off += sizeof(equiv_cpu_entry)) {
		equiv_cpu_entry e;
		memcpy(&e, equiv_cpu_table + off, sizeof(e));
		if (!e.equiv_cpu)
			break;
		if (e.equiv_cpu == equiv)
			return family_of_sig(e.installed_cpu);
	}
	return 0;
}

static ucode_patch *cache_find_patch(u16 equiv_cpu)
{
	ucode_patch *p;
	list_for_each_entry(p, &microcode_cache, &ucode_patch::plist)
		if (p->equiv_cpu == equiv_cpu)
			return p;
	return nullptr;
}

static void update_cache(ucode_patch *new_patch)
{
	ucode_patch *p;
	list_for_each_entry(p, &microcode_cache, &ucode_patch::plist) {
		if (p->equiv_cpu == new_patch->equiv_cpu) {
			if (p->patch_id >= new_patch->patch_id) {
				kfree(new_patch->data);
				kfree(new_patch);
				return;
			}
			list_replace(&p->plist, &new_patch->plist);
			kfree(p->data);
			kfree(p);
			return;
		}
	}
	list_add_tail(&new_patch->plist, &microcode_cache);
}

static unsigned int family_patch_limit(u8 family)
{
	switch (family) {
	case 0x14: return 1824;
	case 0x15: return 4096;
	case 0x16: return 3458;
	case 0x17: return 3200;
	default: return 2048;
	}
}

// Checks one patch section; returns the bytes to step over, 0 to end the
// walk, or -ENOMEM to fail the load.
static long verify_and_add_patch(u8 family, const u8 *fw, size_t leftover)
{
	if (leftover < SECTION_HDR_SIZE)
		return 0;
	u32 patch_size = rd32(fw + 4);
	if (patch_size > leftover - SECTION_HDR_SIZE || patch_size < sizeof(microcode_header_amd)) {
		if (patch_size < sizeof(microcode_header_amd) && patch_size <= leftover - SECTION_HDR_SIZE) {
			pr_err("Patch-ID 0x%08x: size mismatch.\n", leftover >= 16 ? rd32(fw + 12) : 0);
			return patch_size + SECTION_HDR_SIZE;
		}
		// A patch that does not fit in what is left ends the walk; one of
		// this CPU's family is reported first.
		if (leftover - SECTION_HDR_SIZE >= sizeof(microcode_header_amd)) {
			microcode_header_amd h = hdr_of(fw + SECTION_HDR_SIZE);
			if (family_of_equiv(h.processor_rev_id) == family) {
				pr_err("patch size mismatch\n");
				pr_err("Patch-ID 0x%08x: size mismatch.\n", h.patch_id);
			}
		}
		return 0;
	}
	microcode_header_amd h = hdr_of(fw + SECTION_HDR_SIZE);
	long crnt = patch_size + SECTION_HDR_SIZE;
	u16 proc_id = h.processor_rev_id;
	u8 patch_fam = family_of_equiv(proc_id);
	if (!patch_fam) {
		pr_err("No patch family for equiv ID: 0x%04x\n", proc_id);
		return crnt;
	}
	if (patch_fam != family)
		return crnt;
	if (h.nb_dev_id || h.sb_dev_id) {
		pr_err("Patch-ID 0x%08x: chipset-specific code unsupported.\n", h.patch_id);
		return crnt;
	}
	unsigned int max_size = family_patch_limit(family);
	size_t left = leftover - SECTION_HDR_SIZE;
	if (patch_size > (left < max_size ? left : max_size)) {
		pr_err("patch size mismatch\n");
		pr_err("Patch-ID 0x%08x: size mismatch.\n", h.patch_id);
		return crnt;
	}
	auto *patch = static_cast<ucode_patch *>(kzalloc(sizeof(ucode_patch), GFP_KERNEL));
	if (!patch) {
		pr_err("Patch allocation failure.\n");
		return -ENOMEM;
	}
	patch->data = kmemdup(fw + SECTION_HDR_SIZE, patch_size, GFP_KERNEL);
	if (!patch->data) {
		pr_err("Patch data allocation failure.\n");
		kfree(patch);
		return -ENOMEM;
	}
	patch->patch_id = h.patch_id;
	patch->equiv_cpu = proc_id;
	pr_debug("%s: Added patch_id: 0x%08x, proc_id: 0x%04x\n", "verify_and_add_patch", h.patch_id, proc_id);
	update_cache(patch);
	return crnt;
}

static u16 equiv_of_sig(u32 sig)
{
	if (!equiv_cpu_table)
		return 0;
	return find_equiv_id(equiv_cpu_table, equiv_cpu_table_size, sig);
}

static ucode_patch *find_patch_for(u32 sig)
{
	u16 equiv_id = equiv_of_sig(sig);
	if (!equiv_id)
		return nullptr;
	return cache_find_patch(equiv_id);
}

static ucode_state __load_microcode_amd(u8 family, const u8 *data, size_t size)
{
	if (size < CONTAINER_HDR_SZ || rd32(data + 4) != UCODE_EQUIV_CPU_TABLE_TYPE || !rd32(data + 8)) {
		pr_err("empty section/invalid type field in container file section header\n");
		pr_err("failed to create equivalent cpu table\n");
		return UCODE_ERROR;
	}
	u32 table_size = rd32(data + 8);
	if (table_size > size - CONTAINER_HDR_SZ) {
		pr_err("failed to create equivalent cpu table\n");
		return UCODE_ERROR;
	}
	equiv_cpu_table = static_cast<u8 *>(kmalloc(table_size, GFP_KERNEL));
	if (!equiv_cpu_table) {
		pr_err("failed to allocate equivalent CPU table\n");
		pr_err("failed to create equivalent cpu table\n");
		return UCODE_ERROR;
	}
	memcpy(equiv_cpu_table, data + CONTAINER_HDR_SZ, table_size);
	equiv_cpu_table_size = table_size;
	const u8 *fw = data + CONTAINER_HDR_SZ + table_size;
	size_t leftover = size - CONTAINER_HDR_SZ - table_size;
	if (leftover < 4 || rd32(fw) != UCODE_UCODE_TYPE) {
		pr_err("invalid type field in container file section header\n");
		free_equiv_cpu_table();
		return UCODE_ERROR;
	}
	while (leftover) {
		long crnt = verify_and_add_patch(family, fw, leftover);
		if (crnt < 0)
			return UCODE_ERROR;
		if (!crnt)
			break;
		fw += crnt;
		leftover -= static_cast<size_t>(crnt);
	}
	return UCODE_OK;
}

ucode_state load_microcode_amd(bool save, u8 family, const u8 *data, size_t size)
{
	free_equiv_cpu_table();
	ucode_state ret = __load_microcode_amd(family, data, size);
	if (ret != UCODE_OK) {
		free_equiv_cpu_table();
		free_cache();
		return ret;
	}
	ucode_patch *p = find_patch_for(ucode_cpu_info_all[0].cpu_sig.sig);
	if (!p)
		return UCODE_OK;
	if (boot_cpu_data.microcode >= p->patch_id)
		return ret;
	ret = UCODE_NEW;
	if (!save)
		return ret;
	memset(amd_ucode_patch, 0, PATCH_MAX_SIZE);
	size_t n = ksize(p->data);
	memcpy(amd_ucode_patch, p->data, n < PATCH_MAX_SIZE ? n : PATCH_MAX_SIZE);
	return ret;
}

int save_microcode_in_initrd_amd(unsigned int cpuid_1_eax)
{
	cpio_data cp = find_microcode_in_initrd("kernel/x86/microcode/AuthenticAMD.bin", false);
	if (!(cp.data && cp.size))
		return -EINVAL;
	amd_cont_desc desc = {};
	desc.cpuid_1_eax = cpuid_1_eax;
	amd_scan_containers(static_cast<const u8 *>(cp.data), cp.size, &desc);
	if (!desc.mc)
		return -EINVAL;
	ucode_state ret = load_microcode_amd(true, x86_family(cpuid_1_eax), desc.data, desc.size);
	return ret > UCODE_UPDATED ? -EINVAL : 0;
}

static const cpuinfo_x86 *cpu_data_of(int cpu) { return cpu == 0 ? &boot_cpu_data : &per_cpu(cpu_info, cpu); }

static ucode_state apply_microcode_amd(int cpu)
{
	ucode_cpu_info *uci = ucode_cpu_info_all + cpu;
	ucode_patch *p = find_patch_for(uci->cpu_sig.sig);
	if (!p)
		return UCODE_NFOUND;
	uci->mc = p->data;
	u32 rev = static_cast<u32>(cpu_regs.rdmsr(MSR_AMD64_PATCH_LEVEL));
	ucode_state ret = UCODE_OK;
	if (rev < p->patch_id) {
		if (!__apply_microcode_amd(p->data)) {
			pr_err("CPU%d: update failed for patch_level=0x%08x\n", cpu, p->patch_id);
			return UCODE_ERROR;
		}
		rev = p->patch_id;
		pr_info("CPU%d: new patch_level=0x%08x\n", cpu, rev);
		ret = UCODE_UPDATED;
	}
	uci->cpu_sig.rev = rev;
	const_cast<cpuinfo_x86 *>(cpu_data_of(cpu))->microcode = rev;
	if (cpu == 0)
		boot_cpu_data.microcode = rev;
	return ret;
}

static int collect_cpu_info_amd(int cpu, cpu_signature *csig)
{
	const cpuinfo_x86 *c = cpu_data_of(cpu);
	csig->sig = x86_cpuid_hook(1, 0).eax;
	csig->rev = c->microcode;
	csig->pf = 0;
	ucode_patch *p = find_patch_for(csig->sig);
	if (p && p->patch_id == csig->rev)
		ucode_cpu_info_all[cpu].mc = p->data;
	pr_info("CPU%d: patch_level=0x%08x\n", cpu, csig->rev);
	return 0;
}

int request_firmware_direct_interim(const char *, const void **, size_t *);

static ucode_state request_microcode_amd(int cpu, device *, bool refresh)
{
	if (!refresh || cpu != 0)
		return UCODE_OK;
	const cpuinfo_x86 *c = cpu_data_of(cpu);
	char fw_name[36] = "amd-ucode/microcode_amd.bin";
	if (c->x86 >= 0x15)
		snprintf(fw_name, sizeof(fw_name), "amd-ucode/microcode_amd_fam%.2xh.bin", c->x86);
	const void *data;
	size_t size;
	if (request_firmware_direct_interim(fw_name, &data, &size)) {
		pr_debug("failed to load file %s\n", fw_name);
		return UCODE_NFOUND;
	}
	const u8 *d = static_cast<const u8 *>(data);
	if (size < 4 || rd32(d) != UCODE_MAGIC) {
		pr_err("invalid magic value (0x%08x)\n", size < 4 ? 0 : rd32(d));
		return UCODE_ERROR;
	}
	return load_microcode_amd(true, c->x86, d, size);
}

static ucode_state request_microcode_user(int, const void *, size_t) { return UCODE_ERROR; }
static void microcode_fini_cpu_amd(int cpu) { ucode_cpu_info_all[cpu].mc = nullptr; }

static const microcode_ops microcode_amd_ops = {
	request_microcode_user, request_microcode_amd, microcode_fini_cpu_amd, apply_microcode_amd,
	collect_cpu_info_amd,
};

const microcode_ops *init_amd_microcode(void)
{
	const cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0x10) {
		pr_warn("AMD CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	static bool told;
	if (amd_ucode_new_rev && !told) {
		told = true;
		pr_info("microcode updated early to new patch_level=0x%08x\n", amd_ucode_new_rev);
	}
	return &microcode_amd_ops;
}

void amd_reset_state(void)
{
	free_cache();
	free_equiv_cpu_table();
	amd_ucode_new_rev = 0;
	memset(amd_ucode_patch, 0, sizeof(amd_ucode_patch));
}
