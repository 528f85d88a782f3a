# Host micro-benchmarks: programs built with the rest but never run by ctest
# (tools/benchmarks runs them all). They link an optimised, uninstrumented
# host build of the kernel library, so their rates mean something. Sources are
# kernel-side code (no host headers) except files named *_host.cpp.

set(BENCH_KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -nostdinc -isystem ${GCC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin
  -O2 -g -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter
  -DKORVA_HOST=1)

add_library(korva_bench_lib STATIC ${HOST_KERNEL_SOURCES} tests/host/shim_kernel_side.cpp
            tests/host/sched_host.cpp tests/host/sched_wake_host.cpp tests/host/mm_host.cpp)
target_include_directories(korva_bench_lib PUBLIC ${KORVA_INCLUDES})
target_compile_options(korva_bench_lib PRIVATE ${BENCH_KERNEL_CXX_FLAGS})

add_library(korva_bench_host STATIC tools/bench/clock_host.cpp tools/bench/reference_host.cpp
            tests/host/shim_host_side.cpp)
target_compile_options(korva_bench_host PRIVATE -O2 -g -Wall -Wextra -Werror)

# korva_host_bench(bench_<name> sources...)
function(korva_host_bench name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${BENCH_KERNEL_CXX_FLAGS})
  target_link_libraries(${name} PRIVATE korva_bench_lib korva_bench_host ${KORVA_HOST_LIBS})
endfunction()

korva_host_bench(bench_containers tools/bench/bench_containers.cpp)
korva_host_bench(bench_checksum tools/bench/bench_checksum.cpp)
korva_host_bench(bench_vsnprintf tools/bench/bench_vsnprintf.cpp)

# korva_host_bench_hosted(bench_<name> sources...): the same, for a benchmark
# written as ordinary host code (the host C++ library is available).
function(korva_host_bench_hosted name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${KORVA_INCLUDES})
  target_compile_options(${name} PRIVATE -O2 -g -Wall -Wextra -Werror -DKORVA_HOST=1)
  target_link_libraries(${name} PRIVATE korva_bench_lib korva_bench_host ${KORVA_HOST_LIBS})
endfunction()

korva_host_bench_hosted(bench_decompress tools/bench/bench_decompress.cpp)
# The reference decoder of the project's own bunzip2.
target_link_libraries(bench_decompress PRIVATE bz2)
