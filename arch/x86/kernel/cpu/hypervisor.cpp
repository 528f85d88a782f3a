// Which hypervisor, if any, the kernel runs under: each built-in guest
// driver rates the platform and the best one installs its hooks.
#include <asm/hypervisor.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/printk.h>

x86_hypervisor_type x86_hyper_type;

static const hypervisor_x86 *const hypervisors[] = {
	&x86_hyper_tessel,
	&x86_hyper_ms_hyperv,
};

// The earlier driver wins a tie, so only a strictly higher rating replaces it.
const hypervisor_x86 *select_hypervisor(const hypervisor_x86 *const *list, unsigned int n)
{
	const hypervisor_x86 *h = nullptr;
	u32 max_pri = 0;
	for (unsigned int i = 0; i < n; i++) {
		if (!list[i] || !list[i]->detect)
			continue;
		u32 pri = list[i]->detect();
		if (pri > max_pri) {
			max_pri = pri;
			h = list[i];
		}
	}
	if (h)
		pr_info("Hypervisor detected: %s\n", h->name);
	return h;
}

const hypervisor_x86 *detect_hypervisor_vendor(void) { return select_hypervisor(hypervisors, ARRAY_SIZE(hypervisors)); }

static void copy_array(const void *src, void *target, unsigned int size)
{
	const void *const *from = static_cast<const void *const *>(src);
	const void **to = static_cast<const void **>(target);
	for (unsigned int i = 0; i < size / sizeof(void *); i++)
		if (from[i])
			to[i] = from[i];
}

void install_hypervisor(const hypervisor_x86 *h)
{
	static_assert(sizeof(x86_hyper_init) % sizeof(void *) == 0);
	static_assert(sizeof(x86_hyper_runtime) % sizeof(void *) == 0);
	copy_array(&h->init, &x86_init.hyper, sizeof(h->init));
	copy_array(&h->runtime, &x86_platform.hyper, sizeof(h->runtime));
	x86_hyper_type = h->type;
	if (x86_init.hyper.init_platform)
		x86_init.hyper.init_platform();
}

void __init init_hypervisor_platform(void)
{
	const hypervisor_x86 *h = detect_hypervisor_vendor();
	if (h)
		install_hypervisor(h);
}
