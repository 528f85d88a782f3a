# Hostile command lines, several bad options per boot: each boot reaches the
# first program's place with the options' own complaints, or stops with its
# panic message; never a hang, a reset or a fault after the message.

set(HOSTILE_FORBID
  --forbid "cut here|BUG:|Oops|general protection fault|double fault|early exception"
  --forbid "soft lockup|rcu: INFO|self-detected stall")
set(HOSTILE_REACHED "^Run /sbin/init as init process$")

# Memory, log and early options with values that are no values.
korva_system_test(hostile.early_options_junk --smp 2
  --append "earlyprintk=serial mem=junk memmap= reservelow=junk lpj=junk log_buf_len=junk loglevel= nr_cpus=junk maxcpus=junk possible_cpus=junk numa=junk memblock=junk percpu_alloc=junk idle=junk io_delay=junk memtest=junk kernelcore=junk movablecore=junk hashdist=junk numa_zonelist_order=junk memory_corruption_check=junk memory_corruption_check_size=junk memory_corruption_check_period=junk iomem=junk reserve=junk,junk mtrr_chunk_size=junk mtrr_gran_size=junk mtrr_spare_reg_nr=junk slub_max_order=junk slub_min_objects=junk slub_min_order=junk console_msg_format=junk"
  --expect "^Malformed early option 'mem'$" --expect "^Malformed early option 'loglevel'$"
  --expect "^Malformed early option 'idle'$" --expect "^Malformed early option 'io_delay'$"
  --expect "^Malformed early option 'memtest'$"
  --expect "^percpu: unknown allocator junk specified$"
  --expect "^Ignoring unsupported numa_zonelist_order value:  junk$"
  --expect "^smp: Brought up 1 node, 2 CPUs$"
  --expect ${HOSTILE_REACHED} ${HOSTILE_FORBID})

# Processor, interrupt, time, scheduler and mitigation options.
korva_system_test(hostile.late_options_junk --smp 2
  --append "earlyprintk=serial apic=junk acpi=junk hpet=junk clocksource=junk clock=junk tsc=junk pmtmr=junk highres=junk nohz=junk nohz_full=junk isolcpus=foo,2 irqaffinity=junk relax_domain_level=junk skew_tick=junk ntp_tick_adj=junk watchdog_thresh=junk softlockup_panic=junk softlockup_all_cpu_backtrace=junk hardlockup_all_cpu_backtrace=junk nmi_watchdog=junk profile=junk reboot=junk rodata=junk vsyscall=junk spectre_v2=junk mds=junk l1tf=junk tsx_async_abort=junk srbds=junk mitigations=junk mce=junk rdt=junk entry_crash=junk ddebug_query=junk initcall_blacklist= cpu_init_udelay=junk int_pln_enable=junk rdrand=junk ring3mwait=junk show_lapic=junk"
  --expect "^Malformed early option 'skew_tick'$" --expect "^Malformed early option 'vsyscall'$"
  --expect "^Malformed early option 'acpi'$"
  --expect "^Unsupported mitigations=junk, system may still be vulnerable$"
  --expect "^isolcpus: Error, unknown flag$"
  --expect "^Unable to set relax_domain_level$"
  --expect "^mce: mce argument junk ignored\\. Please use /sys$"
  --expect "^Spectre V2 : unknown option \\(junk\\)\\. Switching to AUTO select$"
  --expect "Invalid ddebug boot param junk$"
  --expect ${HOSTILE_REACHED} ${HOSTILE_FORBID})

# Numbers out of range, empty values, lone '=' and an unbalanced quote.
korva_system_test(hostile.values_out_of_range --smp 2
  --append "earlyprintk=serial lpj=-1 maxcpus=-5 nr_cpus=0 watchdog_thresh=-1 slub_max_order=-5 relax_domain_level=99 reservelow=0 ntp_tick_adj=99999999999999999999 mtrr_gran_size=1 mtrr_chunk_size=0 irqaffinity=9999 isolcpus=9999 nohz_full=0-9999 memblock= percpu_alloc= idle= reboot=, loglevel=99 rdinit= hashdist=9 numa_zonelist_order= iomem= reserve=0x1000,0x1000 memory_corruption_check_size=0 cpu_init_udelay=-1 = == x= \"unbalanced"
  --expect "^Housekeeping: nohz_full= or isolcpus= incorrect CPU range$"
  --expect "^SLUB: HWalign=[0-9]+, Order=0-10, "
  --expect ${HOSTILE_REACHED} ${HOSTILE_FORBID})

# A log ring larger than memory is refused and the static ring kept.
korva_system_test(hostile.log_buf_too_large
  --append "earlyprintk=serial panic=-1 log_buf_len=99999999999999999999"
  --expect "^log_buf over 2G is not supported\\.$"
  --expect "log_buf_len: 2147483648 bytes not available$"
  --expect ${HOSTILE_REACHED} ${HOSTILE_FORBID})
# Options whose bad value is fatal by design stop with their panic message
# and end the machine ("panic=-1"), or stay stopped (no "panic="): the
# wait after the message must not fault.
korva_system_test(hostile.slab_order_impossible --exit-code 3
  --append "earlyprintk=serial panic=-1 slub_min_order=100"
  --expect "^Kernel panic - not syncing: Creation of kmalloc slab " ${HOSTILE_FORBID})
add_test(NAME system.hostile.panic_stays_stopped
  COMMAND ${QEMU_RUN} ${PROD_IMAGE} --expect-timeout --timeout 8
          --append "earlyprintk=serial slub_min_order=100"
          --expect "^---\\[ end Kernel panic - not syncing: Creation of kmalloc slab [^\n]* failed\\. Reason -?[0-9]+ \\]---$" ${HOSTILE_FORBID})
set_tests_properties(system.hostile.panic_stays_stopped PROPERTIES LABELS system TIMEOUT 60)

# Allocations forced to fail at start-up sites (test image only): the caller
# reports the failure, start-up goes on, and the allocators still pass their
# suites in the same boot.
foreach(case
    "sg_pool_init:1|^SG_POOL: can't init sg mempool sgpool-8$"
    "sg_pool_init:2|^SG_POOL: can't init sg mempool sgpool-8$"
    "btree_module_init:1|^kmem_cache_create\\(btree_node\\) failed with error -12$")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 site)
  list(GET fields 1 report)
  string(REGEX REPLACE "[^a-z0-9]" "_" name "${site}")
  string(REGEX REPLACE ":.*" "" fn "${site}")
  add_test(NAME system.failslab.${name}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --smp 2 --timeout 120
            --append "earlyprintk=serial ktest=slab,kmalloc failslab_at=${site}"
            --expect "^failslab: failing an allocation beneath ${fn}, " --expect "${report}"
            --forbid "BUG:|Oops|general protection fault|double fault|early exception")
  set_tests_properties(system.failslab.${name} PROPERTIES LABELS system TIMEOUT 150)
endforeach()
