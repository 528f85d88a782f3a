// IO-APIC registration keeps the IDs unique: the firmware's ID when free,
// else the chip's own, else the lowest free ID programmed into the chip.
// Host only: the running kernel's registry is not a fixture.
#include <asm/mp_config.h>
#include <korva/ktest.h>
#include <korva/string.h>

static const ioapic_domain_cfg dynamic_cfg = {IOAPIC_DOMAIN_DYNAMIC, nullptr, nullptr};

#define HOST_KTEST(suite, name) KTEST(suite, name)

#ifdef KORVA_HOST
namespace {

struct fake_chip {
	u32 address;
	u32 reg0;
	int writes;
} chips[4];

fake_chip *chip_at(u32 address)
{
	for (fake_chip &c : chips)
		if (c.address == address)
			return &c;
	return nullptr;
}
u32 fake_read(u32 address, u32 reg) { return reg == 0 ? chip_at(address)->reg0 : 0x20; }
void fake_write(u32 address, u32 reg, u32 value)
{
	if (reg == 0) {
		chip_at(address)->reg0 = value;
		chip_at(address)->writes++;
	}
}

} // namespace

HOST_KTEST(ioapic_registry, ids_stay_unique)
{
	static const struct {
		int requested;
		u32 chip_id;
		int expect;
		bool written;
	} cases[] = {
		{2, 2, 2, false}, // free: the firmware's ID
		{2, 5, 5, false}, // taken: the chip's own
		{2, 5, 0, true},  // both taken: the lowest free, programmed
		{0, 9, 9, false}, // 0 is now taken too
		{2, 0, 1, true},
	};
	u32 (*saved_read)(u32, u32) = io_apic_reg_read_hook;
	void (*saved_write)(u32, u32, u32) = io_apic_reg_write_hook;
	io_apic_reg_read_hook = fake_read;
	io_apic_reg_write_hook = fake_write;
	mp_reset_registry();
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		fake_chip &chip = chips[i % ARRAY_SIZE(chips)];
		chip = {0xfec00000u + 0x1000u * i, (c.chip_id << 24) | 0x1234u, 0};
		KASSERT_EQ(mp_register_ioapic(c.requested, chip.address, 24 * i, &dynamic_cfg), 0);
		if (ioapics[i].mp_config.apicid != c.expect)
			KTEST_INFO("registration %u\n", i);
		KEXPECT_EQ(ioapics[i].mp_config.apicid, c.expect);
		// The firmware's record as the MP table would give it.
		KEXPECT_EQ(ioapics[i].mp_config.type, MP_IOAPIC);
		KEXPECT_EQ(ioapics[i].mp_config.flags, MPC_APIC_USABLE);
		KEXPECT_EQ(ioapics[i].mp_config.apicaddr, chip.address);
		KEXPECT_EQ(ioapics[i].irqdomain_cfg.type, IOAPIC_DOMAIN_DYNAMIC);
		KEXPECT_EQ(chip.writes != 0, c.written);
		// The rest of register 0 is kept.
		KEXPECT_EQ(chip.reg0, (static_cast<u32>(c.expect) << 24) | 0x1234u);
	}
	mp_reset_registry();
	io_apic_reg_read_hook = saved_read;
	io_apic_reg_write_hook = saved_write;
}
#endif
