# Which sources go where. The rule for tests:
#   <dir>/tests/*_test.cpp   portable: run on the host (sanitizers) and in the test image
#   <dir>/tests/*_ktest.cpp  need the running kernel: test image only
#   <dir>/tests/*_kbench.cpp in-kernel benchmarks (include/korva/kbench.h): test image only
#   tests/system/            whole-system tests: boot images in QEMU

set(KERNEL_SOURCE_DIRS arch/x86/kernel arch/x86/entry arch/x86/lib arch/x86/mm arch/x86/pci arch/x86/realmode init kernel mm
    lib fs block net security crypto ipc drivers)

set(KERNEL_SOURCES)
foreach(dir ${KERNEL_SOURCE_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
  list(APPEND KERNEL_SOURCES ${found})
endforeach()
list(FILTER KERNEL_SOURCES EXCLUDE REGEX "/tests/")
list(FILTER KERNEL_SOURCES EXCLUDE REGEX "/lib/ktest/")

file(GLOB_RECURSE KTEST_FRAMEWORK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/ktest/*.cpp)
# Deliberately failing cases that prove a failure turns a run red.
set(KTEST_SELFCHECK ${CMAKE_SOURCE_DIR}/tests/selfcheck/ktest_selfcheck.cpp)

set(PORTABLE_TESTS)
set(KERNEL_ONLY_TESTS)
set(TSAN_TESTS)
foreach(dir ${KERNEL_SOURCE_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/tests/*_test.cpp)
  # <dir>/tests/*_tsan_test.cpp: host only, threads as CPUs, under ThreadSanitizer.
  set(tsan ${found})
  list(FILTER tsan INCLUDE REGEX "_tsan_test\\.cpp$")
  list(FILTER found EXCLUDE REGEX "_tsan_test\\.cpp$")
  list(APPEND TSAN_TESTS ${tsan})
  list(APPEND PORTABLE_TESTS ${found})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/tests/*_ktest.cpp
       ${CMAKE_SOURCE_DIR}/${dir}/tests/*_kbench.cpp)
  list(APPEND KERNEL_ONLY_TESTS ${found})
endforeach()

# Kernel code that the host tests and benchmarks compile: the support
# library and other code that needs no hardware, file by file. Everything else
# builds for the kernel only; add a file here when a host test needs it.
set(HOST_SOURCES_LISTED
  lib/argv_split.cpp
  lib/assoc_array.cpp
  lib/assoc_array_gc.cpp
  lib/bcd.cpp
  lib/bitmap.cpp
  lib/bitmap_str.cpp
  lib/btree.cpp
  lib/bug.cpp
  lib/chacha20.cpp
  lib/check_signature.cpp
  lib/cmdline.cpp
  lib/cpu_rmap.cpp
  lib/cpumask.cpp
  lib/crc16.cpp
  lib/crc32.cpp
  lib/ctype.cpp
  lib/decompress.cpp
  lib/decompress_bunzip2.cpp
  lib/decompress_glue.cpp
  lib/decompress_inflate.cpp
  lib/decompress_unlz4.cpp
  lib/decompress_unlzma.cpp
  lib/decompress_unlzo.cpp
  lib/decompress_unxz.cpp
  lib/decompress_xz_dec.cpp
  lib/div64.cpp
  lib/dynamic_debug.cpp
  lib/earlycpio.cpp
  lib/errseq.cpp
  lib/extable.cpp
  lib/find_bit.cpp
  lib/flex_array.cpp
  lib/flex_proportions.cpp
  lib/gcd.cpp
  lib/genalloc.cpp
  lib/glob.cpp
  lib/hexdump.cpp
  lib/hweight.cpp
  lib/idr.cpp
  lib/int_sqrt.cpp
  lib/iomap.cpp
  lib/iov_iter.cpp
  lib/kfifo.cpp
  lib/kstrtox.cpp
  lib/ktest/ktest.cpp
  lib/list_sort.cpp
  lib/llist.cpp
  lib/lockref.cpp
  lib/logic_pio.cpp
  lib/net_utils.cpp
  lib/nlattr.cpp
  lib/nodemask.cpp
  lib/once.cpp
  lib/parser.cpp
  lib/percpu-refcount.cpp
  lib/percpu_counter.cpp
  lib/plist.cpp
  lib/prandom.cpp
  lib/radix-tree.cpp
  lib/ratelimit.cpp
  lib/rational.cpp
  lib/rbtree.cpp
  lib/reciprocal_div.cpp
  lib/refcount.cpp
  lib/rhashtable.cpp
  lib/rhashtable_walk.cpp
  lib/sbitmap.cpp
  lib/scatterlist.cpp
  lib/seq_buf.cpp
  lib/sha1.cpp
  lib/simple_strtox.cpp
  lib/siphash.cpp
  lib/sort.cpp
  lib/string.cpp
  lib/string_helpers.cpp
  lib/textsearch.cpp
  lib/timerqueue.cpp
  lib/ts_bm.cpp
  lib/ts_fsm.cpp
  lib/ts_kmp.cpp
  lib/ucs2_string.cpp
  lib/usercopy.cpp
  lib/uuid.cpp
  lib/vsprintf.cpp
  lib/vsprintf_binary.cpp
  lib/vsprintf_netaddr.cpp
  lib/vsprintf_object.cpp
  lib/vsprintf_pointer.cpp
  lib/vsscanf.cpp
  lib/win_minmax.cpp
  arch/x86/lib/cmdline.cpp
  arch/x86/lib/csum_copy_64.cpp
  arch/x86/lib/csum_ipv6_64.cpp
  arch/x86/lib/csum_partial_64.cpp
  arch/x86/lib/inat.cpp
  arch/x86/lib/insn-eval.cpp
  arch/x86/lib/insn.cpp
  arch/x86/lib/msr.cpp
  arch/x86/lib/usercopy_64.cpp
  mm/util.cpp
  mm/mmap.cpp
  mm/mmap_brk.cpp
  mm/mmap_gap.cpp
  mm/mmap_merge.cpp
  mm/mmap_special.cpp
  mm/mmap_tree.cpp
  mm/mmap_interim.cpp
  mm/mmap_file_interim.cpp
  mm/mprotect.cpp
  mm/rmap.cpp
  mm/rmap_counts.cpp
  mm/pagewalk.cpp
  mm/mmap_all_locks.cpp
  mm/mlock.cpp
  mm/follow_pfn.cpp
  mm/interval_tree.cpp
  mm/vmacache.cpp
  mm/access_remote.cpp
  arch/x86/mm/mmap.cpp
  mm/vmalloc_area.cpp
  mm/slub.cpp
  mm/slub_cache.cpp
  mm/slab_common.cpp
  mm/percpu.cpp
  mm/mempool.cpp
  mm/dmapool.cpp
  mm/list_lru.cpp
  mm/memcontrol_interim.cpp
  mm/memblock.cpp
  mm/mmzone.cpp
  mm/page_alloc.cpp
  mm/page_alloc_init.cpp
  mm/zonelist.cpp
  mm/nobootmem.cpp
  mm/sparse.cpp
  mm/vmstat.cpp
  mm/debug.cpp
  drivers/firmware/dmi_scan.cpp
  mm/vmscan_interim.cpp
  mm/host_memory.cpp
  arch/x86/mm/numa.cpp
  arch/x86/mm/srat_interim.cpp
  arch/x86/mm/pti.cpp
  arch/x86/mm/pat.cpp
  kernel/cpu_masks.cpp
  kernel/cpu_smt.cpp
  kernel/pid.cpp
  kernel/cred.cpp
  kernel/cred_interim.cpp
  kernel/capability.cpp
  kernel/groups.cpp
  kernel/rcu/rcu_segcblist.cpp
  kernel/rcu/sync.cpp
  kernel/rcu/tree_geometry.cpp
  kernel/locking/percpu-rwsem.cpp
  kernel/locking/qrwlock.cpp
  kernel/locking/qspinlock.cpp
  kernel/locking/rtmutex.cpp
  kernel/locking/rtmutex_api.cpp
  kernel/locking/rwlock_rt.cpp
  kernel/locking/semaphore.cpp
  kernel/locking/spinlock_rt.cpp
  kernel/irq/affinity.cpp
  kernel/irq/autoprobe.cpp
  kernel/irq/chip.cpp
  kernel/irq/dummychip.cpp
  kernel/irq/handle.cpp
  kernel/irq/irqdesc.cpp
  kernel/irq/irqdomain.cpp
  kernel/irq/manage.cpp
  kernel/irq/matrix.cpp
  kernel/irq/migration.cpp
  kernel/irq/msi.cpp
  kernel/irq/request.cpp
  kernel/irq/spurious.cpp
  arch/x86/kernel/cpu/amd.cpp
  arch/x86/kernel/cpu/bugs.cpp
  arch/x86/kernel/cpu/bugs_runtime.cpp
  arch/x86/kernel/cpu/cacheinfo.cpp
  arch/x86/kernel/cpu/capflags.cpp
  arch/x86/kernel/cpu/centaur.cpp
  arch/x86/kernel/cpu/common.cpp
  arch/x86/kernel/cpu/cpu_regs.cpp
  arch/x86/kernel/cpu/hyperv.cpp
  arch/x86/kernel/cpu/hyperv_apic.cpp
  arch/x86/kernel/cpu/hyperv_clock.cpp
  arch/x86/kernel/cpu/hyperv_hypercall.cpp
  arch/x86/kernel/cpu/hyperv_init.cpp
  arch/x86/kernel/cpu/hyperv_vectors.cpp
  arch/x86/kernel/cpu/hypervisor.cpp
  arch/x86/kernel/cpu/mce/core.cpp
  arch/x86/kernel/cpu/mce/init.cpp
  arch/x86/kernel/cpu/mce/severity.cpp
  arch/x86/kernel/cpu/mce/therm_throt.cpp
  arch/x86/kernel/cpu/mce/vazar.cpp
  arch/x86/kernel/cpu/microcode/amd.cpp
  arch/x86/kernel/cpu/microcode/core.cpp
  arch/x86/kernel/cpu/microcode/vazar.cpp
  arch/x86/kernel/cpu/mtrr/cache_control.cpp
  arch/x86/kernel/cpu/mtrr/cleanup.cpp
  arch/x86/kernel/cpu/mtrr/generic.cpp
  arch/x86/kernel/cpu/mtrr/mtrr.cpp
  arch/x86/kernel/cpu/perfctr_reserve.cpp
  arch/x86/kernel/cpu/rdrand.cpp
  arch/x86/kernel/cpu/resctrl/core.cpp
  arch/x86/kernel/cpu/tessel.cpp
  arch/x86/kernel/cpu/topology.cpp
  arch/x86/kernel/cpu/tsx.cpp
  arch/x86/kernel/cpu/vazar.cpp
  arch/x86/kernel/smpboot_topology.cpp
  arch/x86/kernel/apic/msi.cpp
  arch/x86/kernel/apic/x2apic.cpp
  arch/x86/kernel/apic/x2apic_mode.cpp
  arch/x86/kernel/apic/x2apic_cluster.cpp
  arch/x86/kernel/apic/apic_common.cpp
  arch/x86/kernel/apic/probe_64.cpp
  arch/x86/kernel/apic/apic_flat.cpp
  arch/x86/kernel/apic/apic_mem.cpp
  arch/x86/kernel/apic/apic_timer_calc.cpp
  drivers/acpi/sleep_s5.cpp
  drivers/acpi/tables.cpp
  arch/x86/kernel/acpi/boot.cpp
  arch/x86/kernel/acpi/global_lock.cpp
  drivers/acpi/interpreter_interim.cpp
  arch/x86/kernel/hpet_options.cpp
  arch/x86/kernel/apic/io_apic_registry.cpp
  kernel/softirq.cpp
  kernel/irq_work.cpp
  kernel/time/clockevents.cpp
  kernel/time/clocksource.cpp
  kernel/time/clocksource_calc.cpp
  kernel/time/hrtimer.cpp
  kernel/time/jiffies.cpp
  kernel/time/ntp.cpp
  kernel/time/round_jiffies.cpp
  kernel/time/tick-broadcast.cpp
  kernel/time/tick-common.cpp
  kernel/time/time.cpp
  kernel/time/timeconv.cpp
  kernel/time/timecounter.cpp
  kernel/time/timekeeping.cpp
  kernel/time/timer.cpp
  drivers/char/random_interim.cpp
  mm/flag_names.cpp
  kernel/kallsyms.cpp
  kernel/crash_core.cpp
  kernel/kallsyms_empty.cpp
  arch/x86/kernel/bootparam.cpp
  arch/x86/kernel/unwind_frame.cpp
  arch/x86/kernel/show_regs.cpp
  arch/x86/kernel/e820.cpp
  init/init_args.cpp
  init/calibrate.cpp
  kernel/params.cpp
  arch/x86/kernel/fpu/core.cpp
  arch/x86/kernel/fpu/xstate.cpp
  arch/x86/kernel/alternative.cpp
  arch/x86/kernel/jump_label.cpp
  arch/x86/kernel/paravirt_patch.cpp
  fs/read_write.cpp
  kernel/printk/log_buf.cpp
  kernel/printk/printk_store.cpp
  kernel/printk/kmsg_dump.cpp
  kernel/notifier.cpp
  kernel/printk/syslog.cpp
  kernel/resource.cpp
  kernel/resource_query.cpp
  kernel/range.cpp
  kernel/dma.cpp
  kernel/sysctl_handlers.cpp
  kernel/sysctl_binary.cpp
  kernel/sched/loadweight.cpp
  kernel/sched/pelt.cpp
  kernel/sched/cpudeadline.cpp
  kernel/sched/cpupri.cpp
  kernel/sched/wait.cpp
  kernel/sched/cputime_adjust.cpp)
set(HOST_KERNEL_SOURCES)
foreach(f ${HOST_SOURCES_LISTED})
  list(APPEND HOST_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/${f})
endforeach()
