// SMT control at start-up and the "mitigations=" switch read by the
// processor-bug selection.
#include <korva/compiler.h>
#include <korva/cpu_smt.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/string.h>

enum cpuhp_smt_control cpu_smt_control = CPU_SMT_ENABLED;
enum cpu_mitigations cpu_mitigations = CPU_MITIGATIONS_AUTO;

extern int smp_num_siblings;

void cpu_smt_disable(bool force)
{
	if (cpu_smt_control == CPU_SMT_FORCE_DISABLED || cpu_smt_control == CPU_SMT_NOT_SUPPORTED)
		return;
	if (force) {
		pr_info("SMT: Force disabled\n");
		cpu_smt_control = CPU_SMT_FORCE_DISABLED;
	} else {
		pr_info("SMT: disabled\n");
		cpu_smt_control = CPU_SMT_DISABLED;
	}
}

// The topology reports SMT when a core has more than one thread.
void cpu_smt_check_topology(void)
{
	if (smp_num_siblings <= 1)
		cpu_smt_control = CPU_SMT_NOT_SUPPORTED;
}

#ifdef KORVA_HOST
// Host programs have no scheduler, so no sibling thread ever runs; the
// kernel's answer comes from the scheduler's topology code.
bool sched_smt_active(void) { return false; }
#endif

int cmdline_parse_nosmt(char *str)
{
	cpu_smt_disable(str && !strcmp(str, "force"));
	return 0;
}
early_param("nosmt", cmdline_parse_nosmt);

int mitigations_parse_cmdline(char *arg)
{
	if (!arg)
		arg = const_cast<char *>("");
	if (!strcmp(arg, "off"))
		cpu_mitigations = CPU_MITIGATIONS_OFF;
	else if (!strcmp(arg, "auto"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
	else if (!strcmp(arg, "auto,nosmt"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
	return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

bool cpu_mitigations_off(void) { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }
