#pragma once
// The boot protocol's parameter block ("zero page") and the records in it.
// Multi-byte fields are little-endian; every offset is checked below.
#include <korva/compiler.h>
#include <korva/types.h>

struct screen_info {
	u8 orig_x;
	u8 orig_y;
	u16 ext_mem_k;
	u16 orig_video_page;
	u8 orig_video_mode;
	u8 orig_video_cols;
	u8 flags;
	u8 unused2;
	u16 orig_video_ega_bx;
	u16 unused3;
	u8 orig_video_lines;
	u8 orig_video_isVGA;
	u16 orig_video_points;
	u16 lfb_width;
	u16 lfb_height;
	u16 lfb_depth;
	u32 lfb_base;
	u32 lfb_size;
	u16 cl_magic, cl_offset;
	u16 lfb_linelength;
	u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
	u16 vesapm_seg;
	u16 vesapm_off;
	u16 pages;
	u16 vesa_attributes;
	u32 capabilities;
	u32 ext_lfb_base;
	u8 _reserved[2];
} __packed;
static_assert(sizeof(screen_info) == 64);
static_assert(__builtin_offsetof(screen_info, orig_video_lines) == 14);
static_assert(__builtin_offsetof(screen_info, orig_video_isVGA) == 15);
static_assert(__builtin_offsetof(screen_info, lfb_base) == 24);
static_assert(__builtin_offsetof(screen_info, capabilities) == 54);

struct apm_bios_info {
	u16 version;
	u16 cseg;
	u32 offset;
	u16 cseg_16;
	u16 dseg;
	u16 flags;
	u16 cseg_len;
	u16 cseg_16_len;
	u16 dseg_len;
} __packed;
static_assert(sizeof(apm_bios_info) == 20);

struct ist_info {
	u32 signature, command, event, perf_level;
} __packed;
static_assert(sizeof(ist_info) == 16);

struct sys_desc_table {
	u16 length;
	u8 table[14];
} __packed;
static_assert(sizeof(sys_desc_table) == 16);

struct olpc_ofw_header {
	u32 ofw_magic, ofw_version, cif_handler, irq_desc_table;
} __packed;
static_assert(sizeof(olpc_ofw_header) == 16);

struct edid_info {
	u8 dummy[128];
} __packed;

struct efi_info {
	u32 efi_loader_signature;
	u32 efi_systab;
	u32 efi_memdesc_size;
	u32 efi_memdesc_version;
	u32 efi_memmap;
	u32 efi_memmap_size;
	u32 efi_systab_hi;
	u32 efi_memmap_hi;
} __packed;
static_assert(sizeof(efi_info) == 32);

struct boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;
static_assert(sizeof(boot_e820_entry) == 20);

struct edd_info {
	u8 device;
	u8 version;
	u16 interface_support;
	u16 legacy_max_cylinder;
	u8 legacy_max_head;
	u8 legacy_sectors_per_track;
	u8 params[74];
} __packed;
static_assert(sizeof(edd_info) == 82);

struct setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys_seg;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u8 ext_loader_ver;
	u8 ext_loader_type;
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 min_alignment;
	u16 xloadflags;
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
	u32 payload_offset;
	u32 payload_length;
	u64 setup_data;
	u64 pref_address;
	u32 init_size;
	u32 handover_offset;
} __packed;

#define HDR_OFF(f, o) static_assert(__builtin_offsetof(setup_header, f) == (o), #f)
HDR_OFF(root_flags, 1);
HDR_OFF(syssize, 3);
HDR_OFF(ram_size, 7);
HDR_OFF(vid_mode, 9);
HDR_OFF(root_dev, 11);
HDR_OFF(boot_flag, 13);
HDR_OFF(jump, 15);
HDR_OFF(header, 17);
HDR_OFF(version, 21);
HDR_OFF(realmode_swtch, 23);
HDR_OFF(start_sys_seg, 27);
HDR_OFF(kernel_version, 29);
HDR_OFF(type_of_loader, 31);
HDR_OFF(loadflags, 32);
HDR_OFF(setup_move_size, 33);
HDR_OFF(code32_start, 35);
HDR_OFF(ramdisk_image, 39);
HDR_OFF(ramdisk_size, 43);
HDR_OFF(bootsect_kludge, 47);
HDR_OFF(heap_end_ptr, 51);
HDR_OFF(ext_loader_ver, 53);
HDR_OFF(ext_loader_type, 54);
HDR_OFF(cmd_line_ptr, 55);
HDR_OFF(initrd_addr_max, 59);
HDR_OFF(kernel_alignment, 63);
HDR_OFF(relocatable_kernel, 67);
HDR_OFF(min_alignment, 68);
HDR_OFF(xloadflags, 69);
HDR_OFF(cmdline_size, 71);
HDR_OFF(hardware_subarch, 75);
HDR_OFF(hardware_subarch_data, 79);
HDR_OFF(payload_offset, 87);
HDR_OFF(payload_length, 91);
HDR_OFF(setup_data, 95);
HDR_OFF(pref_address, 103);
HDR_OFF(init_size, 111);
HDR_OFF(handover_offset, 115);
#undef HDR_OFF
static_assert(sizeof(setup_header) == 119);

enum x86_hardware_subarch : u32 {
	X86_SUBARCH_PC = 0,
	X86_SUBARCH_LGUEST,
	X86_SUBARCH_XEN,
	X86_SUBARCH_VAZAR_MID,
	X86_SUBARCH_CE4100,
};

constexpr unsigned E820_MAX_ENTRIES_ZEROPAGE = 128;
constexpr unsigned EDDMAXNR = 6;
constexpr unsigned EDD_MBR_SIG_MAX = 16;
constexpr unsigned COMMAND_LINE_SIZE = 2048;

struct boot_params {
	struct screen_info screen_info;
	struct apm_bios_info apm_bios_info;
	u8 _pad2[4];
	u64 tboot_addr;
	struct ist_info ist_info;
	u8 _pad3[16];
	u8 hd0_info[16];
	u8 hd1_info[16];
	struct sys_desc_table sys_desc_table;
	struct olpc_ofw_header olpc_ofw_header;
	u32 ext_ramdisk_image;
	u32 ext_ramdisk_size;
	u32 ext_cmd_line_ptr;
	u8 _pad4[116];
	struct edid_info edid_info;
	struct efi_info efi_info;
	u32 alt_mem_k;
	u32 scratch;
	u8 e820_entries;
	u8 eddbuf_entries;
	u8 edd_mbr_sig_buf_entries;
	u8 kbd_status;
	u8 secure_boot;
	u8 _pad5[2];
	u8 sentinel;
	u8 _pad6[1];
	struct setup_header hdr;
	u8 _pad7[0x290 - 0x1f1 - sizeof(setup_header)];
	u32 edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];
	struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE];
	u8 _pad8[48];
	struct edd_info eddbuf[EDDMAXNR];
	u8 _pad9[276];
} __packed;

#define BP_OFF(f, o) static_assert(__builtin_offsetof(boot_params, f) == (o), #f)
BP_OFF(screen_info, 0);
BP_OFF(apm_bios_info, 64);
BP_OFF(tboot_addr, 88);
BP_OFF(ist_info, 96);
BP_OFF(hd0_info, 128);
BP_OFF(hd1_info, 144);
BP_OFF(sys_desc_table, 160);
BP_OFF(olpc_ofw_header, 176);
BP_OFF(ext_ramdisk_image, 192);
BP_OFF(ext_ramdisk_size, 196);
BP_OFF(ext_cmd_line_ptr, 200);
BP_OFF(edid_info, 320);
BP_OFF(efi_info, 448);
BP_OFF(alt_mem_k, 480);
BP_OFF(scratch, 484);
BP_OFF(e820_entries, 488);
BP_OFF(eddbuf_entries, 489);
BP_OFF(edd_mbr_sig_buf_entries, 490);
BP_OFF(kbd_status, 491);
BP_OFF(secure_boot, 492);
BP_OFF(sentinel, 495);
BP_OFF(hdr, 497);
BP_OFF(edd_mbr_sig_buffer, 656);
BP_OFF(e820_table, 720);
BP_OFF(eddbuf, 3328);
#undef BP_OFF
static_assert(sizeof(boot_params) == 4096);

// Pure helper of the start-up path, kept apart so it can be tested anywhere:
// applies the rule for loaders that do not clear fields they do not know.
void sanitize_boot_params(boot_params *bp);
// Physical address of the command line, honouring the high half.
inline u64 boot_cmd_line_ptr(const boot_params *bp)
{
	return bp->hdr.cmd_line_ptr | (static_cast<u64>(bp->ext_cmd_line_ptr) << 32);
}
