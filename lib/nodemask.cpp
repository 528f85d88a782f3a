// Node-mask walks with wrap-around and a uniformly drawn member.
#include <korva/nodemask.h>
#include <korva/random.h>

int __next_node_in(int node, const nodemask_t *srcp)
{
	unsigned int ret = __next_node(node, srcp);
	if (ret == MAX_NUMNODES)
		ret = __first_node(srcp);
	return ret;
}

int node_random(const nodemask_t *maskp)
{
	unsigned int w = __nodes_weight(maskp);
	if (w == 0)
		return NUMA_NO_NODE;
	return bitmap_ord_to_pos(maskp->bits, get_random_u32() % w, MAX_NUMNODES);
}
