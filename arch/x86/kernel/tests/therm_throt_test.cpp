// Thermal-throttling interrupts against a model processor: enabling, the
// firmware-owned case and event counting.
#include "cpu_model.h"
#include "fake_lapic.h"
#include <asm/mce.h>
#include <korva/ktest.h>
#include <korva/smp.h>

namespace {

// The LVT thermal entry, reached through the APIC driver.
u32 &lvt = fake_lapic_lvts::thermal;

struct therm_guard {
	boot_cpu_guard boot;
	fake_lapic_lvts lapic{5};
	void (*vec)(void) = smp_thermal_vector;
	bool pln = int_pln_enable;
	therm_guard()
	{
		boot_cpu_data.x86_vendor = X86_VENDOR_VAZAR;
		boot_cpu_data.x86 = 6;
		static const unsigned int feats[] = {X86_FEATURE_APIC, X86_FEATURE_ACPI, X86_FEATURE_TM, X86_FEATURE_PTS,
						     X86_FEATURE_PLN};
		for (unsigned int f : feats)
			set_cpu_cap(&boot_cpu_data, f);
	}
	~therm_guard()
	{
		smp_thermal_vector = vec;
		int_pln_enable = pln;
	}
};

} // namespace

KTEST(therm_throt, enabling)
{
	static const bool plns[] = {false, true};
	for (bool pln : plns) {
		therm_guard g;
		cpu_model cpu;
		int_pln_enable = pln;
		lvt = 0x10000; // masked, fixed delivery, as firmware left it
		cpu.set(0x19b, 1u << 24);
		mcheck_vazar_therm_init();
		vazar_init_thermal(&boot_cpu_data);
		KEXPECT_EQ(lvt, 0xfau); // vector 0xfa, unmasked
		u64 want = 3 | (pln ? 1u << 24 : 0);
		KEXPECT_EQ(cpu.get(0x19b), want);
		KEXPECT_EQ(cpu.get(0x1b2), want);
		KEXPECT_EQ(cpu.get(0x1a0) & 8, 8ull);
		KEXPECT_TRUE(smp_thermal_vector == vazar_thermal_interrupt);
	}
	// Firmware handles the interrupt through SMI: nothing is installed.
	therm_guard g;
	cpu_model cpu;
	lvt = 0x200;
	cpu.set(0x1a0, 8);
	mcheck_vazar_therm_init();
	void (*before)(void) = smp_thermal_vector;
	vazar_init_thermal(&boot_cpu_data);
	KEXPECT_TRUE(smp_thermal_vector == before);
	KEXPECT_TRUE(cpu.find(0x19b) == nullptr);
}

KTEST(therm_throt, events_counted)
{
	therm_guard g;
	cpu_model cpu;
	int me = smp_processor_id();
	unsigned long core = thermal_throttle_count(me, 0), core_pl = thermal_throttle_count(me, 1),
		      pkg = thermal_throttle_count(me, 2);
	int_pln_enable = false;
	cpu.set(0x19c, 1 | (1 << 10)); // throttling and power limit
	cpu.set(0x1b1, 1);
	for (int i = 0; i < 3; i++)
		vazar_thermal_interrupt();
	cpu.set(0x19c, 0);
	vazar_thermal_interrupt(); // the condition ended: not counted
	KEXPECT_EQ(thermal_throttle_count(me, 0), core + 3);
	KEXPECT_EQ(thermal_throttle_count(me, 2), pkg + 4);
	// Power-limit events are counted only when enabled.
	KEXPECT_EQ(thermal_throttle_count(me, 1), core_pl);
	int_pln_enable = true;
	cpu.set(0x19c, 1 << 10);
	vazar_thermal_interrupt();
	KEXPECT_EQ(thermal_throttle_count(me, 1), core_pl + 1);
}
