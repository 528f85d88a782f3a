#pragma once
// The firmware's ACPI tables as far as boot needs them: the root pointer,
// the root tables, finding a table by signature and walking MADT and SRAT
// entries; the FADT copy with the SCI, PM-timer block and century register.
#include <korva/compiler.h>
#include <korva/types.h>

struct acpi_table_rsdp {
	char signature[8];
	u8 checksum;
	char oem_id[6];
	u8 revision;
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum;
	u8 reserved[3];
} __packed;
static_assert(sizeof(acpi_table_rsdp) == 36);

struct acpi_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
} __packed;
static_assert(sizeof(acpi_table_header) == 36);

struct acpi_subtable_header {
	u8 type;
	u8 length;
} __packed;

struct acpi_table_madt {
	acpi_table_header header;
	u32 address;
	u32 flags;
} __packed;
static_assert(sizeof(acpi_table_madt) == 44);

enum acpi_madt_type : u8 {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
};

struct acpi_madt_local_apic {
	acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
} __packed;
static_assert(sizeof(acpi_madt_local_apic) == 8);

struct acpi_madt_io_apic {
	acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
} __packed;
static_assert(sizeof(acpi_madt_io_apic) == 12);

struct acpi_madt_interrupt_override {
	acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
} __packed;
static_assert(sizeof(acpi_madt_interrupt_override) == 10);

struct acpi_madt_local_apic_nmi {
	acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
} __packed;
static_assert(sizeof(acpi_madt_local_apic_nmi) == 6);

struct acpi_madt_local_apic_override {
	acpi_subtable_header header;
	u16 reserved;
	u64 address;
} __packed;
static_assert(sizeof(acpi_madt_local_apic_override) == 12);

struct acpi_madt_local_x2apic {
	acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
} __packed;
static_assert(sizeof(acpi_madt_local_x2apic) == 16);

struct acpi_madt_nmi_source {
	acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
} __packed;
static_assert(sizeof(acpi_madt_nmi_source) == 8);

struct acpi_madt_local_sapic {
	acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
	char uid_string[1];
} __packed;
static_assert(sizeof(acpi_madt_local_sapic) == 17);

struct acpi_madt_local_x2apic_nmi {
	acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
} __packed;
static_assert(sizeof(acpi_madt_local_x2apic_nmi) == 12);

constexpr u32 ACPI_MADT_ENABLED = 1;
constexpr u16 ACPI_MADT_POLARITY_MASK = 3;
constexpr u16 ACPI_MADT_TRIGGER_MASK = 3 << 2;
constexpr u16 ACPI_MADT_POLARITY_ACTIVE_HIGH = 1, ACPI_MADT_POLARITY_ACTIVE_LOW = 3;
constexpr u16 ACPI_MADT_TRIGGER_EDGE = 1 << 2, ACPI_MADT_TRIGGER_LEVEL = 3 << 2;

// The generic address of the FADT's extended blocks.
struct acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
} __packed;
static_assert(sizeof(acpi_generic_address) == 12);

// The FADT fields boot uses, at their fixed offsets; shorter (older) tables
// are copied as far as they go and the rest reads as zero.
struct acpi_table_fadt {
	acpi_table_header header;
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	acpi_generic_address reset_register;
	u8 reset_value;
	u16 arm_boot_flags;
	u8 minor_revision;
	u64 Xfacs;
	u64 Xdsdt;
	acpi_generic_address xpm1a_event_block;
	acpi_generic_address xpm1b_event_block;
	acpi_generic_address xpm1a_control_block;
	acpi_generic_address xpm1b_control_block;
	acpi_generic_address xpm2_control_block;
	acpi_generic_address xpm_timer_block;
	acpi_generic_address xgpe0_block;
	acpi_generic_address xgpe1_block;
} __packed;
static_assert(__builtin_offsetof(acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(acpi_table_fadt, century) == 108);
static_assert(__builtin_offsetof(acpi_table_fadt, flags) == 112);
static_assert(__builtin_offsetof(acpi_table_fadt, xpm_timer_block) == 208);
static_assert(sizeof(acpi_table_fadt) == 244);

constexpr u32 ACPI_FADT_HW_REDUCED = 1u << 20;

struct acpi_table_hpet {
	acpi_table_header header;
	u32 id;
	acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
} __packed;
static_assert(sizeof(acpi_table_hpet) == 56);

struct acpi_table_srat {
	acpi_table_header header;
	u32 table_revision;
	u64 reserved;
} __packed;
static_assert(sizeof(acpi_table_srat) == 48);

enum acpi_srat_type : u8 {
	ACPI_SRAT_TYPE_CPU_AFFINITY = 0,
	ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1,
	ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY = 2,
};

struct acpi_srat_cpu_affinity {
	acpi_subtable_header header;
	u8 proximity_domain_lo;
	u8 apic_id;
	u32 flags;
	u8 local_sapic_eid;
	u8 proximity_domain_hi[3];
	u32 clock_domain;
} __packed;
static_assert(sizeof(acpi_srat_cpu_affinity) == 16);

struct acpi_srat_mem_affinity {
	acpi_subtable_header header;
	u32 proximity_domain;
	u16 reserved;
	u64 base_address;
	u64 length;
	u32 reserved1;
	u32 flags;
	u64 reserved2;
} __packed;
static_assert(sizeof(acpi_srat_mem_affinity) == 40);

struct acpi_table_slit {
	acpi_table_header header;
	u64 locality_count;
	u8 entry[1];
} __packed;

// Signatures.
#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_SRAT "SRAT"
#define ACPI_SIG_SLIT "SLIT"
#define ACPI_SIG_BOOT "BOOT"

// Where the tables are found and read. The kernel maps physical memory
// through the direct map; tests replay a machine's tables.
extern void *(*acpi_os_map_hook)(u64 phys, u64 size);
extern u64 (*acpi_os_find_rsdp_hook)(void);

u8 acpi_checksum(const void *buffer, u32 length);
int acpi_table_init(void);
int acpi_locate_initial_tables(void);
void acpi_reserve_initial_tables(void);
void acpi_table_reset(void);
// The instance-th table with the signature (checksum verified), or null.
acpi_table_header *acpi_get_table(const char *signature, u32 instance);
typedef int (*acpi_tbl_table_handler)(acpi_table_header *table);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
typedef int (*acpi_tbl_entry_handler)(acpi_subtable_header *header, const unsigned long end);
// Walks the entries after the table's fixed part; returns how many entries
// of the type were handled, or a negative error (-ENODEV without the table,
// -EINVAL for a malformed entry or a failing handler).
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries);
// One walk over several entry types: each entry goes to the first
// procedure of its type, which counts it. The number of entries handled,
// or -EINVAL when a handler failed.
struct acpi_subtable_proc {
	int id;
	acpi_tbl_entry_handler handler;
	int count;
};
int acpi_table_parse_entries_array(const char *id, unsigned long table_size, acpi_subtable_proc *proc,
				   int proc_num, unsigned int max_entries);
void acpi_table_print_madt_entry(acpi_subtable_header *header);
int acpi_table_parse_madt(acpi_madt_type id, acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_srat(acpi_srat_type id, acpi_tbl_entry_handler handler, unsigned int max_entries);
// Distance between two proximity domains from the SLIT; 10 for the same
// domain and 20 otherwise when there is no SLIT.
int acpi_numa_slit_distance(int from, int to);
bool bad_madt_entry(acpi_subtable_header *entry, unsigned long end, unsigned long min_size);

extern acpi_table_fadt acpi_gbl_FADT;
extern int acpi_disabled;
extern int acpi_pci_disabled;
extern bool acpi_gbl_do_not_use_xsdt;
extern u8 acpi_gbl_copy_dsdt_locally;
extern int acpi_disable_cmcff;
extern int acpi_noirq;
extern int acpi_lapic;
extern int acpi_ioapic;

// Whether the MADT listed the local APICs (arch/x86/kernel/acpi/boot.cpp).
bool acpi_lapic_found(void);
// GSI registration (arch/x86/kernel/acpi/gsi.cpp). Trigger: 1 edge, 0
// level; polarity: 0 high, 1 low.
constexpr int ACPI_EDGE_SENSITIVE = 1, ACPI_LEVEL_SENSITIVE = 0;
constexpr int ACPI_ACTIVE_HIGH = 0, ACPI_ACTIVE_LOW = 1;
enum acpi_irq_model_id { ACPI_IRQ_MODEL_PIC = 0, ACPI_IRQ_MODEL_IOAPIC = 1 };
extern int acpi_irq_model;
extern u32 isa_irq_to_gsi[16];
struct device;
struct mutex;
extern mutex acpi_ioapic_lock;
extern int (*__acpi_register_gsi)(device *dev, u32 gsi, int trigger, int polarity);
extern void (*__acpi_unregister_gsi)(u32 gsi);
int acpi_register_gsi(device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp);
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);
// The I/O APIC registration operations replace the PIC's when the
// interrupt model becomes the I/O APIC.
void acpi_set_irq_model_ioapic(void);
int acpi_register_lapic(u32 id, u32 acpiid, u8 enabled);

// Processor and I/O APIC hot-plug (arch/x86/kernel/acpi/hotplug.cpp).
using acpi_handle = void *;
int acpi_map_cpu(acpi_handle handle, u32 physid, u32 acpi_id, int *pcpu);
int acpi_unmap_cpu(int cpu);
int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(acpi_handle handle, u32 gsi_base);
int acpi_ioapic_registered(acpi_handle handle, u32 gsi_base);
// What the ACPI interpreter knows of a device.
int acpi_get_ioapic_id(acpi_handle handle, u32 gsi_base, u64 *phys_addr);
int acpi_evaluate_integer(acpi_handle handle, const char *pathname, void *arguments,
			  unsigned long long *data);
void acpi_processor_set_pdc(acpi_handle handle);
// Interrupt links keep away from the SCI's IRQ.
void acpi_penalize_sci_irq(int irq, int trigger, int polarity);
// Non-zero when the firmware's tables are known to be broken.
int acpi_blacklisted(void);
int acpi_get_node(acpi_handle handle);

// The serial console the firmware names (drivers/acpi/spcr.cpp).
extern bool earlycon_acpi_spcr_enable;
int acpi_parse_spcr(bool enable_earlycon, bool enable_console);

// For the ACPI kit: the global lock word in the FACS, early table mappings,
// and firmware memory handed to ACPI.
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);
void *__acpi_map_table(unsigned long phys, unsigned long size);
void __acpi_unmap_table(void *map, unsigned long size);
void arch_reserve_mem_area(u64 addr, u64 size);

// 1 when there is no ACPI interrupt routing to describe the APIC set-up.
int acpi_mps_check(void);
