// INTERIM (docs/interim.md): see cpucaps_interim.h.
#include <asm/cpucaps_interim.h>
#include <asm/processor.h>

namespace {
u32 caps[fpucap::NCAPINTS + fpucap::NBUGINTS];
bool caps_read;

struct dep {
	unsigned feature, depends;
};
// Dependents first found by a walk that repeats until nothing changes.
constexpr dep deps[] = {
	{fpucap::FXSR_OPT, fpucap::FXSR}, {fpucap::XMM, fpucap::FXSR},
	{fpucap::XMM2, fpucap::XMM},	  {fpucap::XSAVEOPT, fpucap::XSAVE},
	{fpucap::XSAVEC, fpucap::XSAVE},  {fpucap::XSAVES, fpucap::XSAVE},
	{fpucap::AVX, fpucap::XSAVE},	  {fpucap::AVX, fpucap::XMM2},
	{fpucap::AVX2, fpucap::AVX},	  {fpucap::AVX512F, fpucap::AVX},
	{fpucap::MPX, fpucap::XSAVE},	  {fpucap::PKU, fpucap::XSAVE},
	{fpucap::OSPKE, fpucap::PKU},	  {fpucap::OSXSAVE, fpucap::XSAVE},
};

struct cap_name {
	unsigned bit;
	const char *name;
};
constexpr cap_name names[] = {
	{fpucap::FPU, "fpu"},	      {fpucap::FXSR, "fxsr"},	    {fpucap::XMM, "sse"},
	{fpucap::XMM2, "sse2"},	      {fpucap::FXSR_OPT, "fxsr_opt"}, {fpucap::XSAVE, "xsave"},
	{fpucap::OSXSAVE, "osxsave"}, {fpucap::AVX, "avx"},	    {fpucap::AVX2, "avx2"},
	{fpucap::MPX, "mpx"},	      {fpucap::AVX512F, "avx512f"}, {fpucap::VAZAR_PT, "vazar_pt"},
	{fpucap::XSAVEOPT, "xsaveopt"}, {fpucap::XSAVEC, "xsavec"}, {fpucap::XSAVES, "xsaves"},
	{fpucap::PKU, "pku"},	      {fpucap::OSPKE, "ospke"},
};
} // namespace

void fpu_caps_read_interim(void)
{
	if (caps_read)
		return;
	caps_read = true;
	caps[fpucap::ALWAYS / 32] |= 1u << (fpucap::ALWAYS % 32);
	u32 max = cpuid(0).eax;
	cpuid_regs r = cpuid(1);
	caps[0] = r.edx;
	caps[4] = r.ecx;
	caps[1] = cpuid(0x80000001).edx;
	caps[6] = cpuid(0x80000001).ecx;
	if (max >= 7) {
		r = cpuid_count(7, 0);
		caps[9] = r.ebx;
		caps[16] = r.ecx;
		caps[18] = r.edx;
	}
	if (max >= 0xd)
		caps[10] = cpuid_count(0xd, 1).eax;
}

bool fpu_cpu_has(unsigned bit) { return caps[bit / 32] & (1u << (bit % 32)); }

bool interim_cpu_has(unsigned bit)
{
	fpu_caps_read_interim();
	if (bit >= (fpucap::NCAPINTS + fpucap::NBUGINTS) * 32)
		return false;
	return fpu_cpu_has(bit);
}

void interim_set_cpu_cap(unsigned bit) { caps[bit / 32] |= 1u << (bit % 32); }

void fpu_clear_cpu_cap(unsigned bit)
{
	if (bit >= fpucap::NCAPINTS * 32)
		return;
	caps[bit / 32] &= ~(1u << (bit % 32));
	for (bool changed = true; changed;) {
		changed = false;
		for (const dep &d : deps)
			if (!fpu_cpu_has(d.depends) && fpu_cpu_has(d.feature)) {
				caps[d.feature / 32] &= ~(1u << (d.feature % 32));
				changed = true;
			}
	}
}

const char *fpu_cap_name(unsigned bit)
{
	for (const cap_name &n : names)
		if (n.bit == bit)
			return n.name;
	return nullptr;
}
