#pragma once
// Logical I/O port ranges: hosts register hardware port windows and get
// logical port numbers; processor memory windows are packed from port 0 up,
// host-driven (indirect) ranges sit above the logical port space.
#include <korva/list.h>
#include <korva/types.h>

struct fwnode_handle;

constexpr unsigned long LOGIC_PIO_INDIRECT = 0;
constexpr unsigned long LOGIC_PIO_CPU_MMIO = 1;
constexpr unsigned long MMIO_UPPER_LIMIT = 0xffff;

struct logic_pio_host_ops {
	u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
	void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
	u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
	void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth, unsigned int count);
};

struct logic_pio_hwaddr {
	list_head list;
	fwnode_handle *fwnode;
	resource_size_t hw_start;
	resource_size_t io_start;
	resource_size_t size;
	unsigned long flags;
	void *hostdata;
	const logic_pio_host_ops *ops;
};

int logic_pio_register_range(logic_pio_hwaddr *new_range);
void logic_pio_unregister_range(logic_pio_hwaddr *range);
logic_pio_hwaddr *find_io_range_by_fwnode(fwnode_handle *fwnode);
resource_size_t logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, resource_size_t addr, resource_size_t size);
unsigned long logic_pio_trans_cpuaddr(resource_size_t addr);
