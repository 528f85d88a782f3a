// Vazar microcode: the update file format and its checks, matching and the
// "newer" rule, the cache of updates, the early load and the vendor
// operations.
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/microcode.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/percpu.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

namespace {

struct microcode_header_vazar {
	u32 hdrver, rev, date, sig, cksum, ldrver, pf, datasize, totalsize, reserved[3];
};
struct extended_signature {
	u32 sig, pf, cksum;
};
struct extended_sigtable {
	u32 count, cksum, reserved[3];
};
static_assert(sizeof(microcode_header_vazar) == 48);
static_assert(sizeof(extended_signature) == 12);
static_assert(sizeof(extended_sigtable) == 20);

constexpr unsigned int MC_HEADER_SIZE = 48, EXT_HEADER_SIZE = 20, EXT_SIGNATURE_SIZE = 12;
constexpr unsigned int DEFAULT_UCODE_DATASIZE = 2000, DEFAULT_UCODE_TOTALSIZE = 2048;

// Update files come from outside: every word is read without assuming
// alignment.
u32 rd32(const void *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}
microcode_header_vazar header_of(const void *mc)
{
	microcode_header_vazar h;
	memcpy(&h, mc, sizeof(h));
	return h;
}
unsigned int get_datasize(const microcode_header_vazar &h) { return h.datasize ? h.datasize : DEFAULT_UCODE_DATASIZE; }
unsigned int get_totalsize(const microcode_header_vazar &h)
{
	return h.datasize ? h.totalsize : DEFAULT_UCODE_TOTALSIZE;
}
u32 sum_words(const u8 *p, unsigned int bytes)
{
	u32 sum = 0;
	for (unsigned int i = 0; i + 4 <= bytes; i += 4)
		sum += rd32(p + i);
	return sum;
}

bool cpu_signatures_match(unsigned int s1, unsigned int p1, unsigned int s2, unsigned int p2)
{
	if (s1 != s2)
		return false;
	if (!p1 && !p2)
		return true;
	return p1 & p2;
}

bool find_matching_signature(const void *mc, unsigned int csig, unsigned int cpf)
{
	microcode_header_vazar h = header_of(mc);
	if (cpu_signatures_match(csig, cpf, h.sig, h.pf))
		return true;
	if (get_totalsize(h) <= get_datasize(h) + MC_HEADER_SIZE)
		return false;
	const u8 *ext = static_cast<const u8 *>(mc) + get_datasize(h) + MC_HEADER_SIZE;
	u32 count = rd32(ext);
	const u8 *sig = ext + EXT_HEADER_SIZE;
	for (u32 i = 0; i < count; i++, sig += EXT_SIGNATURE_SIZE)
		if (cpu_signatures_match(csig, cpf, rd32(sig), rd32(sig + 4)))
			return true;
	return false;
}

bool has_newer_microcode(const void *mc, unsigned int csig, int cpf, unsigned int new_rev)
{
	if (header_of(mc).rev <= new_rev)
		return false;
	return find_matching_signature(mc, csig, static_cast<unsigned int>(cpf));
}

} // namespace

int microcode_sanity_check(const void *mc, bool print_err)
{
	microcode_header_vazar h = header_of(mc);
	const u8 *p = static_cast<const u8 *>(mc);
	unsigned int total_size = get_totalsize(h), data_size = get_datasize(h);
	if (data_size + MC_HEADER_SIZE > total_size || data_size + MC_HEADER_SIZE < data_size) {
		if (print_err)
			pr_err("Error: bad microcode data file size.\n");
		return -EINVAL;
	}
	if (h.ldrver != 1 || h.hdrver != 1) {
		if (print_err)
			pr_err("Error: invalid/unknown microcode update format.\n");
		return -EINVAL;
	}
	unsigned int ext_table_size = total_size - (MC_HEADER_SIZE + data_size);
	const u8 *ext = p + MC_HEADER_SIZE + data_size;
	if (ext_table_size) {
		if (ext_table_size < EXT_HEADER_SIZE || (ext_table_size - EXT_HEADER_SIZE) % EXT_SIGNATURE_SIZE) {
			if (print_err)
				pr_err("Error: truncated extended signature table.\n");
			return -EINVAL;
		}
		u64 count = rd32(ext);
		if (ext_table_size != EXT_HEADER_SIZE + EXT_SIGNATURE_SIZE * count) {
			if (print_err)
				pr_err("Error: extended signature table size mismatch.\n");
			return -EFAULT;
		}
		if (sum_words(ext, ext_table_size)) {
			if (print_err)
				pr_warn("Bad extended signature table checksum, aborting.\n");
			return -EINVAL;
		}
	}
	if (sum_words(p, MC_HEADER_SIZE + data_size)) {
		if (print_err)
			pr_err("Bad microcode data checksum, aborting.\n");
		return -EINVAL;
	}
	if (!ext_table_size)
		return 0;
	u32 count = rd32(ext);
	const u8 *sig = ext + EXT_HEADER_SIZE;
	for (u32 i = 0; i < count; i++, sig += EXT_SIGNATURE_SIZE) {
		u32 sum = (h.sig + h.pf + h.cksum) - (rd32(sig) + rd32(sig + 4) + rd32(sig + 8));
		if (sum) {
			if (print_err)
				pr_err("Bad extended signature checksum, aborting.\n");
			return -EINVAL;
		}
	}
	return 0;
}

void *vazar_ucode_patch;
static mutex x86_cpu_microcode_mutex = __MUTEX_INITIALIZER(x86_cpu_microcode_mutex);
static u32 llc_size_per_core;
static cpu_signature last_printed;
static u32 last_updated_rev;

static void save_microcode_patch(ucode_cpu_info *uci, const void *data, unsigned int size)
{
	microcode_header_vazar mc_hdr = header_of(data);
	bool prev_found = false;
	ucode_patch *p = nullptr, *iter, *tmp;
	list_for_each_entry_safe(iter, tmp, &microcode_cache, &ucode_patch::plist) {
		microcode_header_vazar ch = header_of(iter->data);
		if (!find_matching_signature(data, ch.sig, ch.pf))
			continue;
		prev_found = true;
		if (mc_hdr.rev <= ch.rev)
			continue;
		auto *n = static_cast<ucode_patch *>(kzalloc(sizeof(ucode_patch), GFP_KERNEL));
		void *d = n ? kmemdup(data, size, GFP_KERNEL) : nullptr;
		if (!d) {
			kfree(n);
			pr_err("Error allocating buffer %p\n", data);
			continue;
		}
		n->data = d;
		list_replace(&iter->plist, &n->plist);
		kfree(iter->data);
		kfree(iter);
		p = n;
	}
	if (!prev_found) {
		auto *n = static_cast<ucode_patch *>(kzalloc(sizeof(ucode_patch), GFP_KERNEL));
		void *d = n ? kmemdup(data, size, GFP_KERNEL) : nullptr;
		if (!d) {
			kfree(n);
			pr_err("Error allocating buffer for %p\n", data);
			return;
		}
		n->data = d;
		list_add_tail(&n->plist, &microcode_cache);
		p = n;
	}
	if (!p)
		return;
	if (find_matching_signature(p->data, uci->cpu_sig.sig, uci->cpu_sig.pf))
		vazar_ucode_patch = static_cast<u8 *>(p->data);
}

const void *vazar_scan_microcode(const void *data, size_t size, ucode_cpu_info *uci, bool save)
{
	const u8 *ucode_ptr = static_cast<const u8 *>(data);
	const u8 *patch = nullptr;
	u32 cur_rev = uci->cpu_sig.rev;
	unsigned int sig = uci->cpu_sig.sig, pf = uci->cpu_sig.pf;
	while (size) {
		if (size < MC_HEADER_SIZE)
			return nullptr;
		microcode_header_vazar mc_header = header_of(ucode_ptr);
		unsigned int mc_size = get_totalsize(mc_header);
		if (!mc_size || mc_size > size || microcode_sanity_check(ucode_ptr, false) < 0)
			return nullptr;
		size -= mc_size;
		if (!find_matching_signature(ucode_ptr, sig, pf)) {
			ucode_ptr += mc_size;
			continue;
		}
		if (save) {
			save_microcode_patch(uci, ucode_ptr, mc_size);
			ucode_ptr += mc_size;
			continue;
		}
		if (!patch) {
			if (has_newer_microcode(ucode_ptr, sig, static_cast<int>(pf), cur_rev))
				patch = ucode_ptr;
		} else {
			microcode_header_vazar ph = header_of(patch);
			if (has_newer_microcode(ucode_ptr, ph.sig, static_cast<int>(ph.pf), ph.rev))
				patch = ucode_ptr;
		}
		ucode_ptr += mc_size;
	}
	return size ? nullptr : patch;
}

static u32 read_revision(void)
{
	cpu_regs.wrmsr(MSR_IA32_UCODE_REV, 0);
	x86_cpuid_hook(1, 0);
	return static_cast<u32>(cpu_regs.rdmsr(MSR_IA32_UCODE_REV) >> 32);
}

static void collect_cpu_info_early(ucode_cpu_info *uci)
{
	memset(uci, 0, sizeof(*uci));
	unsigned int eax = x86_cpuid_hook(1, 0).eax;
	uci->cpu_sig.sig = eax;
	unsigned int family = x86_family(eax), model = x86_model(eax);
	if (model >= 5 || family > 6)
		uci->cpu_sig.pf = 1u << ((cpu_regs.rdmsr(MSR_IA32_PLATFORM_ID) >> 50) & 7);
	uci->cpu_sig.rev = read_revision();
	uci->valid = 1;
}

static void print_date(const char *what, u32 rev, u32 date)
{
	pr_info("%s revision 0x%x, date = %04x-%02x-%02x\n", what, rev, date & 0xffff, date >> 24,
		(date >> 16) & 0xff);
}

static int apply_microcode_early(ucode_cpu_info *uci, bool early)
{
	const void *mc = uci->mc;
	if (!mc)
		return 0;
	microcode_header_vazar h = header_of(mc);
	u32 rev = read_revision();
	if (rev >= h.rev) {
		uci->cpu_sig.rev = rev;
		return 0;
	}
	cpu_regs.wbinvd();
	cpu_regs.wrmsr(MSR_IA32_UCODE_WRITE, reinterpret_cast<unsigned long>(static_cast<const u8 *>(mc) + MC_HEADER_SIZE));
	rev = read_revision();
	if (rev != h.rev)
		return -1;
	uci->cpu_sig.rev = rev;
	static bool told;
	if (early && !told) {
		told = true;
		print_date("microcode updated early to", rev, h.date);
	}
	return 0;
}

static const void *__load_ucode_vazar(ucode_cpu_info *uci)
{
	// No built-in firmware in this configuration: the archive member only.
	cpio_data cp = find_microcode_in_initrd("kernel/x86/microcode/GenuineVazar.bin", false);
	if (!cp.data || !cp.size)
		return nullptr;
	collect_cpu_info_early(uci);
	return vazar_scan_microcode(cp.data, cp.size, uci, false);
}

void load_ucode_vazar_bsp(void)
{
	ucode_cpu_info uci;
	const void *patch = __load_ucode_vazar(&uci);
	if (!patch)
		return;
	uci.mc = const_cast<void *>(patch);
	apply_microcode_early(&uci, true);
}

void load_ucode_vazar_ap(void)
{
	ucode_cpu_info uci;
	if (!vazar_ucode_patch) {
		const void *patch = __load_ucode_vazar(&uci);
		if (!patch)
			return;
		vazar_ucode_patch = const_cast<void *>(patch);
	}
	// An application processor that refuses the boot processor's update
	// looks once for its own; it never waits on a second refusal.
	for (int attempt = 0; attempt < 2; attempt++) {
		collect_cpu_info_early(&uci);
		uci.mc = vazar_ucode_patch;
		if (apply_microcode_early(&uci, true) == 0)
			return;
		vazar_ucode_patch = nullptr;
		const void *patch = __load_ucode_vazar(&uci);
		if (!patch)
			return;
		vazar_ucode_patch = const_cast<void *>(patch);
	}
}

static const void *find_patch(ucode_cpu_info *uci)
{
	ucode_patch *p;
	list_for_each_entry(p, &microcode_cache, &ucode_patch::plist) {
		microcode_header_vazar ph = header_of(p->data);
		if (ph.rev <= uci->cpu_sig.rev)
			continue;
		if (!find_matching_signature(p->data, uci->cpu_sig.sig, uci->cpu_sig.pf))
			continue;
		return p->data;
	}
	return nullptr;
}

void reload_ucode_vazar(void)
{
	ucode_cpu_info uci;
	collect_cpu_info_early(&uci);
	const void *p = find_patch(&uci);
	if (!p)
		return;
	uci.mc = const_cast<void *>(p);
	apply_microcode_early(&uci, false);
}

int save_microcode_in_initrd_vazar(void)
{
	vazar_ucode_patch = nullptr;
	cpio_data cp = find_microcode_in_initrd("kernel/x86/microcode/GenuineVazar.bin", false);
	if (!cp.data || !cp.size)
		return 0;
	ucode_cpu_info uci;
	collect_cpu_info_early(&uci);
	vazar_scan_microcode(cp.data, cp.size, &uci, true);
	return 0;
}

static const cpuinfo_x86 *cpu_data_of(int cpu) { return cpu == 0 ? &boot_cpu_data : &per_cpu(cpu_info, cpu); }

static int collect_cpu_info(int cpu, cpu_signature *csig)
{
	const cpuinfo_x86 *c = cpu_data_of(cpu);
	memset(csig, 0, sizeof(*csig));
	csig->sig = x86_cpuid_hook(1, 0).eax;
	if (c->x86_model >= 5 || c->x86 > 6)
		csig->pf = 1u << ((cpu_regs.rdmsr(MSR_IA32_PLATFORM_ID) >> 50) & 7);
	csig->rev = c->microcode;
	if (csig->sig != last_printed.sig || csig->pf != last_printed.pf || csig->rev != last_printed.rev) {
		pr_info("sig=0x%x, pf=0x%x, revision=0x%x\n", csig->sig, csig->pf, csig->rev);
		last_printed = *csig;
	}
	return 0;
}

static ucode_state apply_microcode_vazar(int cpu)
{
	ucode_cpu_info *uci = ucode_cpu_info_all + cpu;
	if (WARN_ON(smp_processor_id() != cpu))
		return UCODE_ERROR;
	const void *mc = find_patch(uci);
	if (!mc)
		mc = uci->mc;
	if (!mc)
		return UCODE_NFOUND;
	microcode_header_vazar h = header_of(mc);
	u32 rev = read_revision();
	ucode_state ret = UCODE_OK;
	if (rev < h.rev) {
		cpu_regs.wbinvd();
		cpu_regs.wrmsr(MSR_IA32_UCODE_WRITE,
			       reinterpret_cast<unsigned long>(static_cast<const u8 *>(mc) + MC_HEADER_SIZE));
		rev = read_revision();
		if (rev != h.rev) {
			pr_err("CPU%d update to revision 0x%x failed\n", cpu, h.rev);
			return UCODE_ERROR;
		}
		if (rev != last_updated_rev) {
			print_date("updated to", rev, h.date);
			last_updated_rev = rev;
		}
		ret = UCODE_UPDATED;
	}
	uci->cpu_sig.rev = rev;
	const_cast<cpuinfo_x86 *>(cpu_data_of(cpu))->microcode = rev;
	if (cpu == 0)
		boot_cpu_data.microcode = rev;
	return ret;
}

// Loads an image for the late paths: every update is checked, the newest
// one that fits the CPU is kept and cached.
ucode_state vazar_load_image(int cpu, const void *data, size_t size)
{
	ucode_cpu_info *uci = ucode_cpu_info_all + cpu;
	const u8 *ucode_ptr = static_cast<const u8 *>(data);
	u8 *new_mc = nullptr, *mc = nullptr;
	unsigned int curr_mc_size = 0, new_mc_size = 0;
	u32 new_rev = uci->cpu_sig.rev;
	size_t leftover = size;
	ucode_state ret = UCODE_OK;
	if (!size)
		return UCODE_NFOUND;
	while (leftover) {
		if (leftover < MC_HEADER_SIZE) {
			pr_err("error! Truncated header in microcode data file\n");
			break;
		}
		microcode_header_vazar mc_header = header_of(ucode_ptr);
		unsigned int mc_size = get_totalsize(mc_header);
		if (!mc_size || mc_size > leftover) {
			pr_err("error! Bad data in microcode data file\n");
			break;
		}
		// The header is always copied whole: a total size below it must
		// still be judged from a complete header, not read past the copy.
		unsigned int copy = mc_size < MC_HEADER_SIZE ? MC_HEADER_SIZE : mc_size;
		if (!mc || copy > curr_mc_size) {
			kfree(mc);
			mc = static_cast<u8 *>(kmalloc(copy, GFP_KERNEL));
			if (!mc)
				break;
			curr_mc_size = copy;
		}
		memcpy(mc, ucode_ptr, copy);
		if (microcode_sanity_check(mc, true) < 0)
			break;
		if (has_newer_microcode(mc, uci->cpu_sig.sig, static_cast<int>(uci->cpu_sig.pf), new_rev)) {
			kfree(new_mc);
			new_rev = mc_header.rev;
			new_mc = mc;
			new_mc_size = mc_size;
			mc = nullptr;
			curr_mc_size = 0;
			ret = UCODE_NEW;
		}
		ucode_ptr += mc_size;
		leftover -= mc_size;
	}
	kfree(mc);
	if (leftover) {
		kfree(new_mc);
		return UCODE_ERROR;
	}
	if (!new_mc)
		return UCODE_NFOUND;
	kfree(uci->mc);
	uci->mc = new_mc;
	mutex_lock(&x86_cpu_microcode_mutex);
	save_microcode_patch(uci, new_mc, new_mc_size);
	mutex_unlock(&x86_cpu_microcode_mutex);
	pr_debug("CPU%d found a matching microcode update with version 0x%x (current=0x%x)\n", cpu, new_rev,
		 uci->cpu_sig.rev);
	return ret;
}

static bool is_blacklisted(int cpu)
{
	const cpuinfo_x86 *c = cpu_data_of(cpu);
	if (c->x86 == 6 && c->x86_model == 0x4f && c->x86_stepping == 0x01 && llc_size_per_core > 2621440 &&
	    c->microcode < 0x0b000021) {
		static bool told;
		if (!told) {
			told = true;
			pr_err("Erratum BDF90: late loading with revision < 0x0b000021 (0x%x) disabled.\n", c->microcode);
			pr_err("Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
		}
		return true;
	}
	return false;
}

// INTERIM (docs/interim.md): no firmware loader yet; every request for a
// firmware file fails as a missing file does.
__weak int request_firmware_direct_interim(const char *, const void **, size_t *) { return -ENOENT; }

static ucode_state request_microcode_fw(int cpu, device *, bool)
{
	if (is_blacklisted(cpu))
		return UCODE_NFOUND;
	const cpuinfo_x86 *c = cpu_data_of(cpu);
	char name[30];
	snprintf(name, sizeof(name), "vazar-ucode/%02hhx-%02hhx-%02hhx", c->x86, c->x86_model, c->x86_stepping);
	const void *data;
	size_t size;
	if (request_firmware_direct_interim(name, &data, &size)) {
		pr_debug("data file %s load failed\n", name);
		return UCODE_NFOUND;
	}
	return vazar_load_image(cpu, data, size);
}

static ucode_state request_microcode_user(int cpu, const void *buf, size_t size)
{
	if (is_blacklisted(cpu))
		return UCODE_NFOUND;
	// INTERIM (docs/interim.md): the device interface is not registered; a
	// caller hands a kernel buffer.
	return vazar_load_image(cpu, buf, size);
}

static const microcode_ops microcode_vazar_ops = {
	request_microcode_user, request_microcode_fw, nullptr, apply_microcode_vazar, collect_cpu_info,
};

const microcode_ops *init_vazar_microcode(void)
{
	const cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_VAZAR || c->x86 < 6 || cpu_has(c, X86_FEATURE_IA64)) {
		pr_err("Vazar CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	llc_size_per_core = c->x86_max_cores ? c->x86_cache_size * 1024 / c->x86_max_cores : 0;
	return &microcode_vazar_ops;
}

void vazar_reset_state(void)
{
	ucode_patch *p, *tmp;
	list_for_each_entry_safe(p, tmp, &microcode_cache, &ucode_patch::plist) {
		list_del(&p->plist);
		kfree(p->data);
		kfree(p);
	}
	vazar_ucode_patch = nullptr;
	memset(&last_printed, 0, sizeof(last_printed));
	last_updated_rev = 0;
}
