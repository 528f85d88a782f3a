// The frame-pointer unwinder over hand-built stacks of a switched-out task:
// a sound chain, register frames inside it, a call through a null pointer,
// and corrupt or looping chains, which must end the walk without reading
// outside the stack.
#include <asm/thread_struct.h>
#include <asm/unwind.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/string.h>

namespace {
constexpr unsigned WORDS = TASK_STACK_SIZE / sizeof(long);
alignas(16384) unsigned long stk[WORDS];
task_struct fake;

noinline void text_a() { asm volatile(""); }
noinline void text_b() { asm volatile(""); }
noinline void text_c() { asm volatile(""); }
noinline void text_d() { asm volatile(""); }
noinline void text_e() { asm volatile(""); }

unsigned long A() { return reinterpret_cast<unsigned long>(text_a); }
unsigned long B() { return reinterpret_cast<unsigned long>(text_b); }
unsigned long C() { return reinterpret_cast<unsigned long>(text_c); }
unsigned long D() { return reinterpret_cast<unsigned long>(text_d); }
unsigned long E() { return reinterpret_cast<unsigned long>(text_e); }
unsigned long at(unsigned i) { return reinterpret_cast<unsigned long>(&stk[i]); }

// The frame just below the task's register frame ends a kernel thread.
constexpr unsigned LAST = WORDS - sizeof(pt_regs) / sizeof(long) - 2;

void frame(unsigned i, unsigned long next_bp, unsigned long ret)
{
	stk[i] = next_bp;
	stk[i + 1] = ret;
}

// A switched-out task whose saved frame pointer leads to stk[200], then
// stk[300], stk[400] and the last frame.
void build_chain()
{
	memset(stk, 0, sizeof(stk));
	memset(&fake, 0, sizeof(fake));
	fake.stack = stk;
	fake.pid = 4242;
	auto *f = reinterpret_cast<inactive_task_frame *>(&stk[100]);
	f->bp = at(200);
	fake.thread.sp = at(100);
	frame(200, at(300), A());
	frame(300, at(400), B());
	frame(400, at(LAST), C());
	frame(LAST, 0, D());
}

struct walk_result {
	unsigned long ip[16];
	int n;
	bool error, saw_regs;
};

walk_result walk(pt_regs *regs = nullptr)
{
	walk_result r{};
	unwind_state state;
	for (__unwind_start(&state, &fake, regs, nullptr); !unwind_done(&state) && r.n < 16;
	     unwind_next_frame(&state)) {
		r.ip[r.n++] = state.regs && user_mode(state.regs) ? 0 : unwind_get_return_address(&state);
		if (state.regs)
			r.saw_regs = true;
	}
	r.error = unwind_error(&state);
	return r;
}
} // namespace

KTEST(unwind, sound_chain_ends_at_kernel_thread_frame)
{
	build_chain();
	walk_result r = walk();
	KASSERT_EQ(r.n, 4);
	KEXPECT_EQ(r.ip[0], A());
	KEXPECT_EQ(r.ip[1], B());
	KEXPECT_EQ(r.ip[2], C());
	KEXPECT_EQ(r.ip[3], D());
	KEXPECT_FALSE(r.error);
}

KTEST(unwind, user_register_frame_is_the_final_frame)
{
	build_chain();
	task_pt_regs(&fake)->cs = 0x33;
	walk_result r = walk();
	KASSERT_EQ(r.n, 5);
	KEXPECT_EQ(r.ip[3], D());
	KEXPECT_EQ(r.ip[4], 0ul);
	KEXPECT_TRUE(r.saw_regs);
	KEXPECT_FALSE(r.error);
}

KTEST(unwind, encoded_register_frame_is_crossed)
{
	build_chain();
	auto *regs = reinterpret_cast<pt_regs *>(&stk[500]);
	regs->ip = E();
	regs->cs = 0x10;
	regs->bp = at(600);
	frame(300, at(500) | 1, B());
	frame(600, at(LAST), C());
	walk_result r = walk();
	KASSERT_EQ(r.n, 5);
	KEXPECT_EQ(r.ip[0], A());
	KEXPECT_EQ(r.ip[1], B());
	KEXPECT_EQ(r.ip[2], E());
	KEXPECT_EQ(r.ip[3], C());
	KEXPECT_EQ(r.ip[4], D());
	KEXPECT_TRUE(r.saw_regs);
	KEXPECT_FALSE(r.error);
}

KTEST(unwind, null_call_starts_at_the_caller)
{
	build_chain();
	pt_regs regs{};
	regs.ip = 0;
	regs.cs = 0x10;
	regs.sp = at(250);
	regs.bp = at(300);
	stk[250] = E(); // pushed by the call through the null pointer
	walk_result r = walk(&regs);
	KASSERT_EQ(r.n, 4);
	KEXPECT_EQ(r.ip[0], E());
	KEXPECT_EQ(r.ip[1], B());
	KEXPECT_EQ(r.ip[2], C());
	KEXPECT_EQ(r.ip[3], D());
	KEXPECT_FALSE(r.error);
}

// Each corrupt chain ends the walk with an error after the good frames.
KTEST(unwind, corrupt_and_looping_chains_end_the_walk)
{
	static const struct {
		const char *what;
		unsigned slot;
		long target; // word index, or -1 for an address off every stack
		bool odd;
		int good;
	} cases[] = {
		{"pointer off the stack", 300, -1, false, 2},
		{"pointer back down the stack", 400, 200, false, 3},
		{"frame pointing at itself", 300, 300, false, 2},
		{"register frame running off the stack top", 300, WORDS - 4, true, 2},
		{"odd pointer off the stack", 300, -1, true, 2},
		{"frame header in the last word", 300, WORDS - 1, false, 2},
	};
	for (const auto &t : cases) {
		build_chain();
		unsigned long target = t.target < 0 ? 0xdead0000ul : at(static_cast<unsigned>(t.target));
		stk[t.slot] = target | (t.odd ? 1 : 0);
		walk_result r = walk();
		KEXPECT_EQ(r.n, t.good);
		KEXPECT_TRUE(r.error);
		if (r.n != t.good || !r.error)
			KTEST_INFO("%s\n", t.what);
	}
}

KTEST(unwind, start_regs_with_bad_frame_pointer_walks_nothing)
{
	build_chain();
	pt_regs regs{};
	regs.ip = A();
	regs.cs = 0x10;
	regs.sp = at(150);
	regs.bp = 0x1235; // odd, off every stack
	walk_result r = walk(&regs);
	KEXPECT_EQ(r.n, 0);
	KEXPECT_TRUE(r.error);
}

// A thread function called from a realigned stack: its frame sits a word
// below the last frame, with its return address copied into the word
// above, and still ends the walk cleanly.
KTEST(unwind, realigned_last_frame_ends_the_walk)
{
	build_chain();
	frame(LAST, 0, 0);
	frame(400, at(LAST - 1), C());
	frame(LAST - 1, 0, D());
	stk[LAST + 1] = D();
	walk_result r = walk();
	KASSERT_EQ(r.n, 4);
	KEXPECT_EQ(r.ip[3], D());
	KEXPECT_FALSE(r.error);
	// Without the copy the frame is not the last one and its saved frame
	// pointer (0) is refused.
	stk[LAST + 1] = 0;
	r = walk();
	KEXPECT_TRUE(r.error);
}
