// ScaleMP vSMP: caps the CPUs to the first board unless the user set a
// limit, takes up the control device's offers and derives package numbers
// from the live APIC id.
#include <asm/apic.h>
#include <asm/paravirt_patch.h>
#include <asm/paravirt_types.h>
#include <asm/pci.h>
#include <asm/pgtable.h>
#include <asm/vsmp.h>
#include <asm/x86_init.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <asm/io.h>
#include <korva/printk.h>

int is_vsmp = -1;

// The bring-up code owns these; until it exists they keep their defaults.
__weak unsigned int setup_max_cpus = 8192;
__weak int no_irq_affinity;

// The interrupt-flag operations under the platform's shadow: AC is kept the
// inverse of IF. Like the native ones they change no register but the
// result (%rax of save_fl).
asm(R"(
	.pushsection .text
	.globl vsmp_save_fl_thunk, vsmp_restore_fl_thunk
	.globl vsmp_irq_disable_thunk, vsmp_irq_enable_thunk
vsmp_save_fl_thunk:
	pushfq
	popq	%rax
	testl	$0x40000, %eax
	jz	1f
	andq	$~0x200, %rax
1:	ret
vsmp_restore_fl_thunk:
	pushq	%rdi
	testl	$0x200, %edi
	jz	2f
	andq	$~0x40000, (%rsp)
	popfq
	ret
2:	orq	$0x40000, (%rsp)
	popfq
	ret
vsmp_irq_disable_thunk:
	pushfq
	andq	$~0x200, (%rsp)
	orq	$0x40000, (%rsp)
	popfq
	ret
vsmp_irq_enable_thunk:
	pushfq
	orq	$0x200, (%rsp)
	andq	$~0x40000, (%rsp)
	popfq
	ret
	.popsection
)");

// The four interrupt-flag sites keep a call of the shadowing operations;
// every other site gets the bare-hardware instructions.
unsigned vsmp_patch(u8 type, u16 clobbers, void *insn_buff, unsigned long addr, unsigned len)
{
	switch (type) {
	case PV_SAVE_FL:
	case PV_RESTORE_FL:
	case PV_IRQ_DISABLE:
	case PV_IRQ_ENABLE:
		return paravirt_patch_default(type, clobbers, insn_buff, addr, len);
	default:
		return native_patch(type, clobbers, insn_buff, addr, len);
	}
}

namespace {

constexpr u32 PCI_VENDOR_ID_SCALEMP = 0x8686, PCI_DEVICE_ID_SCALEMP_VSMP_CTL = 0x1010;
constexpr u8 VSMP_SLOT = 0x1f;
constexpr u32 CAP_CTL_IRQ_SHADOW = 1u << 4;
constexpr u32 CAP_CTL_NO_IRQ_AFFINITY = 1u << 8;
constexpr u32 REG_CAPS = 0x00, REG_CTL = 0x04, REG_TOPOLOGY = 0x10;
constexpr unsigned int DEFAULT_MAX_CPUS = 8192;

constexpr unsigned long X86_EFLAGS_IF = 0x200, X86_EFLAGS_AC = 0x40000;

u32 vsmp_ctl_base(void) { return read_pci_config(0, VSMP_SLOT, 0, PCI_BASE_ADDRESS_0); }

void detect_vsmp_box(void)
{
	is_vsmp = 0;
	if (!early_pci_allowed())
		return;
	if (read_pci_config(0, VSMP_SLOT, 0, 0) == (PCI_DEVICE_ID_SCALEMP_VSMP_CTL << 16 | PCI_VENDOR_ID_SCALEMP))
		is_vsmp = 1;
}

int apicid_phys_pkg_id(int, int index_msb) { return static_cast<int>(read_apic_id()) >> index_msb; }

void vsmp_apic_post_init(void) { apic->phys_pkg_id = apicid_phys_pkg_id; }

void vsmp_cap_cpus(void)
{
	if (setup_max_cpus != DEFAULT_MAX_CPUS)
		return;
	u64 cfg = vsmp_ctl_base();
	void *topology = early_ioremap(cfg + REG_TOPOLOGY, 4);
	if (WARN_ON(!topology))
		return;
	int maxcpus = vsmp_topology_maxcpus(readl(topology));
	pr_info("vSMP CTL: Capping CPUs to %d (CONFIG_X86_VSMP is unset)\n", maxcpus);
	setup_max_cpus = static_cast<unsigned int>(maxcpus);
	early_iounmap(topology, 4);
}

void set_vsmp_pv_ops(void)
{
	u64 cfg = vsmp_ctl_base();
	void *address = early_ioremap(cfg, 8);
	if (WARN_ON(!address))
		return;
	u8 *base = static_cast<u8 *>(address);
	u32 cap = readl(base + REG_CAPS);
	u32 ctl = readl(base + REG_CTL);
	pr_info("vSMP CTL: capabilities:0x%08x  control:0x%08x\n", cap, ctl);
	if (cap & ctl & CAP_CTL_NO_IRQ_AFFINITY) {
		ctl &= ~CAP_CTL_NO_IRQ_AFFINITY;
		no_irq_affinity = 1;
	}
	if (cap & ctl & CAP_CTL_IRQ_SHADOW) {
		pv_irq_ops.save_fl.func = vsmp_save_fl_thunk;
		pv_irq_ops.restore_fl.func = vsmp_restore_fl_thunk;
		pv_irq_ops.irq_disable.func = vsmp_irq_disable_thunk;
		pv_irq_ops.irq_enable.func = vsmp_irq_enable_thunk;
		pv_init_ops.patch = vsmp_patch;
		ctl &= ~CAP_CTL_IRQ_SHADOW;
	}
	writel(ctl, base + REG_CTL);
	pr_info("vSMP CTL: control set to:0x%08x\n", readl(base + REG_CTL));
	early_iounmap(address, 8);
}

} // namespace

int vsmp_topology_maxcpus(u32 topology)
{
	u32 node_shift = (topology >> 16) & 7;
	if (!node_shift)
		node_shift = 8;
	return static_cast<int>((topology & ((1u << node_shift) - 1)) + 1);
}

unsigned long vsmp_flags_saved(unsigned long flags)
{
	if ((flags & X86_EFLAGS_IF) && !(flags & X86_EFLAGS_AC))
		return flags;
	return flags & ~X86_EFLAGS_IF;
}

unsigned long vsmp_flags_restored(unsigned long flags)
{
	if (flags & X86_EFLAGS_IF)
		return flags & ~X86_EFLAGS_AC;
	return flags | X86_EFLAGS_AC;
}

void __init vsmp_init(void)
{
	detect_vsmp_box();
	if (!is_vsmp)
		return;
	x86_platform.apic_post_init = vsmp_apic_post_init;
	vsmp_cap_cpus();
	set_vsmp_pv_ops();
}
