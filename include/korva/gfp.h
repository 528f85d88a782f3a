#pragma once
// Allocation flags: whether the caller may sleep, do I/O or enter a file system.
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
constexpr gfp_t __GFP_ZERO = 0x8000u;
constexpr gfp_t __GFP_ATOMIC = 0x80000u;
constexpr gfp_t __GFP_ACCOUNT = 0x100000u;
constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x200000u;
constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x400000u;
// Flags live in bits 0..22; radix-tree roots keep their tags above them.
constexpr unsigned __GFP_BITS_SHIFT = 23;
constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;

constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;
