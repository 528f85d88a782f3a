#pragma once
// A reclaim callback set of an object cache.
//
// INTERIM (docs/interim.md): only the id that cgroup-aware lists record;
// registration, counting and scanning come with reclaim.
struct shrinker {
	int id; // -1 when the shrinker is not cgroup-aware
};
