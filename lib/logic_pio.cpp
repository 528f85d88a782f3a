// Logical port ranges: one writer at a time under io_range_mutex, readers
// walk the list under RCU.
#include <korva/errno.h>
#include <korva/logic_pio.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/rculist.h>
#include <korva/rcupdate.h>

static LIST_HEAD(io_range_list);
static DEFINE_MUTEX(io_range_mutex);

int logic_pio_register_range(logic_pio_hwaddr *new_range)
{
	if (!new_range || !new_range->fwnode || !new_range->size)
		return -EINVAL;
	resource_size_t start = new_range->hw_start;
	resource_size_t end = new_range->hw_start + new_range->size;
	resource_size_t mmio_end = 0;
	bool other_mmio = false;
	// The indirect space begins where the logical port space ends.
	resource_size_t iio_sz = MMIO_UPPER_LIMIT;

	mutex_guard guard(&io_range_mutex);
	logic_pio_hwaddr *range;
	list_for_each_entry(range, &io_range_list, &logic_pio_hwaddr::list) {
		if (range->fwnode == new_range->fwnode)
			return -EEXIST;
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			if (start < range->hw_start + range->size && end >= range->hw_start)
				return -EFAULT;
			mmio_end = range->io_start + range->size;
			other_mmio = true;
		} else if (range->flags == LOGIC_PIO_INDIRECT && new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
			if (other_mmio)
				return -E2BIG;
			new_range->size = MMIO_UPPER_LIMIT + 1;
			pr_warn("LOGIC PIO: Requested IO range too big, new size set to 64K\n");
		}
		new_range->io_start = mmio_end;
	} else if (new_range->flags == LOGIC_PIO_INDIRECT) {
		if (iio_sz + new_range->size - 1 > MMIO_UPPER_LIMIT)
			return -E2BIG;
		new_range->io_start = iio_sz;
	} else {
		return -EINVAL;
	}
	list_add_tail_rcu(&new_range->list, &io_range_list);
	return 0;
}

void logic_pio_unregister_range(logic_pio_hwaddr *range)
{
	{
		mutex_guard guard(&io_range_mutex);
		list_del_rcu(&range->list);
	}
	synchronize_rcu();
}

logic_pio_hwaddr *find_io_range_by_fwnode(fwnode_handle *fwnode)
{
	logic_pio_hwaddr *found = nullptr;
	logic_pio_hwaddr *range;
	rcu_read_lock();
	list_for_each_entry_rcu(range, &io_range_list, &logic_pio_hwaddr::list) {
		if (range->fwnode == fwnode) {
			found = range;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
	resource_size_t hw = ~static_cast<resource_size_t>(0);
	bool found = false;
	logic_pio_hwaddr *range;
	rcu_read_lock();
	list_for_each_entry_rcu(range, &io_range_list, &logic_pio_hwaddr::list) {
		if (pio >= range->io_start && pio < range->io_start + range->size) {
			hw = range->hw_start + pio - range->io_start;
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	if (!found)
		pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", pio);
	return hw;
}

unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, resource_size_t addr, resource_size_t size)
{
	logic_pio_hwaddr *range = find_io_range_by_fwnode(fwnode);
	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err("LOGIC PIO: IO range not found or invalid\n");
		return ~0ul;
	}
	if (range->size < size) {
		pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
		return ~0ul;
	}
	return addr - range->hw_start + range->io_start;
}

unsigned long logic_pio_trans_cpuaddr(resource_size_t addr)
{
	unsigned long pio = ~0ul;
	bool found = false;
	logic_pio_hwaddr *range;
	rcu_read_lock();
	list_for_each_entry_rcu(range, &io_range_list, &logic_pio_hwaddr::list) {
		if (range->flags != LOGIC_PIO_CPU_MMIO)
			continue;
		if (addr >= range->hw_start && addr < range->hw_start + range->size) {
			pio = addr - range->hw_start + range->io_start;
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	if (!found)
		pr_err("LOGIC PIO: addr %pa not registered in io_range_list\n", &addr);
	return pio;
}
