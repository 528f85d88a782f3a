// INTERIM (docs/interim.md): flag-name tables for %pGp, %pGv and %pGg until
// the memory subsystem defines its page and VMA flags and owns these tables.
#include <korva/flag_names.h>
#include <korva/gfp.h>

const trace_print_flags pageflag_names[] = {
	{1ul << 0, "locked"},       {1ul << 1, "error"},         {1ul << 2, "referenced"},
	{1ul << 3, "uptodate"},     {1ul << 4, "dirty"},         {1ul << 5, "lru"},
	{1ul << 6, "active"},       {1ul << 7, "waiters"},       {1ul << 8, "slab"},
	{1ul << 9, "owner_priv_1"}, {1ul << 10, "arch_1"},       {1ul << 11, "reserved"},
	{1ul << 12, "private"},     {1ul << 13, "private_2"},    {1ul << 14, "writeback"},
	{1ul << 15, "head"},        {1ul << 16, "mappedtodisk"}, {1ul << 17, "reclaim"},
	{1ul << 18, "swapbacked"},  {1ul << 19, "unevictable"},  {1ul << 20, "mlocked"},
	{0, nullptr},
};

const trace_print_flags vmaflag_names[] = {
	{0x00000001, "read"},     {0x00000002, "write"},     {0x00000004, "exec"},
	{0x00000008, "shared"},   {0x00000010, "mayread"},   {0x00000020, "maywrite"},
	{0x00000040, "mayexec"},  {0x00000080, "mayshare"},  {0x00000100, "growsdown"},
	{0x00000400, "pfnmap"},   {0x00000800, "denywrite"}, {0x00002000, "locked"},
	{0x00004000, "io"},       {0x00008000, "seqread"},   {0x00010000, "randread"},
	{0x00020000, "dontcopy"}, {0x00040000, "dontexpand"}, {0x00100000, "account"},
	{0, nullptr},
};

// Composite masks come first so that a word holding all their bits prints
// the short name.
const trace_print_flags gfpflag_names[] = {
	{GFP_KERNEL, "GFP_KERNEL"},
	{GFP_ATOMIC, "GFP_ATOMIC"},
	{GFP_NOFS, "GFP_NOFS"},
	{GFP_NOIO, "GFP_NOIO"},
	{GFP_NOWAIT, "GFP_NOWAIT"},
	{__GFP_DMA, "__GFP_DMA"},
	{__GFP_HIGHMEM, "__GFP_HIGHMEM"},
	{__GFP_DMA32, "__GFP_DMA32"},
	{__GFP_MOVABLE, "__GFP_MOVABLE"},
	{__GFP_RECLAIMABLE, "__GFP_RECLAIMABLE"},
	{__GFP_HIGH, "__GFP_HIGH"},
	{__GFP_IO, "__GFP_IO"},
	{__GFP_FS, "__GFP_FS"},
	{__GFP_WRITE, "__GFP_WRITE"},
	{__GFP_ATOMIC, "__GFP_ATOMIC"},
	{__GFP_ZERO, "__GFP_ZERO"},
	{__GFP_NOWARN, "__GFP_NOWARN"},
	{__GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM"},
	{__GFP_KSWAPD_RECLAIM, "__GFP_KSWAPD_RECLAIM"},
	{0, nullptr},
};
