#pragma once
// A local-APIC driver for the duration of a case that keeps the LVT CMCI and
// thermal entries and the version register's LVT count in memory and passes
// every other register to the driver it replaces (interrupts keep being
// acknowledged while the case runs in the image).
#include <asm/apic.h>
#include <korva/compiler.h>

struct fake_lapic_lvts {
	static inline struct apic *real;
	static inline int maxlvt = 5;
	static inline u32 cmci = APIC_LVT_MASKED, thermal = APIC_LVT_MASKED;
	struct apic drv;

	static u32 read(u32 reg)
	{
		switch (reg) {
		case APIC_LVR:
			return (static_cast<u32>(maxlvt) << 16) | 0x14;
		case APIC_LVTCMCI:
			return cmci;
		case APIC_LVTTHMR:
			return thermal;
		default:
			return real->read(reg);
		}
	}
	static void write(u32 reg, u32 v)
	{
		if (reg == APIC_LVTCMCI)
			cmci = v;
		else if (reg == APIC_LVTTHMR)
			thermal = v;
		else
			real->write(reg, v);
	}

	explicit fake_lapic_lvts(int lvts)
	{
		real = apic;
		maxlvt = lvts;
		cmci = thermal = APIC_LVT_MASKED;
		drv = *apic;
		drv.read = read;
		drv.write = write;
		// An interrupt may take the driver at any moment: it must find the
		// copy whole, so the copy may not sink below the switch.
		barrier();
		WRITE_ONCE(apic, &drv);
	}
	~fake_lapic_lvts() { WRITE_ONCE(apic, real); }
	fake_lapic_lvts(const fake_lapic_lvts &) = delete;
	fake_lapic_lvts &operator=(const fake_lapic_lvts &) = delete;
};
