// vSMP: the CPU cap read from the topology register and the interrupt-flag
// shadow, and that an ordinary machine is not taken for a vSMP box.
#include <asm/paravirt_patch.h>
#include <asm/vsmp.h>
#include <korva/irqflags.h>
#include <korva/string.h>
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

namespace {
unsigned long read_flags(void)
{
	unsigned long f;
	asm volatile("pushfq; popq %0" : "=r"(f));
	return f;
}
void write_flags(unsigned long f) { asm volatile("pushq %0; popfq" ::"r"(f) : "memory", "cc"); }
unsigned long call_save_fl(void)
{
	unsigned long r;
	asm volatile("call vsmp_save_fl_thunk" : "=a"(r)::"memory", "cc");
	return r;
}
void call_restore_fl(unsigned long f) { asm volatile("call vsmp_restore_fl_thunk" ::"D"(f) : "memory", "cc"); }
} // namespace

// The operations installed on a vSMP box, run with interrupts off and AC
// put back afterwards.
KTEST(vsmp, shadowing_operations)
{
	constexpr unsigned long IF = 0x200, AC = 0x40000;
	unsigned long flags;
	local_irq_save(flags);
	unsigned long base = read_flags() & ~(IF | AC);
	call_restore_fl(base); // interrupts off: AC set
	KEXPECT_EQ(read_flags() & (IF | AC), AC);
	KEXPECT_EQ(call_save_fl() & IF, 0ul);
	write_flags(base);
	asm volatile("call vsmp_irq_disable_thunk" ::: "memory", "cc");
	KEXPECT_EQ(read_flags() & (IF | AC), AC);
	write_flags(base);
	local_irq_restore(flags);
	// Only the interrupt-flag sites keep a call; the others are native.
	u8 a[16], b[16];
	static const u8 types[] = {PV_SAVE_FL, PV_RESTORE_FL, PV_IRQ_DISABLE, PV_IRQ_ENABLE, PV_READ_CR2};
	for (u8 type : types) {
		memset(a, 0x90, sizeof(a));
		memset(b, 0x90, sizeof(b));
		bool irq = type <= PV_IRQ_ENABLE;
		unsigned la = vsmp_patch(type, 0, a, 0x1000, sizeof(a));
		unsigned lb = irq ? paravirt_patch_default(type, 0, b, 0x1000, sizeof(b))
				  : native_patch(type, 0, b, 0x1000, sizeof(b));
		KEXPECT_EQ(la, lb);
		KEXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
	}
}
