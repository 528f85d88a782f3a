# The whole-system matrix: the production image on a covering set of
# machines (not the cross product: every processor count, machine type,
# memory size and processor model appears, each with several partners).
# Every run must reach the first program's place with no warning, oops or
# lock-up report, and the figures the kernel prints must match QEMU's own
# view, asked through its monitor: the CPUs it created, the NUMA nodes it
# describes and the RAM it was given.

set(MATRIX_FORBID
  --forbid "cut here|WARNING:|BUG:|Oops|Kernel panic|general protection fault"
  --forbid "soft lockup|hard LOCKUP|hung_task|blocked for more than"
  --forbid "rcu: INFO|self-detected stall|detected stalls|Uhhuh"
  --forbid "page allocation failure|Bad page state")
set(MATRIX_CHECKS
  --expect "^Kernel command line: earlyprintk=serial console=ttyS0$"
  --expect "^clocksource: Switched to clocksource "
  --expect "^smpboot: Total of [0-9]+ processors activated"
  --expect "^Run /sbin/init as init process$"
  # QEMU's view does not change while the guest runs: ask at the banner.
  --monitor "^Korva version=>info cpus"
  --monitor "^Korva version=>info numa"
  --monitor "^Korva version=>info memory_size_summary"
  --compare-count "^smp: Brought up [0-9]+ nodes?, ([0-9]+) CPUs?$==^[ *] CPU #[0-9]+:"
  --compare-memory "^Memory: [0-9]+K/([0-9]+)(K) available==^base memory: ([0-9]+)$")

# name | machine | -smp | memory | -cpu | NUMA nodes (0: none described)
set(MATRIX
  "up_pc_128m_qemu64|pc|1|128M|qemu64|0"
  "up_q35_4g_max|q35|1|4G|max|0"
  "smp2_q35_1g_vazar|q35|2|1G|max,vendor=GenuineVazar|0"
  "smp2_pc_4g_qemu64_nohv|pc|2|4G|qemu64,-hypervisor|0"
  "smp4_pc_1g_max_nohv|pc|4|1G|max,-hypervisor|0"
  "smp4_q35_128m_qemu64|q35|4|128M|qemu64|0"
  "smp8_pc_1g_vazar_nohv|pc|8|1G|max,vendor=GenuineVazar,-hypervisor|0"
  "smp8_q35_4g_max|q35|8|4G|max|0"
  "smp8_2x2x2_pc_4g_vazar_numa|pc|8,sockets=2,cores=2,threads=2|4G|max,vendor=GenuineVazar|2"
  "smp8_2x2x2_q35_1g_qemu64_numa|q35|8,sockets=2,cores=2,threads=2|1G|qemu64|2")

foreach(row ${MATRIX})
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 machine)
  list(GET f 2 smp)
  list(GET f 3 mem)
  list(GET f 4 cpu)
  list(GET f 5 nodes)
  set(numa_args)
  if(nodes EQUAL 0)
    # QEMU describes no nodes; the kernel fakes one.
    list(APPEND numa_args --monitor-expect "^0 nodes$"
         --expect "^smp: Brought up 1 node, [0-9]+ CPUs?$")
  else()
    # One node per socket, the memory split evenly.
    string(REGEX REPLACE "[GM]$" "" amount ${mem})
    string(REGEX REPLACE "^[0-9]+" "" unit ${mem})
    if(unit STREQUAL "G")
      math(EXPR amount "${amount} * 1024")
    endif()
    math(EXPR per_node "${amount} / ${nodes}")
    math(EXPR last "${nodes} - 1")
    string(REGEX REPLACE ",.*" "" ncpus ${smp})
    math(EXPR cpn "${ncpus} / ${nodes}")
    foreach(n RANGE ${last})
      math(EXPR first_cpu "${n} * ${cpn}")
      math(EXPR last_cpu "${first_cpu} + ${cpn} - 1")
      list(APPEND numa_args
        --qemu=-object --qemu=memory-backend-ram,id=m${n},size=${per_node}M
        --qemu=-numa --qemu=node,nodeid=${n},cpus=${first_cpu}-${last_cpu},memdev=m${n})
    endforeach()
    list(APPEND numa_args
      --compare "^smp: Brought up ([0-9]+) nodes, [0-9]+ CPUs$==^([0-9]+) nodes$"
      --expect "^Built ${nodes} zonelists, mobility grouping on\\.")
  endif()
  add_test(NAME system.matrix.${name}
    COMMAND ${QEMU_RUN} ${PROD_IMAGE} --timeout 90 --machine ${machine} --smp ${smp} -m ${mem}
            --cpu ${cpu} --append "earlyprintk=serial console=ttyS0"
            ${MATRIX_CHECKS} ${MATRIX_FORBID} ${numa_args})
  set_tests_properties(system.matrix.${name} PROPERTIES LABELS system TIMEOUT 150)
endforeach()

# Exactly what the first program would receive, in order: the words after
# "init=" that are no parameter, then everything after "--", and the
# default environment.
korva_system_test(startup.init_exact_block --smp 2
  --append "earlyprintk=serial init=/bin/sh foo -- a b"
  --expect "^Run /bin/sh as init process\n  with argument: /bin/sh\n  with argument: foo\n  with argument: a\n  with argument: b\n  with environment: HOME=/\n  with environment: TERM=korva\nStart-up has run")
