// Sanitising of the loader's parameter block.
#include <asm/bootparam.h>
#include <korva/string.h>

// A loader that fills the block correctly clears `sentinel`. When it is set,
// the loader did not clear fields it does not know about, so only the fields
// every loader fills are kept.
void sanitize_boot_params(boot_params *bp)
{
	if (!bp->sentinel)
		return;

	static boot_params scratch;
	memset(&scratch, 0, sizeof(scratch));
#define KEEP(f) memcpy(&scratch.f, &bp->f, sizeof(bp->f))
	KEEP(screen_info);
	KEEP(apm_bios_info);
	KEEP(tboot_addr);
	KEEP(ist_info);
	KEEP(hd0_info);
	KEEP(hd1_info);
	KEEP(sys_desc_table);
	KEEP(olpc_ofw_header);
	KEEP(efi_info);
	KEEP(alt_mem_k);
	KEEP(scratch);
	KEEP(e820_entries);
	KEEP(eddbuf_entries);
	KEEP(edd_mbr_sig_buf_entries);
	KEEP(edd_mbr_sig_buffer);
	KEEP(secure_boot);
	KEEP(hdr);
	KEEP(e820_table);
	KEEP(eddbuf);
#undef KEEP
	memcpy(bp, &scratch, sizeof(*bp));
}
