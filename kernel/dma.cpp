// The eight ISA DMA channels and who owns them.
#include <korva/dma.h>
#include <korva/errno.h>
#include <korva/printk.h>

struct dma_chan {
	int lock;
	const char *device_id;
};

static dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
	{1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

int request_dma(unsigned int dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 1, __ATOMIC_SEQ_CST) != 0)
		return -EBUSY;
	dma_chan_busy[dmanr].device_id = device_id;
	return 0;
}

void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
		return;
	}
	if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 0, __ATOMIC_SEQ_CST) == 0)
		printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}

// The text of /proc/dma: one line per taken channel. INTERIM
// (docs/interim.md): the file itself is created once procfs exists.
size_t proc_dma_show_text(char *buf, size_t size)
{
	size_t len = 0;
	for (unsigned i = 0; i < MAX_DMA_CHANNELS; i++)
		if (READ_ONCE(dma_chan_busy[i].lock))
			len += scnprintf(buf + len, size - len, "%2u: %s\n", i,
					 dma_chan_busy[i].device_id);
	return len;
}
