#pragma once
// The start-of-day record that the emulator's direct-boot entry (PVH) hands
// to the image in EBX, written from the protocol's published layout.
#include <korva/types.h>

constexpr u32 PVH_START_MAGIC = 0x336ec578;

struct pvh_start_info {
	u32 magic;
	u32 version;
	u32 flags;
	u32 nr_modules;
	u64 modlist_paddr;
	u64 cmdline_paddr;
	u64 rsdp_paddr;
	u64 memmap_paddr; // version 1 and later
	u32 memmap_entries;
	u32 reserved;
};
static_assert(sizeof(pvh_start_info) == 56);
static_assert(__builtin_offsetof(pvh_start_info, memmap_paddr) == 40);

struct pvh_module {
	u64 paddr;
	u64 size;
	u64 cmdline_paddr;
	u64 reserved;
};
static_assert(sizeof(pvh_module) == 32);

struct pvh_memmap_entry {
	u64 addr;
	u64 size;
	u32 type;
	u32 reserved;
};
static_assert(sizeof(pvh_memmap_entry) == 24);
