#pragma once
// The identification record of a processor and the feature tests.
#include <asm/cpufeatures.h>
#include <asm/processor.h>
#include <korva/bitops.h>
#include <korva/percpu.h>
#include <korva/types.h>

constexpr u8 X86_VENDOR_VAZAR = 0;
constexpr u8 X86_VENDOR_AMD = 2;
constexpr u8 X86_VENDOR_CENTAUR = 5;
constexpr u8 X86_VENDOR_UNKNOWN = 0xff;
constexpr u16 X86_VENDOR_ANY = 0xffff;
constexpr unsigned int X86_VENDOR_NUM = 9;

enum cpuid_leafs {
	CPUID_1_EDX = 0,
	CPUID_8000_0001_EDX,
	CPUID_8086_0001_EDX,
	CPUID_KRV_1,
	CPUID_1_ECX,
	CPUID_C000_0001_EDX,
	CPUID_8000_0001_ECX,
	CPUID_KRV_2,
	CPUID_KRV_3,
	CPUID_7_0_EBX,
	CPUID_D_1_EAX,
	CPUID_KRV_4,
	CPUID_DUMMY,
	CPUID_8000_0008_EBX,
	CPUID_6_EAX,
	CPUID_8000_000A_EDX,
	CPUID_7_ECX,
	CPUID_8000_0007_EBX,
	CPUID_7_EDX,
};

struct cpuinfo_x86 {
	u8 x86;
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	int x86_tlbsize;
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u8 x86_coreid_bits;
	u8 cu_id;
	u32 extended_cpuid_level;
	int cpuid_level;
	// 19 feature words and the bug word, as one 640-bit array.
	union {
		u32 x86_capability[NCAPINTS + NBUGINTS];
		unsigned long x86_capability_alignment;
	};
	char x86_vendor_id[16];
	char x86_model_id[64];
	unsigned int x86_cache_size;
	int x86_cache_alignment;
	int x86_cache_max_rmid;
	int x86_cache_occ_scale;
	int x86_power;
	unsigned long loops_per_jiffy;
	u16 x86_max_cores;
	u16 apicid;
	u16 initial_apicid;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 phys_proc_id;
	u16 logical_proc_id;
	u16 cpu_core_id;
	u16 cpu_index;
	u32 microcode;
	u8 x86_cache_bits;
	unsigned initialized : 1;
};
static_assert(sizeof(((cpuinfo_x86 *)nullptr)->x86_capability) == 80);

extern cpuinfo_x86 boot_cpu_data;
DECLARE_PER_CPU(cpuinfo_x86, cpu_info);
extern u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
extern u32 cpu_caps_set[NCAPINTS + NBUGINTS];

// Bit n of the record's 640-bit array, as longs for the atomic bit helpers.
inline unsigned long *cpu_cap_bits(cpuinfo_x86 *c) { return reinterpret_cast<unsigned long *>(c->x86_capability); }
inline const unsigned long *cpu_cap_bits(const cpuinfo_x86 *c)
{
	return reinterpret_cast<const unsigned long *>(c->x86_capability);
}
inline bool cpu_has(const cpuinfo_x86 *c, unsigned int n) { return test_bit(n, cpu_cap_bits(c)); }
inline bool boot_cpu_has(unsigned int n) { return cpu_has(&boot_cpu_data, n); }

// A feature test compiled as a jump that start-up patching settles for good.
// The site starts as a jump to a dynamic test of boot_cpu_data (right while
// features can still change); the first record always turns it into a jump
// to the "no" label, the second, applied after it, turns that into padding
// on processors with the feature so that control falls through to "yes".
// `altsec` names the record section: tests use a private one to patch a
// site on demand.
#define STATIC_CPU_HAS_ASM(altsec)                                                               \
	"1: jmp 6f\n"                                                                            \
	"2:\n"                                                                                   \
	".skip -(((5f-4f) - (2b-1b)) > 0) * ((5f-4f) - (2b-1b)),0x90\n"                          \
	"3:\n"                                                                                   \
	".pushsection " altsec ",\"a\"\n"                                                       \
	" .long 1b - .\n"                                                                        \
	" .long 4f - .\n"                                                                        \
	" .word %c[always]\n"                                                                    \
	" .byte 3b - 1b\n"                                                                       \
	" .byte 5f - 4f\n"                                                                       \
	" .byte 3b - 2b\n"                                                                       \
	".popsection\n"                                                                          \
	".pushsection .altinstr_replacement,\"ax\"\n"                                           \
	"4: jmp %l[t_no]\n"                                                                      \
	"5:\n"                                                                                   \
	".popsection\n"                                                                          \
	".pushsection " altsec ",\"a\"\n"                                                       \
	" .long 1b - .\n"                                                                        \
	" .long 0\n"                                                                             \
	" .word %c[feature]\n"                                                                   \
	" .byte 3b - 1b\n"                                                                       \
	" .byte 0\n"                                                                             \
	" .byte 0\n"                                                                             \
	".popsection\n"                                                                          \
	".pushsection .altinstr_aux,\"ax\"\n"                                                   \
	"6:\n"                                                                                   \
	" testb %[bitnum],%[cap_byte]\n"                                                         \
	" jnz %l[t_yes]\n"                                                                       \
	" jmp %l[t_no]\n"                                                                        \
	".popsection\n"

#define STATIC_CPU_HAS_OPERANDS(bit)                                                             \
	[feature] "i"(bit), [always] "i"(X86_FEATURE_ALWAYS), [bitnum] "i"(1 << ((bit) & 7)),   \
		[cap_byte] "m"(reinterpret_cast<const u8 *>(boot_cpu_data.x86_capability)[(bit) >> 3])

template <unsigned int Bit> [[gnu::always_inline]] inline bool _static_cpu_has()
{
	static_assert(Bit < (NCAPINTS + NBUGINTS) * 32);
	asm goto(STATIC_CPU_HAS_ASM(".altinstructions") : : STATIC_CPU_HAS_OPERANDS(Bit) : : t_yes,
		 t_no);
t_yes:
	return true;
t_no:
	return false;
}

// A bit known at compile time gets a patched site; any other is a plain test.
#define static_cpu_has(bit)                                                                      \
	(__builtin_constant_p(bit) ? _static_cpu_has<(__builtin_constant_p(bit) ? (bit) : 0)>()  \
				   : boot_cpu_has(bit))
inline bool boot_cpu_has_bug(unsigned int n) { return boot_cpu_has(n); }
inline void set_cpu_cap(cpuinfo_x86 *c, unsigned int n) { set_bit(n, cpu_cap_bits(c)); }
inline void set_cpu_bug(cpuinfo_x86 *c, unsigned int n) { set_cpu_cap(c, n); }
inline void clear_cpu_bug(cpuinfo_x86 *c, unsigned int n) { clear_bit(n, cpu_cap_bits(c)); }
void clear_cpu_cap(cpuinfo_x86 *c, unsigned int n);
void setup_clear_cpu_cap(unsigned int n);
void setup_force_cpu_cap(unsigned int n);
inline void setup_force_cpu_bug(unsigned int n) { setup_force_cpu_cap(n); }
void apply_forced_caps(cpuinfo_x86 *c);

struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2];
	void (*c_early_init)(cpuinfo_x86 *c);
	void (*c_bsp_init)(cpuinfo_x86 *c);
	void (*c_init)(cpuinfo_x86 *c);
	void (*c_identify)(cpuinfo_x86 *c);
	void (*c_detect_tlb)(cpuinfo_x86 *c);
	void (*c_bsp_resume)(cpuinfo_x86 *c);
	int c_x86_vendor;
};
extern const cpu_dev *this_cpu;

struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 feature;
	unsigned long driver_data;
	u16 steppings;
};
const x86_cpu_id *x86_match_cpu(const x86_cpu_id *match);

unsigned int x86_family(unsigned int sig);
unsigned int x86_model(unsigned int sig);
unsigned int x86_stepping(unsigned int sig);

void early_cpu_init(void);
void identify_boot_cpu(void);
// Re-reads the features after a late microcode load and warns when they changed.
void microcode_check(void);
void identify_secondary_cpu(cpuinfo_x86 *c);
void identify_cpu(cpuinfo_x86 *c);

// Topology: 0 when the method applies, -1 when it does not.
extern int smp_num_siblings;
int detect_ht_early(cpuinfo_x86 *c);
void detect_ht(cpuinfo_x86 *c);
int detect_extended_topology_early(cpuinfo_x86 *c);
int detect_extended_topology(cpuinfo_x86 *c);
void print_cpu_info(cpuinfo_x86 *c);

// Withdraws rdrand from a processor whose instruction keeps failing.
void x86_init_rdrand(cpuinfo_x86 *c);
// One RDRAND with its retries; tests replace it.
extern bool (*rdrand_long_hook)(unsigned long *v);
void get_cpu_vendor(cpuinfo_x86 *c);
void cpu_detect(cpuinfo_x86 *c);
void get_cpu_cap(cpuinfo_x86 *c);
void get_cpu_address_sizes(cpuinfo_x86 *c);
void filter_cpuid_features(cpuinfo_x86 *c, bool warn);
void cpu_detect_cache_sizes(cpuinfo_x86 *c);
void detect_num_cpu_cores(cpuinfo_x86 *c);
u32 get_scattered_cpuid_leaf(unsigned int level, unsigned int sub_leaf, unsigned int reg);
u64 x86_read_arch_cap_msr(void);

// Where identification reads CPUID and the architecture-capabilities MSR;
// host tests point these at synthetic tables.
extern cpuid_regs (*x86_cpuid_hook)(u32 leaf, u32 sub);
extern u64 (*x86_arch_cap_hook)(void);

// Performance-counter register reservation: 1 when the caller now owns the
// register (or it is not managed), 0 when another user holds it.
int avail_to_resrv_perfctr_nmi_bit(unsigned int counter);
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
