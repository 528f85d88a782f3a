# Host micro-benchmarks: programs named bench_<name>, built with everything
# else but never run by ctest. They link the kernel code built for the host
# like the tests do, but optimised and without sanitizers, so that the
# figures mean something.
set(HOST_BENCH_KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -nostdinc -isystem ${GCC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin
  -O2 -g -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter
  -DKORVA_HOST=1)
add_library(korva_host_bench_lib STATIC EXCLUDE_FROM_ALL ${HOST_KERNEL_SOURCES} tests/host/shim_kernel_side.cpp)
target_include_directories(korva_host_bench_lib PUBLIC ${KORVA_INCLUDES})
target_compile_options(korva_host_bench_lib PRIVATE ${HOST_BENCH_KERNEL_CXX_FLAGS})
add_library(korva_host_bench_shim STATIC EXCLUDE_FROM_ALL tests/host/shim_host_side.cpp)
target_compile_options(korva_host_bench_shim PRIVATE -O2 -g -Wall -Wextra -Werror)

# korva_host_bench(name sources...): a host program bench_<name>; its own
# sources are ordinary host code (the host C library is available).
function(korva_host_bench name)
  set(exe bench_${name})
  add_executable(${exe} ${ARGN})
  target_include_directories(${exe} PRIVATE ${KORVA_INCLUDES})
  target_compile_options(${exe} PRIVATE -O2 -g -Wall -Wextra -Werror -DKORVA_HOST=1)
  target_link_libraries(${exe} PRIVATE korva_host_bench_lib korva_host_bench_shim ${KORVA_HOST_LIBS})
endfunction()

korva_host_bench(decompress tools/bench/bench_decompress.cpp)
