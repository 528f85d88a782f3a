// The flag-name tables of %pGp, %pGv and %pGg.
#include <korva/flag_names.h>
#include <korva/gfp.h>
#include <korva/mmzone.h>

// In the order page dumps print them.
const trace_print_flags pageflag_names[] = {
	{1ul << PG_locked, "locked"},
	{1ul << PG_waiters, "waiters"},
	{1ul << PG_error, "error"},
	{1ul << PG_referenced, "referenced"},
	{1ul << PG_uptodate, "uptodate"},
	{1ul << PG_dirty, "dirty"},
	{1ul << PG_lru, "lru"},
	{1ul << PG_active, "active"},
	{1ul << PG_slab, "slab"},
	{1ul << PG_owner_priv_1, "owner_priv_1"},
	{1ul << PG_arch_1, "arch_1"},
	{1ul << PG_reserved, "reserved"},
	{1ul << PG_private, "private"},
	{1ul << PG_private_2, "private_2"},
	{1ul << PG_writeback, "writeback"},
	{1ul << PG_head, "head"},
	{1ul << PG_mappedtodisk, "mappedtodisk"},
	{1ul << PG_reclaim, "reclaim"},
	{1ul << PG_swapbacked, "swapbacked"},
	{1ul << PG_unevictable, "unevictable"},
	{1ul << PG_mlocked, "mlocked"},
	{1ul << PG_uncached, "uncached"},
	{1ul << PG_hwpoison, "hwpoison"},
	{0, nullptr},
};
static_assert(sizeof(pageflag_names) / sizeof(pageflag_names[0]) == 24);

// The names of the mapping flags (include/korva/mm_struct.h) in flag dumps.
const trace_print_flags vmaflag_names[] = {
	{0x00000001, "read"},     {0x00000002, "write"},     {0x00000004, "exec"},
	{0x00000008, "shared"},   {0x00000010, "mayread"},   {0x00000020, "maywrite"},
	{0x00000040, "mayexec"},  {0x00000080, "mayshare"},  {0x00000100, "growsdown"},
	{0x00000400, "pfnmap"},   {0x00000800, "denywrite"}, {0x00002000, "locked"},
	{0x00004000, "io"},       {0x00008000, "seqread"},   {0x00010000, "randread"},
	{0x00020000, "dontcopy"}, {0x00040000, "dontexpand"}, {0x00080000, "lockonfault"},
	{0x00100000, "account"},  {0x00200000, "noreserve"}, {0x00400000, "hugetlb"},
	{0x01000000, "pat"},      {0x10000000, "mixedmap"},
	{0, nullptr},
};

// Composite masks come first so that a word holding all their bits prints
// the short name.
const trace_print_flags gfpflag_names[] = {
	{GFP_TRANSHUGE, "GFP_TRANSHUGE"},
	{GFP_TRANSHUGE_LIGHT, "GFP_TRANSHUGE_LIGHT"},
	{GFP_HIGHUSER_MOVABLE, "GFP_HIGHUSER_MOVABLE"},
	{GFP_HIGHUSER, "GFP_HIGHUSER"},
	{GFP_USER, "GFP_USER"},
	{GFP_KERNEL_ACCOUNT, "GFP_KERNEL_ACCOUNT"},
	{GFP_KERNEL, "GFP_KERNEL"},
	{GFP_NOFS, "GFP_NOFS"},
	{GFP_ATOMIC, "GFP_ATOMIC"},
	{GFP_NOIO, "GFP_NOIO"},
	{GFP_NOWAIT, "GFP_NOWAIT"},
	{GFP_DMA, "GFP_DMA"},
	{__GFP_HIGHMEM, "__GFP_HIGHMEM"},
	{GFP_DMA32, "GFP_DMA32"},
	{__GFP_HIGH, "__GFP_HIGH"},
	{__GFP_ATOMIC, "__GFP_ATOMIC"},
	{__GFP_IO, "__GFP_IO"},
	{__GFP_FS, "__GFP_FS"},
	{__GFP_NOWARN, "__GFP_NOWARN"},
	{__GFP_RETRY_MAYFAIL, "__GFP_RETRY_MAYFAIL"},
	{__GFP_NOFAIL, "__GFP_NOFAIL"},
	{__GFP_NORETRY, "__GFP_NORETRY"},
	{__GFP_COMP, "__GFP_COMP"},
	{__GFP_ZERO, "__GFP_ZERO"},
	{__GFP_NOMEMALLOC, "__GFP_NOMEMALLOC"},
	{__GFP_MEMALLOC, "__GFP_MEMALLOC"},
	{__GFP_HARDWALL, "__GFP_HARDWALL"},
	{__GFP_THISNODE, "__GFP_THISNODE"},
	{__GFP_RECLAIMABLE, "__GFP_RECLAIMABLE"},
	{__GFP_MOVABLE, "__GFP_MOVABLE"},
	{__GFP_ACCOUNT, "__GFP_ACCOUNT"},
	{__GFP_WRITE, "__GFP_WRITE"},
	{__GFP_RECLAIM, "__GFP_RECLAIM"},
	{__GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM"},
	{__GFP_KSWAPD_RECLAIM, "__GFP_KSWAPD_RECLAIM"},
	{0, nullptr},
};
static_assert(GFP_TRANSHUGE == 0x2342ca && GFP_TRANSHUGE_LIGHT == 0x342ca && GFP_USER == 0x6200c0 &&
	      GFP_KERNEL_ACCOUNT == 0x7000c0 && GFP_NOFS == 0x600040 && GFP_ATOMIC == 0x480020 &&
	      GFP_NOIO == 0x600000 && GFP_NOWAIT == 0x400000);
