#pragma once
// ISA DMA channels.
#include <korva/types.h>

constexpr unsigned int MAX_DMA_CHANNELS = 8;
int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
size_t proc_dma_show_text(char *buf, size_t size);
