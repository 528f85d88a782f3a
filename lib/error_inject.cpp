// The error-injection list, built from the image's whitelist section.
//
// The debugfs file "list" and the module notifier wait for debugfs and
// modules.
#include <korva/extable.h>
#include <korva/error_injection.h>
#include <korva/init.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/slab.h>

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				 unsigned long *offset);

extern "C" error_injection_entry __start_error_injection_whitelist[],
	__stop_error_injection_whitelist[];

static ei_entry *error_injection_list;
static ei_entry **error_injection_tail = &error_injection_list;
// Guards the list: modules coming and going change it while tracing tools
// query it.
static DEFINE_MUTEX(ei_mutex);

void populate_error_injection_list(error_injection_entry *start, error_injection_entry *end,
				   void *priv)
{
	mutex_lock(&ei_mutex);
	for (error_injection_entry *iter = start; iter < end; iter++) {
		unsigned long entry = iter->addr, size, offset;
		if (!kernel_text_address(entry) || !kallsyms_lookup_size_offset(entry, &size, &offset)) {
			pr_err("Failed to find error inject entry at %p\n",
			       reinterpret_cast<void *>(entry));
			continue;
		}
		auto *ent = static_cast<ei_entry *>(kmalloc(sizeof(ei_entry), GFP_KERNEL));
		if (!ent)
			break;
		*ent = {nullptr, entry, entry + size, iter->etype, priv};
		*error_injection_tail = ent;
		error_injection_tail = &ent->list;
	}
	mutex_unlock(&ei_mutex);
}

static ei_entry *find_entry(unsigned long addr)
{
	for (ei_entry *ent = error_injection_list; ent; ent = ent->list)
		if (addr >= ent->start_addr && addr < ent->end_addr)
			return ent;
	return nullptr;
}

bool within_error_injection_list(unsigned long addr)
{
	mutex_lock(&ei_mutex);
	bool ret = find_entry(addr) != nullptr;
	mutex_unlock(&ei_mutex);
	return ret;
}

int get_injectable_error_type(unsigned long addr)
{
	mutex_lock(&ei_mutex);
	ei_entry *ent = find_entry(addr);
	int etype = ent ? ent->etype : EI_ETYPE_NONE;
	mutex_unlock(&ei_mutex);
	return etype;
}

// Late start-up; never fails.
int init_error_injection(void)
{
	populate_error_injection_list(__start_error_injection_whitelist,
				      __stop_error_injection_whitelist, nullptr);
	return 0;
}
late_initcall(init_error_injection);
