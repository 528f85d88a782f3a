// Affinity spreading: the vectors between the leading and trailing ones are
// spread over the NUMA nodes first and inside each node over its CPUs, so
// that each vector serves CPUs close to one memory node.
#include <korva/bitmap.h>
#include <korva/cpu.h>
#include <korva/irq.h>
#include <korva/irq_affinity.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/slab.h>

namespace {

constexpr int MAX_AFFINITY_NODES = 1024;

void irq_spread_init_one(cpumask *dst, cpumask *src, int cpus_per_vec, const irq_affinity_topology *topo)
{
	while (cpus_per_vec > 0) {
		unsigned int cpu = cpumask_first(src);
		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu(cpu, src);
		cpumask_set_cpu(cpu, dst);
		cpus_per_vec--;
		if (!topo->sibling_mask)
			continue;
		const cpumask *siblmsk = topo->sibling_mask(cpu);
		for (unsigned int sibl = cpu;;) {
			if (cpus_per_vec <= 0)
				break;
			sibl = static_cast<unsigned int>(cpumask_next(static_cast<int>(sibl), siblmsk));
			if (sibl >= nr_cpu_ids)
				break;
			if (!cpumask_test_cpu(sibl, src))
				continue;
			cpumask_clear_cpu(sibl, src);
			cpumask_set_cpu(sibl, dst);
			cpus_per_vec--;
		}
	}
}

int irq_build_affinity_masks(const irq_affinity *affd, int startvec, int numvecs, const cpumask *node_to_cpumask,
			     const cpumask *cpu_mask, cpumask *nmsk, cpumask *masks,
			     const irq_affinity_topology *topo)
{
	int last_affv = affd->pre_vectors + numvecs;
	int curvec = startvec, done = 0;
	if (cpumask_empty(cpu_mask))
		return 0;

	unsigned long nodemsk[BITS_TO_LONGS(MAX_AFFINITY_NODES)] = {};
	int nodes = 0;
	for (int n = 0; n < topo->nr_nodes; n++) {
		cpumask tmp;
		if (cpumask_and(&tmp, cpu_mask, &node_to_cpumask[n])) {
			set_bit(static_cast<unsigned long>(n), nodemsk);
			nodes++;
		}
	}

	// Fewer vectors than nodes: whole nodes per vector, round robin.
	if (numvecs <= nodes) {
		for (int n = 0; n < topo->nr_nodes; n++) {
			if (!test_bit(static_cast<unsigned long>(n), nodemsk))
				continue;
			cpumask_or(&masks[curvec], &masks[curvec], &node_to_cpumask[n]);
			if (++curvec == last_affv)
				curvec = affd->pre_vectors;
		}
		return numvecs;
	}

	for (int n = 0; n < topo->nr_nodes; n++) {
		if (!test_bit(static_cast<unsigned long>(n), nodemsk))
			continue;
		int vecs_per_node = (numvecs - (curvec - affd->pre_vectors)) / nodes;
		cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
		int ncpus = static_cast<int>(cpumask_weight(nmsk));
		int vecs_to_assign = kstd::min(vecs_per_node, ncpus);
		// A node whose share rounds to nothing still needs a home for its
		// CPUs: the next vector takes them all.
		if (vecs_to_assign == 0)
			vecs_to_assign = 1;
		int extra = ncpus % vecs_to_assign;
		int v;
		for (v = 0; curvec < last_affv && v < vecs_to_assign; curvec++, v++) {
			int cpus_per_vec = ncpus / vecs_to_assign;
			if (extra) {
				cpus_per_vec++;
				--extra;
			}
			irq_spread_init_one(&masks[curvec], nmsk, cpus_per_vec, topo);
		}
		done += v;
		if (done >= numvecs)
			break;
		if (curvec >= last_affv)
			curvec = affd->pre_vectors;
		--nodes;
	}
	return done;
}

} // namespace

cpumask *__irq_create_affinity_masks(int nvecs, const irq_affinity *affd, const irq_affinity_topology *topo)
{
	int affvecs = nvecs - affd->pre_vectors - affd->post_vectors;
	if (nvecs == affd->pre_vectors + affd->post_vectors || affvecs < 0 || topo->nr_nodes > MAX_AFFINITY_NODES)
		return nullptr;

	auto *node_to_cpumask = static_cast<cpumask *>(kcalloc(static_cast<size_t>(topo->nr_nodes), sizeof(cpumask), GFP_KERNEL));
	auto *masks = static_cast<cpumask *>(kcalloc(static_cast<size_t>(nvecs), sizeof(cpumask), GFP_KERNEL));
	// Scratch masks are 1 KiB each: allocated rather than on the stack.
	auto *scratch = static_cast<cpumask *>(kcalloc(2, sizeof(cpumask), GFP_KERNEL));
	if (!node_to_cpumask || !masks || !scratch) {
		kfree(node_to_cpumask);
		kfree(masks);
		kfree(scratch);
		return nullptr;
	}
	cpumask *nmsk = &scratch[0], *npresmsk = &scratch[1];

	int curvec;
	for (curvec = 0; curvec < affd->pre_vectors; curvec++)
		cpumask_copy(&masks[curvec], topo->default_affinity);

	// The present mask and the node table must not change between the
	// passes.
	cpus_read_lock();
	unsigned int cpu;
	for_each_cpu(cpu, topo->possible) {
		int node = topo->cpu_to_node(cpu);
		if (node >= 0 && node < topo->nr_nodes)
			cpumask_set_cpu(cpu, &node_to_cpumask[node]);
	}
	int used = irq_build_affinity_masks(affd, curvec, affvecs, node_to_cpumask, topo->present, nmsk, masks, topo);
	// Possible but not present CPUs get vectors too, so that a CPU that
	// arrives later already has one.
	curvec = used >= affvecs ? affd->pre_vectors : affd->pre_vectors + used;
	bitmap_andnot(npresmsk->bits, topo->possible->bits, topo->present->bits, nr_cpumask_bits);
	used += irq_build_affinity_masks(affd, curvec, affvecs, node_to_cpumask, npresmsk, nmsk, masks, topo);
	cpus_read_unlock();

	curvec = affd->pre_vectors + kstd::min(used, affvecs);
	for (; curvec < nvecs; curvec++)
		cpumask_copy(&masks[curvec], topo->default_affinity);

	kfree(scratch);
	kfree(node_to_cpumask);
	return masks;
}

int irq_calc_affinity_vectors(int minvec, int maxvec, const irq_affinity *affd)
{
	int resv = affd->pre_vectors + affd->post_vectors;
	if (resv > minvec)
		return 0;
	cpus_read_lock();
	int vecs = kstd::min(static_cast<int>(cpumask_weight(cpu_possible_mask)), maxvec - resv);
	cpus_read_unlock();
	return resv + vecs;
}
