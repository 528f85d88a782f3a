// Interrupt domains: flat mapping and reverse lookup, naming, firmware-spec
// translation, and a two-level hierarchy with allocation, activation order,
// activation failure and freeing.
#include "../../lib/tests/log_capture.h"
#include "../irq/internals.h"
#include <korva/errno.h>
#include <korva/irqdomain.h>
#include <korva/ktest.h>
#include <korva/kstrtox.h>
#include <korva/string.h>

namespace {

int map_result, maps, unmaps;
int flat_map(irq_domain *, unsigned int virq, unsigned long)
{
	maps++;
	if (map_result)
		return map_result;
	irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
	return 0;
}
void flat_unmap(irq_domain *, unsigned int) { unmaps++; }
const irq_domain_ops flat_ops = {.map = flat_map, .unmap = flat_unmap, .xlate = irq_domain_xlate_twocell};

// Hierarchy: "root" under "leaf"; the log records callbacks in order.
char order[64];
void note(const char *s) { strcat(order, s); }
int fail_activate_at; // 1 root, 2 leaf
int frees_root, frees_leaf;

int root_alloc(irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 0x1000 + virq + i, &dummy_irq_chip, nullptr);
	note("Ra");
	return 0;
}
void root_free(irq_domain *d, unsigned int virq, unsigned int nr)
{
	frees_root++;
	irq_domain_free_irqs_common(d, virq, nr);
}
int root_activate(irq_domain *, irq_data *, bool)
{
	note("R+");
	return fail_activate_at == 1 ? -ENOSPC : 0;
}
void root_deactivate(irq_domain *, irq_data *) { note("R-"); }
const irq_domain_ops root_ops = {
	.alloc = root_alloc, .free = root_free, .activate = root_activate, .deactivate = root_deactivate};

int leaf_alloc(irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_info(d, virq + i, 7 + i, &dummy_irq_chip, nullptr, handle_simple_irq, nullptr, "leaf");
	note("La");
	return 0;
}
void leaf_free(irq_domain *d, unsigned int virq, unsigned int nr)
{
	frees_leaf++;
	irq_domain_free_irqs_top(d, virq, nr);
}
int leaf_activate(irq_domain *, irq_data *, bool)
{
	note("L+");
	return fail_activate_at == 2 ? -ENOSPC : 0;
}
void leaf_deactivate(irq_domain *, irq_data *) { note("L-"); }
const irq_domain_ops leaf_ops = {
	.alloc = leaf_alloc, .free = leaf_free, .activate = leaf_activate, .deactivate = leaf_deactivate};

// The number of an "unknown-%d" name.
int sscanf_unknown(const char *name, int *n)
{
	if (strncmp(name, "unknown-", 8))
		return 0;
	return kstrtoint(name + 8, 10, n) ? 0 : 1;
}

} // namespace

KTEST(irq_domain, flat_mapping_and_lookup)
{
	// Eight linear entries; hwirqs from 8 up live in the tree instead.
	irq_domain *d = __irq_domain_add(nullptr, 8, ~0ul, 0, &flat_ops, nullptr);
	KASSERT_TRUE(d != nullptr);
	maps = unmaps = map_result = 0;
	unsigned int a = irq_create_mapping(d, 3);
	unsigned int b = irq_create_mapping(d, 0x12345);
	KASSERT_NE(a, 0u);
	KASSERT_NE(b, 0u);
	KEXPECT_EQ(irq_create_mapping(d, 3), a); // existing mapping, nothing allocated
	KEXPECT_EQ(maps, 2);
	KEXPECT_EQ(irq_find_mapping(d, 3), a);
	KEXPECT_EQ(irq_find_mapping(d, 0x12345), b);
	KEXPECT_EQ(irq_find_mapping(d, 4), 0u);
	KEXPECT_EQ(d->mapcount, 2u);
	KEXPECT_FALSE(irq_settings_has(irq_to_desc(a), IRQ_NOREQUEST));

	// A refusing map: -EPERM quietly, anything else with a message.
	static log_capture cap;
	static const struct {
		int ret;
		bool message;
	} refusals[] = {{-EPERM, false}, {-EINVAL, true}};
	for (const auto &k : refusals) {
		map_result = k.ret;
		cap.start();
		KEXPECT_EQ(irq_create_mapping(d, 5), 0u);
		cap.stop();
		KEXPECT_EQ(cap.has("didn't like hwirq-0x5"), k.message);
		KEXPECT_EQ(irq_find_mapping(d, 5), 0u);
	}
	map_result = 0;

	irq_dispose_mapping(a);
	irq_dispose_mapping(b);
	KEXPECT_EQ(unmaps, 2);
	KEXPECT_EQ(irq_find_mapping(d, 3), 0u);
	KEXPECT_EQ(d->mapcount, 0u);
	irq_domain_remove(d);
}

KTEST(irq_domain, names_and_bus_tokens)
{
	irq_domain *a = irq_domain_create_linear(nullptr, 1, &flat_ops, nullptr);
	irq_domain *b = irq_domain_create_linear(nullptr, 1, &flat_ops, nullptr);
	KASSERT_TRUE(a && b);
	int na = 0, nb = 0;
	KASSERT_EQ(sscanf_unknown(a->name, &na), 1);
	KASSERT_EQ(sscanf_unknown(b->name, &nb), 1);
	KEXPECT_EQ(nb, na + 1);

	fwnode_handle *fw = irq_domain_alloc_named_fwnode("IO-APIC-test");
	KASSERT_TRUE(fw != nullptr);
	irq_domain *c = irq_domain_create_linear(fw, 4, &flat_ops, nullptr);
	KASSERT_TRUE(c != nullptr);
	KEXPECT_STREQ(c->name, "IO-APIC-test");
	irq_fwspec spec = {fw, 0, {}};
	KEXPECT_EQ(irq_find_matching_fwspec(&spec, DOMAIN_BUS_ANY), c);
	KEXPECT_EQ(irq_find_matching_fwspec(&spec, DOMAIN_BUS_PCI_MSI), nullptr);
	irq_domain_update_bus_token(c, DOMAIN_BUS_PCI_MSI);
	KEXPECT_STREQ(c->name, "IO-APIC-test-2");
	irq_domain_update_bus_token(c, DOMAIN_BUS_PCI_MSI);
	KEXPECT_STREQ(c->name, "IO-APIC-test-2");
	KEXPECT_EQ(irq_find_matching_fwspec(&spec, DOMAIN_BUS_PCI_MSI), c);
	irq_domain_remove(c);
	irq_domain_free_fwnode(fw);
	irq_domain_remove(a);
	irq_domain_remove(b);
}

KTEST(irq_domain, fwspec_trigger_rules)
{
	fwnode_handle *fw = irq_domain_alloc_named_fwnode("spec-test");
	irq_domain *d = irq_domain_create_linear(fw, 16, &flat_ops, nullptr);
	KASSERT_TRUE(d != nullptr);
	irq_fwspec none = {fw, 2, {9, IRQ_TYPE_NONE}};
	irq_fwspec level = {fw, 2, {9, IRQ_TYPE_LEVEL_HIGH}};
	irq_fwspec edge = {fw, 2, {9, IRQ_TYPE_EDGE_RISING}};
	unsigned int virq = irq_create_fwspec_mapping(&none);
	KASSERT_NE(virq, 0u);
	KEXPECT_EQ(irq_create_fwspec_mapping(&none), virq);
	KEXPECT_EQ(irq_create_fwspec_mapping(&level), virq); // untyped takes the type
	KEXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(virq)), IRQ_TYPE_LEVEL_HIGH);
	KEXPECT_EQ(irq_create_fwspec_mapping(&level), virq);
	KEXPECT_EQ(irq_create_fwspec_mapping(&edge), 0u); // typed differently: refused
	KEXPECT_EQ(irq_create_fwspec_mapping(&none), virq);
	irq_dispose_mapping(virq);
	irq_domain_remove(d);
	irq_domain_free_fwnode(fw);

	// The cell helpers.
	static const u32 cells[] = {33, 0x14};
	unsigned long hw;
	unsigned int type;
	KEXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, cells, 1, &hw, &type), 0);
	KEXPECT_EQ(hw, 33ul);
	KEXPECT_EQ(type, IRQ_TYPE_NONE);
	KEXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, cells, 2, &hw, &type), 0);
	KEXPECT_EQ(type, 0x4u);
	KEXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, cells, 1, &hw, &type), -EINVAL);
	KEXPECT_EQ(irq_domain_xlate_onecell(nullptr, nullptr, cells, 0, &hw, &type), -EINVAL);
}

KTEST(irq_domain, hierarchy_allocation_and_activation)
{
	irq_domain *root = irq_domain_create_tree(nullptr, &root_ops, nullptr);
	irq_domain *leaf = irq_domain_create_hierarchy(root, 0, 0, nullptr, &leaf_ops, nullptr);
	KASSERT_TRUE(root && leaf);
	KEXPECT_TRUE(irq_domain_is_hierarchy(leaf));
	order[0] = '\0';
	int virq = irq_domain_alloc_irqs(leaf, 2, -1, nullptr);
	KASSERT_GT(virq, 0);
	unsigned int v = static_cast<unsigned int>(virq);
	KEXPECT_STREQ(order, "RaLa");
	irq_data *top = irq_get_irq_data(v);
	KASSERT_TRUE(top->parent_data != nullptr);
	KEXPECT_EQ(top->domain, leaf);
	KEXPECT_EQ(top->parent_data->domain, root);
	KEXPECT_EQ(top->parent_data->irq, v);
	KEXPECT_EQ(top->hwirq, 7ul);
	KEXPECT_EQ(irq_find_mapping(leaf, 8), v + 1);
	KEXPECT_EQ(irq_find_mapping(root, 0x1000 + v), v);
	KEXPECT_EQ(leaf->mapcount, 2u);
	KEXPECT_EQ(root->mapcount, 2u);

	// Root first; a second activation calls nothing.
	order[0] = '\0';
	KEXPECT_EQ(irq_domain_activate_irq(top, false), 0);
	KEXPECT_EQ(irq_domain_activate_irq(top, false), 0);
	KEXPECT_STREQ(order, "R+L+");
	order[0] = '\0';
	irq_domain_deactivate_irq(top);
	KEXPECT_STREQ(order, "L-R-");
	KEXPECT_FALSE(irqd_is_activated(top));

	// The leaf fails: the root is deactivated again, the state stays clear.
	static const struct {
		int fail_at;
		const char *want;
	} failures[] = {{2, "R+L+R-"}, {1, "R+"}};
	for (const auto &k : failures) {
		fail_activate_at = k.fail_at;
		order[0] = '\0';
		KEXPECT_EQ(irq_domain_activate_irq(top, false), -ENOSPC);
		KEXPECT_STREQ(order, k.want);
		KEXPECT_FALSE(irqd_is_activated(top));
	}
	fail_activate_at = 0;

	frees_root = frees_leaf = 0;
	irq_domain_free_irqs(v, 2);
	KEXPECT_EQ(frees_leaf, 2);
	KEXPECT_EQ(frees_root, 2);
	KEXPECT_EQ(irq_find_mapping(root, 0x1000 + v), 0u);
	KEXPECT_EQ(root->mapcount, 0u);
	KEXPECT_EQ(irq_to_desc(v), nullptr);
	irq_domain_remove(leaf);
	irq_domain_remove(root);
}

KTEST(irq_domain, missing_alloc_and_realloc)
{
	irq_domain *flat = irq_domain_create_linear(nullptr, 4, &flat_ops, nullptr);
	irq_domain *child = irq_domain_create_hierarchy(flat, 0, 4, nullptr, &leaf_ops, nullptr);
	KASSERT_TRUE(flat && child);
	// The parent cannot allocate: the whole range is released again.
	int base = irq_alloc_descs(-1, 0x5000, 1, -1);
	KASSERT_GT(base, 0);
	KEXPECT_EQ(__irq_domain_alloc_irqs(child, base, 1, -1, nullptr, true, nullptr), -ENOSYS);
	KEXPECT_EQ(irq_to_desc(static_cast<unsigned int>(base)), nullptr);
	KEXPECT_EQ(irq_domain_alloc_irqs_parent(flat, 0, 1, nullptr), -ENOSYS);
	irq_domain_remove(child);
	irq_domain_remove(flat);
}
