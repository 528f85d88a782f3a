# Host micro-benchmarks: ordinary host programs built with the normal build
# but never run by ctest. Their sources are kernel-side code (no host
# headers); the host clock comes from korva_bench_host.

add_library(korva_bench_host STATIC tools/bench/clock_host.cpp)
target_compile_options(korva_bench_host PRIVATE -O2 -Wall -Wextra -Werror)

# korva_host_bench(name sources...): builds bench_<name>.
function(korva_host_bench name)
  set(exe bench_${name})
  add_executable(${exe} ${ARGN})
  target_compile_options(${exe} PRIVATE ${HOST_KERNEL_CXX_FLAGS} -O2)
  target_link_libraries(${exe} PRIVATE -Wl,--whole-archive korva_host -Wl,--no-whole-archive
                        korva_host_shim korva_bench_host ${HOST_SAN} ${KORVA_HOST_LIBS})
endfunction()

korva_host_bench(containers tools/bench/bench_containers.cpp)
