// The 64-bit system-call table. Each entry is the call's wrapper; a wrapper
// that no subsystem provides yet, and every unassigned number, reaches
// sys_ni_syscall.
#include <asm/entry.h>
#include <korva/errno.h>

extern "C" long sys_ni_syscall(const pt_regs *) { return -ENOSYS; }

#define SYSCALL_LIST(S, N)                                                                       \
	S(read) S(write) S(open) S(close) S(newstat) S(newfstat) S(newlstat) S(poll) S(lseek)    \
	S(mmap) S(mprotect) S(munmap) S(brk) S(rt_sigaction) S(rt_sigprocmask) S(rt_sigreturn)   \
	S(ioctl) S(pread64) S(pwrite64) S(readv) S(writev) S(access) S(pipe) S(select)           \
	S(sched_yield) S(mremap) S(msync) S(mincore) S(madvise) S(shmget) S(shmat) S(shmctl)     \
	S(dup) S(dup2) S(pause) S(nanosleep) S(getitimer) S(alarm) S(setitimer) S(getpid)        \
	S(sendfile64) S(socket) S(connect) S(accept) S(sendto) S(recvfrom) S(sendmsg)            \
	S(recvmsg) S(shutdown) S(bind) S(listen) S(getsockname) S(getpeername) S(socketpair)     \
	S(setsockopt) S(getsockopt) S(clone) S(fork) S(vfork) S(execve) S(exit) S(wait4) S(kill) \
	S(newuname) S(semget) S(semop) S(semctl) S(shmdt) S(msgget) S(msgsnd) S(msgrcv)          \
	S(msgctl) S(fcntl) S(flock) S(fsync) S(fdatasync) S(truncate) S(ftruncate) S(getdents)   \
	S(getcwd) S(chdir) S(fchdir) S(rename) S(mkdir) S(rmdir) S(creat) S(link) S(unlink)      \
	S(symlink) S(readlink) S(chmod) S(fchmod) S(chown) S(fchown) S(lchown) S(umask)          \
	S(gettimeofday) S(getrlimit) S(getrusage) S(sysinfo) S(times) S(ptrace) S(getuid)        \
	S(syslog) S(getgid) S(setuid) S(setgid) S(geteuid) S(getegid) S(setpgid) S(getppid)      \
	S(getpgrp) S(setsid) S(setreuid) S(setregid) S(getgroups) S(setgroups) S(setresuid)      \
	S(getresuid) S(setresgid) S(getresgid) S(getpgid) S(setfsuid) S(setfsgid) S(getsid)      \
	S(capget) S(capset) S(rt_sigpending) S(rt_sigtimedwait) S(rt_sigqueueinfo)               \
	S(rt_sigsuspend) S(sigaltstack) S(utime) S(mknod) N(134) S(personality) S(ustat)         \
	S(statfs) S(fstatfs) S(sysfs) S(getpriority) S(setpriority) S(sched_setparam)            \
	S(sched_getparam) S(sched_setscheduler) S(sched_getscheduler)                            \
	S(sched_get_priority_max) S(sched_get_priority_min) S(sched_rr_get_interval) S(mlock)    \
	S(munlock) S(mlockall) S(munlockall) S(vhangup) S(modify_ldt) S(pivot_root) S(sysctl)    \
	S(prctl) S(arch_prctl) S(adjtimex) S(setrlimit) S(chroot) S(sync) S(acct)                \
	S(settimeofday) S(mount) S(umount) S(swapon) S(swapoff) S(reboot) S(sethostname)         \
	S(setdomainname) S(iopl) S(ioperm) N(174) S(init_module) S(delete_module) N(177) N(178)  \
	S(quotactl) N(180) N(181) N(182) N(183) N(184) N(185) S(gettid) S(readahead)             \
	S(setxattr) S(lsetxattr) S(fsetxattr) S(getxattr) S(lgetxattr) S(fgetxattr)              \
	S(listxattr) S(llistxattr) S(flistxattr) S(removexattr) S(lremovexattr) S(fremovexattr)  \
	S(tkill) S(time) S(futex) S(sched_setaffinity) S(sched_getaffinity) N(205) S(io_setup)   \
	S(io_destroy) S(io_getevents) S(io_submit) S(io_cancel) N(211) S(lookup_dcookie)         \
	S(epoll_create) N(214) N(215) S(remap_file_pages) S(getdents64) S(set_tid_address)       \
	S(restart_syscall) S(semtimedop) S(fadvise64) S(timer_create) S(timer_settime)           \
	S(timer_gettime) S(timer_getoverrun) S(timer_delete) S(clock_settime) S(clock_gettime)   \
	S(clock_getres) S(clock_nanosleep) S(exit_group) S(epoll_wait) S(epoll_ctl) S(tgkill)    \
	S(utimes) N(236) S(mbind) S(set_mempolicy) S(get_mempolicy) S(mq_open) S(mq_unlink)      \
	S(mq_timedsend) S(mq_timedreceive) S(mq_notify) S(mq_getsetattr) S(kexec_load)           \
	S(waitid) S(add_key) S(request_key) S(keyctl) S(ioprio_set) S(ioprio_get)                \
	S(inotify_init) S(inotify_add_watch) S(inotify_rm_watch) S(migrate_pages) S(openat)      \
	S(mkdirat) S(mknodat) S(fchownat) S(futimesat) S(newfstatat) S(unlinkat) S(renameat)     \
	S(linkat) S(symlinkat) S(readlinkat) S(fchmodat) S(faccessat) S(pselect6) S(ppoll)       \
	S(unshare) S(set_robust_list) S(get_robust_list) S(splice) S(tee) S(sync_file_range)     \
	S(vmsplice) S(move_pages) S(utimensat) S(epoll_pwait) S(signalfd) S(timerfd_create)      \
	S(eventfd) S(fallocate) S(timerfd_settime) S(timerfd_gettime) S(accept4) S(signalfd4)    \
	S(eventfd2) S(epoll_create1) S(dup3) S(pipe2) S(inotify_init1) S(preadv) S(pwritev)      \
	S(rt_tgsigqueueinfo) S(perf_event_open) S(recvmmsg) S(fanotify_init) S(fanotify_mark)    \
	S(prlimit64) S(name_to_handle_at) S(open_by_handle_at) S(clock_adjtime) S(syncfs)        \
	S(sendmmsg) S(setns) S(getcpu) N(310) N(311) N(312) S(finit_module) S(sched_setattr)     \
	S(sched_getattr) S(renameat2) S(seccomp) S(getrandom) S(memfd_create) N(320) S(bpf)      \
	S(execveat) N(323) S(membarrier) S(mlock2) S(copy_file_range) S(preadv2) S(pwritev2)     \
	S(pkey_mprotect) S(pkey_alloc) S(pkey_free) S(statx) S(io_pgetevents) S(rseq)

// Wrappers the owning subsystems have not provided yet fall back to the
// unassigned-call routine; a real definition elsewhere takes precedence.
#define DECLARE_WRAPPER(name)                                                                    \
	extern "C" long __x64_sys_##name(const pt_regs *) __attribute__((weak, alias("sys_ni_syscall")));
#define SKIP(n)
SYSCALL_LIST(DECLARE_WRAPPER, SKIP)

#define ENTRY(name) __x64_sys_##name,
#define HOLE(n) sys_ni_syscall,
const sys_call_ptr_t sys_call_table[NR_syscalls] = {SYSCALL_LIST(ENTRY, HOLE)};

// Entry n of the list sits at index n: the count checks the list.
#define COUNT(x) +1
static_assert(0 SYSCALL_LIST(COUNT, COUNT) == NR_syscalls);
