// Real MSI-X vectors from QEMU's NVMe controller: the table is mapped and
// written with the vector domain's messages, a vector masked in its table
// entry holds the completion pending until it is unmasked, and vectors
// past the first are spread over the CPUs and delivered where their mask
// says.
#include <asm/io.h>
#include <asm/irq_vector_domain.h>
#include <asm/pci.h>
#include <asm/pgtable.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/interrupt.h>
#include <korva/irq_affinity.h>
#include <korva/irqdesc.h>
#include <korva/ktest.h>
#include <korva/ktest_irq.h>
#include <korva/mm_types.h>
#include <korva/msi.h>
#include <korva/pci.h>
#include <korva/smp.h>

namespace {

constexpr u16 NVME_VENDOR = 0x1b36, NVME_DEVICE = 0x0010;
constexpr u16 PCI_COMMAND_MASTER = 0x4;
constexpr unsigned int REG_CC = 0x14, REG_CSTS = 0x1c, REG_AQA = 0x24, REG_ASQ = 0x28, REG_ACQ = 0x30;
constexpr unsigned int QDEPTH = 8;

// One submission and completion queue pair of the controller.
struct nvme_queue {
	u32 *sq;	 // 64-byte commands
	volatile u32 *cq; // 16-byte completions
	unsigned int qid, sq_tail, cq_head, phase;
	int completions;
};

volatile u8 *regs;
nvme_queue adminq, ioq;

volatile u32 *reg32(unsigned int off) { return reinterpret_cast<volatile u32 *>(regs + off); }
volatile u32 *sq_doorbell(const nvme_queue &q) { return reg32(0x1000 + 8 * q.qid); }
volatile u32 *cq_doorbell(const nvme_queue &q) { return reg32(0x1000 + 8 * q.qid + 4); }

bool queue_init(nvme_queue &q, unsigned int qid)
{
	q.sq = reinterpret_cast<u32 *>(get_zeroed_page(GFP_KERNEL));
	q.cq = reinterpret_cast<u32 *>(get_zeroed_page(GFP_KERNEL));
	q.qid = qid;
	q.sq_tail = q.cq_head = 0;
	q.phase = 1;
	q.completions = 0;
	return q.sq && q.cq;
}

void queue_free(nvme_queue &q)
{
	free_page(reinterpret_cast<unsigned long>(q.sq));
	free_page(reinterpret_cast<unsigned long>(const_cast<u32 *>(q.cq)));
}

void submit(nvme_queue &q, u32 opcode, u32 nsid, u64 prp1, u32 cdw10, u32 cdw11)
{
	u32 *cmd = q.sq + 16 * q.sq_tail;
	for (int i = 0; i < 16; i++)
		cmd[i] = 0;
	cmd[0] = opcode | (q.sq_tail << 16);
	cmd[1] = nsid;
	cmd[6] = static_cast<u32>(prp1);
	cmd[7] = static_cast<u32>(prp1 >> 32);
	cmd[10] = cdw10;
	cmd[11] = cdw11;
	q.sq_tail = (q.sq_tail + 1) % QDEPTH;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	*sq_doorbell(q) = q.sq_tail;
}

// Consumes what the controller posted; returns the status of the last entry.
int reap(nvme_queue &q)
{
	int status = -1;
	while (((q.cq[4 * q.cq_head + 3] >> 16) & 1) == q.phase) {
		status = static_cast<int>(q.cq[4 * q.cq_head + 3] >> 17);
		if (++q.cq_head == QDEPTH) {
			q.cq_head = 0;
			q.phase ^= 1;
		}
		__atomic_add_fetch(&q.completions, 1, __ATOMIC_RELAXED);
	}
	*cq_doorbell(q) = q.cq_head;
	return status;
}

bool posted(const nvme_queue &q) { return ((q.cq[4 * q.cq_head + 3] >> 16) & 1) == q.phase; }

irqreturn_t nvme_irq(int, void *data)
{
	auto *q = static_cast<nvme_queue *>(data);
	return reap(*q) == -1 ? IRQ_NONE : IRQ_HANDLED;
}

bool wait_for(const nvme_queue &q, int n)
{
	return ktest_wait_with_irqs([&] { return __atomic_load_n(&q.completions, __ATOMIC_RELAXED) >= n; });
}

bool controller_enable(void)
{
	*reg32(REG_CC) = 0;
	if (!ktest_wait_with_irqs([] { return !(*reg32(REG_CSTS) & 1); }))
		return false;
	*reg32(REG_AQA) = (QDEPTH - 1) << 16 | (QDEPTH - 1);
	u64 asq = __pa(adminq.sq), acq = __pa(const_cast<u32 *>(adminq.cq));
	*reg32(REG_ASQ) = static_cast<u32>(asq);
	*reg32(REG_ASQ + 4) = static_cast<u32>(asq >> 32);
	*reg32(REG_ACQ) = static_cast<u32>(acq);
	*reg32(REG_ACQ + 4) = static_cast<u32>(acq >> 32);
	// 64-byte commands, 16-byte completions, 4 KiB pages, enabled.
	*reg32(REG_CC) = 4u << 20 | 6u << 16 | 1;
	return ktest_wait_with_irqs([] { return (*reg32(REG_CSTS) & 3) == 1; });
}

constexpr u32 ADMIN_CREATE_SQ = 0x01, ADMIN_CREATE_CQ = 0x05, ADMIN_GET_FEATURES = 0x0a;
constexpr u32 FEAT_NUM_QUEUES = 0x07, IO_FLUSH = 0x00;

u32 msix_entry_word(const pci_dev *dev, unsigned int entry, unsigned int word)
{
	return readl(static_cast<u8 *>(dev->msix_base) + entry * PCI_MSIX_ENTRY_SIZE + word);
}

} // namespace

KTEST(pci_msix, nvme_vectors_spread_masked_and_delivered)
{
	pci_dev *dev = pci_get_device(NVME_VENDOR, NVME_DEVICE, nullptr);
	if (!dev)
		KTEST_SKIP("no NVMe controller (QEMU -device nvme)");
	KASSERT_NE(dev->msix_cap, 0);
	int table_size = pci_msix_vec_count(dev);
	KASSERT_GE(table_size, 2);
	u32 lo, hi;
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &lo);
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4, &hi);
	regs = static_cast<volatile u8 *>(ioremap_nocache((static_cast<u64>(hi) << 32) | (lo & ~0xfu), 0x2000));
	KASSERT_TRUE(regs != nullptr);
	u16 cmd;
	pci_read_config_word(dev, PCI_CFG_COMMAND, &cmd);
	pci_write_config_word(dev, PCI_CFG_COMMAND, cmd | PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY);

	// Bad requests: a range upside down, an entry past the table, one
	// entry twice.
	msix_entry entries[3] = {{0, 0}, {0, 1}, {0, 2}};
	KEXPECT_EQ(pci_enable_msix_range(dev, entries, 2, 1), -ERANGE);
	msix_entry bad[2] = {{0, 0}, {0, static_cast<u16>(table_size)}};
	KEXPECT_EQ(pci_enable_msix_range(dev, bad, 2, 2), -EINVAL);
	msix_entry twice[2] = {{0, 1}, {0, 1}};
	KEXPECT_EQ(pci_enable_msix_range(dev, twice, 2, 2), -EINVAL);
	KEXPECT_FALSE(dev->msix_enabled);

	// The first vector serves the admin queue at the default affinity; the
	// other two are spread.
	irq_affinity affd = {1, 0};
	int nvec = __pci_enable_msix_range(dev, entries, 2, 3, &affd);
	KASSERT_GE(nvec, 2);
	KEXPECT_EQ(nvec, cpumask_weight(cpu_possible_mask) >= 2 ? 3 : 2);
	KEXPECT_TRUE(dev->msix_enabled);
	KEXPECT_EQ(__pci_enable_msix_range(dev, entries, 1, 1, nullptr), -EINVAL);
	KEXPECT_EQ(pci_enable_msi(dev), -EINVAL);
	u16 ctrl;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
	KEXPECT_TRUE(ctrl & PCI_MSIX_FLAGS_ENABLE);
	KEXPECT_FALSE(ctrl & PCI_MSIX_FLAGS_MASKALL);
	KEXPECT_TRUE(cpumask_equal(irq_data_get_affinity_mask(irq_get_irq_data(entries[0].vector)), &irq_default_affinity));
	static cpumask spread;
	cpumask_clear(&spread);
	for (int i = 1; i < nvec; i++) {
		irq_data *d = irq_get_irq_data(entries[i].vector);
		KEXPECT_TRUE(irqd_affinity_is_managed(d));
		static cpumask both;
		KEXPECT_FALSE(cpumask_and(&both, &spread, irq_data_get_affinity_mask(d)));
		cpumask_or(&spread, &spread, irq_data_get_affinity_mask(d));
	}
	KEXPECT_TRUE(cpumask_equal(&spread, cpu_possible_mask));
	// Unrequested vectors stay masked in the table.
	for (int i = 0; i < nvec; i++)
		KEXPECT_EQ(msix_entry_word(dev, i, PCI_MSIX_ENTRY_VECTOR_CTRL) & 1, 1u);

	KASSERT_TRUE(queue_init(adminq, 0));
	KASSERT_TRUE(queue_init(ioq, 1));
	KASSERT_TRUE(controller_enable());
	unsigned int irq0 = entries[0].vector, irq1 = entries[1].vector;
	KASSERT_EQ(request_irq(irq0, nvme_irq, 0, "nvme-admin", &adminq), 0);
	// Requested: the entry holds the vector domain's message, unmasked.
	struct irq_cfg *cfg = irqd_cfg(irq_get_irq_data(irq0));
	KEXPECT_EQ(msix_entry_word(dev, 0, PCI_MSIX_ENTRY_LOWER_ADDR) & 0xfff00000u, 0xfee00000u);
	KEXPECT_EQ((msix_entry_word(dev, 0, PCI_MSIX_ENTRY_LOWER_ADDR) >> 12) & 0xff, cfg->dest_apicid & 0xff);
	KEXPECT_EQ(msix_entry_word(dev, 0, PCI_MSIX_ENTRY_DATA) & 0xff, cfg->vector);
	KEXPECT_EQ(msix_entry_word(dev, 0, PCI_MSIX_ENTRY_VECTOR_CTRL) & 1, 0u);

	submit(adminq, ADMIN_GET_FEATURES, 0, 0, FEAT_NUM_QUEUES, 0);
	KEXPECT_TRUE(wait_for(adminq, 1));

	// Masked in its entry, the vector leaves the completion pending in the
	// pending-bit array; unmasking delivers it.
	irq_data *d0 = irq_get_irq_data(irq0);
	pci_msi_mask_irq(d0);
	KEXPECT_EQ(msix_entry_word(dev, 0, PCI_MSIX_ENTRY_VECTOR_CTRL) & 1, 1u);
	submit(adminq, ADMIN_GET_FEATURES, 0, 0, FEAT_NUM_QUEUES, 0);
	KEXPECT_TRUE(ktest_wait_with_irqs([] { return posted(adminq); }));
	KEXPECT_FALSE(wait_for(adminq, 2));
	pci_msi_unmask_irq(d0);
	KEXPECT_TRUE(wait_for(adminq, 2));

	// A spread vector: an I/O queue pair interrupting on vector 1; a flush
	// of a namespace the controller lacks still posts a completion.
	KASSERT_EQ(request_irq(irq1, nvme_irq, 0, "nvme-io", &ioq), 0);
	submit(adminq, ADMIN_CREATE_CQ, 0, __pa(const_cast<u32 *>(ioq.cq)), (QDEPTH - 1) << 16 | 1, 1u << 16 | 3);
	KEXPECT_TRUE(wait_for(adminq, 3));
	submit(adminq, ADMIN_CREATE_SQ, 0, __pa(ioq.sq), (QDEPTH - 1) << 16 | 1, 1u << 16 | 1);
	KEXPECT_TRUE(wait_for(adminq, 4));
	submit(ioq, IO_FLUSH, 1, 0, 0, 0);
	KEXPECT_TRUE(wait_for(ioq, 1));
	// It arrived on a CPU of its spread mask (the handler itself runs in
	// the interrupt's thread, wherever that is).
	unsigned int on_mask = 0, cpu;
	for_each_cpu(cpu, irq_data_get_affinity_mask(irq_get_irq_data(irq1)))
		on_mask += kstat_irqs_cpu(irq1, static_cast<int>(cpu));
	KEXPECT_GE(on_mask, 1u);
	KEXPECT_EQ(on_mask, kstat_irqs(irq1));

	free_irq(irq1, &ioq);
	free_irq(irq0, &adminq);
	*reg32(REG_CC) = 0;
	ktest_wait_with_irqs([] { return !(*reg32(REG_CSTS) & 1); });
	pci_disable_msix(dev);
	KEXPECT_FALSE(dev->msix_enabled);
	KEXPECT_TRUE(dev->msix_base == nullptr);
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
	KEXPECT_FALSE(ctrl & PCI_MSIX_FLAGS_ENABLE);
	KEXPECT_TRUE(list_empty(&dev->dev.msi_list));
	KEXPECT_TRUE(irq_to_desc(irq0) == nullptr);

	// Without spreading, every entry may be asked for and MSI-X comes back.
	KEXPECT_EQ(pci_enable_msix_range(dev, nullptr, 1, 4), 4);
	pci_disable_msix(dev);
	queue_free(ioq);
	queue_free(adminq);
	iounmap(const_cast<u8 *>(regs));
	pci_write_config_word(dev, PCI_CFG_COMMAND, cmd);
	pci_dev_put(dev);
}
