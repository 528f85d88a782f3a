// Grading of machine-check errors: the Vazar table, walked first match
// wins, and the AMD rules.
#include <asm/cpu_regs.h>
#include <asm/extable.h>
#include <asm/mce.h>
#include <korva/extable.h>
#include <asm/ptrace.h>
#include <korva/kernel.h>

enum context { IN_KERNEL = 1, IN_USER = 2, IN_KERNEL_RECOV = 3 };
enum ser { SER_REQUIRED = 1, NO_SER = 2 };
enum exception { EXCP_CONTEXT = 1, NO_EXCP = 2 };

namespace {

struct severity {
	u64 mask;
	u64 result;
	u8 sev;
	u8 mcgmask;
	u8 mcgres;
	u8 ser;
	u8 context;
	u8 excp;
	u8 covered;
	const char *msg;
};

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
	      MISCV = MCI_STATUS_MISCV, ADDRV = MCI_STATUS_ADDRV, PCC = MCI_STATUS_PCC, S = MCI_STATUS_S,
	      AR = MCI_STATUS_AR, DEF = MCI_STATUS_DEFERRED, POI = MCI_STATUS_POISON;
constexpr u8 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;
constexpr u64 ARX = OVER | UC | MISCV | ADDRV | S | AR; // the action-required rows' status bits
constexpr u64 ARR = UC | MISCV | ADDRV | S | AR;

severity severities[] = {
	{VAL, 0, MCE_NO_SEVERITY, 0, 0, 0, 0, 0, 0, "Invalid"},
	{EN, 0, MCE_NO_SEVERITY, 0, 0, 0, 0, EXCP_CONTEXT, 0, "Not enabled"},
	{PCC, PCC, MCE_PANIC_SEVERITY, 0, 0, 0, 0, 0, 0, "Processor context corrupt"},
	{0, 0, MCE_PANIC_SEVERITY, MCIP, 0, 0, 0, EXCP_CONTEXT, 0, "MCIP not set in MCA handler"},
	{0, 0, MCE_PANIC_SEVERITY, RIPV | EIPV, 0, 0, 0, EXCP_CONTEXT, 0, "Neither restart nor error IP"},
	{0, 0, MCE_PANIC_SEVERITY, RIPV, 0, 0, IN_KERNEL, EXCP_CONTEXT, 0, "In kernel and no restart IP"},
	{0, 0, MCE_PANIC_SEVERITY, RIPV, 0, 0, IN_KERNEL_RECOV, EXCP_CONTEXT, 0, "In kernel and no restart IP"},
	{UC | DEF | POI, DEF, MCE_DEFERRED_SEVERITY, 0, 0, NO_SER, 0, 0, 0, "Deferred error"},
	{UC, 0, MCE_KEEP_SEVERITY, 0, 0, NO_SER, 0, 0, 0, "Corrected error"},
	{OVER | UC | AR | 0xeff0, UC | 0x00c0, MCE_AO_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	 "Action optional: memory scrubbing error"},
	{OVER | UC | AR | 0xefff, UC | 0x017a, MCE_AO_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	 "Action optional: last level cache writeback error"},
	{UC | S | AR, UC, MCE_UCNA_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0, "Uncorrected no action required"},
	{OVER | UC | S | AR, UC | AR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	 "Illegal combination (UCNA with AR=1)"},
	{S, 0, MCE_KEEP_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0, "Non signalled machine check"},
	{OVER | UC | S | AR, OVER | UC | S | AR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	 "Action required with lost events"},
	{ARX, ARR, MCE_KEEP_SEVERITY, RIPV | EIPV, RIPV, SER_REQUIRED, 0, 0, 0,
	 "Action required but unaffected thread is continuable"},
	{ARX | 0xefff, ARR | 0x0134, MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_KERNEL_RECOV, 0, 0,
	 "Action required: data load in error recoverable area of kernel"},
	{ARX | 0xefff, ARR | 0x0134, MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_USER, 0, 0,
	 "Action required: data load error in a user process"},
	{ARX | 0xefff, ARR | 0x0150, MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_USER, 0, 0,
	 "Action required: instruction fetch error in a user process"},
	{ARX | 0xefff, ARR | 0x0134, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, IN_KERNEL, 0, 0,
	 "Data load in unrecoverable area of kernel"},
	{ARX | 0xefff, ARR | 0x0150, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, IN_KERNEL, 0, 0,
	 "Instruction fetch error in kernel"},
	{OVER | UC | S | AR, UC | S | AR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	 "Action required: unknown MCACOD"},
	{OVER | UC | S | AR, UC | S, MCE_SOME_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	 "Action optional: unknown MCACOD"},
	{OVER | UC | S | AR, OVER | UC | S, MCE_SOME_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, 0,
	 "Action optional with lost events"},
	{OVER | UC, OVER | UC, MCE_PANIC_SEVERITY, 0, 0, 0, 0, 0, 0, "Overflowed uncorrected"},
	{UC, UC, MCE_UC_SEVERITY, 0, 0, 0, 0, 0, 0, "Uncorrected"},
	{0, 0, MCE_SOME_SEVERITY, 0, 0, 0, 0, 0, 0, "No match"},
};
static_assert(ARRAY_SIZE(severities) == 27);

#ifndef KORVA_HOST
bool native_ip_has_fixup(u64 ip) { return search_exception_tables(ip) != nullptr; }
#else
bool native_ip_has_fixup(u64) { return false; }
#endif

int error_context(const mce *m)
{
	if ((m->cs & 3) == 3)
		return IN_USER;
	if ((m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) == (MCG_STATUS_RIPV | MCG_STATUS_EIPV) &&
	    mce_ip_has_fixup(m->ip))
		return IN_KERNEL_RECOV;
	return IN_KERNEL;
}

} // namespace

bool (*mce_ip_has_fixup)(u64 ip) = native_ip_has_fixup;
void (*quirk_no_way_out)(int bank, mce *m, pt_regs *regs);

int mce_severity_vazar(mce *m, int tolerant, const char **msg, bool is_excp)
{
	int excp = is_excp ? EXCP_CONTEXT : NO_EXCP;
	int ctx = error_context(m);
	for (severity &s : severities) {
		if ((m->status & s.mask) != s.result)
			continue;
		if ((m->mcgstatus & s.mcgmask) != s.mcgres)
			continue;
		if (s.ser == SER_REQUIRED && !mca_cfg.ser)
			continue;
		if (s.ser == NO_SER && mca_cfg.ser)
			continue;
		if (s.context && ctx != s.context)
			continue;
		if (s.excp && excp != s.excp)
			continue;
		if (msg)
			*msg = s.msg;
		s.covered = 1;
		if (s.sev >= MCE_UC_SEVERITY && ctx == IN_KERNEL && tolerant < 1)
			return MCE_PANIC_SEVERITY;
		return s.sev;
	}
	return MCE_SOME_SEVERITY; // not reached: the last row matches everything
}

int mce_severity_amd(mce *m, int, const char **, bool)
{
	int ctx = error_context(m);
	if (m->status & MCI_STATUS_PCC)
		return MCE_PANIC_SEVERITY;
	if (m->status & MCI_STATUS_UC) {
		if (ctx == IN_KERNEL)
			return MCE_PANIC_SEVERITY;
		if (mce_flags.overflow_recov) {
			if (mce_flags.smca) {
				if (!mce_flags.succor)
					return MCE_PANIC_SEVERITY;
				u64 cfg;
				if (cr_rdmsr_safe(MSR_AMD64_SMCA_MC0_CONFIG + 16 * m->bank, &cfg))
					return MCE_PANIC_SEVERITY;
			}
			return MCE_AR_SEVERITY;
		}
		return (m->status & MCI_STATUS_OVER) ? MCE_PANIC_SEVERITY : MCE_UC_SEVERITY;
	}
	return (m->status & MCI_STATUS_DEFERRED) ? MCE_DEFERRED_SEVERITY : MCE_KEEP_SEVERITY;
}

int (*mce_severity)(mce *m, int tolerant, const char **msg, bool is_excp) = mce_severity_vazar;

void mcheck_vendor_init_severity(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		mce_severity = mce_severity_amd;
}

int mce_severity_rows(void) { return ARRAY_SIZE(severities); }

const char *mce_severity_row(int row, int *covered)
{
	if (row < 0 || row >= mce_severity_rows())
		return nullptr;
	*covered = severities[row].covered;
	return severities[row].msg;
}

void mce_severity_reset_coverage(void)
{
	for (severity &s : severities)
		s.covered = 0;
}

void quirk_sandybridge_ifu(int bank, mce *m, pt_regs *regs)
{
	if (bank != 0)
		return;
	if (m->mcgstatus & (MCG_STATUS_EIPV | MCG_STATUS_RIPV))
		return;
	if ((m->status & (MCI_STATUS_OVER | MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV | MCI_STATUS_ADDRV |
			  MCI_STATUS_PCC | MCI_STATUS_S | MCI_STATUS_AR | 0xefff)) !=
	    (MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV | MCI_STATUS_ADDRV | MCI_STATUS_S | MCI_STATUS_AR | 0x150))
		return;
	m->mcgstatus |= MCG_STATUS_EIPV;
	if (regs) {
		m->ip = regs->ip;
		m->cs = static_cast<u8>(regs->cs);
	}
}
