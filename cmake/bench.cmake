# Host micro-benchmarks: ordinary host programs built with the normal build
# and never run by ctest. The kernel code they measure is compiled once more
# for the host at -O2 without sanitizers (korva_bench_kernel), so the figures
# are not those of instrumented code.

set(BENCH_KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -nostdinc -isystem ${GCC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin
  -O2 -g -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter
  -DKORVA_HOST=1)

add_library(korva_bench_kernel STATIC EXCLUDE_FROM_ALL ${HOST_KERNEL_SOURCES}
            tests/host/shim_kernel_side.cpp)
target_include_directories(korva_bench_kernel PUBLIC ${KORVA_INCLUDES})
target_compile_options(korva_bench_kernel PRIVATE ${BENCH_KERNEL_CXX_FLAGS})

# The host side: C library access, the clock and main(), which calls the
# benchmark's bench_main().
add_library(korva_bench_host STATIC EXCLUDE_FROM_ALL tests/host/shim_host_side.cpp
            tools/bench/bench_host.cpp)
target_compile_options(korva_bench_host PRIVATE -O2 -g -Wall -Wextra -Werror)

# korva_host_bench(name sources...): the program bench_<name>; its sources
# are kernel-style code (no host headers).
function(korva_host_bench name)
  set(exe bench_${name})
  add_executable(${exe} ${ARGN})
  target_compile_options(${exe} PRIVATE ${BENCH_KERNEL_CXX_FLAGS})
  target_include_directories(${exe} PRIVATE ${KORVA_INCLUDES})
  target_link_libraries(${exe} PRIVATE korva_bench_kernel korva_bench_host ${KORVA_HOST_LIBS})
endfunction()

korva_host_bench(vsnprintf tools/bench/bench_vsnprintf.cpp)
