#pragma once
// Simultaneous-multithreading control and the machine-wide mitigation
// setting ("nosmt", "mitigations=").

enum cpuhp_smt_control {
	CPU_SMT_ENABLED,
	CPU_SMT_DISABLED,
	CPU_SMT_FORCE_DISABLED,
	CPU_SMT_NOT_SUPPORTED,
};
extern enum cpuhp_smt_control cpu_smt_control;

void cpu_smt_disable(bool force);
void cpu_smt_check_topology(void);
// Whether secondary hardware threads run now (the scheduler's view).
bool sched_smt_active(void);

enum cpu_mitigations {
	CPU_MITIGATIONS_OFF,
	CPU_MITIGATIONS_AUTO,
	CPU_MITIGATIONS_AUTO_NOSMT,
};
extern enum cpu_mitigations cpu_mitigations;

bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);

int mitigations_parse_cmdline(char *arg);
int cmdline_parse_nosmt(char *str);
