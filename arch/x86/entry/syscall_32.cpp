// The 32-bit system-call table. Entry n is the call's i386 wrapper (plain
// or with structure conversion); a wrapper no subsystem provides yet, and
// every unassigned number, reaches sys_ni_syscall.
#include <asm/entry.h>
#include <korva/errno.h>

// The target of the weak wrappers (an alias must be defined here).
extern "C" long __ia32_sys_ni_syscall(const pt_regs *) { return -ENOSYS; }

// S: __ia32_sys_ wrapper; C: __ia32_compat_sys_ wrapper; D: a compat wrapper
// already listed at a lower number; F: the named function; N: unassigned.
#define IA32_SYSCALL_LIST(S, C, D, F, N) \
	S(restart_syscall) S(exit) S(fork) S(read) S(write) C(open) S(close) S(waitpid) S(creat) \
	S(link) S(unlink) C(execve) S(chdir) C(time) S(mknod) S(chmod) N(16) N(17) S(stat) \
	C(lseek) S(getpid) C(mount) S(oldumount) N(23) N(24) C(stime) C(ptrace) S(alarm) S(fstat) \
	S(pause) C(utime) N(31) N(32) S(access) S(nice) N(35) S(sync) S(kill) S(rename) S(mkdir) \
	S(rmdir) S(dup) S(pipe) C(times) N(44) S(brk) N(46) N(47) S(signal) N(49) N(50) S(acct) \
	S(umount) N(53) C(ioctl) C(fcntl64) N(56) S(setpgid) N(58) S(olduname) S(umask) S(chroot) \
	C(ustat) S(dup2) S(getppid) S(getpgrp) S(setsid) C(sigaction) S(sgetmask) S(ssetmask) \
	N(70) N(71) S(sigsuspend) C(sigpending) S(sethostname) C(setrlimit) C(old_getrlimit) \
	C(getrusage) C(gettimeofday) C(settimeofday) N(80) N(81) C(old_select) S(symlink) S(lstat) \
	S(readlink) S(uselib) S(swapon) S(reboot) C(old_readdir) C(x86_mmap) S(munmap) C(truncate) \
	C(ftruncate) S(fchmod) N(95) S(getpriority) S(setpriority) N(98) C(statfs) C(fstatfs) \
	S(ioperm) C(socketcall) S(syslog) C(setitimer) C(getitimer) C(newstat) C(newlstat) \
	C(newfstat) S(uname) S(iopl) S(vhangup) N(112) N(113) C(wait4) S(swapoff) C(sysinfo) \
	C(ipc) S(fsync) F(sys32_sigreturn) C(x86_clone) S(setdomainname) S(newuname) S(modify_ldt) \
	C(adjtimex) S(mprotect) C(sigprocmask) N(127) S(init_module) S(delete_module) N(130) \
	C(quotactl32) S(getpgid) S(fchdir) S(bdflush) S(sysfs) S(personality) N(137) N(138) N(139) \
	S(llseek) C(getdents) C(select) S(flock) S(msync) C(readv) C(writev) S(getsid) \
	S(fdatasync) C(sysctl) S(mlock) S(munlock) S(mlockall) S(munlockall) S(sched_setparam) \
	S(sched_getparam) S(sched_setscheduler) S(sched_getscheduler) S(sched_yield) \
	S(sched_get_priority_max) S(sched_get_priority_min) C(sched_rr_get_interval) C(nanosleep) \
	S(mremap) N(164) N(165) N(166) N(167) S(poll) N(169) N(170) N(171) S(prctl) \
	F(sys32_rt_sigreturn) C(rt_sigaction) S(rt_sigprocmask) C(rt_sigpending) \
	C(rt_sigtimedwait) C(rt_sigqueueinfo) S(rt_sigsuspend) C(x86_pread) C(x86_pwrite) N(182) \
	S(getcwd) S(capget) S(capset) C(sigaltstack) C(sendfile) N(188) N(189) S(vfork) \
	C(getrlimit) S(mmap_pgoff) C(x86_truncate64) C(x86_ftruncate64) C(x86_stat64) \
	C(x86_lstat64) C(x86_fstat64) S(lchown) S(getuid) S(getgid) S(geteuid) S(getegid) \
	S(setreuid) S(setregid) S(getgroups) S(setgroups) S(fchown) S(setresuid) S(getresuid) \
	S(setresgid) S(getresgid) S(chown) S(setuid) S(setgid) S(setfsuid) S(setfsgid) \
	S(pivot_root) S(mincore) S(madvise) S(getdents64) D(fcntl64) N(222) N(223) S(gettid) \
	C(x86_readahead) S(setxattr) S(lsetxattr) S(fsetxattr) S(getxattr) S(lgetxattr) \
	S(fgetxattr) S(listxattr) S(llistxattr) S(flistxattr) S(removexattr) S(lremovexattr) \
	S(fremovexattr) S(tkill) S(sendfile64) C(futex) C(sched_setaffinity) C(sched_getaffinity) \
	S(set_thread_area) S(get_thread_area) C(io_setup) S(io_destroy) C(io_getevents) \
	C(io_submit) S(io_cancel) C(x86_fadvise64) N(251) S(exit_group) C(lookup_dcookie) \
	S(epoll_create) S(epoll_ctl) S(epoll_wait) S(remap_file_pages) S(set_tid_address) \
	C(timer_create) C(timer_settime) C(timer_gettime) S(timer_getoverrun) S(timer_delete) \
	C(clock_settime) C(clock_gettime) C(clock_getres) C(clock_nanosleep) C(statfs64) \
	C(fstatfs64) S(tgkill) C(utimes) C(x86_fadvise64_64) N(273) S(mbind) C(get_mempolicy) \
	S(set_mempolicy) C(mq_open) S(mq_unlink) C(mq_timedsend) C(mq_timedreceive) C(mq_notify) \
	C(mq_getsetattr) C(kexec_load) C(waitid) N(285) S(add_key) S(request_key) C(keyctl) \
	S(ioprio_set) S(ioprio_get) S(inotify_init) S(inotify_add_watch) S(inotify_rm_watch) \
	S(migrate_pages) C(openat) S(mkdirat) S(mknodat) S(fchownat) C(futimesat) C(x86_fstatat) \
	S(unlinkat) S(renameat) S(linkat) S(symlinkat) S(readlinkat) S(fchmodat) S(faccessat) \
	C(pselect6) C(ppoll) S(unshare) C(set_robust_list) C(get_robust_list) S(splice) \
	C(x86_sync_file_range) S(tee) C(vmsplice) C(move_pages) S(getcpu) S(epoll_pwait) \
	C(utimensat) C(signalfd) S(timerfd_create) S(eventfd) C(x86_fallocate) C(timerfd_settime) \
	C(timerfd_gettime) C(signalfd4) S(eventfd2) S(epoll_create1) S(dup3) S(pipe2) \
	S(inotify_init1) C(preadv) C(pwritev) C(rt_tgsigqueueinfo) S(perf_event_open) C(recvmmsg) \
	S(fanotify_init) C(fanotify_mark) S(prlimit64) S(name_to_handle_at) C(open_by_handle_at) \
	C(clock_adjtime) S(syncfs) C(sendmmsg) S(setns) N(347) N(348) N(349) S(finit_module) \
	S(sched_setattr) S(sched_getattr) S(renameat2) S(seccomp) S(getrandom) S(memfd_create) \
	S(bpf) C(execveat) S(socket) S(socketpair) S(bind) S(connect) S(listen) S(accept4) \
	C(getsockopt) C(setsockopt) S(getsockname) S(getpeername) S(sendto) C(sendmsg) C(recvfrom) \
	C(recvmsg) S(shutdown) N(374) S(membarrier) S(mlock2) S(copy_file_range) C(preadv2) \
	C(pwritev2) S(pkey_mprotect) S(pkey_alloc) S(pkey_free) S(statx) C(arch_prctl) \
	C(io_pgetevents) S(rseq)

#define DECLARE_SYS(name) \
	extern "C" long __ia32_sys_##name(const pt_regs *) __attribute__((weak, alias("__ia32_sys_ni_syscall")));
#define DECLARE_COMPAT(name) \
	extern "C" long __ia32_compat_sys_##name(const pt_regs *) \
		__attribute__((weak, alias("__ia32_sys_ni_syscall")));
#define DECLARE_FN(name) extern "C" long name(const pt_regs *) __attribute__((weak, alias("__ia32_sys_ni_syscall")));
#define SKIP(n)
IA32_SYSCALL_LIST(DECLARE_SYS, DECLARE_COMPAT, SKIP, DECLARE_FN, SKIP)

#define ENTRY_SYS(name) __ia32_sys_##name,
#define ENTRY_COMPAT(name) __ia32_compat_sys_##name,
#define ENTRY_FN(name) name,
#define HOLE(n) sys_ni_syscall,
const sys_call_ptr_t ia32_sys_call_table[IA32_NR_syscalls] = {
	IA32_SYSCALL_LIST(ENTRY_SYS, ENTRY_COMPAT, ENTRY_COMPAT, ENTRY_FN, HOLE)};

// Entry n of the list sits at index n: the count checks the list.
#define COUNT(x) +1
static_assert(0 IA32_SYSCALL_LIST(COUNT, COUNT, COUNT, COUNT, COUNT) == IA32_NR_syscalls);
