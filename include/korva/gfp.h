#pragma once
// Allocation flags: which zones a request may use, its migrate type, and
// whether the caller may sleep, do I/O or enter a file system.
#include <korva/types.h>

constexpr gfp_t __GFP_DMA = 0x01u;
constexpr gfp_t __GFP_HIGHMEM = 0x02u;
constexpr gfp_t __GFP_DMA32 = 0x04u;
constexpr gfp_t __GFP_MOVABLE = 0x08u;
constexpr gfp_t __GFP_RECLAIMABLE = 0x10u;
constexpr gfp_t __GFP_HIGH = 0x20u;
constexpr gfp_t __GFP_IO = 0x40u;
constexpr gfp_t __GFP_FS = 0x80u;
constexpr gfp_t __GFP_WRITE = 0x100u;
constexpr gfp_t __GFP_NOWARN = 0x200u;
constexpr gfp_t __GFP_RETRY_MAYFAIL = 0x400u;
constexpr gfp_t __GFP_NOFAIL = 0x800u;
constexpr gfp_t __GFP_NORETRY = 0x1000u;
constexpr gfp_t __GFP_MEMALLOC = 0x2000u;
constexpr gfp_t __GFP_COMP = 0x4000u;
constexpr gfp_t __GFP_ZERO = 0x8000u;
constexpr gfp_t __GFP_NOMEMALLOC = 0x10000u;
constexpr gfp_t __GFP_HARDWALL = 0x20000u;
constexpr gfp_t __GFP_THISNODE = 0x40000u;
constexpr gfp_t __GFP_ATOMIC = 0x80000u;
constexpr gfp_t __GFP_ACCOUNT = 0x100000u;
constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x200000u;
constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x400000u;
// Flags live in bits 0..22; radix-tree roots keep their tags above them.
constexpr unsigned __GFP_BITS_SHIFT = 23;
constexpr gfp_t __GFP_BITS_MASK = (1u << __GFP_BITS_SHIFT) - 1;
constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_DMA = __GFP_DMA;
constexpr gfp_t GFP_DMA32 = __GFP_DMA32;
constexpr gfp_t GFP_ZONEMASK = __GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE;
constexpr gfp_t GFP_MOVABLE_MASK = __GFP_RECLAIMABLE | __GFP_MOVABLE;
constexpr unsigned GFP_MOVABLE_SHIFT = 3;

constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
constexpr gfp_t GFP_KERNEL_ACCOUNT = GFP_KERNEL | __GFP_ACCOUNT;
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;
constexpr gfp_t GFP_USER = __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL;
constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;
constexpr gfp_t GFP_TRANSHUGE_LIGHT =
	(GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM;
constexpr gfp_t GFP_TRANSHUGE = GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM;
static_assert(GFP_TRANSHUGE == 0x2342ca && GFP_TRANSHUGE_LIGHT == 0x342ca &&
	      GFP_HIGHUSER_MOVABLE == 0x6200ca && GFP_KERNEL_ACCOUNT == 0x7000c0 &&
	      GFP_ATOMIC == 0x480020 && GFP_NOFS == 0x600040);

// Requests are masked with this at entry: no reclaim, I/O or file-system
// work while booting.
extern gfp_t gfp_allowed_mask;
constexpr gfp_t GFP_BOOT_MASK = __GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS);
static_assert(GFP_BOOT_MASK == 0x1fff3f);
// Flags allocations may use: GFP_BOOT_MASK until start-up allows them all.
extern gfp_t gfp_allowed_mask;

// The highest zone a request may use: the zone-modifier bits index a packed
// table of two bits per combination.
constexpr unsigned GFP_ZONE_TABLE = 0x250015;
constexpr int gfp_zone(gfp_t flags)
{
	return (GFP_ZONE_TABLE >> (2 * (flags & GFP_ZONEMASK))) & 3;
}

extern int page_group_by_mobility_disabled;
inline int gfpflags_to_migratetype(gfp_t gfp)
{
	if (page_group_by_mobility_disabled)
		return 0;
	return (gfp & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT;
}

