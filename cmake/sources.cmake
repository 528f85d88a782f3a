# Which sources go where. The rule for tests:
#   <dir>/tests/*_test.cpp   portable: run on the host (sanitizers) and in the test image
#   <dir>/tests/*_ktest.cpp  need the running kernel: test image only
#   <dir>/tests/*_kbench.cpp in-kernel benchmarks (include/korva/kbench.h): test image only
#   tests/system/            whole-system tests: boot images in QEMU
# Kernel sources whose name ends in _kernel.cpp never build for the host.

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

# Kernel code that the host tests compile: the support library and other
# code that needs no hardware. Add a glob here when a test needs more.
set(HOST_SOURCE_GLOBS
  lib/*.cpp
  arch/x86/lib/*.cpp
  mm/util.cpp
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
  kernel/rcu/*.cpp
  kernel/locking/*.cpp
  kernel/irq/*.cpp
  arch/x86/kernel/cpu/*.cpp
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
  drivers/acpi/*.cpp
  arch/x86/kernel/acpi/*.cpp
  arch/x86/kernel/hpet_options.cpp
  arch/x86/kernel/apic/io_apic_registry.cpp
  kernel/softirq.cpp
  kernel/irq_work.cpp
  kernel/time/*.cpp
  drivers/char/random_interim.cpp
  mm/flag_names.cpp
  kernel/kallsyms.cpp
  kernel/kallsyms_empty.cpp
  arch/x86/kernel/bootparam.cpp
  arch/x86/kernel/x86_init.cpp
  arch/x86/kernel/unwind_frame.cpp
  arch/x86/kernel/show_regs.cpp
  arch/x86/kernel/e820.cpp
  init/init_args.cpp
  init/calibrate.cpp
  kernel/params.cpp
  arch/x86/kernel/fpu/*.cpp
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
  kernel/sched/cputime_adjust.cpp
  lib/ktest/*.cpp)
set(HOST_KERNEL_SOURCES)
foreach(g ${HOST_SOURCE_GLOBS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${g})
  list(APPEND HOST_KERNEL_SOURCES ${found})
endforeach()
list(FILTER HOST_KERNEL_SOURCES EXCLUDE REGEX "_kernel\\.cpp$")
list(FILTER HOST_KERNEL_SOURCES EXCLUDE REGEX "/tests/")
