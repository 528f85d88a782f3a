#pragma once
// Memory-node masks.
#include <korva/bitmap.h>
#include <korva/cpumask.h>

constexpr unsigned int MAX_NUMNODES = 1024;
constexpr int NUMA_NO_NODE = -1;

struct nodemask_t {
	unsigned long bits[BITS_TO_LONGS(MAX_NUMNODES)];
};
static_assert(sizeof(nodemask_t) == 128);

int __next_node_in(int node, const nodemask_t *srcp);
int node_random(const nodemask_t *maskp);

inline unsigned int __first_node(const nodemask_t *srcp)
{
	return find_first_bit(srcp->bits, MAX_NUMNODES);
}
inline unsigned int __next_node(int n, const nodemask_t *srcp)
{
	return find_next_bit(srcp->bits, MAX_NUMNODES, n + 1);
}
inline unsigned int __nodes_weight(const nodemask_t *srcp)
{
	return bitmap_weight(srcp->bits, MAX_NUMNODES);
}
#define first_node(src) __first_node(&(src))
#define next_node(n, src) __next_node((n), &(src))
#define next_node_in(n, src) __next_node_in((n), &(src))
#define nodes_weight(src) __nodes_weight(&(src))
#define node_set(node, dst) set_bit((node), (dst).bits)
#define node_clear(node, dst) clear_bit((node), (dst).bits)
#define node_isset(node, src) test_bit((node), (src).bits)
#define nodes_clear(dst) bitmap_zero((dst).bits, MAX_NUMNODES)

// The processors of each memory node, and the node of each processor.
extern const cpumask *node_to_cpumask_map[MAX_NUMNODES];
const cpumask *cpumask_of_node(int node);
int cpu_to_node(int cpu);
