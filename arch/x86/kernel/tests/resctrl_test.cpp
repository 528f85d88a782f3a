// Resource-director core against a model processor: the "rdt" option,
// detection from CPUID with the model quirks, code/data rows, the register
// writers and the context-switch rule.
#include "cpu_model.h"
#include <asm/resctrl.h>
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/smp.h>
#include <korva/string.h>

void rdt_reset_options(void);

namespace {

struct rdt_guard {
	boot_cpu_guard boot;
	rdt_guard()
	{
		rdt_reset_options();
		rdt_reset_resources();
	}
	~rdt_guard()
	{
		// Domains of the CPU that came online go with it.
		bool any = false;
		for (rdt_resource &r : rdt_resources_all)
			any |= get_domain_from_cpu(smp_processor_id(), &r) != nullptr;
		if (any)
			vazar_rdt_offline_cpu(static_cast<unsigned int>(smp_processor_id()));
		rdt_reset_options();
		rdt_reset_resources();
		rdt_enable_key = rdt_alloc_enable_key = rdt_mon_enable_key = false;
	}
};

// L3 allocation with 16 CLOSIDs and a 20-bit mask, code/data split, L2
// allocation, linear bandwidth throttling with a maximum delay of 90.
const model_leaf rdt_leaves[] = {
	{0x10, 1, {19, 0xc0000, 0, 15}},
	{0x10, 2, {7, 0, 0, 7}},
	{0x10, 3, {89, 0, 1u << 2, 7}},
	{},
};

void give_features(const unsigned int *f, int n)
{
	for (int i = 0; i < n; i++)
		set_cpu_cap(&boot_cpu_data, f[i]);
}

const unsigned int all_alloc[] = {X86_FEATURE_RDT_A, X86_FEATURE_CAT_L3, X86_FEATURE_CDP_L3, X86_FEATURE_CAT_L2,
				  X86_FEATURE_MBA, X86_FEATURE_CQM_OCCUP_LLC};

} // namespace

KTEST(resctrl, rdt_option)
{
	struct {
		const char *opt;
		int feature;
		bool present, result;
	} cases[] = {
		{"=!l3cat", X86_FEATURE_CAT_L3, true, false},
		{"=l3cat", X86_FEATURE_CAT_L3, false, false}, // nothing switches on what is absent
		{"=!cmt,cmt", X86_FEATURE_CQM_OCCUP_LLC, true, true}, // forcing on wins
		{"=cmt,!cmt", X86_FEATURE_CQM_OCCUP_LLC, true, true},
		{"==!l3cat", X86_FEATURE_CAT_L3, true, true}, // a second "=" belongs to the token
		{"=,bogus,,", X86_FEATURE_MBA, true, true},
		{"!mba", X86_FEATURE_MBA, true, false},
	};
	for (const auto &c : cases) {
		rdt_guard g;
		if (c.present)
			set_cpu_cap(&boot_cpu_data, static_cast<unsigned int>(c.feature));
		char buf[32];
		strcpy(buf, c.opt);
		KEXPECT_EQ(set_rdt_options(buf), 1);
		KEXPECT_EQ(rdt_cpu_has(c.feature), c.result);
	}
}

KTEST(resctrl, detection_and_domains)
{
	rdt_guard g;
	cpu_model cpu(rdt_leaves);
	give_features(all_alloc, 6);
	boot_cpu_data.x86_cache_max_rmid = 31;
	KASSERT_EQ(vazar_rdt_late_init(), 0);
	rdt_resource *l3 = &rdt_resources_all[RDT_RESOURCE_L3];
	rdt_resource *l3d = &rdt_resources_all[RDT_RESOURCE_L3DATA];
	rdt_resource *l3c = &rdt_resources_all[RDT_RESOURCE_L3CODE];
	rdt_resource *mb = &rdt_resources_all[RDT_RESOURCE_MBA];
	KEXPECT_EQ(l3->num_closid, 16);
	KEXPECT_EQ(l3->cache.cbm_len, 20u);
	KEXPECT_EQ(l3->default_ctrl, 0xfffffu);
	KEXPECT_EQ(l3->cache.shareable_bits, 0xc0000u);
	KEXPECT_EQ(l3->data_width, 5);
	// The code/data halves split the CLOSIDs and start disabled.
	KEXPECT_EQ(l3d->num_closid, 8);
	KEXPECT_TRUE(l3d->alloc_capable && !l3d->alloc_enabled);
	KEXPECT_TRUE(rdt_resources_all[RDT_RESOURCE_L2].alloc_capable);
	KEXPECT_FALSE(rdt_resources_all[RDT_RESOURCE_L2DATA].alloc_capable);
	KEXPECT_EQ(mb->membw.max_delay, 90u);
	KEXPECT_EQ(mb->membw.min_bw, 10u);
	KEXPECT_TRUE(rdt_mon_capable);
	KEXPECT_EQ(rdt_mon_features, 1u << 1);
	KEXPECT_EQ(max_name_width, 6); // "L3DATA"
	KEXPECT_EQ(max_data_width, 5);
	// Coming online wrote every CLOSID's default mask and cleared the
	// association register.
	int cpu0 = smp_processor_id();
	rdt_domain *d = get_domain_from_cpu(cpu0, l3);
	KASSERT_TRUE(d != nullptr);
	KEXPECT_EQ(cpu.get(0xc90 + 15), 0xfffffull);
	KEXPECT_EQ(cpu.get(0xd50 + 7), 0ull); // 100 % is no delay
	KEXPECT_EQ(rdt_find_domain(l3, -1, nullptr), ERR_PTR<rdt_domain>(-ENODEV));
	// A bandwidth of 30 % with linear throttling writes 70.
	rdt_domain *dm = get_domain_from_cpu(cpu0, mb);
	KASSERT_TRUE(dm != nullptr);
	dm->ctrl_val[3] = 30;
	msr_param m = {mb, 3, 4};
	rdt_ctrl_update(&m);
	KEXPECT_EQ(cpu.get(0xd50 + 3), 70ull);
	// Code/data on: the data mask of CLOSID 3 is base+6, the code one base+7.
	KASSERT_EQ(cdp_enable(RDT_RESOURCE_L3, RDT_RESOURCE_L3DATA, RDT_RESOURCE_L3CODE), 0);
	KEXPECT_EQ(cpu.get(0xc81), 1ull);
	KEXPECT_TRUE(!l3->alloc_enabled && l3d->alloc_enabled && l3c->alloc_enabled);
	vazar_rdt_offline_cpu(static_cast<unsigned int>(cpu0));
	vazar_rdt_online_cpu(static_cast<unsigned int>(cpu0));
	rdt_domain *dd = get_domain_from_cpu(cpu0, l3d);
	rdt_domain *dc = get_domain_from_cpu(cpu0, l3c);
	KASSERT_TRUE(dd && dc);
	dd->ctrl_val[3] = 0xf;
	dc->ctrl_val[3] = 0xf0;
	msr_param md = {l3d, 3, 4}, mc = {l3c, 3, 4};
	rdt_ctrl_update(&md);
	rdt_ctrl_update(&mc);
	KEXPECT_EQ(cpu.get(0xc90 + 6), 0xfull);
	KEXPECT_EQ(cpu.get(0xc90 + 7), 0xf0ull);
	cdp_disable_all();
	KEXPECT_EQ(cpu.get(0xc81), 0ull);
	KEXPECT_TRUE(l3->alloc_enabled && !l3d->alloc_enabled);
}

KTEST(resctrl, model_quirks)
{
	{
		// Model 85 stepping 4 loses monitoring and L3 allocation.
		rdt_guard g;
		cpu_model cpu(rdt_leaves);
		give_features(all_alloc, 6);
		boot_cpu_data.x86_model = 85;
		boot_cpu_data.x86_stepping = 4;
		KASSERT_EQ(vazar_rdt_late_init(), 0);
		KEXPECT_FALSE(rdt_resources_all[RDT_RESOURCE_L3].alloc_capable);
		KEXPECT_FALSE(rdt_mon_capable);
		KEXPECT_TRUE(rdt_resources_all[RDT_RESOURCE_L2].alloc_capable);
	}
	{
		// Model 63 without the CPUID bits: L3 allocation found by a probe.
		rdt_guard g;
		cpu_model cpu;
		boot_cpu_data.x86_model = 63;
		KASSERT_EQ(vazar_rdt_late_init(), 0);
		rdt_resource *l3 = &rdt_resources_all[RDT_RESOURCE_L3];
		KEXPECT_TRUE(l3->alloc_capable);
		KEXPECT_EQ(l3->num_closid, 4);
		KEXPECT_EQ(l3->cache.min_cbm_bits, 2u);
	}
	{
		// The probe's register faults: nothing found.
		rdt_guard g;
		cpu_model cpu;
		cpu.fault(0xc90);
		boot_cpu_data.x86_model = 63;
		KEXPECT_EQ(vazar_rdt_late_init(), -ENODEV);
	}
}

KTEST(resctrl, context_switch_loads_ids)
{
	rdt_guard g;
	cpu_model cpu;
	int me = smp_processor_id();
	vazar_pqr_state *s = rdt_pqr_state(me);
	*s = {};
	s->default_closid = 2;
	// Keys off: nothing is written.
	__vazar_rdt_sched_in(0, 5);
	KEXPECT_TRUE(cpu.find(MSR_IA32_PQR_ASSOC) == nullptr);
	rdt_enable_key = rdt_alloc_enable_key = rdt_mon_enable_key = true;
	// A task with no CLOSID of its own and RMID 5 on a CPU whose default is 2.
	__vazar_rdt_sched_in(0, 5);
	KEXPECT_EQ(cpu.get(MSR_IA32_PQR_ASSOC), (2ull << 32) | 5);
	// The same pair again writes nothing.
	cpu.set(MSR_IA32_PQR_ASSOC, 0xdead);
	__vazar_rdt_sched_in(0, 5);
	KEXPECT_EQ(cpu.get(MSR_IA32_PQR_ASSOC), 0xdeadull);
	__vazar_rdt_sched_in(7, 0);
	KEXPECT_EQ(cpu.get(MSR_IA32_PQR_ASSOC), 7ull << 32);
	clear_closid_rmid(me);
	KEXPECT_EQ(cpu.get(MSR_IA32_PQR_ASSOC), 0ull);
	KEXPECT_EQ(s->default_closid, 0u);
}
