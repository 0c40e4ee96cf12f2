# Cost of one reading of each probe source (run on demand).
add_executable(probes_bench probes_bench.cc)
target_link_libraries(probes_bench PRIVATE tolvern_probes tolvern_testsupport PkgConfig::SYSTEMD)
