// Microcode update files against a model processor: the Vazar update and
// the AMD container, good and damaged, the choice of the newest fitting
// update, the early load from an archive in memory, and a mutation run
// over both formats.
#include "cpu_model.h"
#include <asm/microcode.h>
#include <korva/ktest.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {

void put32(u8 *p, u32 v) { memcpy(p, &v, 4); }
u32 get32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

struct ext_sig {
	u32 sig, pf;
};

// Builds one Vazar update with correct checksums; returns its size.
size_t vazar_update(u8 *buf, u32 sig, u32 pf, u32 rev, u32 datasize, const ext_sig *ext = nullptr,
		    u32 next = 0)
{
	u32 data = datasize ? datasize : 2000;
	u32 ext_size = next ? 20 + 12 * next : 0;
	u32 total = datasize ? 48 + data + ext_size : 2048;
	memset(buf, 0, total);
	put32(buf + 0, 1);
	put32(buf + 4, rev);
	put32(buf + 8, 0x03152019); // 2019-03-15
	put32(buf + 12, sig);
	put32(buf + 20, 1);
	put32(buf + 24, pf);
	put32(buf + 28, datasize);
	put32(buf + 32, datasize ? total : 0);
	for (u32 i = 0; i < data; i += 4)
		put32(buf + 48 + i, 0x01010101u * (i / 4 + 1));
	u32 sum = 0;
	for (u32 i = 0; i < 48 + data; i += 4)
		sum += get32(buf + i);
	put32(buf + 16, 0u - sum);
	if (next) {
		u8 *t = buf + 48 + data;
		put32(t, next);
		u32 hsum = sig + pf + get32(buf + 16);
		for (u32 i = 0; i < next; i++) {
			u8 *e = t + 20 + 12 * i;
			put32(e, ext[i].sig);
			put32(e + 4, ext[i].pf);
			put32(e + 8, hsum - ext[i].sig - ext[i].pf);
		}
		u32 esum = 0;
		for (u32 i = 0; i < ext_size; i += 4)
			esum += get32(t + i);
		put32(t + 4, 0u - esum);
	}
	return total;
}

// Re-sums the header checksum after a case has changed a header word.
void vazar_resum(u8 *buf, u32 data)
{
	put32(buf + 16, 0);
	u32 sum = 0;
	for (u32 i = 0; i < 48 + data; i += 4)
		sum += get32(buf + i);
	put32(buf + 16, 0u - sum);
}

constexpr u32 SIG = 0x506e3; // family 6 model 0x5e stepping 3

// A model whose revision register follows the update trigger: writing the
// address of an update's data loads the revision written in its header,
// unless the model refuses updates.
bool refuse_updates;
bool vazar_trigger(cpu_model *m, u32 msr, u64 v)
{
	if (msr == MSR_IA32_UCODE_REV)
		return true; // the write of 0 before reading changes nothing here
	if (msr == MSR_IA32_UCODE_WRITE) {
		if (!refuse_updates)
			m->set(MSR_IA32_UCODE_REV, static_cast<u64>(get32(reinterpret_cast<const u8 *>(v) - 48 + 4)) << 32);
		m->set(MSR_IA32_UCODE_WRITE, v);
		return true;
	}
	return false;
}

// A "070701" archive with one member.
size_t cpio_one(u8 *out, const char *name, const u8 *data, size_t size)
{
	auto hex8 = [](char *p, u32 v) {
		for (int i = 7; i >= 0; i--, v >>= 4)
			p[i] = "0123456789abcdef"[v & 0xf];
	};
	auto member = [&](u8 *p, const char *n, const u8 *d, size_t len, u32 mode) {
		char *h = reinterpret_cast<char *>(p);
		memcpy(h, "070701", 6);
		u32 fields[13] = {1, mode, 0, 0, 1, 0, static_cast<u32>(len), 0, 0, 0, 0, static_cast<u32>(strlen(n) + 1), 0};
		for (int i = 0; i < 13; i++)
			hex8(h + 6 + 8 * i, fields[i]);
		size_t off = 110;
		memcpy(p + off, n, strlen(n) + 1);
		off += strlen(n) + 1;
		off = (off + 3) & ~size_t(3);
		if (len)
			memcpy(p + off, d, len);
		off += len;
		return (off + 3) & ~size_t(3);
	};
	size_t n = member(out, name, data, size, 0100644);
	n += member(out + n, "TRAILER!!!", nullptr, 0, 0);
	return n;
}

const u8 *archive;
size_t archive_size;
const void *fixture_initrd(size_t *size)
{
	*size = archive_size;
	return archive;
}

struct loader_guard {
	bool dis = dis_ucode_ldr, gone = initrd_gone;
	const void *(*hook)(size_t *) = microcode_initrd_hook;
	boot_cpu_guard boot;
	loader_guard()
	{
		vazar_reset_state();
		amd_reset_state();
		microcode_initrd_hook = fixture_initrd;
		initrd_gone = false;
		refuse_updates = false;
	}
	~loader_guard()
	{
		vazar_reset_state();
		amd_reset_state();
		dis_ucode_ldr = dis;
		initrd_gone = gone;
		microcode_initrd_hook = hook;
		memset(&ucode_cpu_info_all[0], 0, sizeof(ucode_cpu_info_all[0]));
	}
};

} // namespace

KTEST(microcode, vazar_update_checks)
{
	static u8 buf[4096];
	const ext_sig two[] = {{0x406e3, 2}, {0x806e9, 4}};
	struct {
		const char *what;
		void (*damage)(u8 *);
		int result;
	} cases[] = {
		{"good", nullptr, 0},
		{"total below header and data", [](u8 *b) { put32(b + 32, 48 + 100 - 4); }, -EINVAL},
		{"header version", [](u8 *b) { put32(b + 0, 2); vazar_resum(b, 100); }, -EINVAL},
		{"loader version", [](u8 *b) { put32(b + 20, 0); vazar_resum(b, 100); }, -EINVAL},
		{"data checksum", [](u8 *b) { b[60] ^= 1; }, -EINVAL},
		{"truncated extended table", [](u8 *b) { put32(b + 32, 48 + 100 + 30); vazar_resum(b, 100); }, -EINVAL},
		{"extended table size", [](u8 *b) { put32(b + 148, 3); }, -EFAULT},
		{"extended table checksum", [](u8 *b) { put32(b + 152, get32(b + 152) + 1); }, -EINVAL},
		// Per-signature checksums changed in opposite directions keep the
		// table's own sum at 0.
		{"extended signature checksum",
		 [](u8 *b) {
			 put32(b + 168 + 8, get32(b + 168 + 8) + 1);
			 put32(b + 180 + 8, get32(b + 180 + 8) - 1);
		 },
		 -EINVAL},
	};
	for (const auto &c : cases) {
		vazar_update(buf, SIG, 1, 5, 100, two, 2);
		if (c.damage)
			c.damage(buf);
		KEXPECT_EQ(microcode_sanity_check(buf, false), c.result);
	}
	// A data size of 0 means 2,000 data bytes and 2,048 in all.
	vazar_update(buf, SIG, 1, 5, 0);
	put32(buf + 32, 12); // ignored
	vazar_resum(buf, 2000);
	KEXPECT_EQ(microcode_sanity_check(buf, false), 0);
}

KTEST(microcode, vazar_newest_fitting_update)
{
	loader_guard g;
	cpu_model cpu;
	const size_t one = 48 + 64;
	auto *img = static_cast<u8 *>(kmalloc(4 * one + 20 + 12, GFP_KERNEL));
	KASSERT_TRUE(img != nullptr);
	ucode_cpu_info *uci = &ucode_cpu_info_all[0];
	struct {
		u32 cpu_pf, cpu_rev;
		u32 pf[2], rev[2];
		int result;
		u32 kept;
	} cases[] = {
		{2, 1, {2, 2}, {3, 5}, UCODE_NEW, 5},
		{2, 1, {2, 2}, {5, 3}, UCODE_NEW, 5},
		{2, 5, {2, 2}, {5, 3}, UCODE_NFOUND, 0}, // equal is not newer
		{0, 1, {0, 0}, {4, 0}, UCODE_NEW, 4},    // no platform bits on either side
		{2, 1, {1, 1}, {4, 6}, UCODE_NFOUND, 0}, // no shared platform bit
		{2, 1, {3, 1}, {4, 6}, UCODE_NEW, 4},
	};
	for (const auto &c : cases) {
		vazar_reset_state();
		kfree(uci->mc);
		memset(uci, 0, sizeof(*uci));
		uci->cpu_sig = {SIG, c.cpu_pf, c.cpu_rev};
		size_t n = vazar_update(img, SIG, c.pf[0], c.rev[0], 64);
		n += vazar_update(img + n, SIG, c.pf[1], c.rev[1], 64);
		KEXPECT_EQ(vazar_load_image(0, img, n), c.result);
		if (c.kept) {
			KASSERT_TRUE(uci->mc != nullptr);
			KEXPECT_EQ(get32(static_cast<u8 *>(uci->mc) + 4), c.kept);
		}
	}
	// A match through the extended signatures.
	vazar_reset_state();
	uci->cpu_sig = {SIG, 4, 1};
	const ext_sig ext[] = {{SIG, 4}};
	size_t n = vazar_update(img, 0x406e3, 1, 9, 64, ext, 1);
	KEXPECT_EQ(vazar_load_image(0, img, n), UCODE_NEW);
	// An image whose last update is cut short fails as a whole.
	vazar_reset_state();
	uci->cpu_sig = {SIG, 2, 1};
	n = vazar_update(img, SIG, 2, 7, 64);
	n += vazar_update(img + n, SIG, 2, 8, 64);
	KEXPECT_EQ(vazar_load_image(0, img, n - 1), UCODE_ERROR);
	KEXPECT_EQ(vazar_load_image(0, img, n - one + 20), UCODE_ERROR); // header cut
	KEXPECT_EQ(vazar_load_image(0, img, 0), UCODE_NFOUND);
	kfree(uci->mc);
	uci->mc = nullptr;
	kfree(img);
}

KTEST(microcode, vazar_early_load_from_archive)
{
	static u8 upd[3 * 160], cpio[2048];
	model_leaf leaves[] = {
		{0, 0, {0xd, sig_word("GenuineVazar", 0), sig_word("GenuineVazar", 8), sig_word("GenuineVazar", 4)}},
		{1, 0, {SIG, 0, 0, 0}},
		{},
	};
	struct {
		bool hypervisor;
		bool damage;
		bool cmdline_off;
		u32 rev_after;
		bool enabled;
	} cases[] = {
		{false, false, false, 0x20, true},
		{true, false, false, 0x10, false}, // inside a virtual machine nothing is loaded
		{false, true, false, 0x10, true},  // a damaged image is refused: no write
	};
	for (const auto &c : cases) {
		loader_guard g;
		leaves[1].r.ecx = c.hypervisor ? 1u << 31 : 0;
		cpu_model cpu(leaves);
		cpu.on_write = vazar_trigger;
		cpu.set(MSR_IA32_UCODE_REV, 0x10ull << 32);
		cpu.set(MSR_IA32_PLATFORM_ID, 1ull << 50); // platform bit 2
		size_t n = vazar_update(upd, SIG, 2, 0x18, 64);
		n += vazar_update(upd + n, SIG, 2, 0x20, 64);
		n += vazar_update(upd + n, 0x806e9, 2, 0x30, 64); // another processor's
		if (c.damage)
			upd[48 + 10] ^= 0x40;
		archive_size = cpio_one(cpio, "kernel/x86/microcode/GenuineVazar.bin", upd, n);
		archive = cpio;
		dis_ucode_ldr = true;
		load_ucode_bsp();
		KEXPECT_EQ(dis_ucode_ldr, !c.enabled);
		KEXPECT_EQ(static_cast<u32>(cpu.get(MSR_IA32_UCODE_REV) >> 32), c.rev_after);
		KEXPECT_EQ(cpu.find(MSR_IA32_UCODE_WRITE) != nullptr, c.rev_after != 0x10);
		if (!c.enabled)
			continue;
		// Before the archive goes, every update for this processor is kept.
		boot_cpu_data.x86_vendor = X86_VENDOR_VAZAR;
		boot_cpu_data.x86 = 6;
		KEXPECT_EQ(save_microcode_in_initrd_vazar(), 0);
		KEXPECT_EQ(vazar_ucode_patch != nullptr, !c.damage);
		if (!c.damage)
			KEXPECT_EQ(get32(static_cast<u8 *>(vazar_ucode_patch) + 4), 0x20u);
	}
	// A processor that refuses the update keeps its revision.
	loader_guard g;
	cpu_model cpu(leaves);
	cpu.on_write = vazar_trigger;
	refuse_updates = true;
	cpu.set(MSR_IA32_UCODE_REV, 0x10ull << 32);
	size_t n = vazar_update(upd, SIG, 0, 0x18, 64);
	archive_size = cpio_one(cpio, "kernel/x86/microcode/GenuineVazar.bin", upd, n);
	load_ucode_bsp();
	KEXPECT_EQ(static_cast<u32>(cpu.get(MSR_IA32_UCODE_REV) >> 32), 0x10u);
}

namespace {

struct amd_patch {
	u16 equiv;
	u32 id;
	u32 size;
	u32 nb;
};

// Builds one AMD container: the equivalence table rows (signature,
// equivalence id) and the patch sections.
size_t amd_container(u8 *buf, const u32 (*rows)[2], int nrows, const amd_patch *p, int np, u32 section_type = 1)
{
	put32(buf, 0x00414d44);
	put32(buf + 4, 0);
	u32 table = 16 * (nrows + 1);
	put32(buf + 8, table);
	u8 *t = buf + 12;
	memset(t, 0, table);
	for (int i = 0; i < nrows; i++) {
		put32(t + 16 * i, rows[i][0]);
		u16 e = static_cast<u16>(rows[i][1]);
		memcpy(t + 16 * i + 12, &e, 2);
	}
	u8 *s = t + table;
	for (int i = 0; i < np; i++) {
		put32(s, section_type);
		put32(s + 4, p[i].size);
		memset(s + 8, 0xa5, p[i].size);
		put32(s + 8, 0);
		put32(s + 8 + 4, p[i].id);
		put32(s + 8 + 16, p[i].nb);
		put32(s + 8 + 20, 0);
		memcpy(s + 8 + 24, &p[i].equiv, 2);
		s += 8 + p[i].size;
	}
	return static_cast<size_t>(s - buf);
}

constexpr u32 SIG17 = 0x800f12; // family 0x17
constexpr u32 SIG15 = 0x600f20; // family 0x15
const u32 rows[][2] = {{SIG17, 0x8012}, {SIG15, 0x6020}};

} // namespace

KTEST(microcode, amd_container_loading)
{
	static u8 buf[16384];
	loader_guard g;
	cpu_model cpu;
	ucode_cpu_info_all[0].cpu_sig.sig = SIG17;
	boot_cpu_data.microcode = 0x08001200;
	struct {
		amd_patch p[3];
		int np;
		u8 family;
		int result;
		u32 cached_id; // for equivalence 0x8012; 0 = none
	} cases[] = {
		{{{0x8012, 0x08001230, 3200, 0}}, 1, 0x17, UCODE_NEW, 0x08001230},
		// Family limits: 3,201 bytes is too much for 0x17, fine for 0x15.
		{{{0x8012, 0x08001230, 3201, 0}}, 1, 0x17, UCODE_OK, 0},
		{{{0x6020, 0x06002000, 3201, 0}}, 1, 0x15, UCODE_OK, 0},
		// The higher patch id stays, whatever the order.
		{{{0x8012, 0x08001240, 64, 0}, {0x8012, 0x08001230, 64, 0}}, 2, 0x17, UCODE_NEW, 0x08001240},
		{{{0x8012, 0x08001230, 64, 0}, {0x8012, 0x08001240, 64, 0}}, 2, 0x17, UCODE_NEW, 0x08001240},
		// Chipset-specific, unknown equivalence id, other family: skipped.
		{{{0x8012, 0x08001230, 64, 1}, {0x9999, 0x1, 64, 0}, {0x6020, 0x2, 64, 0}}, 3, 0x17, UCODE_OK, 0},
		// Not newer than what runs.
		{{{0x8012, 0x08001200, 64, 0}}, 1, 0x17, UCODE_OK, 0x08001200},
	};
	for (const auto &c : cases) {
		amd_reset_state();
		size_t n = amd_container(buf, rows, 2, c.p, c.np);
		KEXPECT_EQ(load_microcode_amd(true, c.family, buf, n), c.result);
		ucode_patch *found = nullptr, *p;
		list_for_each_entry(p, &microcode_cache, &ucode_patch::plist)
			if (p->equiv_cpu == 0x8012)
				found = p;
		KEXPECT_EQ(found ? found->patch_id : 0u, c.cached_id);
	}
	// The 0x15 patch of 3,201 bytes is cached on family 0x15.
	amd_reset_state();
	amd_patch big = {0x6020, 0x06002000, 3201, 0};
	size_t n = amd_container(buf, rows, 2, &big, 1);
	load_microcode_amd(true, 0x15, buf, n);
	KEXPECT_FALSE(list_empty(&microcode_cache));
	// Broken structure: the cache is emptied and the load fails.
	amd_patch one = {0x8012, 0x08001230, 64, 0};
	n = amd_container(buf, rows, 2, &one, 1, 2);
	KEXPECT_EQ(load_microcode_amd(true, 0x17, buf, n), UCODE_ERROR);
	KEXPECT_TRUE(list_empty(&microcode_cache));
	n = amd_container(buf, rows, 2, &one, 1);
	put32(buf + 8, 0);
	KEXPECT_EQ(load_microcode_amd(true, 0x17, buf, n), UCODE_ERROR);
	n = amd_container(buf, rows, 2, &one, 1);
	put32(buf + 8, 0x100000); // table beyond the file
	KEXPECT_EQ(load_microcode_amd(true, 0x17, buf, n), UCODE_ERROR);
}

KTEST(microcode, amd_early_scan_and_load)
{
	static u8 buf[8192], cpio[9000];
	loader_guard g;
	model_leaf leaves[] = {
		{0, 0, {0xd, sig_word("AuthenticAMD", 0), sig_word("AuthenticAMD", 8), sig_word("AuthenticAMD", 4)}},
		{1, 0, {SIG17, 0, 0, 0}},
		{},
	};
	cpu_model cpu(leaves);
	cpu.set(MSR_AMD64_PATCH_LEVEL, 0x08001200);
	cpu.on_write = [](cpu_model *m, u32 msr, u64 v) {
		if (msr != MSR_AMD64_PATCH_LOADER)
			return false;
		m->set(MSR_AMD64_PATCH_LEVEL, get32(reinterpret_cast<const u8 *>(v) + 4));
		return true;
	};
	// Garbage before the container is skipped in 12-byte steps.
	memset(buf, 0x5a, 24);
	amd_patch p[] = {{0x6020, 0x06002000, 64, 0}, {0x8012, 0x08001230, 64, 0}};
	size_t n = 24 + amd_container(buf + 24, rows, 2, p, 2);
	amd_cont_desc desc = {};
	desc.cpuid_1_eax = SIG17;
	amd_scan_containers(buf, n, &desc);
	KASSERT_TRUE(desc.mc != nullptr);
	KEXPECT_EQ(get32(static_cast<const u8 *>(desc.mc) + 4), 0x08001230u);
	KEXPECT_EQ(desc.data, buf + 24);
	archive_size = cpio_one(cpio, "kernel/x86/microcode/AuthenticAMD.bin", buf, n);
	archive = cpio;
	load_ucode_bsp();
	KEXPECT_FALSE(dis_ucode_ldr);
	KEXPECT_EQ(cpu.get(MSR_AMD64_PATCH_LEVEL), 0x08001230ull);
	KEXPECT_EQ(amd_ucode_new_rev, 0x08001230u);
	// A final patch level keeps the loader off.
	loader_guard g2;
	cpu.set(MSR_AMD64_PATCH_LEVEL, 0x0100009f);
	dis_ucode_ldr = true;
	load_ucode_bsp();
	KEXPECT_TRUE(dis_ucode_ldr);
}

KTEST(microcode, mutated_files_never_overrun)
{
	// Each mutant is copied into an allocation of exactly its size, so that
	// a read past its end is caught by the sanitizers on the host.
	static u8 good_v[600], good_a[1024];
	loader_guard g;
	cpu_model cpu;
	const ext_sig ext[] = {{SIG, 2}, {0x406e3, 1}};
	size_t nv = vazar_update(good_v, SIG, 2, 5, 64, ext, 2);
	nv += vazar_update(good_v + nv, SIG, 2, 6, 64);
	amd_patch p[] = {{0x8012, 0x08001230, 96, 0}, {0x6020, 0x1, 80, 0}};
	size_t na = amd_container(good_a, rows, 2, p, 2);
	u32 seed = 0x1234567;
	auto rnd = [&] {
		seed = seed * 1103515245u + 12345u;
		return seed >> 8;
	};
	ucode_cpu_info *uci = &ucode_cpu_info_all[0];
	for (int iter = 0; iter < 1500; iter++) {
		bool amd = iter & 1;
		const u8 *good = amd ? good_a : good_v;
		size_t len = amd ? na : nv;
		if (rnd() % 4 == 0)
			len = rnd() % (len + 1);
		auto *m = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_KERNEL));
		KASSERT_TRUE(m != nullptr);
		memcpy(m, good, len);
		int flips = static_cast<int>(rnd() % 4);
		for (int i = 0; i < flips && len; i++) {
			size_t at = rnd() % len;
			if (rnd() % 2)
				m[at] ^= static_cast<u8>(1u << (rnd() % 8));
			else if (at + 4 <= len)
				put32(m + at, rnd() % 3 ? rnd() % 4096 : 0xffffffffu - rnd() % 64);
		}
		if (amd) {
			amd_cont_desc d = {};
			d.cpuid_1_eax = SIG17;
			amd_scan_containers(m, len, &d);
			if (len >= 12)
				load_microcode_amd(false, 0x17, m, len);
		} else {
			uci->cpu_sig = {SIG, 2, 1};
			vazar_scan_microcode(m, len, uci, false);
			vazar_load_image(0, m, len);
			kfree(uci->mc);
			uci->mc = nullptr;
			vazar_reset_state();
		}
		kfree(m);
	}
	KEXPECT_TRUE(true);
}
