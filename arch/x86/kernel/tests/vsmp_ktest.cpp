// vSMP: the CPU cap read from the topology register and the interrupt-flag
// shadow, and that an ordinary machine is not taken for a vSMP box.
#include <asm/vsmp.h>
#include <korva/ktest.h>

KTEST(vsmp, topology_cap)
{
	static const struct {
		u32 topology;
		int cpus;
	} cases[] = {
		{0x000000ff, 256}, // node shift 0 stands for 8 bits
		{0x00020003, 4},
		{0x0002ff07, 4},   // bits above the node shift are not CPUs
		{0x00070000, 1},
	};
	for (const auto &k : cases)
		KEXPECT_EQ(vsmp_topology_maxcpus(k.topology), k.cpus);
}

KTEST(vsmp, interrupt_flag_shadow)
{
	constexpr unsigned long IF = 0x200, AC = 0x40000, OTHER = 0x46;
	static const struct {
		unsigned long flags, saved, restored;
	} cases[] = {
		{OTHER | IF, OTHER | IF, OTHER | IF},
		{OTHER | IF | AC, OTHER | AC, OTHER | IF}, // AC masks IF
		{OTHER, OTHER, OTHER | AC},
		{OTHER | AC, OTHER | AC, OTHER | AC},
	};
	for (const auto &k : cases) {
		KEXPECT_EQ(vsmp_flags_saved(k.flags), k.saved);
		KEXPECT_EQ(vsmp_flags_restored(k.flags), k.restored);
	}
}

KTEST(vsmp, qemu_is_not_vsmp) { KEXPECT_EQ(is_vsmp, 0); }
