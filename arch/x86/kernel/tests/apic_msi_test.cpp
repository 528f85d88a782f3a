// MSI messages and x2APIC encodings against fake MSRs: x2APIC is absent
// under the emulator, so its register mapping and destinations are checked
// here.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/msi.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/percpu.h>

namespace {

struct msr_write {
	u32 msr;
	u64 value;
};
msr_write writes[16];
int nwrites;
u64 apicbase;

u64 fake_rdmsr(u32 msr) { return msr == MSR_IA32_APICBASE ? apicbase : 0x1234; }
int fake_rdmsr_safe(u32 msr, u64 *v)
{
	*v = fake_rdmsr(msr);
	return 0;
}
void fake_wrmsr(u32 msr, u64 v)
{
	if (nwrites < 16)
		writes[nwrites++] = {msr, v};
}

// Swaps in the fake MSRs, a chosen driver and the x2apic feature.
struct apic_guard {
	struct apic *saved = apic;
	u64 (*r)(u32) = apic_msr_read_hook;
	void (*w)(u32, u64) = apic_msr_write_hook;
	int (*rs)(u32, u64 *) = apic_msr_read_safe_hook;
	bool had_x2apic = boot_cpu_has(X86_FEATURE_X2APIC);
	unsigned long flags;
	// No interrupt may reach the fake driver.
	apic_guard(struct apic *driver, bool x2apic_on)
	{
		local_irq_save(flags);
		apic = driver;
		apic_msr_read_hook = fake_rdmsr;
		apic_msr_write_hook = fake_wrmsr;
		apic_msr_read_safe_hook = fake_rdmsr_safe;
		apicbase = APIC_DEFAULT_PHYS_BASE | (1u << 11) | (x2apic_on ? 1u << 10 : 0);
		if (x2apic_on)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
		nwrites = 0;
	}
	~apic_guard()
	{
		apic = saved;
		apic_msr_read_hook = r;
		apic_msr_write_hook = w;
		apic_msr_read_safe_hook = rs;
		if (!had_x2apic)
			clear_bit(X86_FEATURE_X2APIC, cpu_cap_bits(&boot_cpu_data));
		local_irq_restore(flags);
	}
};

} // namespace

KTEST(apic_msi, compose_message)
{
	static const struct {
		struct apic *driver;
		bool x2apic;
		unsigned int dest, vector;
		u32 lo, hi, data;
	} cases[] = {
		// x2APIC physical: the low 8 bits in the address, the rest above.
		{&apic_x2apic_phys, true, 0x123, 0x41, 0xfee23000, 0x100, 0x4041},
		{&apic_x2apic_phys, true, 0xabcdef, 0xec, 0xfeeef000, 0xabcd00, 0x40ec},
		// xAPIC: address_hi is always 0, even for a wide id.
		{&apic_physflat, false, 0x123, 0x30, 0xfee23000, 0, 0x4030},
		// Logical destinations set the destination-mode bit.
		{&apic_flat, false, 0x01, 0x31, 0xfee01004, 0, 0x4031},
	};
	for (const auto &c : cases) {
		apic_guard g(c.driver, c.x2apic);
		irq_cfg cfg = {c.dest, c.vector};
		msi_msg msg = {~0u, ~0u, ~0u};
		__irq_msi_compose_msg(&cfg, &msg);
		KEXPECT_EQ(msg.address_lo, c.lo);
		KEXPECT_EQ((msg.address_lo >> 12) & 0xff, c.dest & 0xff);
		KEXPECT_EQ(msg.address_hi, c.hi);
		KEXPECT_EQ(msg.data, c.data);
	}
	// The feature alone is not enough: the APIC must be in x2APIC mode.
	apic_guard g(&apic_x2apic_phys, false);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
	KEXPECT_FALSE(x2apic_enabled());
}

KTEST(apic_msi, x2apic_registers_and_icr)
{
	apic_guard g(&apic_x2apic_phys, true);
	static const struct {
		u32 reg, msr;
	} map[] = {{APIC_TASKPRI, 0x808}, {APIC_SPIV, 0x80f}, {APIC_LVTT, 0x832}, {APIC_TMICT, 0x838},
		   {APIC_TDCR, 0x83e}, {APIC_LVTERR, 0x837}};
	for (const auto &m : map) {
		nwrites = 0;
		apic_write(m.reg, 0x55);
		KASSERT_EQ(nwrites, 1);
		KEXPECT_EQ(writes[0].msr, m.msr);
		KEXPECT_EQ(writes[0].value, 0x55ull);
	}
	// The ID and logical-destination registers are read-only in x2APIC mode.
	nwrites = 0;
	apic_write(APIC_ID, 1);
	apic_write(APIC_LDR, 1);
	KEXPECT_EQ(nwrites, 0);
	// End of interrupt and the 64-bit ICR with the destination on top.
	apic_eoi();
	apic_icr_write(0x4000 | 0xfd, 0x123);
	apic->send_IPI_self(0xf6);
	KASSERT_EQ(nwrites, 3);
	KEXPECT_EQ(writes[0].msr, 0x80bu);
	KEXPECT_EQ(writes[1].msr, 0x830u);
	KEXPECT_EQ(writes[1].value, (0x123ull << 32) | 0x40fd);
	KEXPECT_EQ(writes[2].msr, 0x83fu);
	KEXPECT_EQ(writes[2].value, 0xf6ull);
}
