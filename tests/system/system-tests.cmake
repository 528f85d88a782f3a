# Whole-system tests: the production image booted under QEMU and judged by
# its serial console.

function(korva_system_test name)
  add_test(NAME system.${name} COMMAND ${QEMU_RUN} ${PROD_IMAGE} --timeout 120 ${ARGN})
  set_tests_properties(system.${name} PROPERTIES LABELS system TIMEOUT 200)
endfunction()

set(BANNER "^Korva version [0-9.]+ \\(.*\\) \\(gcc version .*\\) #1 SMP PREEMPT RT$")

korva_system_test(boot.banner
  --append "earlyprintk=serial console=ttyS0"
  --expect ${BANNER}
  --expect "^Kernel command line: earlyprintk=serial console=ttyS0$")

# Quotes, '=' inside values, odd characters and a line near the 2,047-byte
# limit reach the kernel unchanged (the log keeps the first 992 bytes of the
# message).
string(REPEAT "x" 1800 LONG_WORD)
korva_system_test(boot.cmdline_odd
  --append "earlyprintk=serial foo=\"a b\" 'single' x=y=z #%^&*()[]{}|:<>?,./~` ${LONG_WORD}"
  --expect "^Kernel command line: earlyprintk=serial foo=\"a b\" 'single' x=y=z #%\\^&\\*\\(\\)\\[\\]\\{\\}\\|:<>\\?,\\./~` x+$")

# A line longer than the kernel keeps is cut at 2,047 characters.
string(REPEAT "y" 2100 OVERLONG_WORD)
korva_system_test(boot.cmdline_cut --long-cmdline
  --append "earlyprintk=serial ${OVERLONG_WORD}"
  --expect "^Kernel command line: earlyprintk=serial y+$")

foreach(mem 64M 1G 3G)
  korva_system_test(boot.memory_${mem} -m ${mem}
    --append "earlyprintk=serial" --expect ${BANNER})
endforeach()

korva_system_test(boot.smp4 --smp 4 --append "earlyprintk=serial" --expect ${BANNER})

# Without an early console nothing is printed, and start-up still completes.
korva_system_test(boot.silent --append "quiet" --silent)

# Early console selection: ttyS1 is port 0x2f8, "serial,0x3e8" the third
# port, an out-of-range ttyS number falls back to 0x3f8, a second option is
# ignored, and "vga" without a VGA screen registers nothing.
korva_system_test(earlyprintk.ttyS1 --serial-ports 2 --append "earlyprintk=ttyS1,115200"
  --port-expect "1:^Korva version" --port-forbid "0:Korva version")
korva_system_test(earlyprintk.io_base --serial-ports 3 --append "earlyprintk=serial,0x3e8,9600"
  --port-expect "2:^Kernel command line: earlyprintk=serial,0x3e8,9600$"
  --port-forbid "0:Korva version" --port-forbid "1:Korva version")
korva_system_test(earlyprintk.ttyS5 --serial-ports 2 --append "earlyprintk=ttyS5"
  --port-expect "0:^Korva version" --port-forbid "1:Korva version")
korva_system_test(earlyprintk.second_ignored --serial-ports 2
  --append "earlyprintk=ttyS1 earlyprintk=serial"
  --port-expect "1:^Korva version" --port-forbid "0:Korva version")
korva_system_test(earlyprintk.vga_absent --append "earlyprintk=vga earlyprintk=serial"
  --expect "^Korva version")
# A log level set before the console starts filters what it replays.
korva_system_test(earlyprintk.loglevel --append "loglevel=4 earlyprintk=serial"
  --forbid "Korva version" --forbid "Kernel command line")

# Start-up details that need a particular machine or load address.
function(korva_ktest_variant name image)
  add_test(NAME system.${name} COMMAND ${QEMU_RUN} ${image} --ktest --timeout 120 ${ARGN})
  set_tests_properties(system.${name} PROPERTIES LABELS system TIMEOUT 200)
endfunction()
korva_ktest_variant(head64.reloc_2m ${CMAKE_BINARY_DIR}/vmkorva-test-boot-reloc2m
  --append "earlyprintk=serial ktest=head64 head64_phys_base=0x200000"
  --forbid "KTEST: case head64.phys_base_matches_load_address SKIP")
korva_ktest_variant(head64.no_nx ${TEST_IMAGE} --cpu "max,-nx"
  --append "earlyprintk=serial ktest=head64")
korva_ktest_variant(head64.vazar_vendor ${TEST_IMAGE} --cpu "max,vendor=GenuineVazar"
  --append "earlyprintk=serial ktest=head64")
# A load address 1 MiB off a 2 MiB boundary stops the processor at once.
add_test(NAME system.head64.reloc_1m_refused
  COMMAND ${QEMU_RUN} ${CMAKE_BINARY_DIR}/vmkorva-test-boot-reloc1m --expect-timeout --timeout 8
          --append "earlyprintk=serial" --forbid "Korva version")
set_tests_properties(system.head64.reloc_1m_refused PROPERTIES LABELS system TIMEOUT 60)
korva_ktest_variant(early_vga.screen ${TEST_IMAGE} --vga
  --append "earlyprintk=serial ktest=early_vga" --forbid "KTEST: case early_vga.* SKIP")

# A bug site reports and stops the machine with the failure status.
add_test(NAME system.bug_trap COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 120 --exit-code 3
  --append "earlyprintk=serial ktest_bug"
  --expect "^------------\\[ cut here \\]------------$"
  --expect "^kernel BUG at lib/tests/bug_ktest.cpp:[0-9]+!$"
  --expect "^PANIC: early exception 0x06 IP 10:"
  --expect "^RIP: 0010:")
set_tests_properties(system.bug_trap PROPERTIES LABELS system TIMEOUT 200)
# A run-time-sized copy from a near-NULL kernel address stops the task.
add_test(NAME system.usercopy_abort COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 120 --exit-code 3
  --append "earlyprintk=serial ktest_usercopy_abort"
  --expect "^usercopy: Kernel memory exposure attempt detected from null address \\(offset 8, size 4\\)!$"
  --expect "^kernel BUG at mm/usercopy.cpp:[0-9]+!$")
set_tests_properties(system.usercopy_abort PROPERTIES LABELS system TIMEOUT 200)

# A PCI 16550 found by bus:slot.function; a slot with no UART leaves the
# console on the default port.
korva_system_test(earlyprintk.pciserial --pci-serial 0x5
  --append "earlyprintk=pciserial,00:05.0,115200"
  --port-expect "1:^Korva version" --port-forbid "0:Korva version")
korva_system_test(earlyprintk.pciserial_absent --pci-serial 0x5
  --append "earlyprintk=pciserial,00:06.0,115200"
  --port-expect "0:^Korva version" --port-forbid "1:Korva version")

# The loader hands QEMU's -initrd on through boot_params.
set(INITRD_FIXTURE ${CMAKE_BINARY_DIR}/initrd-fixture.cpio)
add_custom_command(OUTPUT ${INITRD_FIXTURE}
  COMMAND sh -c "cd ${CMAKE_SOURCE_DIR} && printf '%s\\n' README.md | cpio -o -H newc --quiet > ${INITRD_FIXTURE}"
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md VERBATIM)
add_custom_target(initrd_fixture ALL DEPENDS ${INITRD_FIXTURE})
add_test(NAME system.head64.initrd
  COMMAND sh -c "exec ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/qemu-run ${TEST_IMAGE} --ktest --timeout 120 --initrd ${INITRD_FIXTURE} --append \"earlyprintk=serial ktest=head64 head64_initrd_size=$(stat -c %s ${INITRD_FIXTURE})\" --forbid 'KTEST: case head64.initrd_handed_over SKIP'")
set_tests_properties(system.head64.initrd PROPERTIES LABELS system TIMEOUT 200)
include(${CMAKE_CURRENT_LIST_DIR}/startup-tests.cmake)

# The console of a good start-up: each line once (the boot console stops
# printing when the real one takes over the same port), time stamps that
# never step back, not even when the time-stamp counter takes over from the
# tick-counting clock, and a secondary processor's lines stamped with the
# time they were printed.
korva_system_test(console.stamps_and_handover_one_cpu --smp 1 --stamps-monotonic 0
  --append "earlyprintk=serial console=ttyS0"
  --forbid "(?s)console \\[ttyS0\\] enabled.*console \\[ttyS0\\] enabled"
  --forbid "(?s)bootconsole \\[earlyser0\\] disabled.*bootconsole \\[earlyser0\\] disabled")
korva_system_test(console.stamps_four_cpus --smp 4 --stamps-monotonic 8000
  --append "earlyprintk=serial console=ttyS0"
  --forbid "(?s)console \\[ttyS0\\] enabled.*console \\[ttyS0\\] enabled")

# The machine types the harness offers, and a command line that starts with
# "-" reaching the kernel unchanged.
korva_system_test(boot.q35 --machine q35 --append "earlyprintk=serial" --expect ${BANNER})
korva_system_test(boot.cmdline_dash --append "-x earlyprintk=serial"
  --expect "^Kernel command line: -x earlyprintk=serial$")

# The harness passes a run only when the kernel ended it well. Each case:
# name, the status qemu-run must end with (1 failed run, 2 refused request),
# its arguments.
function(korva_harness_case name status)
  add_test(NAME system.harness.${name}
    COMMAND sh -c "\"$@\" > /dev/null 2>&1; s=$?; [ $s -eq ${status} ] || { echo \"qemu-run ended with $s, expected ${status}\"; exit 1; }"
            harness ${QEMU_RUN} ${ARGN})
  set_tests_properties(system.harness.${name} PROPERTIES LABELS system TIMEOUT 60)
endfunction()
string(REPEAT "z" 2100 HARNESS_LONG)
korva_harness_case(missing_image 2 ${CMAKE_BINARY_DIR}/no-such-image --append "earlyprintk=serial")
korva_harness_case(bad_cpu_model 1 ${PROD_IMAGE} --cpu bogus --append "earlyprintk=serial")
korva_harness_case(not_an_image 1 ${CMAKE_SOURCE_DIR}/README.md --append "earlyprintk=serial")
korva_harness_case(mistyped_option 2 ${PROD_IMAGE} --apend "earlyprintk=serial")
korva_harness_case(machine_is_not_memory 2 ${PROD_IMAGE} -machine q35)
korva_harness_case(overlong_cmdline 2 ${PROD_IMAGE} --append "earlyprintk=serial ${HARNESS_LONG}")
korva_harness_case(raw_qemu_option_error 1 ${PROD_IMAGE} --qemu -M --qemu bogus)
korva_harness_case(kernel_reports_failure 1 ${TEST_IMAGE} --timeout 50
  --append "earlyprintk=serial ktest=ktest_selfcheck")
korva_harness_case(hang 1 ${CMAKE_BINARY_DIR}/vmkorva-test-boot-reloc1m --timeout 3
  --append "earlyprintk=serial")
# A monitor view that disagrees with the kernel's, or a monitor cue that
# never comes, fails the run.
korva_harness_case(monitor_disagrees 1 ${PROD_IMAGE} --smp 2 --append "earlyprintk=serial"
  --monitor "Brought up=>info cpus" --compare "Brought up 1 node, ([0-9]+) CPUs==CPU #([0-9]+):")
# A panic in console mode ends the run as it does outside it ("panic=0" would
# wait for ever, and console mode has no timeout of its own); the option's bad
# value panics before "panic=" is read.
korva_harness_case(console_panic 1 ${PROD_IMAGE} --console
  --append "earlyprintk=serial slub_min_order=100")
# A test filter that selects nothing is an error, not a pass.
add_test(NAME system.harness.filter_matching_nothing
  COMMAND sh -c "KORVA_BUILD=${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/tools/test -R '^no[.]such[.]test$' > /dev/null 2>&1 && { echo 'a filter that matches nothing passed'; exit 1; }; exit 0")
set_tests_properties(system.harness.filter_matching_nothing PROPERTIES LABELS system TIMEOUT 120)
korva_harness_case(monitor_cue_missing 1 ${PROD_IMAGE} --append "earlyprintk=serial"
  --monitor "no such line=>info cpus")

# The loader refuses what would not work and says why on the serial port:
# too little RAM for the image's memory range, and a start-of-day record that
# an over-long command line overwrote.
korva_system_test(loader.too_little_ram -m 18M --exit-code 3 --append "earlyprintk=serial"
  --expect "^Korva loader: too little RAM: the kernel and its working memory need [0-9]+ MiB"
  --forbid "Korva version")
# A processor without long mode: the loader says so instead of faulting.
foreach(model qemu32 486)
  korva_system_test(loader.no_long_mode_${model} --cpu ${model} --exit-code 3
    --append "earlyprintk=serial"
    --expect "^Korva loader: this processor has no long mode" --forbid "Korva version")
endforeach()
string(REPEAT "w" 4200 RECORD_OVERWRITE)
korva_system_test(loader.damaged_record --long-cmdline --exit-code 3
  --append "earlyprintk=serial ${RECORD_OVERWRITE}"
  --expect "^Korva loader: the start-of-day record is damaged" --forbid "Korva version")

# In-kernel benchmarks count instructions: under -icount shift=0 the guest
# time-stamp counter advances once per instruction, so a loop of two
# instructions per turn measures exactly 2.00.
add_test(NAME system.kbench.counts_instructions
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --icount --timeout 120
          --append "earlyprintk=serial kbench=insn_count_loop"
          --expect "^KBENCH: insn_count_loop 2\\.00 insns/op n=[0-9]+ goal 2$")
set_tests_properties(system.kbench.counts_instructions PROPERTIES LABELS system TIMEOUT 200)

# Kernel log and consoles. "console=ttyS1" moves the output to the second
# port once the boot console is dropped; the ring is replayed to it.
korva_system_test(console.ttyS1 --serial-ports 2 --append "console=ttyS1"
  --port-expect "1:^Korva version" --port-expect "1:^Kernel command line: console=ttyS1$"
  --port-forbid "0:Korva version")
# Eight "console=" entries at most: the ninth (ttyS2) is refused, the
# serial console takes the first entry that names it.
korva_system_test(console.ninth_refused --serial-ports 3
  --append "console=ttyS1 console=a0 console=b0 console=c0 console=d0 console=e0 console=f0 console=g0 console=ttyS2"
  --port-expect "1:^Korva version" --port-forbid "2:Korva version")
# A larger ring is rounded up to a power of two; below 256 KiB it is ignored.
korva_system_test(log_buf_len.rounds_up --append "earlyprintk=serial log_buf_len=3M"
  --expect "^log_buf_len: 4194304 bytes$" --expect "^early log buf free: [0-9]+\\([0-9]+%\\)$")
korva_system_test(log_buf_len.small_ignored --append "earlyprintk=serial log_buf_len=100K"
  --expect ${BANNER} --forbid "^log_buf_len:")
# "quiet" hides informational messages unless "ignore_loglevel" is given;
# "loglevel=8" shows them.
korva_system_test(loglevel.quiet --append "quiet earlyprintk=serial console=ttyS0"
  --forbid "Korva version" --forbid "console \\[ttyS0\\] enabled")
korva_system_test(loglevel.ignore --append "quiet ignore_loglevel earlyprintk=serial console=ttyS0"
  --expect ${BANNER} --expect "^console \\[ttyS0\\] enabled$")
korva_system_test(loglevel.eight --append "loglevel=8 earlyprintk=serial"
  --expect ${BANNER})

# Forced warnings and panics of the test image.
function(korva_report_test name code)
  add_test(NAME system.${name} COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 120 ${code} ${ARGN})
  set_tests_properties(system.${name} PROPERTIES LABELS system TIMEOUT 200)
endfunction()
korva_report_test(warn.continues --exit-code 0
  --append "earlyprintk=serial console=ttyS0 ktest_warn ktest=printk"
  --expect "^------------\\[ cut here \\]------------$"
  # The file is named relative to the tree, wherever the tree was built.
  --expect "^WARNING: CPU: 0 PID: [0-9]+ at kernel/tests/printk_ktest.cpp:[0-9]+ "
  --expect "^ktest forced warning 7$"
  --expect "^---\\[ end trace [0-9a-f]{16} \\]---$")
korva_report_test(warn.panic_on_warn --exit-code 3
  --append "earlyprintk=serial console=ttyS0 ktest_warn panic_on_warn=1 panic=-1"
  --expect "^ktest forced warning 7$"
  --expect "^Kernel panic - not syncing: panic_on_warn set \\.\\.\\.$"
  --forbid "Rebooting in")
korva_report_test(panic.reboot_at_once --exit-code 3
  --append "console=ttyS0 ktest_panic panic=-1"
  --expect "^Kernel panic - not syncing: ktest forced panic$"
  --expect "^CPU: 0 PID: [0-9]+ Comm: "
  --forbid "Rebooting in" --forbid "end Kernel panic")
korva_report_test(panic.reboot_after_timeout --exit-code 3
  --append "console=ttyS0 ktest_panic panic=1"
  --expect "^Kernel panic - not syncing: ktest forced panic$"
  --expect "^Rebooting in 1 seconds\\.\\.$")
# panic=0: the end marker, then the machine stays stopped.
add_test(NAME system.panic.stays_stopped
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --expect-timeout --timeout 15
          --append "console=ttyS0 ktest_panic"
          --expect "^---\\[ end Kernel panic - not syncing: ktest forced panic \\]---$")
set_tests_properties(system.panic.stays_stopped PROPERTIES LABELS system TIMEOUT 60)
include(${CMAKE_CURRENT_LIST_DIR}/irq-system-tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/lib-system-tests.cmake)
# Physical memory: zone ranges, nodes and the memory report for several
# machines and memory sizes.
set(MEM_REPORT "^Memory: [0-9]+K/[0-9]+K available \\(.*\\)$")
foreach(mem 128M 256M)
  korva_system_test(memory.pc_${mem} -m ${mem} --append "earlyprintk=serial"
    --expect "^  DMA32    \\[mem 0x000000000000[01]000-0x000000000[0-9a-f]+\\]$"
    --expect "^  Normal   empty$"
    --expect "^Built 1 zonelists, mobility grouping on\\.  Total pages: [0-9]+$"
    --expect ${MEM_REPORT}
    --forbid "BUG: Bad page state|page allocation failure")
endforeach()
korva_system_test(memory.pc_3G -m 3G --append "earlyprintk=serial"
  --expect "^  DMA32    \\[mem 0x000000000000[01]000-0x00000000bffdffff\\]$"
  --expect "^  Normal   empty$"
  --expect ${MEM_REPORT})
korva_system_test(memory.q35_16G -m 16G --qemu=-M --qemu=q35 --append "earlyprintk=serial"
  --expect "^  DMA32    \\[mem 0x000000000000[01]000-0x00000000ffffffff\\]$"
  --expect "^  Normal   \\[mem 0x0000000100000000-0x000000047fffffff\\]$"
  --expect "^Policy zone: Normal$"
  --expect ${MEM_REPORT})
# The low-memory corruption check: off by default; asked for, it keeps the
# free pages below 64 KiB zeroed and looks at them from a periodic work item.
korva_system_test(memory.corruption_check_off -m 256M --append "earlyprintk=serial"
  --forbid "low memory corruption")
korva_system_test(memory.corruption_check_on -m 256M --append "earlyprintk=serial console=ttyS0 memory_corruption_check=1"
  --expect "^Scanning 1 areas for low memory corruption$"
  --expect "^Scanning for low memory corruption every 60 seconds$"
  --forbid "Corrupted low memory")
korva_system_test(memory.corruption_check_size_0 -m 256M
  --append "earlyprintk=serial memory_corruption_check=1 memory_corruption_check_size=0"
  --forbid "low memory corruption")
korva_system_test(memory.numa_off -m 256M --append "earlyprintk=serial numa=off"
  --expect "^NUMA turned off$"
  --expect "^Faking a node at \\[mem 0x0000000000000000-0x000000000ffdffff\\]$")
# mem= caps the memory the regions keep.
korva_system_test(memory.mem_limit -m 1G --append "earlyprintk=serial mem=512M"
  --expect "^  DMA32    \\[mem 0x000000000000[01]000-0x000000001fffffff\\]$"
  --expect ${MEM_REPORT})
korva_system_test(memory.numa_two_nodes -m 2G
  --qemu=-object --qemu=memory-backend-ram,id=m0,size=1G
  --qemu=-object --qemu=memory-backend-ram,id=m1,size=1G
  --qemu=-numa --qemu=node,nodeid=0,memdev=m0 --qemu=-numa --qemu=node,nodeid=1,memdev=m1
  --append "earlyprintk=serial"
  --expect "^SRAT: Node 1 PXM 1 \\[mem 0x40000000-0x7fffffff\\]$"
  --expect "^Initmem setup node 1 \\[mem 0x0000000040000000-0x000000007ffdffff\\]$"
  --expect "^Built 2 zonelists, mobility grouping on\\."
  --expect ${MEM_REPORT})
# Four nodes at ring distances; node 3 has memory but no processor.
korva_system_test(memory.numa_four_node_ring -m 2G
  --qemu=-object --qemu=memory-backend-ram,id=m0,size=512M
  --qemu=-object --qemu=memory-backend-ram,id=m1,size=512M
  --qemu=-object --qemu=memory-backend-ram,id=m2,size=512M
  --qemu=-object --qemu=memory-backend-ram,id=m3,size=512M
  --qemu=-numa --qemu=node,nodeid=0,memdev=m0 --qemu=-numa --qemu=node,nodeid=1,memdev=m1
  --qemu=-numa --qemu=node,nodeid=2,memdev=m2 --qemu=-numa --qemu=node,nodeid=3,memdev=m3
  --qemu=-numa --qemu=dist,src=0,dst=1,val=20 --qemu=-numa --qemu=dist,src=1,dst=2,val=20
  --qemu=-numa --qemu=dist,src=2,dst=3,val=20 --qemu=-numa --qemu=dist,src=3,dst=0,val=20
  --qemu=-numa --qemu=dist,src=0,dst=2,val=40 --qemu=-numa --qemu=dist,src=1,dst=3,val=40
  --append "earlyprintk=serial"
  --expect "^Initmem setup node 3 \\[mem 0x0000000060000000-0x000000007ffdffff\\]$"
  --expect "^Built 4 zonelists, mobility grouping on\\."
  --expect ${MEM_REPORT})
# A memory-only node next to a node holding the processor and all but 512M.
korva_system_test(memory.numa_memory_only_node -m 2G
  --qemu=-object --qemu=memory-backend-ram,id=m0,size=1536M
  --qemu=-object --qemu=memory-backend-ram,id=m1,size=512M
  --qemu=-numa --qemu=node,nodeid=0,memdev=m0,cpus=0 --qemu=-numa --qemu=node,nodeid=1,memdev=m1
  --append "earlyprintk=serial"
  --expect "^SRAT: PXM 0 -> APIC 0x00 -> Node 0$"
  --expect "^Initmem setup node 1 \\[mem 0x0000000060000000-0x000000007ffdffff\\]$"
  --expect ${MEM_REPORT})

# Two nodes of two processors each: the processors' nodes are known before
# the per-CPU areas exist, so the first chunk groups the units by node.
korva_system_test(memory.numa_percpu_groups -m 1G --smp 4
  --qemu=-object --qemu=memory-backend-ram,id=m0,size=512M
  --qemu=-object --qemu=memory-backend-ram,id=m1,size=512M
  --qemu=-numa --qemu=node,nodeid=0,memdev=m0,cpus=0-1 --qemu=-numa --qemu=node,nodeid=1,memdev=m1,cpus=2-3
  --append "earlyprintk=serial loglevel=8"
  --expect "^pcpu-alloc: \\[0\\] 0 1 \\[1\\] 2 3 $"
  --expect "^\\.\\.\\.\\. node  #1, CPUs:   #2$"
  --expect ${MEM_REPORT})

# A processor on a node without memory: its node gets an empty range and
# the processor comes up; its per-CPU unit lives in the other node's memory.
korva_system_test(memory.numa_cpu_only_node -m 1G --smp 2
  --qemu=-object --qemu=memory-backend-ram,id=m0,size=1G
  --qemu=-numa --qemu=node,nodeid=0,memdev=m0,cpus=0 --qemu=-numa --qemu=node,nodeid=1,cpus=1
  --append "earlyprintk=serial"
  --expect "^SRAT: PXM 1 -> APIC 0x01 -> Node 1$"
  --expect "^Initmem setup node 1 \\[mem 0x0000000000000000-0x0000000000000000\\]$"
  --expect "^percpu: Embedded [0-9]+ pages/cpu "
  --expect "^Built 2 zonelists, mobility grouping on\\."
  --expect "^smp: Brought up 2 nodes, 2 CPUs$"
  --expect ${MEM_REPORT})

# Early microcode loading from the initial RAM file system, on a Vazar
# processor of a fixed signature (family 6, model 0x5e, stepping 3): a good
# made-up update is found and kept, a damaged one refused; under the
# hypervisor bit the loader stays off.
foreach(kind good badsum)
  set(ucode_initrd ${CMAKE_BINARY_DIR}/microcode-${kind}.cpio)
  add_custom_command(OUTPUT ${ucode_initrd}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/system/make_microcode_initrd.py
            ${ucode_initrd} 0x506e3 0x7f000001 ${kind}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/system/make_microcode_initrd.py VERBATIM)
  add_custom_target(microcode_initrd_${kind} ALL DEPENDS ${ucode_initrd})
endforeach()
set(UCODE_CPU "max,vendor=GenuineVazar,family=6,model=94,stepping=3")
korva_ktest_variant(microcode.early_good ${TEST_IMAGE} --cpu "${UCODE_CPU},-hypervisor"
  --initrd ${CMAKE_BINARY_DIR}/microcode-good.cpio
  --append "earlyprintk=serial ktest=microcode_boot microcode_expect=good"
  --expect "microcode: Microcode Update Driver: v2.2."
  --forbid "KTEST: case microcode_boot.what_the_loader_kept SKIP")
korva_ktest_variant(microcode.early_damaged ${TEST_IMAGE} --cpu "${UCODE_CPU},-hypervisor"
  --initrd ${CMAKE_BINARY_DIR}/microcode-badsum.cpio
  --append "earlyprintk=serial ktest=microcode_boot microcode_expect=bad"
  --forbid "KTEST: case microcode_boot.what_the_loader_kept SKIP")
korva_ktest_variant(microcode.under_hypervisor ${TEST_IMAGE} --cpu "${UCODE_CPU}"
  --initrd ${CMAKE_BINARY_DIR}/microcode-good.cpio
  --append "earlyprintk=serial ktest=microcode_boot microcode_expect=vm"
  --forbid "Microcode Update Driver" --forbid "KTEST: case microcode_boot.what_the_loader_kept SKIP")
# Secondary processors on both machines, with multi-threaded TCG so that they
# really run side by side: every CPU QEMU offers comes up, the console lines
# have their columns, and possible processors beyond the present ones count
# as hot-plug ones. Each processor that switches on UMIP reports it on a
# line of its own, which would split the column line: those runs leave it out.
foreach(machine pc q35)
  korva_system_test(smp.${machine}_2 --machine ${machine} --cpu max,umip=off --smp 2
    --append "earlyprintk=serial console=ttyS0"
    --expect "^x86: Booting SMP configuration:$"
    --expect "^\\.\\.\\.\\. node  #0, CPUs:      #1$"
    --expect "^smp: Brought up 1 node, 2 CPUs$"
    --expect "^smpboot: Total of 2 processors activated \\([0-9]+\\.[0-9][0-9] BogoMIPS\\)$")
  korva_system_test(smp.${machine}_8 --machine ${machine} --cpu max,umip=off --smp 8
    --append "earlyprintk=serial console=ttyS0"
    --expect "^\\.\\.\\.\\. node  #0, CPUs:      #1 #2 #3 #4 #5 #6 #7$"
    --expect "^smp: Brought up 1 node, 8 CPUs$")
  korva_system_test(smp.${machine}_2x2x2 --machine ${machine} --smp 8,sockets=2,cores=2,threads=2
    --append "earlyprintk=serial console=ttyS0"
    --expect "^smp: Brought up 1 node, 8 CPUs$"
    --expect "^smpboot: Total of 8 processors activated")
  korva_system_test(smp.${machine}_4_of_8 --machine ${machine} --cpu max,umip=off --smp 4,maxcpus=8
    --append "earlyprintk=serial console=ttyS0"
    --expect "^smpboot: Allowing 8 CPUs, 4 hotplug CPUs$"
    --expect "^\\.\\.\\.\\. node  #0, CPUs:      #1 #2 #3$"
    --expect "^smp: Brought up 1 node, 4 CPUs$")
endforeach()
# Idle processors halt by default and with "idle=halt" (QEMU's monitor shows
# them halted while the machine is quiet); "idle=poll" keeps every one
# running.
foreach(idle default poll halt)
  if(idle STREQUAL "default")
    set(opt "")
  else()
    set(opt " idle=${idle}")
  endif()
  if(idle STREQUAL "poll")
    set(view --monitor-forbid "HLT=1")
  else()
    set(view --monitor-expect "HLT=1")
  endif()
  korva_ktest(idle_${idle}.smp4 --smp 4
    --append "earlyprintk=serial ktest=idle${opt}"
    --monitor "^idle: quiet for 5 s=>info registers -a" ${view})
endforeach()
# "possible_cpus=" adds hot-plug processors; "maxcpus=0" keeps one.
korva_system_test(smp.possible_cpus --smp 2
  --append "earlyprintk=serial console=ttyS0 possible_cpus=4"
  --expect "^smpboot: Allowing 4 CPUs, 2 hotplug CPUs$"
  --expect "^smp: Brought up 1 node, 2 CPUs$")
korva_system_test(smp.maxcpus_0 --smp 4
  --append "earlyprintk=serial console=ttyS0 maxcpus=0"
  --expect "^smpboot: 4 Processors exceeds max_cpus limit of 0$"
  --expect "^smpboot: Allowing 1 CPUs, 0 hotplug CPUs$"
  --expect "^smp: Brought up 1 node, 1 CPU$")
include(${CMAKE_CURRENT_LIST_DIR}/time-tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/services-tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/matrix-tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/robustness-tests.cmake)
# Slab caches on a processor without CMPXCHG16B (the emulated per-CPU
# exchange and the slab bit lock) and on one with every feature; the
# "SLUB:" line names the processors and nodes.
foreach(cpu "qemu64,-cx16" "max")
  string(REGEX REPLACE "[^a-z0-9]+" "_" cpu_name "${cpu}")
  add_test(NAME system.slub_${cpu_name} COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 120
    --cpu ${cpu} --append "earlyprintk=serial ktest=slab,kmalloc,percpu"
    --expect "^SLUB: HWalign=[0-9]+, Order=0-3, MinObjects=0, CPUs=1, Nodes=1$")
  set_tests_properties(system.slub_${cpu_name} PROPERTIES LABELS system TIMEOUT 200)
endforeach()

# kfree of a page that is neither a slab nor a compound page stops. The
# panic that follows in the initial task does not end the machine yet, so
# the run is judged at its time-out.
add_test(NAME system.kfree_bad_pointer COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 20 --expect-timeout
  --append "earlyprintk=serial ktest_bad_kfree"
  --expect "^ktest: freeing a plain page through kfree$"
  --expect "^kernel BUG at mm/slub.cpp:[0-9]+!$")
set_tests_properties(system.kfree_bad_pointer PROPERTIES LABELS system TIMEOUT 200)

# The soft lock-up detector with a one-second threshold: a case spinning
# with preemption off is reported on the console.
korva_ktest_variant(watchdog.soft_lockup ${TEST_IMAGE} --smp 2
  --append "earlyprintk=serial ktest=watchdog watchdog_thresh=1"
  --expect "watchdog: BUG: soft lockup - CPU#[0-9]+ stuck for [0-9]+s!"
  --forbid "KTEST: case watchdog.* SKIP")

# Without the local APIC timer the global PIT device keeps the boot CPU's
# tick, and start-up still ends cleanly.
korva_system_test(time.noapictimer --smp 2 --append "earlyprintk=serial noapictimer"
  --expect "Disabling APIC timer" --expect ${BANNER})

# The TSC synchronisation test between the boot CPU and each new CPU
# passes: the TSC stays the clocksource on four processors.
korva_system_test(time.tsc_sync_smp4 --smp 4 --cpu max,vendor=GenuineVazar --append "earlyprintk=serial"
  --expect "smp: Brought up 1 node, 4 CPUs" --expect "Switched to clocksource tsc"
  --forbid "TSC synchronization \\[CPU#|Marking TSC unstable|TSC ADJUST compensate")

# QEMU offers its Hyper-V enlightenments only under KVM: under TCG the flags
# are taken but no Hyper-V leaves appear, so the guest code stays out and the
# clock source is one of the emulated machine's own.
korva_system_test(hyperv.flags_under_tcg --smp 2
  --cpu "max,hv-relaxed,hv-vapic,hv-time,hv-synic,hv-stimer,hv-ipi,hv-tlbflush,hv-reenlightenment,hv-frequencies,hv-crash"
  --append "earlyprintk=serial console=ttyS0"
  --expect "^clocksource: Switched to clocksource (tsc|hpet|acpi_pm)$"
  --forbid "Hyper-V" --forbid "hyperv_clocksource" --forbid "Hypervisor detected: Microsoft")
