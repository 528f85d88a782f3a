#pragma once
// The parts of a device the interrupt code uses: its MSI descriptors, its
// memory node and its name.
#include <korva/list.h>

// INTERIM (docs/interim.md): a stand-in device record until the device
// model exists; it carries only what the MSI layer reads.
struct device {
	const char *init_name;
	int numa_node;
	list_head msi_list;
	list_head dma_pools;
};

inline void device_initialize_msi(device *dev, const char *name, int node)
{
	dev->init_name = name;
	dev->numa_node = node;
	INIT_LIST_HEAD(&dev->msi_list);
	INIT_LIST_HEAD(&dev->dma_pools);
}
inline int dev_to_node(const device *dev) { return dev->numa_node; }
inline const char *dev_name(const device *dev) { return dev->init_name; }
