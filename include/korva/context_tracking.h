#pragma once
// Context tracking: which context (kernel, user, guest) each CPU is in, so
// that CPUs without a tick can tell RCU and time accounting about their
// user-mode stretches.
#include <asm/thread_flags.h>
#include <korva/jump_label.h>
#include <korva/percpu.h>
#include <korva/tracepoint.h>

enum ctx_state : int {
	CONTEXT_DISABLED = -1,
	CONTEXT_KERNEL = 0,
	CONTEXT_USER = 1,
	CONTEXT_GUEST = 2,
};

struct context_tracking {
	bool active;
	int recursion;
	ctx_state state;
};

DECLARE_PER_CPU(context_tracking, cpu_context_tracking);
extern static_key_false context_tracking_enabled;
extern tracepoint __tracepoint_user_enter;
extern tracepoint __tracepoint_user_exit;


void context_tracking_enter(ctx_state state);
void context_tracking_exit(ctx_state state);
void __context_tracking_enter(ctx_state state);
void __context_tracking_exit(ctx_state state);
void context_tracking_user_enter(void);
void context_tracking_user_exit(void);
void context_tracking_cpu_set(int cpu);

inline bool context_tracking_is_enabled() { return static_branch_unlikely(&context_tracking_enabled); }
