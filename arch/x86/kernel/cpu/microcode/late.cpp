// The late side of the microcode loader: the per-CPU records, the driver
// start at the late initcall level, the reload and resume.
#include <asm/cpufeature.h>
#include <asm/microcode.h>
#include <asm/smp.h>
#include <korva/atomic.h>
#include <korva/cpu.h>
#include <korva/cpuhotplug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/mutex.h>
#include <korva/nmi.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/spinlock.h>
#include <korva/stop_machine.h>
#include <korva/string.h>
#include <korva/system_state.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

static const microcode_ops *microcode_ops;
static DEFINE_RAW_SPINLOCK(update_lock);
static DEFINE_MUTEX(microcode_mutex);
static atomic_t late_cpus_in, late_cpus_out;

int mc_cpu_starting(unsigned int cpu);
static int mc_cpu_online(unsigned int cpu);
static int mc_cpu_down_prep(unsigned int cpu);

// The vendor reads and writes the processor it runs on, so every per-CPU
// call runs on its target.
struct cpu_info_ctx {
	cpu_signature *cpu_sig;
	int err;
};

static void collect_cpu_info_local(void *arg)
{
	auto *ctx = static_cast<cpu_info_ctx *>(arg);
	ctx->err = microcode_ops->collect_cpu_info(smp_processor_id(), ctx->cpu_sig);
}

static int collect_cpu_info(int cpu)
{
	ucode_cpu_info *uci = ucode_cpu_info_all + cpu;
	memset(uci, 0, sizeof(*uci));
	cpu_info_ctx ctx = {&uci->cpu_sig, 0};
	int ret = smp_call_function_single(cpu, collect_cpu_info_local, &ctx, 1);
	if (!ret)
		ret = ctx.err;
	if (!ret)
		uci->valid = 1;
	return ret;
}

static void apply_microcode_local(void *arg)
{
	*static_cast<ucode_state *>(arg) = microcode_ops->apply_microcode(smp_processor_id());
}

static int apply_microcode_on_target(int cpu)
{
	ucode_state err = UCODE_OK;
	int ret = smp_call_function_single(cpu, apply_microcode_local, &err, 1);
	if (!ret && err == UCODE_ERROR)
		ret = 1;
	return ret;
}

static ucode_state microcode_init_cpu(int cpu, bool refresh)
{
	ucode_cpu_info *uci = ucode_cpu_info_all + cpu;
	if (uci->valid)
		return UCODE_OK;
	if (collect_cpu_info(cpu))
		return UCODE_ERROR;
	if (system_state != SYSTEM_RUNNING)
		return UCODE_NFOUND;
	ucode_state ustate = microcode_ops->request_microcode_fw(cpu, nullptr, refresh);
	if (ustate == UCODE_NEW) {
		pr_debug("CPU%d updated upon init\n", cpu);
		apply_microcode_on_target(cpu);
	}
	return ustate;
}

// Waits until every online CPU has arrived; 1 on time-out.
static int __wait_for_cpus(atomic_t *t, long long timeout)
{
	int all_cpus = num_online_cpus();
	atomic_inc(t);
	while (atomic_read(t) < all_cpus) {
		if (timeout < 100) {
			pr_err("Timeout while waiting for CPUs rendezvous, remaining: %d\n", all_cpus - atomic_read(t));
			return 1;
		}
		for (int i = 0; i < 10; i++)
			cpu_relax();
		timeout -= 100;
		touch_nmi_watchdog();
		touch_softlockup_watchdog();
	}
	return 0;
}

static int __reload_late(void *)
{
	int cpu = smp_processor_id();
	if (__wait_for_cpus(&late_cpus_in, 1000000000ll))
		return -1;
	raw_spin_lock(&update_lock);
	ucode_state err = microcode_ops->apply_microcode(cpu);
	raw_spin_unlock(&update_lock);
	int ret = 0;
	if (err > UCODE_NFOUND) {
		pr_warn("Error reloading microcode on CPU %d\n", cpu);
		ret = -1;
	} else if (err == UCODE_UPDATED || err == UCODE_OK) {
		ret = 1;
	}
	if (__wait_for_cpus(&late_cpus_out, num_online_cpus() * 1000000000ll))
		panic("Timeout during microcode update!\n");
	return ret;
}

long microcode_reload_store(const char *buf, size_t size)
{
	unsigned long val;
	int ret = kstrtoul(buf, 0, &val);
	if (ret)
		return ret;
	if (val != 1)
		return static_cast<long>(size);
	if (!microcode_ops)
		return -EINVAL;
	cpus_read_lock();
	// A core whose first thread is away would keep its old microcode.
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (topology_is_primary_thread(cpu) && !cpu_online(cpu)) {
			pr_err("Not all CPUs online, aborting microcode update.\n");
			cpus_read_unlock();
			return -EINVAL;
		}
	}
	ucode_state tmp_ret = microcode_ops->request_microcode_fw(boot_cpu_data.cpu_index, nullptr, true);
	if (tmp_ret != UCODE_NEW) {
		cpus_read_unlock();
		return static_cast<long>(size);
	}
	mutex_lock(&microcode_mutex);
	atomic_set(&late_cpus_in, 0);
	atomic_set(&late_cpus_out, 0);
	ret = stop_machine_cpuslocked(__reload_late, nullptr, cpu_online_mask);
	if (ret > 0)
		microcode_check();
	mutex_unlock(&microcode_mutex);
	cpus_read_unlock();
	return ret < 0 ? ret : static_cast<long>(size);
}

int microcode_init(void)
{
	if (dis_ucode_ldr)
		return -EINVAL;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_VAZAR)
		microcode_ops = init_vazar_microcode();
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		microcode_ops = init_amd_microcode();
	else
		pr_err("no support for this CPU vendor\n");
	if (!microcode_ops)
		return -ENODEV;
	// INTERIM (docs/interim.md): no device model or misc devices: the
	// per-CPU interface's add step runs for the online CPUs here, and there
	// are no files to create.
	cpus_read_lock();
	mutex_lock(&microcode_mutex);
	int err = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		pr_debug("CPU%d added\n", cpu);
		if (microcode_init_cpu(static_cast<int>(cpu), true) == UCODE_ERROR) {
			err = -EINVAL;
			break;
		}
	}
	mutex_unlock(&microcode_mutex);
	cpus_read_unlock();
	if (err)
		return err;
	cpuhp_setup_state_nocalls(CPUHP_AP_MICROCODE_LOADER, "x86/microcode:starting", mc_cpu_starting, nullptr);
	cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "x86/microcode:online", mc_cpu_online, mc_cpu_down_prep);
	pr_info("Microcode Update Driver: v%s.", "2.2");
	return 0;
}
late_initcall(microcode_init);

// The per-CPU files come and go with the processor; none exist yet.
static int mc_cpu_online(unsigned int) { return 0; }

static int mc_cpu_down_prep(unsigned int cpu)
{
	pr_debug("CPU%d removed\n", cpu);
	return 0;
}

// Resume on the boot processor, and a CPU starting again after hot-plug.
void mc_bp_resume(void)
{
	int cpu = smp_processor_id();
	ucode_cpu_info *uci = ucode_cpu_info_all + cpu;
	if (uci->valid && uci->mc)
		microcode_ops->apply_microcode(cpu);
	else if (!uci->mc)
		reload_early_microcode();
}

int mc_cpu_starting(unsigned int cpu)
{
	if (!microcode_ops)
		return 0;
	int c = static_cast<int>(cpu);
	collect_cpu_info(c);
	if (ucode_cpu_info_all[c].valid) {
		if (!apply_microcode_on_target(c))
			pr_debug("CPU%d updated upon resume\n", c);
	} else {
		microcode_init_cpu(c, false);
	}
	pr_debug("CPU%d added\n", c);
	return 0;
}
